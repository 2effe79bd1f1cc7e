/*
 * Counts answered requests by operation and sorts request times into buckets, then writes it all
 * as Prometheus text on demand. One mutex covers the map and the histogram, so a page shows a sum,
 * a count and buckets that belong together; the unreadable requests sit in an atomic outside it.
 * The gauges are the caller's numbers, passed to Render and printed as given.
 */
#include "server/service/server_metrics.h"

#include <cstdio>

namespace shd {

void CServerMetrics::CountRequest(const char *operation, int result) noexcept {
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first request of an operation creates its entry with both counts at zero, so an
    // operation is on the page only once it has been counted.
    Counts &counts = m_byOperation[operation];
    counts.requests++;
    if (result != 0) counts.failures++;
  } catch (...) {
    // Out of memory for a new operation's entry: that request goes uncounted.
  }
}

void CServerMetrics::ObserveSeconds(double seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A time goes into one bucket, the first whose bound it does not exceed: 0.003 s passes 0.0005,
  // 0.001 and 0.0025 and stops at index 3 (0.005). A time equal to a bound stays in that bucket,
  // and one above 2.5 ends at index 10, +Inf.
  size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  m_buckets[bucket]++;
  m_secondsSum += seconds;
  m_observed++;
}

std::string CServerMetrics::Render(const Gauges &gauges) const {
  std::string text;
  char line[256];
  auto add = [&](const char *format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    text += line;
  };
  std::lock_guard<std::mutex> lock(m_mutex);
  text += "# HELP shd_requests_total Requests answered, by operation.\n# TYPE shd_requests_total counter\n";
  for (const auto &op : m_byOperation)
    add("shd_requests_total{operation=\"%s\"} %llu\n", op.first.c_str(),
        static_cast<unsigned long long>(op.second.requests));
  text +=
      "# HELP shd_request_failures_total Requests answered with a result other than 0, by operation.\n"
      "# TYPE shd_request_failures_total counter\n";
  for (const auto &op : m_byOperation)
    add("shd_request_failures_total{operation=\"%s\"} %llu\n", op.first.c_str(),
        static_cast<unsigned long long>(op.second.failures));
  text +=
      "# HELP shd_unreadable_requests_total Requests answered with a SOAP fault.\n"
      "# TYPE shd_unreadable_requests_total counter\n";
  add("shd_unreadable_requests_total %llu\n", static_cast<unsigned long long>(m_unreadable.load()));
  text +=
      "# HELP shd_request_duration_seconds Time from a request's first line to its answer.\n"
      "# TYPE shd_request_duration_seconds histogram\n";
  // Prometheus buckets are cumulative while m_buckets holds separate counts: 2, 1, 4 as stored is
  // written as 2, 3, 7.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += m_buckets[i];
    add("shd_request_duration_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[i],
        static_cast<unsigned long long>(cumulative));
  }
  // Adding the last bucket makes this equal to m_observed below, since ObserveSeconds raises one
  // bucket and that count under the same lock.
  cumulative += m_buckets[kBuckets.size()];
  add("shd_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n", static_cast<unsigned long long>(cumulative));
  add("shd_request_duration_seconds_sum %.6f\n", m_secondsSum);
  add("shd_request_duration_seconds_count %llu\n", static_cast<unsigned long long>(m_observed));
  text += "# HELP shd_callers Open caller IDs.\n# TYPE shd_callers gauge\n";
  add("shd_callers %zu\n", gauges.callers);
  text +=
      "# HELP shd_tcp_connections Accepted connections, being served or waiting for a worker.\n"
      "# TYPE shd_tcp_connections gauge\n";
  add("shd_tcp_connections %zu\n", gauges.tcpConnections);
  text +=
      "# HELP shd_notifications_pending Notifications queued and not yet sent.\n"
      "# TYPE shd_notifications_pending gauge\n";
  add("shd_notifications_pending %zu\n", gauges.pendingNotifications);
  text +=
      "# HELP shd_notifications_dropped_total Notifications given up.\n"
      "# TYPE shd_notifications_dropped_total counter\n";
  add("shd_notifications_dropped_total %llu\n", gauges.droppedNotifications);
  text += "# HELP shd_uptime_seconds Seconds since the server started.\n# TYPE shd_uptime_seconds gauge\n";
  add("shd_uptime_seconds %.0f\n", gauges.uptimeSeconds);
  return text;
}

}  // namespace shd
