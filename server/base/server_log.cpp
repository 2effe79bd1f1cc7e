/*
 * Formats server messages into single lines on standard error and limits how often repeated ones
 * appear. A CLogLimit enters itself in a process-wide list when built and leaves it when
 * destroyed. Its Allow tells a caller whether to log now and counts the refusals; that count goes
 * out once, either through the next allowed call or through Flush, which FlushAll runs over the
 * list.
 */
#include "server/base/server_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace shd {

std::atomic<int> CServerLog::s_level{static_cast<int>(ELogLevel::eInfo)};
std::atomic<bool> CServerLog::s_timestamps{false};

// The index of the matching name is cast to the level, so kNames must keep the order of ELogLevel.
// The match is case-sensitive, and an unknown name leaves *level as it was.
bool CServerLog::ParseLevel(const char *text, ELogLevel *level) {
  static const char *const kNames[] = {"error", "warn", "info", "debug"};
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(text, kNames[i]) == 0) {
      *level = static_cast<ELogLevel>(i);
      return true;
    }
  }
  return false;
}

namespace {

// True when standard error is the journal's stream (systemd sets JOURNAL_STREAM to its device and
// inode): each line then starts with its syslog priority, "<3>" error ... "<7>" debug, the
// prefixes of sd-daemon.h, which journald takes off and keeps as the line's priority.
bool StderrIsTheJournal() {
  const char *stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // The variable alone proves nothing: a child process inherits it even when its standard error
  // was redirected to a file.
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

// Tests no level itself, so a call always prints. Text beyond 2047 bytes is cut.
void CServerLog::Write(ELogLevel level, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Control characters from the network (a login, a path) must not forge log lines.
  for (char *p = text; *p; ++p) {
    // The unsigned cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative
    // and so replace.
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
  static const bool s_journal = StderrIsTheJournal();
  static const char *const kPriorities[] = {"<3>", "<4>", "<6>", "<7>"};  // err, warning, info, debug
  const char *priority = s_journal ? kPriorities[static_cast<int>(level) & 3] : "";
  static std::mutex s_mutex;
  std::lock_guard<std::mutex> lock(s_mutex);
  std::fprintf(stderr, "%s%sshd-server: %s%s\n", priority, stamp, prefix, text);
  std::fflush(stderr);
}

namespace {

// Function-local statics exist from their first use, so a CLogLimit with static storage can
// register during start-up and still find the list at its destruction.
std::mutex &LimitsMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

std::vector<CLogLimit *> &Limits() {
  static std::vector<CLogLimit *> s_limits;
  return s_limits;
}

}  // namespace

CLogLimit::CLogLimit(const char *what, std::chrono::steady_clock::duration interval)
    : m_what(what), m_interval(interval) {
  std::lock_guard<std::mutex> lock(LimitsMutex());
  Limits().push_back(this);
}

CLogLimit::~CLogLimit() {
  std::lock_guard<std::mutex> lock(LimitsMutex());
  std::vector<CLogLimit *> &limits = Limits();
  for (size_t i = 0; i < limits.size(); ++i) {
    if (limits[i] == this) {
      limits.erase(limits.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

// With a 10 s interval, calls at 0, 3, 7 and 12 s give true, false, false, true, the last with
// *suppressed = 2. A refusal leaves *suppressed unset.
bool CLogLimit::Allow(std::chrono::steady_clock::time_point now, unsigned long long *suppressed) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_written && now - m_last < m_interval) {
    ++m_suppressed;
    return false;
  }
  m_written = true;
  m_last = now;
  *suppressed = m_suppressed;
  m_suppressed = 0;
  return true;
}

void CLogLimit::Flush(std::chrono::steady_clock::time_point now) {
  unsigned long long suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_suppressed == 0 || now - m_last < m_interval) return;
    if (!CServerLog::Enabled(ELogLevel::eInfo)) {
      m_suppressed = 0;
      return;
    }
    suppressed = m_suppressed;
    m_suppressed = 0;
    // The summary stands for this interval's line: the next line may come at once.
    m_written = false;
  }
  // Runs after m_mutex is released, so callers of Allow don't wait for the output.
  CServerLog::Write(
      ELogLevel::eInfo, "%llu more %s left out in the last %lld s", suppressed, m_what,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(m_interval).count()));
}

void CLogLimit::FlushAll() {
  const auto now = std::chrono::steady_clock::now();
  // Held throughout, so no limit can be destroyed while it is flushed.
  std::lock_guard<std::mutex> lock(LimitsMutex());
  for (CLogLimit *limit : Limits()) limit->Flush(now);
}

}  // namespace shd
