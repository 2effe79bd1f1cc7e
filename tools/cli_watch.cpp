// shdcli watch: prints the changes under a path until it is told to end, and logs in again and
// watches again when the server restarts or the connection is lost.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "tools/cli_commands.h"

namespace cli {
namespace commands {

namespace {

// What the callback, on the library's notifying thread, shares with the main thread.
struct CWatchState {
  std::mutex outputMutex;  // one line at a time on standard output
  const COutput *out = nullptr;
  std::atomic<long> seen{0};
  long limit = 0;  // 0: no limit
};
CWatchState g_watch;

const char *ActionName(int32_t action) {
  static const char *const kActions[] = {"unknown", "created", "modified", "deleted", "replaced"};
  return action >= 0 && action < 5 ? kActions[action] : "unknown";
}

void Event(uint32_t request, int32_t action, const char *parentPath, const char *name, const char *data) {
  if (g_watch.limit > 0 && g_watch.seen.load() >= g_watch.limit) return;
  std::lock_guard<std::mutex> lock(g_watch.outputMutex);
  const COutput &out = *g_watch.out;
  const std::string parent = parentPath != nullptr ? parentPath : "", item = name != nullptr ? name : "";
  if (out.Format() == EFormat::eJson) {
    json event = {{"event", ActionName(action)}, {"path", parent}, {"name", item}, {"request", request}};
    if (data != nullptr) event["data"] = data;
    out.Json(event);
  } else {
    std::string line = std::string(ActionName(action)) + " " + NameText(JoinPath(parent, item));
    if (data != nullptr) line += " " + (out.Format() == EFormat::eRaw ? std::string(data) : Quote(data));
    out.Line(line);
  }
  g_watch.seen++;
}

void SHDC_CALL OnPlain(uint32_t request, int32_t action, const char *parentPath, const char *name) {
  Event(request, action, parentPath, name, nullptr);
}
void SHDC_CALL OnRich(uint32_t request, int32_t action, const char *parentPath, const char *name,
                      const char *data) {
  Event(request, action, parentPath, name, data);
}

// Adds the watch's request on the session's current connection.
uint32_t AddWatch(CSession &session, const std::string &path, const CParsedFlags &flags, uint32_t *request) {
  const int32_t when = flags.Has("--on-change") ? SHDC_NOTIFY_ON_CHANGE : SHDC_NOTIFY_ALWAYS;
  if (flags.Has("--rich"))
    return SHDC_AddRichNotificationRequest(session.Caller(), path.c_str(), when,
                                           flags.Value("--rich").c_str(), OnRich, request);
  return SHDC_AddNotificationRequestEx(session.Caller(), path.c_str(), when, OnPlain, request);
}

// A line about the connection: an event line with --json, else a note on standard error.
void ConnectionNote(const COutput &out, const json &event, const std::string &text) {
  std::lock_guard<std::mutex> lock(g_watch.outputMutex);
  if (out.Format() == EFormat::eJson) {
    out.Json(event);
  } else {
    std::fprintf(stderr, "shdcli: %s\n", text.c_str());
  }
}

using Clock = std::chrono::steady_clock;

// Once a second a cheap request tells whether the server still knows this connection: after a
// server restart or a lost connection no notification would ever come again. Then the watch
// logs in again and adds its request again, with a growing pause between attempts.
class CWatchConnection {
 public:
  CWatchConnection(CSession &session, const COutput &out, const std::string &path, const CParsedFlags &flags,
                   uint32_t request)
      : m_session(session),
        m_out(out),
        m_path(path),
        m_flags(flags),
        m_server(session.ServerPlace()),
        m_uiRequest(request),
        m_nextProbe(Clock::now() + kProbeEvery) {}

  bool Connected() const { return m_bConnected; }
  uint32_t Request() const { return m_uiRequest; }

  // Probes the connection when a probe is due; a connection the server no longer knows is lost.
  void Probe(Clock::time_point now) {
    if (!m_bConnected || now < m_nextProbe) return;
    m_nextProbe = now + kProbeEvery;
    uint32_t count = 0;
    const uint32_t result = SHDC_GetNumberOfSubdirs(m_session.Caller(), m_path.c_str(), &count);
    if (result == 0 || ExitFor(result) != kExitConnection) return;
    m_bConnected = false;
    m_lostAt = m_nextAttempt = now;
    m_pause = std::chrono::milliseconds(250);
    m_sLastFailure = DescribeResult(result);
    ConnectionNote(
        m_out,
        {{"event", "disconnected"}, {"server", m_server}, {"code", result}, {"text", ResultText(result)}},
        "connection to " + m_server + " lost (" + m_sLastFailure + "); reconnecting");
  }

