// registry_calls' interleaved comparison of single small calls and its memory phase (see
// registry_calls.h).
#include <functional>
#include <memory>

#include "registry_calls.h"

using namespace bench;

namespace calls {

namespace {

// The interleaved comparison: single small calls (SetIntValue and GetIntValueByName alternating,
// Redis SET and GET alternating) of every client in turn, `roundCalls` calls each per round, the
// order rotating from round to round, so that every client sees the same machine. Plain HTTP
// keep-alive; the gzip client is the library at level 1 against a server at level 1.
struct InterleavedClient {
  // PrintInterleaved finds its baselines by comparing this text, so a name changed in MakeClients
  // must be changed there as well.
  std::string name;
  std::function<std::string(long)> call;  // one call; empty text on success
  // One entry per timed call, in nanoseconds; warm-up calls are not entered.
  std::vector<int64_t> samples;
  CLatencySummary latency;
};

// A set on even calls, a get of the value before on odd ones, through a library copy.
std::function<std::string(long)> LibraryCall(CLibraryCopy &lib, uint32_t caller) {
  // The library is captured by reference and has to outlive the returned function. The parity of i
  // selects the operation: call 100 stores 100, call 101 reads and expects 100. An odd number is
  // therefore valid only right after the even one before it.
  return [&lib, caller](long i) -> std::string {
    int32_t value = 0;
    if ((i & 1) == 0) {
      uint32_t r = lib.SetIntValue(caller, kDir, "n", static_cast<int32_t>(i));
      return r == 0 ? "" : Failed("SHDC_SetIntValue", r);
    }
    uint32_t r = lib.GetIntValueByName(caller, kDir, "n", &value);
    // A wrong value with a successful result is a failure too; its text then ends in "-> 0".
    return r == 0 && value == static_cast<int32_t>(i - 1) ? "" : Failed("SHDC_GetIntValueByName", r);
  };
}

// The clients in their first order: floor, Redis (when there is one), bare, library, library gzip-1.
std::vector<InterleavedClient> MakeClients(FloorClient &floor, const ExchangeSizes &sizes,
                                           CRedisClient *redis, BareClient &bare, CLibraryCopy &lib,
                                           uint32_t caller, CLibraryCopy &libGzip, uint32_t callerGzip) {
  // The functions hold references and pointers to the arguments, sizes included, so all of these
  // must stay alive as long as the vector is used.
  std::vector<InterleavedClient> clients;
  clients.push_back({"floor",
                     [&floor, &sizes](long i) -> std::string {
                       // Sends as many bytes as the real calls do, so this row shows what the
                       // transport alone costs for the same set and get.
                       bool ok = (i & 1) == 0 ? floor.Exchange(sizes.setRequest, sizes.setAnswer)
                                              : floor.Exchange(sizes.getIntRequest, sizes.getIntAnswer);
                       return ok ? "" : "raw exchange failed";
                     },
                     {},
                     {}});
  // Without Redis the row is left out altogether, which shortens the rotation from five clients to
  // four.
  if (redis != nullptr)
    clients.push_back({"redis",
                       [redis](long i) -> std::string {
                         std::string value;
                         if ((i & 1) == 0) return redis->Set("n", std::to_string(i)) ? "" : "SET failed";
                         return redis->Get("n", value) && value == std::to_string(i - 1) ? "" : "GET failed";
                       },
                       {},
                       {}});
  // This client and the plain library use the same n on the same server. They do not disturb each
  // other because turns run one after another and each begins with its own set.
  clients.push_back({"bare",
                     [&bare](long i) -> std::string {
                       int value = 0;
                       if ((i & 1) == 0) {
                         int r = bare.SetInt("n", static_cast<int>(i));
                         return r == 0 ? "" : Failed("SetIntValue", r);
                       }
                       int r = bare.GetInt("n", value);
                       return r == 0 && value == static_cast<int>(i - 1) ? ""
                                                                         : Failed("GetIntValueByName", r);
                     },
                     {},
                     {}});
  clients.push_back({"library", LibraryCall(lib, caller), {}, {}});
  clients.push_back({"library gzip-1", LibraryCall(libGzip, callerGzip), {}, {}});
  return clients;
}

// A warm-up of every client, then the rounds; the first failure's text, or an empty one.
std::string RunRounds(std::vector<InterleavedClient> &clients, const Options &options) {
  std::string error;
  // Numbers 0 to 19 make ten set and get pairs per client, without timing. A failure here skips
  // all rounds, and its text carries no client name.
  for (InterleavedClient &client : clients)  // warm-up
    for (long i = 0; i < 20 && error.empty(); ++i) error = client.call(i);
  long sequence = 100;
  for (long round = 0; round < options.rounds && error.empty(); ++round)
    for (size_t k = 0; k < clients.size() && error.empty(); ++k) {
      // Shifts the starting point by one each round: with five clients round 0 starts at index 0,
      // round 1 at index 1, and round 5 at index 0 again.
      InterleavedClient &client = clients[(k + static_cast<size_t>(round)) % clients.size()];
      // Rounds an odd number up to the next even one. With 25 calls the first turn uses 100 to 124
      // and leaves 125, so the next client starts at 126; a get for 125 would expect 124, which
      // that client may never have written.
      sequence += sequence & 1;  // every client starts with a set
      for (long i = 0; i < options.roundCalls && error.empty(); ++i, ++sequence) {
        const Clock::time_point before = Clock::now();
        // The time includes the client's own check of the value. The sample of a failing call is
        // stored as well, but RunInterleaved prints no table after an error.
        error = client.call(sequence);
        client.samples.push_back(NanosBetween(before, Clock::now()));
      }
      if (!error.empty()) error = client.name + ": " + error;
    }
  return error;
}

void PrintInterleaved(std::vector<InterleavedClient> &clients, const Options &options, bool withRedis) {
  // The ratios need the medians of all clients, so a first pass collects them and a second prints.
  // A median that stays 0 marks a missing baseline.
  double floorUs = 0, redisUs = 0, bareUs = 0, libUs = 0, gzipUs = 0;
  for (InterleavedClient &client : clients) {
    client.latency = CLatencySummary::Of(client.samples);
    const double m = client.latency.medianUs;
    if (client.name == "floor") floorUs = m;
    if (client.name == "redis") redisUs = m;
    if (client.name == "bare") bareUs = m;
    if (client.name == "library") libUs = m;
    if (client.name == "library gzip-1") gzipUs = m;
  }
  std::printf(
      "\ninterleaved: %ld rounds x %ld calls per client, order rotating; one call is one SetIntValue or one\n"
      "GetIntValueByName (Redis: one SET or one GET), http keep-alive, all on 127.0.0.1%s\n",
      options.rounds, options.roundCalls, withRedis ? "" : " (redis-server not installed: no Redis row)");
  std::printf("%-16s %8s %10s %10s %9s %9s %9s\n", "client", "calls", "median us", "p99 us", "x floor",
              "x redis", "x bare");
  for (const InterleavedClient &client : clients) {
    // An empty text leaves the column blank, as "x redis" is without Redis, and avoids a division
    // by zero. A median of 150 us over a floor of 30 us prints 5.00.
    char ratios[3][16] = {"", "", ""};
    const double m = client.latency.medianUs;
    if (floorUs > 0) std::snprintf(ratios[0], sizeof ratios[0], "%.2f", m / floorUs);
    if (redisUs > 0) std::snprintf(ratios[1], sizeof ratios[1], "%.2f", m / redisUs);
    if (bareUs > 0) std::snprintf(ratios[2], sizeof ratios[2], "%.2f", m / bareUs);
    std::printf("%-16s %8zu %10.1f %10.1f %9s %9s %9s\n", client.name.c_str(), client.latency.count, m,
                client.latency.p99Us, ratios[0], ratios[1], ratios[2]);
  }
  if (libUs > 0 && gzipUs > 0)
    std::printf("library gzip-1 / library plain (medians): %.2f\n", gzipUs / libUs);
  if (libUs > 0 && redisUs > 0) std::printf("library / redis (medians): %.2f\n", libUs / redisUs);
  // Redirected output is buffered, so the flush makes the table appear before later work starts.
  std::fflush(stdout);
}

}  // namespace

void RunInterleaved(unsigned plainPort, unsigned gzipPort, const CBenchPki &pki, const std::string &folder,
                    const Options &options, FloorServer &floorServer) {
  // The fields are tls, keepAlive, gzip in that order, so the two differ in compression only.
  const Config plain{false, true, false}, gzip{false, true, true};
  BareClient bare(plainPort, plain, pki.sCAFile);
  FillData(bare, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  {
    // The block ends this client's session before anything is timed; only the plain bare client
    // takes part in the rounds.
    BareClient bareGzip(gzipPort, gzip, pki.sCAFile);
    FillData(bareGzip, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  }
  // Taken after the filling and from the plain connection, so the floor repeats uncompressed
  // sizes.
  const ExchangeSizes sizes = MeasureSizes(bare);
  CLibraryCopy lib(folder + "/plain", IniFor(plainPort, plain, pki));
  CLibraryCopy libGzip(folder + "/gzip", IniFor(gzipPort, gzip, pki));
  uint32_t caller = 0, callerGzip = 0;
  lib.Init();
  libGzip.Init();
  if (lib.Connect(kUser, kPassword, &caller) != 0 || libGzip.Connect(kUser, kPassword, &callerGzip) != 0) {
    std::printf("interleaved: library connect failed\n");
    return;
  }
  FloorClient floor(floorServer.Port(), true);
  // Declared before the client so that it is destroyed after it: the connection goes first, then
  // the server process.
  std::unique_ptr<CRedisChild> redis;
  std::unique_ptr<CRedisClient> redisClient;
  const std::string redisProgram = FindProgram("redis-server");
  if (!redisProgram.empty()) {
    redis = std::make_unique<CRedisChild>(redisProgram, folder + "/redis");
    redisClient = std::make_unique<CRedisClient>(redis->Port());
  }

  std::vector<InterleavedClient> clients =
      MakeClients(floor, sizes, redisClient.get(), bare, lib, caller, libGzip, callerGzip);
  // The library copies are disconnected and closed before the error is looked at, so a failed run
  // ends its sessions as well.
  const std::string error = RunRounds(clients, options);
  lib.Disconnect(caller);
  libGzip.Disconnect(callerGzip);
  lib.Close();
  libGzip.Close();
  if (!error.empty()) {
    std::printf("\ninterleaved: FAILED: %s\n", error.c_str());
    return;
  }
  PrintInterleaved(clients, options, redisClient != nullptr);
}

// Resident memory, heap in use and open descriptors around `calls` library calls (SetIntValue and
// GetIntValueByName alternating) on one connection.
void RunMemoryPhase(const Config &config, unsigned port, const CBenchPki &pki, const std::string &folder,
                    long calls) {
  {
    // Limited to this block, so the bare client is gone before the library starts and is not part
    // of the readings.
    BareClient bare(port, config, pki.sCAFile);
    FillData(bare, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  }
  CLibraryCopy lib(folder, IniFor(port, config, pki));
  lib.Init();
  uint32_t caller = 0;
  uint32_t r = lib.Connect(kUser, kPassword, &caller);
  if (r != 0) {
    std::printf("memory phase: library connect failed: %u\n", r);
    lib.Close();
    return;
  }
  // Uses its own name "m", which FillData does not create; call 0 is a set, so the first get finds
  // a value. Only the result is checked here, not the number read.
  auto call = [&](long i) -> uint32_t {
    int32_t value = 0;
    return (i & 1) == 0 ? lib.SetIntValue(caller, kDir, "m", static_cast<int32_t>(i))
                        : lib.GetIntValueByName(caller, kDir, "m", &value);
  };
  // Warm up first so that buffers, the TLS session and the runtime's tables exist before the
  // "before" reading.
  for (long i = 0; i < 1000; ++i)
    if ((r = call(i)) != 0) break;
  // Taken with the connection already open, so its descriptor is in both readings. If the warm-up
  // failed, r is not 0 and the loop below makes no calls.
  const long rssBefore = ResidentKb();
  const size_t heapBefore = HeapInUseBytes();
  const int fdsBefore = OpenFdCount();
  const Clock::time_point start = Clock::now();
  long done = 0;
  // done also counts the call that failed: if call number 5 fails, 6 is reported.
  for (; done < calls && r == 0; ++done) r = call(done);
  // Read before the "after" figures are gathered, so that work does not lower the calls per
  // second.
  const double seconds = SecondsSince(start);
  const long rssAfter = ResidentKb();
  const size_t heapAfter = HeapInUseBytes();
  const int fdsAfter = OpenFdCount();
  std::printf("\nmemory: %ld library calls (SetIntValue/GetIntValueByName alternating), %s, %.0f calls/s%s\n",
              done, config.Label().c_str(), seconds > 0 ? static_cast<double>(done) / seconds : 0.0,
              r != 0 ? (" -- stopped by result " + std::to_string(r)).c_str() : "");
  std::printf("  VmRSS        before %8ld kB   after %8ld kB   change %+ld kB\n", rssBefore, rssAfter,
              rssAfter - rssBefore);
  // Heap use can shrink, and subtracting unsigned sizes would then wrap, so both are made signed
  // first. The change is computed from bytes and can differ from the two rounded figures: 2047 and
  // 2048 bytes print as 1 and 2 kB with a change of +0.
  std::printf("  heap in use  before %8zu kB   after %8zu kB   change %+ld kB\n", heapBefore / 1024,
              heapAfter / 1024, (static_cast<long>(heapAfter) - static_cast<long>(heapBefore)) / 1024);
  std::printf("  open fds     before %8d      after %8d      change %+d\n", fdsBefore, fdsAfter,
              fdsAfter - fdsBefore);
  lib.Disconnect(caller);
  lib.Close();
}

}  // namespace calls
