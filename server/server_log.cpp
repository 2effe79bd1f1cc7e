/*
 * Formats each message into a fixed stack buffer, replaces control characters, and writes it to
 * stderr under one lock. The level test happens in the callers' macros, so Write itself prints
 * whatever it is given.
 */
#include "server/server_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace shd {

std::atomic<int> CServerLog::s_level{static_cast<int>(ELogLevel::eInfo)};
std::atomic<bool> CServerLog::s_timestamps{false};

bool CServerLog::ParseLevel(const char *text, ELogLevel *level) {
  // The index is cast to ELogLevel, so the order must match the enumerator values.
  static const char *const kNames[] = {"error", "warn", "info", "debug"};
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(text, kNames[i]) == 0) {
      *level = static_cast<ELogLevel>(i);
      return true;
    }
  }
  return false;
}

void CServerLog::Write(ELogLevel level, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Control characters from the network (a login, a path) must not forge log lines.
  for (char *p = text; *p; ++p) {
    // The unsigned cast keeps UTF-8 bytes: as negative chars they would count as below 0x20.
    if (static_cast<unsigned char>(*p) < 0x20) *p = '?';
  }
  const char *prefix = level == ELogLevel::eError ? "error: " : level == ELogLevel::eWarn ? "warning: " : "";
  char stamp[32] = "";
  if (s_timestamps.load(std::memory_order_relaxed)) {
    std::time_t now = std::time(nullptr);
    std::tm tm_now{};
    gmtime_r(&now, &tm_now);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm_now);
  }
  // Formatting is done before locking, so threads wait only for the output.
  static std::mutex s_mutex;
  std::lock_guard<std::mutex> lock(s_mutex);
  std::fprintf(stderr, "%sshd-server: %s%s\n", stamp, prefix, text);
  std::fflush(stderr);
}

}  // namespace shd