  // Tries to log in again and add the request again when an attempt is due. eGaveUp when the
  // attempts have failed for giveUp seconds (0: never give up), after the report on the output.
  enum class EAttempt { eNone, eReconnected, eFailed, eGaveUp };
  EAttempt Reconnect(Clock::time_point now, long giveUp) {
    if (m_bConnected || now < m_nextAttempt) return EAttempt::eNone;
    const char *step = "connect";
    uint32_t result = m_session.Reconnect();
    if (result == 0) {
      step = "watch";
      result = AddWatch(m_session, m_path, m_flags, &m_uiRequest);
    }
    if (result == 0) {
      m_bConnected = true;
      m_nextProbe = Clock::now() + kProbeEvery;
      ConnectionNote(m_out,
                     {{"event", "reconnected"},
                      {"server", m_server},
                      {"path", m_path},
                      {"request", m_uiRequest},
                      {"caller", m_session.Caller()}},
                     "reconnected to " + m_server + "; watching " + m_path + " again (request " +
                         std::to_string(m_uiRequest) + ")");
      return EAttempt::eReconnected;
    }
    std::string failure = std::string(step) + ": " + DescribeResult(result);
    if (result == SHDC_ERR_COMMUNICATION) {
      const std::string reason = m_session.UnreachableReason();
      if (!reason.empty()) failure += ": " + reason;
    }
    if (giveUp > 0 && Clock::now() - m_lostAt >= std::chrono::seconds(giveUp)) {
      m_out.Problem(
          "gave up reconnecting to " + m_server + " after " + std::to_string(giveUp) + " s (" + failure + ")",
          kExitConnection);
      return EAttempt::eGaveUp;
    }
    if (failure != m_sLastFailure) {
      ConnectionNote(m_out,
                     {{"event", "reconnecting"}, {"server", m_server}, {"code", result}, {"text", failure}},
                     "still reconnecting to " + m_server + " (" + failure + ")");
      m_sLastFailure = failure;
    }
    m_nextAttempt = Clock::now() + m_pause;
    m_pause = std::min(m_pause * 2, std::chrono::milliseconds(kLongestPause));
    return EAttempt::eFailed;
  }

 private:
  static constexpr std::chrono::seconds kProbeEvery{1};
  static constexpr std::chrono::seconds kLongestPause{5};

  CSession &m_session;
  const COutput &m_out;
  const std::string &m_path;
  const CParsedFlags &m_flags;
  const std::string &m_server;
  uint32_t m_uiRequest;
  bool m_bConnected = true;
  Clock::time_point m_nextProbe;
  Clock::time_point m_lostAt, m_nextAttempt;
  std::chrono::milliseconds m_pause{0};
  std::string m_sLastFailure;
};

// A whole number of a watch option ("0" when it is not given).
long WatchNumber(const CParsedFlags &flags, const char *flag) {
  std::string text = flags.Value(flag, "0");
  char *end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 0)
    throw CUsageError{std::string(flag) + " wants a whole number, not '" + text + "'"};
  return n;
}

}  // namespace

int Watch(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {"--on-change"}, {"--rich", "--for", "--count", "--give-up"});
  Require(args, 1, 1, "watch");
  const std::string rich = flags.Value("--rich");
  if (flags.Has("--rich") && rich != "value" && rich != "type" && rich != "path")
    throw CUsageError{"--rich wants value, type or path, not '" + rich + "'"};
  const long seconds = WatchNumber(flags, "--for");
  const long giveUp = WatchNumber(flags, "--give-up");  // 0: reconnect for ever
  g_watch.limit = WatchNumber(flags, "--count");
  g_watch.out = &out;
  const std::string path = args[0];

  // The library's threads start with these signals blocked, so they reach this thread alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  session.KeepCredentials();
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t request = 0;
  uint32_t result = AddWatch(session, path, flags, &request);
  if (result != 0) return out.Failure("watch " + path, result);
  {
    std::lock_guard<std::mutex> lock(g_watch.outputMutex);
    if (out.Format() == EFormat::eJson) {
      out.Json({{"event", "watching"}, {"path", path}, {"request", request}, {"caller", session.Caller()}});
    } else {
      std::fprintf(stderr, "shdcli: watching %s (request %u); Ctrl-C ends\n", path.c_str(), request);
    }
  }

  CWatchConnection connection(session, out, path, flags, request);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int signal = 0;
  while (signal <= 0) {
    if (g_watch.limit > 0 && g_watch.seen.load() >= g_watch.limit) break;
    const auto now = Clock::now();
    if (seconds > 0 && now >= deadline) break;
    connection.Probe(now);
    const CWatchConnection::EAttempt attempt = connection.Reconnect(now, giveUp);
    if (attempt == CWatchConnection::EAttempt::eGaveUp) return kExitConnection;
    if (attempt == CWatchConnection::EAttempt::eReconnected) continue;
    timespec wait{0, 200 * 1000 * 1000};
    signal = sigtimedwait(&stopSignals, nullptr, &wait);
  }
  if (!connection.Connected()) return kExitOk;  // told to end while the server is away: nothing to remove
  result = SHDC_RemoveNotificationRequest(session.Caller(), connection.Request());
  // A connection that went at the very end has taken its request with it.
  if (result != 0 && ExitFor(result) != kExitConnection)
    return out.Failure("remove the request of watch " + path, result);
  return kExitOk;
}

}  // namespace commands
}  // namespace cli
