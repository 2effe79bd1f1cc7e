// server_concurrency: how shd-server holds many clients. shd-server (store = memory, its default
// 4 workers unless --workers) is driven by 1, 2, 4, 8, 16, 64 and 256 client processes, each with
// its own instance of the library (keep-alive), each calling SetIntValue + GetIntValueByName on
// a value of its own in a loop; then by 16 such clients beside 10,000 idle kept-alive connections
// (each answered once, then silent). Per row: pairs per second, p50/p99/max of a pair, the
// server's resident memory. Beside it, in the same run, redis-server (started here on a free
// loopback port, no persistence) with the same client counts doing SET + GET over RESP, one
// connection per client process.
//
//   server_concurrency [--row-seconds S] [--workers N] [--max-clients N] [--idle N] [--server PATH]
//
// Targets (checked and printed, not enforced): throughput grows with the client count up to the
// machine's cores, p99 at 256 clients within 5 x the p99 at 1 client, no pair above 1 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <functional>
#include <map>

#include "bench_support.h"

using namespace bench;

namespace {

const char kPassword[] = "bench-pw";

// The defaults hold when an option is absent. The bounds are checked in main alone, so Run takes
// these numbers as they come.
struct Options {
  double rowSeconds = 3.0;
  long workers = 4;
  long maxClients = 256;
  long idle = 10000;
  std::string server;
};

// Reads the VmRSS line of /proc/<pid>/status in kB. The label is 6 characters long; strtol skips
// the padding after it and stops at the unit. Returns -1 when the file cannot be opened, as for a
// process that is gone, or has no such line.
long ResidentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small requests go out at once instead of being held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A recv that gets nothing for 30 s fails, so AskVersion returns false on a silent server
  // instead of blocking the run.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// send may take just part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the process.
bool SendAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One GetVersion on a raw kept-alive connection; true for a 200 answer.
bool AskVersion(int fd) {
  static const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns=\"urn:SHDRegistry\"><SOAP-ENV:Body><ns:GetVersion/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // Built once and reused for thousands of connections. Content-Length is derived from the body,
  // so the body text can change without touching the header.
  static const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!SendAll(fd, request)) return false;
  std::string in;
  char block[4096];
  // Reads until the whole answer is in, so no leftover bytes are taken for the start of the next
  // answer on the same connection. With the blank line at offset 100 and Content-Length 250, the
  // answer is complete at 100 + 4 + 250 = 354 bytes.
  for (;;) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The name is matched in this exact spelling, and 16 is its length with the colon and space.
      // An answer without it counts as failed, since its end could not be found.
      const size_t at = in.find("Content-Length: ");
      if (at == std::string::npos) return false;
      if (in.size() >= end + 4 + std::strtoul(in.c_str() + at + 16, nullptr, 10)) break;
    }
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    // Zero means the server closed the connection; a negative value is an error or the receive
    // timeout.
    if (n <= 0) return false;
    in.append(block, static_cast<size_t>(n));
  }
  return in.compare(0, 12, "HTTP/1.1 200") == 0;
}

// The result of one table line. errors adds up failed setups, failed pairs and clients that left
// no result file; serverKb stays -1 when the memory could not be read.
struct Row {
  double pairsPerSecond = 0;
  CLatencySummary latency;
  long errors = 0;
  long serverKb = -1;
};

