// The server's log: one line per event on stderr, at four levels. Info and above are on by
// default; "log_level" chooses (error, warn, info, debug), and "log = 0" of older settings files
// keeps only errors. Time stamps are off by default because journald adds its own
// ("log_timestamps = 1" for other set-ups).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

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

// One kind of line that can repeat without end (notification drops, failed connects, store
// errors, refused requests): the first line of each interval is written, the others of it are
// counted, and the next line written (or Flush, from the housekeeping thread, once the interval
// is over) says how many were left out. Thread-safe.
class CLogLimit {
 public:
  // `what` names the lines in the summary Flush writes ("notification drop lines").
  explicit CLogLimit(const char *what,
                     std::chrono::steady_clock::duration interval = std::chrono::seconds(10));
  ~CLogLimit();
  CLogLimit(const CLogLimit &) = delete;
  CLogLimit &operator=(const CLogLimit &) = delete;

  // True when a line may be written at `now`, with *suppressed set to how many were left out
  // since the last one written; false (the line counted) otherwise.
  bool Allow(std::chrono::steady_clock::time_point now, unsigned long long *suppressed);
  bool Allow(unsigned long long *suppressed) { return Allow(std::chrono::steady_clock::now(), suppressed); }
  // Writes "<n> more <what> left out" when lines were left out and their interval is over.
  void Flush(std::chrono::steady_clock::time_point now);
  // Flush on every limit there is.
  static void FlushAll();

 private:
  const char *const m_what;
  const std::chrono::steady_clock::duration m_interval;
  std::mutex m_mutex;
  bool m_written = false;                        // guarded by m_mutex
  std::chrono::steady_clock::time_point m_last;  // the last line written; guarded by m_mutex
  unsigned long long m_suppressed = 0;           // guarded by m_mutex
};

}  // namespace shd

// A line through a CLogLimit: `format` must be a string literal; the count of lines left out
// before it is appended to it.
#define SHD_SLOG_LIMITED(limit, level, format, ...)                                            \
  do {                                                                                         \
    unsigned long long shd_suppressed_ = 0;                                                    \
    if (::shd::CServerLog::Enabled(level) && (limit).Allow(&shd_suppressed_)) {                \
      if (shd_suppressed_ == 0) {                                                              \
        ::shd::CServerLog::Write(level, format, ##__VA_ARGS__);                                \
      } else {                                                                                 \
        ::shd::CServerLog::Write(level, format " (%llu more like it left out)", ##__VA_ARGS__, \
                                 shd_suppressed_);                                             \
      }                                                                                        \
    }                                                                                          \
  } while (0)

#define SHD_SLOG_AT(level, ...)                                                          \
  do {                                                                                   \
    if (::shd::CServerLog::Enabled(level)) ::shd::CServerLog::Write(level, __VA_ARGS__); \
  } while (0)
// An event worth a line in normal operation.
#define SHD_SLOG(...) SHD_SLOG_AT(::shd::ELogLevel::eInfo, __VA_ARGS__)
#define SHD_SLOG_ERROR(...) SHD_SLOG_AT(::shd::ELogLevel::eError, __VA_ARGS__)
#define SHD_SLOG_WARN(...) SHD_SLOG_AT(::shd::ELogLevel::eWarn, __VA_ARGS__)
#define SHD_SLOG_DEBUG(...) SHD_SLOG_AT(::shd::ELogLevel::eDebug, __VA_ARGS__)
