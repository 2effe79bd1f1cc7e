// The server's log: one line per event on stderr, at four levels. Info and above are on by
// default; "log_level" chooses (error, warn, info, debug), and "log = 0" of older settings files
// keeps only errors. Time stamps are off by default because journald adds its own
// ("log_timestamps = 1" for other set-ups).
#pragma once

#include <atomic>

namespace shd {

enum class ELogLevel : int { eError = 0, eWarn = 1, eInfo = 2, eDebug = 3 };

// Process-wide and thread-safe: lines from different threads never interleave. A line above the
// level costs one atomic load and formats nothing. Secrets (passwords, key passwords) are never
// passed to it.
class CServerLog {
 public:
  static void SetLevel(ELogLevel level) { s_level.store(static_cast<int>(level), std::memory_order_relaxed); }
  static void SetTimestamps(bool on) { s_timestamps.store(on, std::memory_order_relaxed); }
  static bool Enabled(ELogLevel level) {
    return static_cast<int>(level) <= s_level.load(std::memory_order_relaxed);
  }
  static void Write(ELogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
  // "error", "warn", "info", "debug"; false for other texts.
  static bool ParseLevel(const char *text, ELogLevel *level);

 private:
  static std::atomic<int> s_level;
  static std::atomic<bool> s_timestamps;
};

}  // namespace shd

#define SHD_SLOG_AT(level, ...)                                                          \
  do {                                                                                   \
    if (::shd::CServerLog::Enabled(level)) ::shd::CServerLog::Write(level, __VA_ARGS__); \
  } while (0)
// An event worth a line in normal operation.
#define SHD_SLOG(...) SHD_SLOG_AT(::shd::ELogLevel::eInfo, __VA_ARGS__)
#define SHD_SLOG_ERROR(...) SHD_SLOG_AT(::shd::ELogLevel::eError, __VA_ARGS__)
#define SHD_SLOG_WARN(...) SHD_SLOG_AT(::shd::ELogLevel::eWarn, __VA_ARGS__)
#define SHD_SLOG_DEBUG(...) SHD_SLOG_AT(::shd::ELogLevel::eDebug, __VA_ARGS__)
