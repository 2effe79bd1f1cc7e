// The connections of the notification listener, from the accept to the close: read side by side
// without blocking, each whole request served from memory through the generated dispatcher, the
// answers written back without blocking. Used by the listening thread alone (not thread-safe).
//
// Why one thread and non-blocking reading rather than a pool of serving threads: a pool of N
// threads is held by N slow peers, whatever their deadlines; reading costs nothing while a peer
// is slow, and serving a buffered request is bounded work (at most 1 MiB, attributes guarded), so
// with one thread no peer can hold another one's notification, and requests are served in the
// order in which they became whole, which keeps the order of a server that sends one notification
// after the other.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "notify/notification_cmd_ptr_list.h"
#include "platform/socket_io.h"
#include "support/request_buffer.h"
#include "registry/soap_setup.h"
#include "support/log_manager.h"

struct soap;

namespace listener {

using Clock = std::chrono::steady_clock;

// Per accepted connection. The TLS handshake and the request headers must be complete within
// kHeaderDeadlineMs of the accept; the whole request within kRequestDeadlineMs; and no read may
// stall longer than kStallMs. The answer (and, after a refusal, reading what the peer still sends,
// so that it sees the fault) gets kAnswerDeadlineMs.
constexpr int kHeaderDeadlineMs = 2000;
constexpr int kStallMs = 5000;
constexpr int kRequestDeadlineMs = 10000;
constexpr int kAnswerDeadlineMs = 2000;
// What a refused peer may still send after its fault, read and thrown away.
constexpr size_t kDrainBytes = 2u << 20;
// Connections being read at once: per source address, and in all. A new connection beyond either
// limit drops the oldest one that is still being read (of that address, or of all): a peer can
// hold only so much, and cannot lock out a later one (such as the registry server, which may share
// its address with the attacker on the same host).
constexpr size_t kMaxConnectionsPerPeer = 16;
constexpr size_t kMaxConnections = 256;
// Bytes buffered over all connections; beyond it the connection holding the most is dropped.
constexpr size_t kMaxBufferedBytes = 32u << 20;
// Connections accepted per round of the loop, so reading keeps pace with a flood of connects.
constexpr int kAcceptsPerRound = 64;
constexpr size_t kReadBlock = 16 * 1024;
constexpr size_t kReadPerRound = 256 * 1024;
constexpr size_t kMaxAnswerBytes = 64 * 1024;
// After an accept that failed for lack of resources (for example no file descriptor left), accepts
// pause this long, so that a lasting failure does not turn the loop into a busy one.
constexpr int kAcceptErrorPauseMs = 100;
// Refusals of one kind are logged once per window: the first one with its details, and at the
// end of the window how many more there were.
constexpr int kRefusalLogWindowS = 10;

// Milliseconds from now until `when` (0 when it has passed), rounded up.
inline int MsUntil(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

// One accepted connection, from the accept to the close. The listening thread alone touches it.
struct CConnection {
  enum class EPhase { eHandshake, eReading, eWriting, eDraining };

  int fd = -1;
  SSL *pSsl = nullptr;
  bool bWantWrite = false;  // TLS: the last operation waits for the socket to take bytes
  EPhase phase = EPhase::eReading;
  uint32_t uiIp = 0;  // IPv4 peer, host order; 0 for IPv6
  std::string sPeer;  // the peer's address text: the key of the per-address limit
  Clock::time_point accepted, lastByte, phaseStart;
  CRequestBuffer request{soapsetup::kMaxListenerRequestBytes};
  size_t readPos = 0;  // how much of the request the runtime has read
  std::string sAnswer;
  size_t answerSent = 0;
  size_t drained = 0;
  bool bAnswerOverflow = false;
  bool bDrop = false;  // to be closed at the end of the round (others may still refer to it)
};

// What the handlers and the memory hooks find in the user-data slot of the listening context and
// of its copies. It lives on the listening thread's stack, which outlives every copy.
struct CHandlerContext {
  CNotificationCmdPtrList *pQueue = nullptr;
  const std::function<bool(uint32_t)> *isCallerOpen = nullptr;
  CConnection *pServing = nullptr;  // the connection whose request is being served
  // Refusals because the queue is full: logged once per second at most, with how many more there
  // were since the last line.
  bool bQueueFullLogged = false;
  Clock::time_point lastQueueFullLog{};
  unsigned long queueFullUnlogged = 0;
};

// Refusals that can come in floods, each logged at most twice per window (see kRefusalLogWindowS).
class CRefusalLog {
 public:
  enum EKind {
    ePeerLimit,
    eTableFull,
    eMemoryFull,
    eHeaderTimeout,
    eRequestTimeout,
    eFlooded,
    eTooLarge,
    eMalformed,
    eAcceptFailed,
    eKinds
  };

  // Logs the line (printf-style) when it is the first of its kind in the window, else counts it.
  template <class... A>
  void Refused(EKind kind, Clock::time_point now, const char *format, A... args) {
    Flush(now);
    Window &w = m_windows[kind];
    if (!w.bOpen) {
      w.bOpen = true;
      w.start = now;
      w.more = 0;
      SHD_LOG(format, args...);
    } else {
      ++w.more;
    }
  }

  // Closes the windows that have run out, logging how many refusals each one held back.
  void Flush(Clock::time_point now) {
    static const char *const kWhat[eKinds] = {"connections dropped by the per-address limit",
                                              "connections dropped because the table was full",
                                              "connections dropped because the buffers were full",
                                              "connections dropped without complete headers",
                                              "connections dropped without a complete request",
                                              "requests refused for too many attributes",
                                              "requests refused as too large",
                                              "requests refused for unreadable framing",
                                              "failed accepts"};
    for (int kind = 0; kind < eKinds; ++kind) {
      Window &w = m_windows[kind];
      if (!w.bOpen || now - w.start < std::chrono::seconds(kRefusalLogWindowS)) continue;
      if (w.more > 0)
        SHD_LOG("Listening() -> %lu more %s in the last %d s", w.more, kWhat[kind], kRefusalLogWindowS);
      w.bOpen = false;
    }
  }

 private:
  struct Window {
    bool bOpen = false;
    Clock::time_point start;
    unsigned long more = 0;
  };
  Window m_windows[eKinds];
};

// The listening thread's connections (see the top of this file). `listening` is the bound
// listening context: each request is served on a copy of it, which carries its limits, its
// compression, its TLS context and its user-data slot (`context`).
class CConnectionSet {
 public:
  CConnectionSet(struct soap *listening, CHandlerContext *context, int32_t ssl)
      : m_pListening(listening), m_pContext(context), m_bTls(ssl != 0) {}
  ~CConnectionSet() {
    while (!m_connections.empty()) Close(m_connections.begin());
  }

  bool Empty() const { return m_connections.empty(); }

  // Accepts what waits on the listening socket (at most kAcceptsPerRound).
  void AcceptSome(Clock::time_point now);
  bool AcceptPaused(Clock::time_point now) const { return now < m_acceptPausedUntil; }
  Clock::time_point AcceptPausedUntil() const { return m_acceptPausedUntil; }
  // One round: poll the listening socket (unless acceptFd is -1) and every connection at most
  // timeoutMs (-1 without limit), then move bytes, serve whole requests, and drop connections past
  // their deadlines. A wake-up of `wake` (when given) ends the wait and is taken. True when the
  // listening socket is ready.
  bool Round(int acceptFd, int timeoutMs, platform::CWakeChannel *wake = nullptr);
  // Time until the nearest connection deadline, -1 when there is none.
  int NextDeadlineMs(Clock::time_point now) const;
  void Flush(Clock::time_point now) { m_refusals.Flush(now); }

 private:
  using Iterator = std::list<CConnection>::iterator;

  void Close(Iterator it);
  void Progress(Iterator it, Clock::time_point now);  // may close it
  bool Handshake(CConnection &c);                     // false: drop the connection
  void ReadRequest(Iterator it, Clock::time_point now);
  void Serve(CConnection &c);
  void Refuse(CConnection &c, const char *text);
  void StartAnswer(CConnection &c, Clock::time_point now);
  bool WriteAnswer(CConnection &c);  // false: drop the connection
  // Read or write at most size bytes, through TLS when the connection has it; a TLS read that
  // must write first (or a write that must read) waits, with bWantWrite telling which way.
  platform::SocketIoResult ReadSome(CConnection &c, char *buffer, size_t size);
  platform::SocketIoResult WriteSome(CConnection &c, const char *data, size_t size);
  void EnforceDeadlines(Clock::time_point now);
  void EnforceMemory(Clock::time_point now);
  Clock::time_point Deadline(const CConnection &c) const;
  bool IsPending(const CConnection &c) const {
    return c.phase == CConnection::EPhase::eHandshake || c.phase == CConnection::EPhase::eReading;
  }

  struct soap *m_pListening;
  CHandlerContext *m_pContext;
  const bool m_bTls;
  std::list<CConnection> m_connections;  // in the order of their accepts
  std::map<std::string, size_t> m_perPeer;
  size_t m_bufferedBytes = 0;
  Clock::time_point m_acceptPausedUntil{};
  CRefusalLog m_refusals;
  std::vector<platform::SocketPollEntry> m_pollFds;
  std::vector<Iterator> m_polled;
};

}  // namespace listener