// Forks `clients` processes that each run `body(index, samples)` once the parent lets them go, for
// the row's time; each writes its samples (int64 ns) and its error count to a file. The parent
// reads the server's memory half-way.
Row RunProcesses(int clients, double seconds, const std::string &folder, pid_t serverPid,
                 const std::function<long(int, Clock::time_point, std::vector<int64_t> *)> &body) {
  std::filesystem::create_directories(folder);
  // ready carries one byte from each client once it is set up. Nothing is ever written to go:
  // closing its write end is the start signal, which wakes all waiting clients together.
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe failed");
  std::vector<pid_t> pids;
  for (int c = 0; c < clients; ++c) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      ::close(go[1]);
      // Room for 65536 samples is reserved before the timed part, so that early growth of the
      // vector does not show up as latency.
      std::vector<int64_t> samples;
      samples.reserve(1 << 16);
      // The body sets up (connects), says so, and waits for the start.
      long errors = body(c, Clock::time_point(), nullptr);
      char byte = 1;
      // The child leaves through _exit on every path here, so it never runs the parent's
      // destructors on its copies of the server and folder objects. An early exit leaves no result
      // file, which the parent counts as an error.
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      // Returns 0 at end of file, when the parent closes go. This works because each child has
      // closed its own copy of the write end; an open copy would keep the read blocked.
      if (::read(go[0], &byte, 1) < 0) ::_exit(4);
      // The deadline is taken after the start signal, so time spent forking and connecting is not
      // part of the row.
      const Clock::time_point end =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      errors += body(c, end, &samples);
      // The file holds one long with the error count, then the raw int64 samples. The parent reads
      // it back in the same order and with the same types.
      std::ofstream out(folder + "/r" + std::to_string(c), std::ios::binary);
      out.write(reinterpret_cast<const char *>(&errors), sizeof errors);
      out.write(reinterpret_cast<const char *>(samples.data()),
                static_cast<std::streamsize>(samples.size() * sizeof(int64_t)));
      // Needed before _exit, which runs no destructors: data still in the stream's buffer would be
      // lost.
      out.close();
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  // The bytes are interchangeable; just their number counts. The clock starts after setup, so a
  // slow connect does not lower the throughput.
  for (int c = 0; c < clients; ++c) {
    char byte;
    if (::read(ready[0], &byte, 1) != 1) break;
  }
  const Clock::time_point start = Clock::now();
  ::close(go[1]);  // every child's read ends: they start together
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  Row row;
  // Taken while the clients are still sending, so it shows the server under load.
  row.serverKb = ResidentOf(serverPid);
  // Waiting for every child first means the result files are complete when they are read below.
  // The exit status is not looked at; a missing file tells of a failed client.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Runs to the exit of the last client, so it also covers the pair in flight at the deadline and
  // the writing of the result files. It is therefore somewhat longer than the row's nominal time.
  const double elapsed = SecondsSince(start);
  ::close(ready[0]);
  std::vector<int64_t> all;
  for (int c = 0; c < clients; ++c) {
    std::ifstream in(folder + "/r" + std::to_string(c), std::ios::binary);
    long errors = 0;
    // A client that died before writing its count adds one error and no samples.
    if (!in.read(reinterpret_cast<char *>(&errors), sizeof errors)) {
      ++row.errors;
      continue;
    }
    row.errors += errors;
    int64_t sample;
    while (in.read(reinterpret_cast<char *>(&sample), sizeof sample)) all.push_back(sample);
  }
  // Failed pairs left a sample too and are counted here. 30,000 samples over 3.0 s give 10,000
  // pairs per second.
  row.pairsPerSecond = static_cast<double>(all.size()) / elapsed;
  row.latency = CLatencySummary::Of(all);
  return row;
}

void PrintRow(const char *label, int clients, const Row &r) {
  std::printf("%-30s %7d %11.0f %9.1f %9.1f %10.1f %7ld %10ld\n", label, clients, r.pairsPerSecond,
              r.latency.medianUs, r.latency.p99Us, r.latency.maxUs, r.errors, r.serverKb);
  // Shows the row as soon as it is measured, even when the output goes to a pipe or a file.
  std::fflush(stdout);
}

const int kCounts[] = {1, 2, 4, 8, 16, 64, 256};

// Raises the descriptor limit for the idle connections; how many of them fit under it.
long RaiseDescriptorLimit(long wanted) {
  struct rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted) + 4096);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return std::min<long>(wanted, static_cast<long>(limit.rlim_cur) - 1024);
}

// One client process of shd-server: connects (samples null), then set+get pairs until `end`.
long ShdBody(int c, Clock::time_point end, std::vector<int64_t> *samples) {
  static uint32_t caller = 0;
  if (samples == nullptr) return SHDC_Connect("bench", kPassword, &caller) == 0 ? 0 : 1;
  const std::string name = "c" + std::to_string(c);
  long errors = 0;
  for (long i = 0;; ++i) {
    const Clock::time_point before = Clock::now();
    if (before >= end) break;
    int32_t back = -1;
    if (SHDC_SetIntValue(caller, "/", name.c_str(), static_cast<int32_t>(i)) != 0 ||
        SHDC_GetIntValueByName(caller, "/", name.c_str(), &back) != 0 || back != i) {
      ++errors;
    }
    samples->push_back(NanosBetween(before, Clock::now()));
  }
  SHDC_Disconnect(caller);
  return errors;
}

