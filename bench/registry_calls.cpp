// registry_calls: how fast sequential registry calls are through the library, compared with a bare
// client of the generated registry stubs (one context, no library) and with raw TCP exchanges of
// the same byte sizes (the floor), against shd-server on loopback; then the resident memory, heap
// and open descriptors of the process before and after many library calls.
//
// Configurations: http/https x keep-alive on/off x gzip on/off. Workloads: a SetIntValue +
// GetIntValueByName pair, GetStringValueByName of a 100-byte value and of a 100 KB value.
// Each row is bounded by a call count and by a time budget; nothing here judges the numbers.
//
//   registry_calls [--iterations N] [--row-seconds S] [--memory-calls N] [--only TEXT]
//                  [--server PATH] [--rounds N] [--round-calls N]
//   registry_calls --profile set|set-gzip|get100k|get1m [--profile-calls N] [--profile-client C]
//
// Then an interleaved comparison of small calls: the library (plain and gzip level 1), the bare
// client, the TCP floor and Redis (Debian's redis-server, started on a free loopback port in a
// scratch folder and stopped at the end), printed as ratios.
#include <iostream>
#include <memory>

#include <zlib.h>

#include "registry_calls.h"

using namespace bench;
using namespace calls;

namespace {

enum class Workload { IntPair, Small, Large, Huge };
const char *WorkloadLabel(Workload w) {
  switch (w) {
    case Workload::IntPair:
      return "set+get int";
    case Workload::Small:
      return "get str 100B";
    case Workload::Large:
      return "get str 100KB";
    case Workload::Huge:
      return "get str 1MB";
  }
  return "?";
}

// ---- Rows -----------------------------------------------------------------------------------

struct RowResult {
  // When error is set, PrintRow shows only that text, even if some operations had been timed.
  CLatencySummary latency;
  double opsPerSecond = 0;
  long connections = -1;  // connections the client opened during the row (warm-up included), -1 unknown
  std::string error;
};

// Runs `op` (returns an empty text on success, else what failed) a few times unmeasured, then
// measured until `iterations` operations or `seconds` have passed.
template <class Op>
RowResult RunRow(Op &&op, const Options &options) {
  RowResult row;
  // One twentieth of the iterations, kept between 5 and 50: 2000 gives 100 and so 50, 200 gives
  // 10, and 40 gives 2 and so 5.
  const long warmup = std::max(5L, std::min(50L, options.iterations / 20));
  for (long i = 0; i < warmup; ++i) {
    row.error = op(i);
    if (!row.error.empty()) return row;
  }
  std::vector<int64_t> samples;
  // Reserved up front so that the vector does not move its contents while operations are being
  // timed.
  samples.reserve(static_cast<size_t>(options.iterations));
  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  for (long i = 0; i < options.iterations; ++i) {
    // The end of one operation is the start of the next, which needs only one clock reading each.
    // Storing the sample therefore falls into the next operation's time.
    const Clock::time_point before = now;
    // The index goes on after the warm-up, so the integer workload writes a new value each time.
    row.error = op(warmup + i);
    now = Clock::now();
    // A failed operation is not stored as a sample.
    if (!row.error.empty()) break;
    samples.push_back(NanosBetween(before, now));
    // Checked after the operation, so a row has at least one sample, and a slow operation can
    // carry it past the budget.
    if (std::chrono::duration<double>(now - start).count() >= options.rowSeconds) break;
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  row.opsPerSecond = seconds > 0 ? static_cast<double>(samples.size()) / seconds : 0;
  row.latency = CLatencySummary::Of(samples);
  return row;
}

void PrintHeader() {
  std::printf("%-25s %-14s %-8s %8s %10s %10s %10s %9s %9s %6s\n", "config", "workload", "client", "ops",
              "ops/s", "median us", "p99 us", "lib/bare", "lib/floor", "conns");
}

void PrintRow(const Config &config, Workload workload, const char *client, const RowResult &row,
              double bareMedian, double floorMedian) {
  if (!row.error.empty()) {
    std::printf("%-25s %-14s %-8s FAILED: %s\n", config.Label().c_str(), WorkloadLabel(workload), client,
                row.error.c_str());
    std::fflush(stdout);
    return;
  }
  char bare[32] = "", floor[32] = "";
  // A median of 0 means there is nothing to compare with, because the other row failed or the
  // ratio does not apply, and the column stays blank.
  if (bareMedian > 0) std::snprintf(bare, sizeof bare, "%.2f", row.latency.medianUs / bareMedian);
  if (floorMedian > 0) std::snprintf(floor, sizeof floor, "%.2f", row.latency.medianUs / floorMedian);
  char connections[32] = "";
  if (row.connections >= 0) std::snprintf(connections, sizeof connections, "%ld", row.connections);
  std::printf("%-25s %-14s %-8s %8zu %10.0f %10.1f %10.1f %9s %9s %6s\n", config.Label().c_str(),
              WorkloadLabel(workload), client, row.latency.count, row.opsPerSecond, row.latency.medianUs,
              row.latency.p99Us, bare, floor, connections);
  std::fflush(stdout);
}

// One server per transport and compression; the keep-alive choice is the client's.
struct ServerSet {
  // A slot is null until serverFor first needs it; the server then runs on for later
  // configurations and phases.
  std::unique_ptr<CServerChild> servers[2][2];  // [tls][gzip]
};

// The library, bare and floor rows of one workload.
struct RowSet {
  RowResult lib, bare, floor;
};

RowSet IntPairRows(CLibraryCopy &lib, uint32_t caller, BareClient &bare, FloorClient &floor,
                   const ExchangeSizes &sizes, const Options &options) {
  RowSet rows;
  rows.lib = RunRow(
      [&](long i) -> std::string {
        int32_t value = 0;
        uint32_t a = lib.SetIntValue(caller, kDir, "n", static_cast<int32_t>(i));
        if (a != 0) return Failed("SHDC_SetIntValue", a);
        uint32_t b = lib.GetIntValueByName(caller, kDir, "n", &value);
        if (b != 0 || value != static_cast<int32_t>(i)) return Failed("SHDC_GetIntValueByName", b);
        return {};
      },
      options);
  bare.Count().connects = 0;
  rows.bare = RunRow(
      [&](long i) -> std::string {
        int value = 0;
        int a = bare.SetInt("n", static_cast<int>(i));
        if (a != 0) return Failed("SetIntValue", a);
        int b = bare.GetInt("n", value);
        if (b != 0 || value != static_cast<int>(i)) return Failed("GetIntValueByName", b);
        return {};
      },
      options);
  floor.ResetOpens();
  rows.floor = RunRow(
      [&](long) -> std::string {
        if (!floor.Exchange(sizes.setRequest, sizes.setAnswer) ||
            !floor.Exchange(sizes.getIntRequest, sizes.getIntAnswer))
          return "raw exchange failed";
        return {};
      },
      options);
  return rows;
}

// GetStringValueByName of the workload's value (small, large or huge).
RowSet StringRows(Workload workload, CLibraryCopy &lib, uint32_t caller, std::vector<char> &buffer,
                  BareClient &bare, FloorClient &floor, const ExchangeSizes &sizes, const Options &options) {
  const char *name = workload == Workload::Small ? "small" : workload == Workload::Large ? "large" : "huge";
  const size_t expected = workload == Workload::Small   ? kSmallValue
                          : workload == Workload::Large ? kLargeValue
                                                        : kHugeValue;
  RowSet rows;
  rows.lib = RunRow(
      [&](long) -> std::string {
        uint32_t a =
            lib.GetStringValueByName(caller, kDir, name, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (a != 0 || std::strlen(buffer.data()) != expected) return Failed("SHDC_GetStringValueByName", a);
        return {};
      },
      options);
  std::string text;
  bare.Count().connects = 0;
  rows.bare = RunRow(
      [&](long) -> std::string {
        int a = bare.GetString(name, text);
        if (a != 0 || text.size() != expected) return Failed("GetStringValueByName", a);
        return {};
      },
      options);
  const size_t request = workload == Workload::Small   ? sizes.smallRequest
                         : workload == Workload::Large ? sizes.largeRequest
                                                       : sizes.hugeRequest;
  const size_t answer = workload == Workload::Small   ? sizes.smallAnswer
                        : workload == Workload::Large ? sizes.largeAnswer
                                                      : sizes.hugeAnswer;
  floor.ResetOpens();
  rows.floor = RunRow(
      [&](long) -> std::string { return floor.Exchange(request, answer) ? "" : "raw exchange failed"; },
      options);
  return rows;
}

void PrintRows(const Config &config, Workload workload, const RowSet &rows) {
  const double bareMedian = rows.bare.error.empty() ? rows.bare.latency.medianUs : 0;
  const double floorMedian = rows.floor.error.empty() ? rows.floor.latency.medianUs : 0;
  PrintRow(config, workload, "library", rows.lib, bareMedian, floorMedian);
  PrintRow(config, workload, "bare", rows.bare, 0, floorMedian);
  PrintRow(config, workload, "floor", rows.floor, 0, 0);
  if (workload == Workload::Huge && rows.lib.error.empty() && rows.bare.error.empty())
    std::printf(
        "%-25s get str 1MB    value bytes per second at the median: library %.0f MB/s, bare %.0f MB/s\n",
        config.Label().c_str(), static_cast<double>(kHugeValue) / rows.lib.latency.medianUs,
        static_cast<double>(kHugeValue) / rows.bare.latency.medianUs);
}

void RunConfig(const Config &config, unsigned port, const CBenchPki &pki, const std::string &folder,
               const Options &options, FloorServer &floorServer) {
  const std::string small = ValueText(kSmallValue, 1), large = ValueText(kLargeValue, 2);
  BareClient bare(port, config, pki.sCAFile);
  FillData(bare, small, large);
  const ExchangeSizes sizes = MeasureSizes(bare);

  CLibraryCopy lib(folder, IniFor(port, config, pki));
  lib.Init();
  uint32_t caller = 0;
  uint32_t r = lib.Connect(kUser, kPassword, &caller);
  if (r != 0) {
    std::printf("%-25s library connect failed: %u\n", config.Label().c_str(), r);
    lib.Close();
    return;
  }
  std::vector<char> buffer(kHugeValue + 16);
  FloorClient floor(floorServer.Port(), config.keepAlive);

  for (Workload workload : {Workload::IntPair, Workload::Small, Workload::Large, Workload::Huge}) {
    RowSet rows = workload == Workload::IntPair
                      ? IntPairRows(lib, caller, bare, floor, sizes, options)
                      : StringRows(workload, lib, caller, buffer, bare, floor, sizes, options);
    rows.bare.connections = static_cast<long>(bare.Count().connects);
    rows.floor.connections = floor.Opens();
    PrintRows(config, workload, rows);
  }
  std::printf(
      "%-25s bytes request/answer: set %zu/%zu, get int %zu/%zu, 100B %zu/%zu, 100KB %zu/%zu, 1MB %zu/%zu\n",
      config.Label().c_str(), sizes.setRequest, sizes.setAnswer, sizes.getIntRequest, sizes.getIntAnswer,
      sizes.smallRequest, sizes.smallAnswer, sizes.largeRequest, sizes.largeAnswer, sizes.hugeRequest,
      sizes.hugeAnswer);
  lib.Disconnect(caller);
  lib.Close();
}

// Checks each number against its range and throws on a bad or unknown argument, which main turns
// into a message and exit code 1. Only --memory-calls and --rounds accept 0, which switches their
// phase off.
Options ParseOptions(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeOption(i, argc, argv, "--iterations", value)) {
      options.iterations = ToLong(value, 1, 100000000, "--iterations");
    } else if (TakeOption(i, argc, argv, "--row-seconds", value)) {
      options.rowSeconds = ToDouble(value, 0.01, 600, "--row-seconds");
    } else if (TakeOption(i, argc, argv, "--memory-calls", value)) {
      options.memoryCalls = ToLong(value, 0, 100000000, "--memory-calls");
    } else if (TakeOption(i, argc, argv, "--only", value)) {
      options.only = value;
    } else if (TakeOption(i, argc, argv, "--server", value)) {
      options.server = value;
    } else if (TakeOption(i, argc, argv, "--rounds", value)) {
      options.rounds = ToLong(value, 0, 100000, "--rounds");
    } else if (TakeOption(i, argc, argv, "--round-calls", value)) {
      options.roundCalls = ToLong(value, 1, 100000, "--round-calls");
    } else if (TakeOption(i, argc, argv, "--profile", value)) {
      options.profile = value;
    } else if (TakeOption(i, argc, argv, "--profile-calls", value)) {
      options.profileCalls = ToLong(value, 1, 100000000, "--profile-calls");
    } else if (TakeOption(i, argc, argv, "--profile-client", value)) {
      // The client is checked here, but the --profile workload only in RunProfile, after the keys
      // have been made.
      if (value != "library" && value != "bare")
        throw std::runtime_error("--profile-client: library or bare");
      options.profileClient = value;
    } else {
      throw std::runtime_error(
          std::string("unknown argument ") + argv[i] +
          "\nusage: registry_calls [--iterations N] [--row-seconds S] [--memory-calls N] "
          "[--only TEXT] [--server PATH] [--rounds N] [--round-calls N]\n"
          "       registry_calls --profile set|set-gzip|get100k|get1m [--profile-calls N] "
          "[--profile-client library|bare] [--server PATH]");
    }
  }
  return options;
}

// --profile: one plain-HTTP keep-alive server (gzip level 1 for set-gzip), one client, and
// `calls` calls of one workload and nothing else, for a run under a profiler such as
// bench/callgrind_calls.sh (which counts the instructions inside SHDC_SetIntValue or the bare
// stub, and inside the server's connection loop). Prints nothing but a line at the end.
int RunProfile(const Options &options, const std::string &server, const std::string &root,
               const CBenchPki &pki) {
  // WORKLOAD or WORKLOAD-gzip (the library at level 1, the server with gzip on); set-gzip is the compressed
  // SetIntValue.
  std::string work = options.profile;
  const bool gzip = work.size() > 5 && work.compare(work.size() - 5, 5, "-gzip") == 0;
  if (gzip) work.resize(work.size() - 5);
  const bool setInt = work == "set";
  const bool setText = work == "set100k" || work == "set1m";
  if (!setInt && !setText && work != "get100k" && work != "get1m")
    throw std::runtime_error("--profile: set, set100k, set1m, get100k or get1m, each optionally with -gzip");
  const Config config{false, true, gzip};
  const std::vector<CBenchUser> users{{kUser, kPassword}};
  const std::string lines = "worker_threads = 4\ngzip = " + std::string(gzip ? "1" : "0") + "\n";
  CServerChild child(server, root + "/server", users, lines);
  const size_t size = (work == "get1m" || work == "set1m") ? kHugeValue : kLargeValue;
  BareClient bare(child.Port(), config, pki.sCAFile);
  FillData(bare, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  const std::string value = ValueText(size, 3);
  if (bare.SetString("profile", value) != 0) throw std::runtime_error("SetStringValue profile");
  long done = 0;
  const Clock::time_point start = Clock::now();
  if (options.profileClient == "bare") {
    std::string text;
    for (; done < options.profileCalls; ++done)
      if ((setInt    ? bare.SetInt("n", static_cast<int>(done))
           : setText ? bare.SetString("profile", value)
                     : bare.GetString("profile", text)) != 0)
        break;
  } else {
    CLibraryCopy lib(root + "/lib", IniFor(child.Port(), config, pki));
    lib.Init();
    uint32_t caller = 0;
    if (lib.Connect(kUser, kPassword, &caller) != 0) throw std::runtime_error("library connect failed");
    std::vector<char> buffer(size + 16);
    for (; done < options.profileCalls; ++done) {
      const uint32_t r = setInt    ? lib.SetIntValue(caller, kDir, "n", static_cast<int32_t>(done))
                         : setText ? lib.SetStringValue(caller, kDir, "profile", value.c_str())
                                   : lib.GetStringValueByName(caller, kDir, "profile", buffer.data(),
                                                              static_cast<uint32_t>(buffer.size()));
      if (r != 0) break;
    }
    lib.Disconnect(caller);
    lib.Close();
  }
  const double seconds = SecondsSince(start);
  std::printf("profile %s: %ld of %ld %s calls, %.1f us per call\n", options.profile.c_str(), done,
              options.profileCalls, options.profileClient.c_str(), done ? seconds * 1e6 / done : 0.0);
  return done == options.profileCalls ? 0 : 1;
}

// zlib alone on the value texts of the rows, in this process: raw deflate with the runtime's
// parameters (window 15, memory level 8) at levels 1 (the library's default) and 6 (shd-server's
// answers), and inflate, in MB/s of uncompressed text at the median of a few passes. What a
// compressed call costs above the plain one cannot be below what these take for its bytes.
void PrintZlibAlone() {
  for (size_t size : {kLargeValue, kHugeValue}) {
    const std::string text = ValueText(size, 4);
    std::vector<unsigned char> packed(compressBound(static_cast<uLong>(size)) + 64);
    std::vector<unsigned char> unpacked(size);
    std::printf("zlib alone, %zu-byte value text:", size);
    for (int level : {1, 6}) {
      std::vector<double> deflateUs, inflateUs;
      size_t packedBytes = 0;
      for (int pass = 0; pass < 7; ++pass) {
        z_stream d{};
        deflateInit2(&d, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        d.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
        d.avail_in = static_cast<uInt>(size);
        d.next_out = packed.data();
        d.avail_out = static_cast<uInt>(packed.size());
        auto t0 = std::chrono::steady_clock::now();
        deflate(&d, Z_FINISH);
        auto t1 = std::chrono::steady_clock::now();
        packedBytes = d.total_out;
        deflateEnd(&d);
        z_stream i{};
        inflateInit2(&i, -MAX_WBITS);
        i.next_in = packed.data();
        i.avail_in = static_cast<uInt>(packedBytes);
        i.next_out = unpacked.data();
        i.avail_out = static_cast<uInt>(size);
        auto t2 = std::chrono::steady_clock::now();
        inflate(&i, Z_FINISH);
        auto t3 = std::chrono::steady_clock::now();
        inflateEnd(&i);
        deflateUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        inflateUs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      }
      std::sort(deflateUs.begin(), deflateUs.end());
      std::sort(inflateUs.begin(), inflateUs.end());
      std::printf("  level %d: %zu bytes, deflate %.0f MB/s (%.0f us), inflate %.0f MB/s (%.0f us);", level,
                  packedBytes, static_cast<double>(size) / deflateUs[3], deflateUs[3],
                  static_cast<double>(size) / inflateUs[3], inflateUs[3]);
    }
    std::printf("\n");
  }
}

int Run(int argc, char **argv) {
  Options options = ParseOptions(argc, argv);
  const std::string server = ServerProgram(options.server);
  if (server.empty() || ::access(server.c_str(), X_OK) != 0)
    throw std::runtime_error("no shd-server program (build it, or pass --server PATH): '" + server + "'");
  // The application, not the library, decides about SIGPIPE; the bare client's TLS writes need it
  // ignored.
  ::signal(SIGPIPE, SIG_IGN);
  soap_ssl_init();

  CScratchFolder scratch("calls");
  const std::string root = scratch.Path();
  const CBenchPki pki = CBenchPki::Make(root, kKeyPassword);
  // The library's notification listener reads its TLS key and certificate from shd.pem in the
  // current folder.
  std::filesystem::copy_file(pki.sServerPem, root + "/shd.pem");
  if (::chdir(root.c_str()) != 0) throw std::runtime_error("chdir failed");
  if (!options.profile.empty()) return RunProfile(options, server, root, pki);

  std::vector<Config> configs;
  for (bool tls : {false, true})
    for (bool keepAlive : {true, false})
      for (bool gzip : {false, true}) {
        Config config{tls, keepAlive, gzip};
        if (options.only.empty() || config.Name().find(options.only) != std::string::npos)
          configs.push_back(config);
      }

  const std::vector<CBenchUser> users{{kUser, kPassword}};
  ServerSet set;
  auto serverFor = [&](const Config &config) -> CServerChild & {
    std::unique_ptr<CServerChild> &slot = set.servers[config.tls][config.gzip];
    if (!slot) {
      std::string lines = "worker_threads = 4\ngzip = " + std::string(config.gzip ? "1" : "0") + "\n";
      if (config.tls)
        lines += "tls_pem_file = " + pki.sServerPem + "\ntls_key_password_file = " + pki.sPasswordFile + "\n";
      slot = std::make_unique<CServerChild>(
          server, root + "/server-" + std::to_string(config.tls) + std::to_string(config.gzip), users, lines);
    }
    return *slot;
  };

  std::printf("registry_calls: %ld ops per row at most, %.1f s per row at most; nproc %u\n",
              options.iterations, options.rowSeconds, std::thread::hardware_concurrency());
  std::printf("(set+get int: one op is the pair; ratios compare medians)\n");
  PrintZlibAlone();
  std::printf("\n");
  PrintHeader();
  FloorServer floorServer;
  int index = 0;
  for (const Config &config : configs) {
    CServerChild &child = serverFor(config);
    RunConfig(config, child.Port(), pki, root + "/lib-" + std::to_string(index++), options, floorServer);
  }
  if (options.rounds > 0)
    RunInterleaved(serverFor({false, true, false}).Port(), serverFor({false, true, true}).Port(), pki,
                   root + "/lib-interleaved", options, floorServer);
  if (options.memoryCalls > 0) {
    const Config memoryConfig{false, true, false};
    RunMemoryPhase(memoryConfig, serverFor(memoryConfig).Port(), pki, root + "/lib-memory",
                   options.memoryCalls);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    // Catching here makes sure that the stack is unwound, so Run's objects, the child servers
    // among them, are destroyed before the message is printed.
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "registry_calls: %s\n", e.what());
    return 1;
  }
}
