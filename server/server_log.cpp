#include "server/server_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace shd {

std::atomic<bool> CServerLog::s_enabled{false};

void CServerLog::Write(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Control characters from the network (a login, a path) must not forge log lines.
  for (char* p = text; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20) *p = '?';
  }
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm_now{};
  gmtime_r(&now, &tm_now);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm_now);
  static std::mutex s_mutex;
  std::lock_guard<std::mutex> lock(s_mutex);
  std::fprintf(stderr, "%s shd-server: %s\n", stamp, text);
  std::fflush(stderr);
}

}  // namespace shd