// `idle` idle kept-alive connections, each answered once, then 16 clients beside them.
Row IdleRow(long idle, const Options &options, const std::string &scratch, const CServerChild &shd) {
  std::vector<int> idleFds;
  long answered = 0;
  const Clock::time_point opening = Clock::now();
  for (long i = 0; i < idle; ++i) {
    const int fd = Dial(static_cast<int>(shd.Port()));
    if (fd < 0) break;
    idleFds.push_back(fd);
    if (AskVersion(fd)) ++answered;
  }
  std::printf("%ld idle connections opened and answered once in %.1f s (%ld answered); server %ld kB\n",
              static_cast<long>(idleFds.size()), SecondsSince(opening), answered, ResidentOf(shd.Pid()));
  const Row besideIdle = RunProcesses(16, options.rowSeconds, scratch + "/shd-idle", shd.Pid(), ShdBody);
  PrintRow("shd-server + idle connections", 16, besideIdle);
  long stillAnswered = 0;
  for (int fd : idleFds) stillAnswered += AskVersion(fd) ? 1 : 0;
  std::printf("after the row: %ld of %zu idle connections still answer\n", stillAnswered, idleFds.size());
  for (int fd : idleFds) ::close(fd);
  return besideIdle;
}

// Redis beside it: the same client counts, SET + GET over RESP.
std::map<int, Row> RedisRows(const Options &options, const std::string &scratch) {
  std::map<int, Row> redisRows;
  std::unique_ptr<CRedisChild> redis;
  try {
    redis = std::make_unique<CRedisChild>(FindProgram("redis-server"), scratch + "/redis",
                                          std::vector<std::string>{"--maxclients", "10000"});
  } catch (const std::exception &) {
    std::printf("redis-server did not start (is it installed?)\n");
  }
  if (!redis) return redisRows;
  std::printf("\n== redis-server, SET + GET pairs over RESP, one connection per client process ==\n");
  const unsigned redisPort = redis->Port();
  auto redisBody = [&](int c, Clock::time_point end, std::vector<int64_t> *samples) -> long {
    static CRedisClient *client = nullptr;
    if (samples == nullptr) {
      try {
        client = new CRedisClient(redisPort);
      } catch (const std::exception &) {
        return 1;
      }
      return 0;
    }
    const std::string key = "c" + std::to_string(c);
    long errors = 0;
    for (long i = 0;; ++i) {
      const Clock::time_point before = Clock::now();
      if (before >= end) break;
      const std::string value = std::to_string(i);
      std::string read;
      if (!client->Set(key, value) || !client->Get(key, read) || read != value) ++errors;
      samples->push_back(NanosBetween(before, Clock::now()));
    }
    return errors;
  };
  for (int clients : kCounts) {
    if (clients > options.maxClients) break;
    redisRows[clients] = RunProcesses(clients, options.rowSeconds,
                                      scratch + "/redis" + std::to_string(clients), redis->Pid(), redisBody);
    PrintRow("redis-server", clients, redisRows[clients]);
  }
  redis->Stop();
  return redisRows;
}

