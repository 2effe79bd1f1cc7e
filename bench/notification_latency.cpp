// notification_latency: how long a change takes to reach a watcher's callback, and how many
// notifications per second the callback receives, against shd-server on loopback.
//
// Two private copies of the library in one process play two applications: the watcher's
// connection asks to be notified about a directory (SHDC_AddNotificationRequest), the changer's
// connection writes values into it. Each change creates a value named "k<sequence>", so the
// callback knows which change it hears about.
//
// Phase 1 (latency): one change at a time; the time from just before SHDC_SetIntValue to the
// callback, then a random pause of 0 to 20 ms so that the changes do not fall into step with the
// library's delivery pacing (it pauses 10 ms after each callback).
// Phase 2 (throughput): a burst of changes as fast as the changer can make them; the callback
// rate while the burst drains, next to the 100 per second that pacing allows at most.
//
//   notification_latency [--samples N] [--burst N] [--server PATH]
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include "bench_support.h"

using namespace bench;

namespace {

const char kWatchedParent[] = "/";
const char kWatched[] = "watched";
const char kWatchedPath[] = "/watched";
const char kPassword[] = "bench-pw";

struct Options {
  long samples = 300;  // phase 1 changes
  long burst = 500;    // phase 2 changes
  std::string server;
};

// What the callback records: the arrival time of each change's notification, by sequence number.
// The callback runs on the watcher library's delivery thread; `mutex` guards everything here.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> at;     // time_point{} until heard
  std::vector<Clock::time_point> order;  // every arrival, in the order the callback ran
  long heard = 0;
  long unexpected = 0;  // callbacks whose name is not one of ours (or repeated)
};

Arrivals g_arrivals;

void SHDC_CALL OnChange(uint32_t, int32_t, const char *, const char *name) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_arrivals.mutex);
  g_arrivals.order.push_back(now);
  long sequence = -1;
  if (name != nullptr && name[0] == 'k') sequence = std::strtol(name + 1, nullptr, 10);
  if (sequence >= 0 && static_cast<size_t>(sequence) < g_arrivals.at.size() &&
      g_arrivals.at[static_cast<size_t>(sequence)] == Clock::time_point{}) {
    g_arrivals.at[static_cast<size_t>(sequence)] = now;
    ++g_arrivals.heard;
  } else {
    ++g_arrivals.unexpected;
  }
  g_arrivals.changed.notify_all();
}

void ResetArrivals(size_t expected) {
  std::lock_guard<std::mutex> lock(g_arrivals.mutex);
  g_arrivals.at.assign(expected, Clock::time_point{});
  g_arrivals.order.clear();
  g_arrivals.heard = 0;
  g_arrivals.unexpected = 0;
}

// Waits until change `sequence` was heard or the deadline passed; its arrival time, or {}.
Clock::time_point WaitFor(size_t sequence, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(g_arrivals.mutex);
  g_arrivals.changed.wait_until(lock, deadline,
                                [&] { return g_arrivals.at[sequence] != Clock::time_point{}; });
  return g_arrivals.at[sequence];
}

// Waits until `count` notifications were heard or the deadline passed; returns how many were.
long WaitHeard(long count, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(g_arrivals.mutex);
  g_arrivals.changed.wait_until(lock, deadline, [&] { return g_arrivals.heard >= count; });
  return g_arrivals.heard;
}

std::string Ini(unsigned port) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nSRV_TO=10\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_KEEP_ALIVE=1\nCLI_ADDR=127.0.0.1\nCLI_PORT=0\n"
         "CLI_RETRY=0\nLOG=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n";
}

void Check(uint32_t result, const char *what) {
  if (result != 0) throw std::runtime_error(std::string(what) + " -> " + std::to_string(result));
}

Options ParseOptions(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeOption(i, argc, argv, "--samples", value)) {
      options.samples = ToLong(value, 1, 100000, "--samples");
    } else if (TakeOption(i, argc, argv, "--burst", value)) {
      options.burst = ToLong(value, 1, 9000, "--burst");  // below the server's queue limit per connection
    } else if (TakeOption(i, argc, argv, "--server", value)) {
      options.server = value;
    } else {
      throw std::runtime_error(std::string("unknown argument ") + argv[i] +
                               "\nusage: notification_latency [--samples N] [--burst N] [--server PATH]");
    }
  }
  return options;
}

// Phase 1: one change at a time, a random pause after each.
void OneAtATime(CLibraryCopy &changerLib, uint32_t changer, long samples) {
  ResetArrivals(static_cast<size_t>(samples));
  std::vector<int64_t> latencies, callDurations;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pauseUs(0, 20000);
  long lost = 0;
  for (long i = 0; i < samples; ++i) {
    const std::string name = "k" + std::to_string(i);
    const Clock::time_point before = Clock::now();
    Check(changerLib.SetIntValue(changer, kWatchedPath, name.c_str(), static_cast<int32_t>(i)),
          "SHDC_SetIntValue");
    const Clock::time_point returned = Clock::now();
    callDurations.push_back(NanosBetween(before, returned));
    const Clock::time_point heard = WaitFor(static_cast<size_t>(i), returned + std::chrono::seconds(2));
    if (heard == Clock::time_point{})
      ++lost;
    else
      latencies.push_back(NanosBetween(before, heard));
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
  }
  CLatencySummary call = CLatencySummary::Of(callDurations);
  CLatencySummary latency = CLatencySummary::Of(latencies);
  std::printf("phase 1: %ld changes one at a time (random 0-20 ms pause between them)\n", samples);
  std::printf("  %-34s %10s %10s %10s\n", "", "median us", "p99 us", "max us");
  std::printf("  %-34s %10.1f %10.1f %10.1f\n", "SHDC_SetIntValue call", call.medianUs, call.p99Us,
              call.maxUs);
  std::printf("  %-34s %10.1f %10.1f %10.1f\n", "change -> callback", latency.medianUs, latency.p99Us,
              latency.maxUs);
  std::printf("  heard %zu of %ld (lost after 2 s: %ld, unexpected callbacks: %ld)\n\n", latency.count,
              samples, lost, g_arrivals.unexpected);
}

