// library_in_apps: the library as a multi-threaded application and a short-lived tool use it,
// against shd-server on loopback.
//
// Row 1 (fair lock): N threads of one process (default 8), each on its own connection (with
// --shared: all on one), call SHDC_SetIntValue + SHDC_GetIntValueByName in a loop for S seconds
// (default 3), and one thread alone for as long; the two alternate in R rounds (default 3) of S/R
// seconds each. Printed: the pairs of every thread and their spread around the mean, the slowest
// pair of all, and the total next to the one thread's. The library lets one call run at a time,
// so the total cannot grow with the threads; a fair lock keeps it near the one thread's and gives
// every thread its share.
//
// Row 2 (start-up): P process starts (default 20); each child process loads a private copy of the
// library and measures SHDC_Init to the return of its first SHDC_Connect. Printed: median and
// maximum.
//
//   library_in_apps [--threads N] [--seconds S] [--starts P] [--rounds R] [--shared]
//                   [--server PATH]
#include <sys/wait.h>

#include <atomic>

#include "bench_support.h"

using namespace bench;

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench-pw";
const char kDir[] = "/bench";

struct Options {
  int threads = 8;
  double seconds = 3;
  int starts = 20;
  int rounds = 3;       // the threads' run and the one thread's alternate, seconds/rounds each
  bool shared = false;  // every thread calls through one connection
  std::string server;
};

std::string Ini(unsigned port) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nSRV_TO=10\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_KEEP_ALIVE=1\nCLI_ADDR=127.0.0.1\nCLI_PORT=0\n"
         "CLI_RETRY=0\nLOG=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n";
}

void Check(uint32_t result, const char *what) {
  if (result != 0) throw std::runtime_error(std::string(what) + " -> " + std::to_string(result));
}

struct PairsResult {
  std::vector<long> pairs;  // per thread
  int64_t slowestNs = 0;
  long errors = 0;
  double elapsed = 0;
};