// The ratios to Redis and the targets; the errors of all shd rows.
long PrintRatiosAndTargets(std::map<int, Row> &shdRows, const std::map<int, Row> &redisRows,
                           const Row &besideIdle) {
  std::printf("\n== ratios ==\n");
  for (const auto &entry : shdRows) {
    auto redis = redisRows.find(entry.first);
    if (redis == redisRows.end()) continue;
    std::printf("%3d clients: throughput shd/redis %.2f, p99 shd/redis %.1f\n", entry.first,
                entry.second.pairsPerSecond / std::max(1.0, redis->second.pairsPerSecond),
                entry.second.latency.p99Us / std::max(1.0, redis->second.latency.p99Us));
  }
  std::printf("\n== targets ==\n");
  if (shdRows.count(1) && shdRows.count(256)) {
    const double ratio = shdRows[256].latency.p99Us / std::max(1.0, shdRows[1].latency.p99Us);
    std::printf("p99 at 256 clients / p99 at 1 client: %.1f (target 5 or less): %s\n", ratio,
                ratio <= 5 ? "met" : "NOT met");
  }
  double slowest = besideIdle.latency.maxUs;
  long errors = besideIdle.errors;
  for (const auto &entry : shdRows) {
    slowest = std::max(slowest, entry.second.latency.maxUs);
    errors += entry.second.errors;
  }
  std::printf("slowest pair of any row: %.3f s (target below 1 s): %s; errors: %ld\n", slowest / 1e6,
              slowest < 1e6 ? "met" : "NOT met", errors);
  double best = 0;
  int bestAt = 0;
  for (const auto &entry : shdRows) {
    if (entry.second.pairsPerSecond > best) best = entry.second.pairsPerSecond, bestAt = entry.first;
  }
  std::printf("highest throughput %.0f pairs/s at %d clients\n", best, bestAt);
  return errors;
}

int Run(const Options &options) {
  const std::string server = ServerProgram(options.server);
  CScratchFolder scratch("concurrency");
  const long idle = RaiseDescriptorLimit(options.idle);

  CServerChild shd(server, scratch.Path() + "/server", {{"bench", kPassword}},
                   "store = memory\nworker_threads = " + std::to_string(options.workers) +
                       "\nmax_connections = 100000\nlog_level = warn");
  // The library this program is linked with, its settings named by SHDCLI_INI; each client process
  // has its own instance of it (nothing of it runs in this process, which only forks).
  const std::string iniFile = scratch.Path() + "/SHDCli.ini";
  std::ofstream(iniFile) << "[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=" << shd.Port()
                         << "\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\n";
  ::setenv("SHDCLI_INI", iniFile.c_str(), 1);

  std::map<int, Row> shdRows;
  std::printf(
      "== shd-server, %ld workers, %u cores; a row is %.1f s of set+get pairs per client process ==\n",
      options.workers, std::thread::hardware_concurrency(), options.rowSeconds);
  std::printf("%-30s %7s %11s %9s %9s %10s %7s %10s\n", "", "clients", "pairs/s", "p50 us", "p99 us",
              "max us", "errors", "server kB");
  for (int clients : kCounts) {
    if (clients > options.maxClients) break;
    shdRows[clients] = RunProcesses(clients, options.rowSeconds,
                                    scratch.Path() + "/shd" + std::to_string(clients), shd.Pid(), ShdBody);
    PrintRow("shd-server", clients, shdRows[clients]);
  }
  const Row besideIdle = IdleRow(idle, options, scratch.Path(), shd);
  const std::map<int, Row> redisRows = RedisRows(options, scratch.Path());
  return PrintRatiosAndTargets(shdRows, redisRows, besideIdle) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    Options options;
    for (int i = 1; i < argc; ++i) {
      std::string value;
      if (TakeOption(i, argc, argv, "--row-seconds", value)) {
        options.rowSeconds = ToDouble(value, 0.1, 600, "--row-seconds");
      } else if (TakeOption(i, argc, argv, "--workers", value)) {
        options.workers = ToLong(value, 1, 256, "--workers");
      } else if (TakeOption(i, argc, argv, "--max-clients", value)) {
        options.maxClients = ToLong(value, 1, 256, "--max-clients");
      } else if (TakeOption(i, argc, argv, "--idle", value)) {
        options.idle = ToLong(value, 0, 100000, "--idle");
      } else if (TakeOption(i, argc, argv, "--server", value)) {
        options.server = value;
      } else {
        // An unknown argument ends with status 2, apart from status 1 for a failed run or for
        // errors in the shd-server rows.
        std::fprintf(stderr,
                     "usage: server_concurrency [--row-seconds S] [--workers N] [--max-clients N] [--idle N] "
                     "[--server PATH]\n");
        return 2;
      }
    }
    return Run(options);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "server_concurrency: %s\n", e.what());
    return 1;
  }
}