// Phase 2: a burst; the names continue after phase 1's (`offset` of them) so that a late phase 1
// arrival cannot be counted here.
void Burst(CLibraryCopy &changerLib, uint32_t changer, long offset, long burst) {
  ResetArrivals(static_cast<size_t>(offset + burst));
  {
    std::lock_guard<std::mutex> lock(g_arrivals.mutex);
    for (long i = 0; i < offset; ++i)
      g_arrivals.at[static_cast<size_t>(i)] = Clock::now();  // not ours any more
  }
  const Clock::time_point burstStart = Clock::now();
  for (long i = 0; i < burst; ++i) {
    const std::string name = "k" + std::to_string(offset + i);
    Check(changerLib.SetIntValue(changer, kWatchedPath, name.c_str(), static_cast<int32_t>(i)),
          "SHDC_SetIntValue");
  }
  const double sendSeconds = SecondsSince(burstStart);
  // At most 100 a second get through, so allow the burst's own 10 ms each and then 5 s more.
  const long heard = WaitHeard(burst, Clock::now() + std::chrono::milliseconds(burst * 12 + 5000));
  std::vector<Clock::time_point> order;
  {
    std::lock_guard<std::mutex> lock(g_arrivals.mutex);
    order = g_arrivals.order;
  }
  std::printf("phase 2: burst of %ld changes, sent in %.3f s (%.0f changes/s)\n", burst, sendSeconds,
              sendSeconds > 0 ? static_cast<double>(burst) / sendSeconds : 0.0);
  if (order.size() < 2) {
    std::printf("  callbacks %ld of %ld: too few to give a rate\n", heard, burst);
    return;
  }
  const double span = std::chrono::duration<double>(order.back() - order.front()).count();
  const double rate = span > 0 ? static_cast<double>(order.size() - 1) / span : 0;
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < order.size(); ++i) gaps.push_back(NanosBetween(order[i - 1], order[i]));
  CLatencySummary gap = CLatencySummary::Of(gaps);
  std::printf("  callbacks %ld of %ld; first %.1f ms after the burst began, last %.1f ms\n", heard, burst,
              std::chrono::duration<double, std::milli>(order.front() - burstStart).count(),
              std::chrono::duration<double, std::milli>(order.back() - burstStart).count());
  std::printf("  delivery rate %.1f notifications/s = %.1f%% of 100/s\n", rate, rate);
  std::printf("  gap between callbacks: median %.1f us, p99 %.1f us, max %.1f us\n", gap.medianUs, gap.p99Us,
              gap.maxUs);
}

int Run(int argc, char **argv) {
  const Options options = ParseOptions(argc, argv);
  const std::string server = ServerProgram(options.server);
  if (server.empty() || ::access(server.c_str(), X_OK) != 0)
    throw std::runtime_error("no shd-server program (build it, or pass --server PATH): '" + server + "'");

  CScratchFolder scratch("notify");
  const std::string root = scratch.Path();
  CServerChild child(server, root + "/server", {{"watcher", kPassword}, {"changer", kPassword}},
                     "worker_threads = 4\n");
  CLibraryCopy watcherLib(root + "/watcher", Ini(child.Port()));
  CLibraryCopy changerLib(root + "/changer", Ini(child.Port()));
  watcherLib.Init();
  changerLib.Init();
  uint32_t watcher = 0, changer = 0, request = 0;
  Check(watcherLib.Connect("watcher", kPassword, &watcher), "SHDC_Connect watcher");
  Check(changerLib.Connect("changer", kPassword, &changer), "SHDC_Connect changer");
  uint32_t created = changerLib.CreateDirectory(changer, kWatchedParent, kWatched, "");
  if (created != 0 && created != 104) Check(created, "SHDC_CreateDirectory");
  Check(watcherLib.AddNotificationRequest(watcher, kWatchedPath, &OnChange, &request),
        "SHDC_AddNotificationRequest");

  std::printf(
      "notification_latency: nproc %u; watcher and changer are two library instances in one process\n\n",
      std::thread::hardware_concurrency());

  OneAtATime(changerLib, changer, options.samples);
  Burst(changerLib, changer, options.samples, options.burst);

  watcherLib.RemoveNotificationRequest(watcher, request);
  changerLib.DeleteDirectory(changer, kWatchedParent, kWatched, 1);
  watcherLib.Disconnect(watcher);
  changerLib.Disconnect(changer);
  watcherLib.Close();
  changerLib.Close();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "notification_latency: %s\n", e.what());
    return 1;
  }
}
