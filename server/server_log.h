// The server's log: one line per event on stderr, switched on by the "log" setting.
#pragma once

#include <atomic>

namespace shd {

// Process-wide and thread-safe: lines from different threads never interleave. When the log is
// off, SHD_SLOG costs one atomic load and formats nothing. Secrets (passwords, key passwords)
// are never passed to it.
class CServerLog {
 public:
  static void SetEnabled(bool enabled) { s_enabled.store(enabled, std::memory_order_relaxed); }
  static bool Enabled() { return s_enabled.load(std::memory_order_relaxed); }
  static void Write(const char* format, ...) __attribute__((format(printf, 1, 2)));

 private:
  static std::atomic<bool> s_enabled;
};

}  // namespace shd

#define SHD_SLOG(...)                                   \
  do {                                                  \
    if (::shd::CServerLog::Enabled()) ::shd::CServerLog::Write(__VA_ARGS__); \
  } while (0)