// `threads` threads, each with its own connection, run value pairs for `seconds`.
// With `shared`, all of them call through the first one's connection.
PairsResult RunPairs(CLibraryCopy &lib, int threads, double seconds, bool shared) {
  std::vector<uint32_t> callers(static_cast<size_t>(threads));
  for (uint32_t &caller : callers) {
    if (shared && &caller != &callers[0]) continue;
    Check(lib.Connect(kUser, kPassword, &caller), "SHDC_Connect");
  }
  if (shared) callers.assign(callers.size(), callers[0]);
  PairsResult result;
  result.pairs.assign(static_cast<size_t>(threads), 0);
  std::vector<int64_t> slowest(static_cast<size_t>(threads), 0);
  std::atomic<long> errors{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string name = "v" + std::to_string(t);
      const uint32_t caller = callers[static_cast<size_t>(t)];
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const Clock::time_point end =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      for (int32_t i = 0;; ++i) {
        const Clock::time_point before = Clock::now();
        if (before >= end) break;
        int32_t back = 0;
        if (lib.SetIntValue(caller, kDir, name.c_str(), i) != 0 ||
            lib.GetIntValueByName(caller, kDir, name.c_str(), &back) != 0 || back != i)
          ++errors;
        slowest[static_cast<size_t>(t)] =
            std::max(slowest[static_cast<size_t>(t)], NanosBetween(before, Clock::now()));
        ++result.pairs[static_cast<size_t>(t)];
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go = true;
  for (std::thread &w : workers) w.join();
  result.elapsed = SecondsSince(start);
  result.errors = errors;
  for (int64_t ns : slowest) result.slowestNs = std::max(result.slowestNs, ns);
  for (size_t i = 0; i < callers.size(); ++i)
    if (!shared || i == 0) lib.Disconnect(callers[i]);
  return result;
}

void RunFairness(unsigned port, const std::string &root, const Options &options) {
  CLibraryCopy lib(root + "/fair", Ini(port));
  lib.Init();
  uint32_t setup = 0;
  Check(lib.Connect(kUser, kPassword, &setup), "SHDC_Connect");
  const uint32_t created = lib.CreateDirectory(setup, "/", "bench", "");
  if (created != 0 && created != 104) Check(created, "SHDC_CreateDirectory");
  lib.Disconnect(setup);

  // The two runs alternate in rounds, so that a change of the machine's load in the meantime
  // weighs on both alike.
  PairsResult many, one;
  many.pairs.assign(static_cast<size_t>(options.threads), 0);
  one.pairs.assign(1, 0);
  const double slice = options.seconds / options.rounds;
  for (int round = 0; round < options.rounds; ++round) {
    for (PairsResult *sum : {&many, &one}) {
      const PairsResult part = sum == &many ? RunPairs(lib, options.threads, slice, options.shared)
                                            : RunPairs(lib, 1, slice, false);
      for (size_t t = 0; t < part.pairs.size(); ++t) sum->pairs[t] += part.pairs[t];
      sum->slowestNs = std::max(sum->slowestNs, part.slowestNs);
      sum->errors += part.errors;
      sum->elapsed += part.elapsed;
    }
  }
  lib.Close();

  long total = 0, low = many.pairs.empty() ? 0 : many.pairs[0], high = 0;
  for (long p : many.pairs) {
    total += p;
    low = std::min(low, p);
    high = std::max(high, p);
  }
  const double mean =
      many.pairs.empty() ? 0 : static_cast<double>(total) / static_cast<double>(many.pairs.size());
  const double manyRate = static_cast<double>(total) / many.elapsed;
  const double oneRate = static_cast<double>(one.pairs[0]) / one.elapsed;
  std::printf("fair lock: %d threads of one process, %.1f s of SetIntValue+GetIntValueByName each\n",
              options.threads, options.seconds);
  std::printf("  pairs per thread:");
  for (long p : many.pairs) std::printf(" %ld", p);
  std::printf("\n  mean %.0f, lowest %.2f x mean, highest %.2f x mean (target 0.5 .. 2)\n", mean,
              mean > 0 ? static_cast<double>(low) / mean : 0.0,
              mean > 0 ? static_cast<double>(high) / mean : 0.0);
  std::printf("  slowest pair %.2f ms (target < 50 ms); errors %ld\n",
              static_cast<double>(many.slowestNs) / 1e6, many.errors + one.errors);
  std::printf(
      "  total %.0f pairs/s; one thread alone %.0f pairs/s (slowest pair %.2f ms): %+.1f %% (target within "
      "10 %%)\n\n",
      manyRate, oneRate, static_cast<double>(one.slowestNs) / 1e6,
      oneRate > 0 ? (manyRate / oneRate - 1) * 100 : 0.0);
}

// The child of one start: loads its own copy, times SHDC_Init to the first SHDC_Connect, writes the
// microseconds to standard output.
int StartProbe(const std::string &folder, unsigned port) {
  CLibraryCopy lib(folder, Ini(port));
  const Clock::time_point before = Clock::now();
  lib.Init();
  uint32_t caller = 0;
  const uint32_t rc = lib.Connect(kUser, kPassword, &caller);
  const int64_t ns = NanosBetween(before, Clock::now());
  if (rc != 0) return 2;
  std::printf("%lld\n", static_cast<long long>(ns / 1000));
  std::fflush(stdout);
  lib.Close();
  return 0;
}

void RunStarts(unsigned port, const std::string &root, const Options &options, const char *self) {
  std::vector<int64_t> samples;
  for (int i = 0; i < options.starts; ++i) {
    const std::string folder = root + "/start" + std::to_string(i);
    const std::string command = std::string(self) + " --start-probe " + folder + " " + std::to_string(port);
    FILE *child = ::popen(command.c_str(), "r");
    if (child == nullptr) throw std::runtime_error("popen failed");
    long long us = -1;
    if (std::fscanf(child, "%lld", &us) != 1) us = -1;
    const int status = ::pclose(child);
    if (us < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("start probe " + std::to_string(i) + " failed");
    samples.push_back(us * 1000);
  }
  const CLatencySummary s = CLatencySummary::Of(samples);
  std::printf("start-up: SHDC_Init to the return of the first SHDC_Connect, %d process starts\n",
              options.starts);
  std::printf("  median %.2f ms, max %.2f ms (target: median < 5 ms)\n", s.medianUs / 1000, s.maxUs / 1000);
}

Options ParseOptions(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeOption(i, argc, argv, "--threads", value)) {
      options.threads = static_cast<int>(ToLong(value, 1, 256, "--threads"));
    } else if (TakeOption(i, argc, argv, "--seconds", value)) {
      options.seconds = ToDouble(value, 0.1, 600, "--seconds");
    } else if (TakeOption(i, argc, argv, "--starts", value)) {
      options.starts = static_cast<int>(ToLong(value, 0, 1000, "--starts"));
    } else if (TakeOption(i, argc, argv, "--rounds", value)) {
      options.rounds = static_cast<int>(ToLong(value, 1, 100, "--rounds"));
    } else if (std::strcmp(argv[i], "--shared") == 0) {
      options.shared = true;
    } else if (TakeOption(i, argc, argv, "--server", value)) {
      options.server = value;
    } else {
      throw std::runtime_error(std::string("unknown argument ") + argv[i] +
                               "\nusage: library_in_apps [--threads N] [--seconds S] [--starts P] [--rounds "
                               "R] [--shared] [--server PATH]");
    }
  }
  return options;
}

int Run(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--start-probe") == 0)
    return StartProbe(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  const Options options = ParseOptions(argc, argv);
  const std::string server = ServerProgram(options.server);
  if (server.empty() || ::access(server.c_str(), X_OK) != 0)
    throw std::runtime_error("no shd-server program (build it, or pass --server PATH): '" + server + "'");
  CScratchFolder scratch("apps");
  const std::string root = scratch.Path();
  CServerChild child(server, root + "/server", {{kUser, kPassword}}, "worker_threads = 4\n");
  std::printf("library_in_apps: nproc %u, shd-server on 127.0.0.1:%u, plain HTTP, keep-alive\n\n",
              std::thread::hardware_concurrency(), child.Port());
  RunFairness(child.Port(), root, options);
  if (options.starts > 0) RunStarts(child.Port(), root, options, argv[0]);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "library_in_apps: %s\n", e.what());
    return 1;
  }
}
