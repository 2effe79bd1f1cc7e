// What /metrics reports: requests and failures by operation, unreadable requests, a histogram of
// request times, and the notifications given up. Gauges (connections, queues) are read from their
// owners when the page is made. Thread-safe: the workers count, any thread renders.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace shd {

class CServerMetrics {
 public:
  // Upper bounds of the request-time buckets, in seconds (Prometheus "le"); +Inf is implied.
  static constexpr std::array<double, 10> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                      0.025,  0.05,  0.1,    0.5,   2.5};

  // One answered request of an operation (its name as on the wire) with its result.
  void CountRequest(const char *operation, int result) noexcept;
  // A request answered with a SOAP fault (it could not be read).
  void CountUnreadable() { m_unreadable.fetch_add(1, std::memory_order_relaxed); }
  // The time from reading a request's first line to its answer.
  void ObserveSeconds(double seconds);

  struct Gauges {
    size_t callers = 0;                           // open caller IDs
    size_t tcpConnections = 0;                    // accepted connections, served or waiting
    size_t pendingNotifications = 0;              // queued, not yet sent
    unsigned long long droppedNotifications = 0;  // given up since the start
    double uptimeSeconds = 0;
  };
  // The Prometheus text exposition of everything above.
  std::string Render(const Gauges &gauges) const;

 private:
  struct Counts {
    uint64_t requests = 0;
    uint64_t failures = 0;
  };
  mutable std::mutex m_mutex;  // guards m_byOperation and the histogram
  std::map<std::string, Counts> m_byOperation;
  std::array<uint64_t, kBuckets.size() + 1> m_buckets{};  // the last is +Inf
  double m_secondsSum = 0;
  uint64_t m_observed = 0;
  std::atomic<uint64_t> m_unreadable{0};
};

}  // namespace shd
