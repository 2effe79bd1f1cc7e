#include "notify/notification_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <vector>

#include "notify/Notification.nsmap"
#include "notify/NotificationH.h"
#include "notify/request_buffer.h"
#include "notify/soap_notification_wrapper.h"
#include "registry/soap_setup.h"
#include "support/helpers.h"
#include "support/log_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBindAttempts = 50;
constexpr uint32_t kHighestPort = 65535;
constexpr int kStartPollMs = 100;
constexpr int kStartPolls = 3000;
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
// After a stop request, connections in progress (the wake-up call among them) are served for at
// most this long; then the thread ends.
constexpr int kStopGraceMs = 2000;
// Refusals of one kind are logged once per window: the first one with its details, and at the
// end of the window how many more there were.
constexpr int kRefusalLogWindowS = 10;
// How long the destructor gives a thread that was never end-waited before it detaches it.
constexpr int kDestructorWaitMs = 200;
// The wake-up call: connect within 100 ms, send and read the answer within 1 s.
constexpr int kWakeUpConnectTimeout = -100000;
constexpr int kWakeUpIoTimeout = 1;
constexpr uint32_t kWakeUpCallerID = 10000;
constexpr uint32_t kWakeUpRequestID = 10000;

// One accepted connection, from the accept to the close. The listening thread alone touches it.
struct CConnection {
  enum class EPhase { eHandshake, eReading, eWriting, eDraining };

  int fd = -1;
  SSL *pSsl = nullptr;
  bool bWantWrite = false;  // TLS: the last operation waits for the socket to take bytes
  EPhase phase = EPhase::eReading;
  uint32_t uiIp = 0;   // IPv4 peer, host order; 0 for IPv6
  std::string sPeer;   // the peer's address text: the key of the per-address limit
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
};

int HandleNotification(struct soap *soap, unsigned int callerId, unsigned int requestId, int actionType,
                       const char *parentPath, const char *name, const char *data,
                       Notification::ns__SimpleResult *response) {
  if (response == nullptr) return SOAP_OK;
  response->ns__m_iResult = 5;
  auto *context = static_cast<CHandlerContext *>(soap->user);
  if (context == nullptr || context->pQueue == nullptr) return SOAP_OK;
  SHD_LOG("IN ns__Notification(%u, %u)", callerId, requestId);
  if (context->isCallerOpen == nullptr || !*context->isCallerOpen || !(*context->isCallerOpen)(callerId)) {
    response->ns__m_iResult = 107;
    return SOAP_OK;
  }
  // An absent text (element missing or nil) is queued as an empty text.
  std::unique_ptr<CNotificationCommand> command;
  try {
    command = std::make_unique<CNotificationCommand>(callerId, requestId, actionType, parentPath, name, data);
  } catch (const std::bad_alloc &) {
  }
  if (command) {
    context->pQueue->PushBack(std::move(command));
    response->ns__m_iResult = 0;
  } else {
    SHD_LOG("Notification error: memory allocation failed !!");
  }
  SHD_LOG("OUT ns__Notification()");
  return SOAP_OK;
}

void LogPeer(const CConnection &connection) {
  const uint32_t ip = connection.uiIp;
  if (ip != 0) {
    SHD_LOG("Listening() -> connection from %3u.%3u.%3u.%3u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu,
            (ip >> 8) & 0xFFu, ip & 0xFFu);
  } else {
    // An IPv6 peer: the text form of its address, in brackets.
    SHD_LOG("Listening() -> connection from [%s]", connection.sPeer.c_str());
  }
}

void ReleaseContext(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

// The port the listening socket is bound to, or 0 when the system cannot tell.
uint32_t BoundPort(int socket) {
  struct sockaddr_storage address {};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in *>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port);
  return 0;
}

// The runtime reads a buffered request and writes its answer through these two hooks, so it never
// waits on a peer: the listening thread moves the bytes from and to the socket without blocking.
size_t MemoryRecv(struct soap *soap, char *buffer, size_t size) {
  auto *context = static_cast<CHandlerContext *>(soap->user);
  CConnection *connection = context != nullptr ? context->pServing : nullptr;
  if (connection == nullptr) return 0;
  const std::string &data = connection->request.Data();
  const size_t n = std::min(size, data.size() - connection->readPos);
  std::memcpy(buffer, data.data() + connection->readPos, n);
  connection->readPos += n;
  return n;
}

int MemorySend(struct soap *soap, const char *data, size_t size) {
  auto *context = static_cast<CHandlerContext *>(soap->user);
  CConnection *connection = context != nullptr ? context->pServing : nullptr;
  if (connection == nullptr) return SOAP_EOF;
  if (connection->sAnswer.size() + size > kMaxAnswerBytes) {
    connection->bAnswerOverflow = true;
    return SOAP_EOF;
  }
  connection->sAnswer.append(data, size);
  return SOAP_OK;
}

// A request that is whole by its HTTP framing but whose envelope ends early (a body that is not
// XML, or XML cut short) reaches the runtime as an end of input, and one that the attribute guard
// cut off does too. Both are the client's fault: they are answered with a SOAP 1.1 Client fault
// that says so, instead of the runtime's silence on an end of input.
void SetClientFault(struct soap *soap, const char **code, const char **text) {
  if (soap->version == 0) soap->version = 1;
  if (soapsetup::AttributeGuardTripped(soap)) {
    *code = "SOAP-ENV:Client";
    *text = "Request refused: a start tag has too many attributes";
  } else if (soap->error == SOAP_EOF) {
    *code = "SOAP-ENV:Client";
    *text = "Request refused: the body is not a complete SOAP envelope";
  }
}

// Refusals that can come in floods, each logged at most twice per window (see kRefusalLogWindowS).
class CRefusalLog {
 public:
  enum EKind { ePeerLimit, eTableFull, eMemoryFull, eHeaderTimeout, eRequestTimeout, eFlooded, eTooLarge,
               eMalformed, eAcceptFailed, eKinds };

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
    static const char *const kWhat[eKinds] = {
        "connections dropped by the per-address limit", "connections dropped because the table was full",
        "connections dropped because the buffers were full", "connections dropped without complete headers",
        "connections dropped without a complete request", "requests refused for too many attributes",
        "requests refused as too large", "requests refused for unreadable framing", "failed accepts"};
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

std::string PeerText(const struct sockaddr_storage &address, uint32_t &ip) {
  char text[INET6_ADDRSTRLEN] = "";
  ip = 0;
  if (address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(&address);
    ip = ntohl(in->sin_addr.s_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

int MsUntil(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

// The listening thread's connections: reads requests of all of them at once without blocking,
// serves each whole request from memory through the generated dispatcher on a copy of the
// listening context, and writes the answers back without blocking. One thread does all of it:
// reading costs nothing while a peer is slow, and serving a buffered request is bounded work (at
// most 1 MiB, attributes guarded), so no peer can hold another one's notification. Requests are
// served in the order in which they became whole, which keeps the order of a server that sends
// one notification after the other.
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
  // their deadlines. True when the listening socket is ready.
  bool Round(int acceptFd, int timeoutMs);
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
  // Reads at most size bytes: >0 bytes, 0 end of input, -1 nothing now, -2 failure.
  ssize_t ReadSome(CConnection &c, char *buffer, size_t size);
  ssize_t WriteSome(CConnection &c, const char *data, size_t size);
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
  std::vector<struct pollfd> m_pollFds;
  std::vector<Iterator> m_polled;
};

void CConnectionSet::Close(Iterator it) {
  CConnection &c = *it;
  if (c.pSsl != nullptr) {
    if (c.phase != CConnection::EPhase::eHandshake) SSL_shutdown(c.pSsl);  // one try, never waits
    SSL_free(c.pSsl);
  }
  if (c.fd >= 0) ::close(c.fd);
  auto peer = m_perPeer.find(c.sPeer);
  if (peer != m_perPeer.end() && --peer->second == 0) m_perPeer.erase(peer);
  m_bufferedBytes -= c.request.Size();
  m_connections.erase(it);
}

void CConnectionSet::AcceptSome(Clock::time_point now) {
  const int master = m_pListening->master;
  for (int round = 0; round < kAcceptsPerRound; ++round) {
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    int fd = ::accept4(master, reinterpret_cast<struct sockaddr *>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      const int error = errno;
      m_refusals.Refused(CRefusalLog::eAcceptFailed, now, "Listening() -> accept failed: %s", std::strerror(error));
      m_acceptPausedUntil = now + std::chrono::milliseconds(kAcceptErrorPauseMs);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t ip = 0;
    std::string peer = PeerText(address, ip);
    // The per-address limit: the oldest connection of that address that is still being read goes.
    size_t &count = m_perPeer[peer];
    if (count >= kMaxConnectionsPerPeer) {
      for (Iterator it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->sPeer == peer && IsPending(*it)) {
          m_refusals.Refused(CRefusalLog::ePeerLimit, now,
                             "Listening() -> %s has %zu connections being read: its oldest one dropped",
                             peer.c_str(), kMaxConnectionsPerPeer);
          Close(it);
          break;
        }
      }
    }
    if (m_connections.size() >= kMaxConnections) {
      Iterator oldest = m_connections.end();
      for (Iterator it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (IsPending(*it)) {
          oldest = it;
          break;
        }
      }
      if (oldest == m_connections.end()) {
        // Only answers in flight, which end soon: the new connection is the one that goes.
        m_refusals.Refused(CRefusalLog::eTableFull, now,
                           "Listening() -> %zu connections open: connection from %s refused", kMaxConnections,
                           peer.c_str());
        ::close(fd);
        if (m_perPeer[peer] == 0) m_perPeer.erase(peer);
        continue;
      }
      m_refusals.Refused(CRefusalLog::eTableFull, now,
                         "Listening() -> %zu connections open: the oldest one being read (from %s) dropped",
                         kMaxConnections, oldest->sPeer.c_str());
      Close(oldest);
    }
    m_connections.emplace_back();
    CConnection &c = m_connections.back();
    c.fd = fd;
    c.uiIp = ip;
    c.sPeer = std::move(peer);
    ++m_perPeer[c.sPeer];
    c.accepted = c.lastByte = c.phaseStart = now;
    if (m_bTls) {
      c.phase = CConnection::EPhase::eHandshake;
      c.pSsl = SSL_new(m_pListening->ctx);
      if (c.pSsl == nullptr || SSL_set_fd(c.pSsl, fd) != 1) {
        Close(std::prev(m_connections.end()));
        continue;
      }
      SSL_set_accept_state(c.pSsl);
      SSL_set_mode(c.pSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }
}

ssize_t CConnectionSet::ReadSome(CConnection &c, char *buffer, size_t size) {
  if (c.pSsl == nullptr) {
    ssize_t n = ::recv(c.fd, buffer, size, 0);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }
  ERR_clear_error();
  int n = SSL_read(c.pSsl, buffer, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  c.bWantWrite = false;
  if (n > 0) return n;
  switch (SSL_get_error(c.pSsl, n)) {
    case SSL_ERROR_WANT_READ:
      return -1;
    case SSL_ERROR_WANT_WRITE:
      c.bWantWrite = true;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      return -2;
  }
}

ssize_t CConnectionSet::WriteSome(CConnection &c, const char *data, size_t size) {
  if (c.pSsl == nullptr) {
    ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }
  ERR_clear_error();
  int n = SSL_write(c.pSsl, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  c.bWantWrite = false;
  if (n > 0) return n;
  switch (SSL_get_error(c.pSsl, n)) {
    case SSL_ERROR_WANT_READ:
      return -1;
    case SSL_ERROR_WANT_WRITE:
      c.bWantWrite = true;
      return -1;
    default:
      return -2;
  }
}

bool CConnectionSet::Handshake(CConnection &c) {
  ERR_clear_error();
  int r = SSL_accept(c.pSsl);
  c.bWantWrite = false;
  if (r == 1) {
    c.phase = CConnection::EPhase::eReading;
    return true;
  }
  switch (SSL_get_error(c.pSsl, r)) {
    case SSL_ERROR_WANT_READ:
      return true;
    case SSL_ERROR_WANT_WRITE:
      c.bWantWrite = true;
      return true;
    default:
      // A failed handshake (a plain client, a peer that went away) ends that connection only.
      return false;
  }
}

void CConnectionSet::StartAnswer(CConnection &c, Clock::time_point now) {
  c.phase = CConnection::EPhase::eWriting;
  c.phaseStart = now;
  c.bWantWrite = false;
}

bool CConnectionSet::WriteAnswer(CConnection &c) {
  while (c.answerSent < c.sAnswer.size()) {
    ssize_t n = WriteSome(c, c.sAnswer.data() + c.answerSent, c.sAnswer.size() - c.answerSent);
    if (n == -1) return true;
    if (n <= 0) return false;
    c.answerSent += static_cast<size_t>(n);
  }
  // The answer is out. A request read whole ends the connection (one request per connection); a
  // refused one is read on and thrown away for a while, so the peer is not reset before it has
  // read its fault.
  if (c.request.State() == CRequestBuffer::EState::eComplete) return false;
  if (c.pSsl == nullptr) ::shutdown(c.fd, SHUT_WR);
  c.phase = CConnection::EPhase::eDraining;
  return true;
}

// Serves the buffered request with the generated dispatcher on a copy of the listening context
// whose input and output are the connection's buffers.
void CConnectionSet::Serve(CConnection &c) {
  LogPeer(c);
  struct soap *copy = soap_copy(m_pListening);
  if (copy == nullptr) return;  // no context to answer with: the connection is dropped
  copy->socket = SOAP_INVALID_SOCKET;
  copy->recv_timeout = copy->send_timeout = copy->transfer_timeout = 0;  // memory does not stall
  copy->frecv = &MemoryRecv;
  copy->fsend = &MemorySend;
  copy->fpoll = nullptr;  // the runtime's poll would look at the listening socket before a fault
  copy->fseterror = &SetClientFault;
  soapsetup::ApplyAttributeGuard(copy);  // after frecv: it checks what MemoryRecv hands over
  m_pContext->pServing = &c;
  c.readPos = 0;
  Notification::Notification_serve(copy);
  const bool bGuardTripped = soapsetup::AttributeGuardTripped(copy);
  ReleaseContext(copy);
  m_pContext->pServing = nullptr;
  if (c.bAnswerOverflow) {
    c.sAnswer.clear();
    return;
  }
  // The runtime answers nothing when a POST body is not an envelope at all (it takes it for a
  // form or a file post and leaves the answer to a handler this service does not have): that is
  // the client's fault too.
  if (c.sAnswer.empty()) {
    Refuse(c, bGuardTripped ? "Request refused: a start tag has too many attributes"
                            : "Request refused: the body is not a SOAP envelope");
  }
}

// Answers a request refused before it was whole with a SOAP 1.1 Client fault, without reading the
// rest of it.
void CConnectionSet::Refuse(CConnection &c, const char *text) {
  struct soap *copy = soap_copy(m_pListening);
  if (copy == nullptr) return;
  copy->socket = SOAP_INVALID_SOCKET;
  copy->recv_timeout = copy->send_timeout = copy->transfer_timeout = 0;
  copy->fsend = &MemorySend;
  copy->fpoll = nullptr;
  m_pContext->pServing = &c;
  soap_begin(copy);
  copy->version = 1;
  soap_sender_fault(copy, text, nullptr);
  soap_send_fault(copy);
  ReleaseContext(copy);
  m_pContext->pServing = nullptr;
  if (c.bAnswerOverflow) c.sAnswer.clear();
}

void CConnectionSet::ReadRequest(Iterator it, Clock::time_point now) {
  CConnection &c = *it;
  char buffer[kReadBlock];
  size_t round = 0;
  CRequestBuffer::EState state = c.request.State();
  while (state == CRequestBuffer::EState::eIncomplete && round < kReadPerRound) {
    ssize_t n = ReadSome(c, buffer, sizeof buffer);
    if (n == -1) break;
    if (n == -2 || (n == 0 && !c.request.HasBytes())) {
      Close(it);  // gone before it asked anything, or failed
      return;
    }
    if (n == 0) {
      state = c.request.EndOfInput();
      break;
    }
    round += static_cast<size_t>(n);
    c.lastByte = now;
    m_bufferedBytes += static_cast<size_t>(n);
    state = c.request.Append(buffer, static_cast<size_t>(n));
  }
  if (m_bufferedBytes > kMaxBufferedBytes) {
    EnforceMemory(now);
    if (c.bDrop) return;
  }
  switch (state) {
    case CRequestBuffer::EState::eIncomplete:
      return;
    case CRequestBuffer::EState::eComplete:
      Serve(c);
      break;
    case CRequestBuffer::EState::eFlooded:
      m_refusals.Refused(CRefusalLog::eFlooded, now,
                         "Listening() -> request from %s refused: a start tag has more than %u attributes",
                         c.sPeer.c_str(), CAttributeGuard::kMaxAttributes);
      Refuse(c, "Request refused: a start tag has too many attributes");
      break;
    case CRequestBuffer::EState::eTooLarge:
      m_refusals.Refused(CRefusalLog::eTooLarge, now, "Listening() -> request from %s refused: over %llu bytes",
                         c.sPeer.c_str(), static_cast<unsigned long long>(soapsetup::kMaxListenerRequestBytes));
      Refuse(c, "Request refused: too large");
      break;
    case CRequestBuffer::EState::eMalformed:
      m_refusals.Refused(CRefusalLog::eMalformed, now,
                         "Listening() -> request from %s refused: unreadable HTTP framing", c.sPeer.c_str());
      Refuse(c, "Request refused: unreadable HTTP framing");
      break;
  }
  if (c.sAnswer.empty()) {
    Close(it);
    return;
  }
  StartAnswer(c, now);
  if (!WriteAnswer(c)) Close(it);
}

void CConnectionSet::Progress(Iterator it, Clock::time_point now) {
  CConnection &c = *it;
  switch (c.phase) {
    case CConnection::EPhase::eHandshake:
      if (!Handshake(c)) {
        Close(it);
        return;
      }
      if (c.phase == CConnection::EPhase::eHandshake) return;
      ReadRequest(it, now);  // the handshake may have brought the first bytes along
      return;
    case CConnection::EPhase::eReading:
      ReadRequest(it, now);
      return;
    case CConnection::EPhase::eWriting:
      if (!WriteAnswer(c)) Close(it);
      return;
    case CConnection::EPhase::eDraining: {
      char buffer[kReadBlock];
      for (size_t round = 0; round < kReadPerRound;) {
        ssize_t n = ReadSome(c, buffer, sizeof buffer);
        if (n == -1) return;
        if (n <= 0 || (c.drained += static_cast<size_t>(n)) > kDrainBytes) {
          Close(it);
          return;
        }
        round += static_cast<size_t>(n);
      }
      return;
    }
  }
}

Clock::time_point CConnectionSet::Deadline(const CConnection &c) const {
  using std::chrono::milliseconds;
  if (c.phase == CConnection::EPhase::eWriting || c.phase == CConnection::EPhase::eDraining)
    return c.phaseStart + milliseconds(kAnswerDeadlineMs);
  if (!c.request.HeadersComplete()) return c.accepted + milliseconds(kHeaderDeadlineMs);
  return std::min(c.accepted + milliseconds(kRequestDeadlineMs), c.lastByte + milliseconds(kStallMs));
}

int CConnectionSet::NextDeadlineMs(Clock::time_point now) const {
  int next = -1;
  for (const CConnection &c : m_connections) {
    int ms = MsUntil(now, Deadline(c));
    if (next < 0 || ms < next) next = ms;
  }
  return next;
}

void CConnectionSet::EnforceDeadlines(Clock::time_point now) {
  for (Iterator it = m_connections.begin(); it != m_connections.end();) {
    Iterator current = it++;
    const CConnection &c = *current;
    if (now < Deadline(c)) continue;
    if (IsPending(c)) {
      if (!c.request.HeadersComplete()) {
        m_refusals.Refused(CRefusalLog::eHeaderTimeout, now,
                           "Listening() -> connection from %s dropped: no complete request headers within %d ms",
                           c.sPeer.c_str(), kHeaderDeadlineMs);
      } else {
        m_refusals.Refused(CRefusalLog::eRequestTimeout, now,
                           "Listening() -> connection from %s dropped: request not complete in time",
                           c.sPeer.c_str());
      }
    }
    Close(current);
  }
}

// Marks the largest requests being read for dropping until the rest fits the budget; they are
// closed at the end of the round.
void CConnectionSet::EnforceMemory(Clock::time_point now) {
  size_t buffered = m_bufferedBytes;
  for (const CConnection &c : m_connections)
    if (c.bDrop) buffered -= c.request.Size();
  while (buffered > kMaxBufferedBytes) {
    Iterator largest = m_connections.end();
    for (Iterator it = m_connections.begin(); it != m_connections.end(); ++it) {
      if (IsPending(*it) && !it->bDrop &&
          (largest == m_connections.end() || it->request.Size() > largest->request.Size()))
        largest = it;
    }
    if (largest == m_connections.end()) return;
    m_refusals.Refused(CRefusalLog::eMemoryFull, now,
                       "Listening() -> %zu bytes buffered: the largest request being read (from %s) dropped",
                       buffered, largest->sPeer.c_str());
    largest->bDrop = true;
    buffered -= largest->request.Size();
  }
}

bool CConnectionSet::Round(int acceptFd, int timeoutMs) {
  m_pollFds.clear();
  m_polled.clear();
  if (acceptFd >= 0) m_pollFds.push_back({acceptFd, POLLIN, 0});
  for (Iterator it = m_connections.begin(); it != m_connections.end(); ++it) {
    // Reading waits for input; writing for room, except a TLS write that waits for the peer's
    // record first (and any TLS operation that waits for room).
    short events = POLLIN;
    if (it->bWantWrite || (it->phase == CConnection::EPhase::eWriting && it->pSsl == nullptr)) events = POLLOUT;
    // TLS bytes already decrypted wait inside the library, not in the socket.
    if (it->pSsl != nullptr && SSL_pending(it->pSsl) > 0) timeoutMs = 0;
    m_pollFds.push_back({it->fd, events, 0});
    m_polled.push_back(it);
  }
  int ready = ::poll(m_pollFds.data(), m_pollFds.size(), timeoutMs);
  const Clock::time_point now = Clock::now();
  bool bAcceptReady = false;
  if (ready > 0 || !m_polled.empty()) {
    const size_t first = acceptFd >= 0 ? 1 : 0;
    if (acceptFd >= 0) bAcceptReady = m_pollFds[0].revents != 0;
    for (size_t i = 0; i < m_polled.size(); ++i) {
      Iterator it = m_polled[i];
      const bool bPending = it->pSsl != nullptr && SSL_pending(it->pSsl) > 0;
      if (it->bDrop) continue;
      if (m_pollFds[first + i].revents != 0 || bPending) Progress(it, now);
    }
  }
  for (Iterator it = m_connections.begin(); it != m_connections.end();) {
    Iterator current = it++;
    if (current->bDrop) Close(current);
  }
  EnforceDeadlines(now);
  return bAcceptReady;
}


// A TLS listener that cannot load its key file says which file it looked for and where: a name
// without a folder is looked up in the current folder of the process.
void ReportKeyFileProblem(const std::string &keyFile, int32_t ssl) {
  std::string folder;
  std::string name = keyFile;
  const size_t slash = keyFile.rfind('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : keyFile.substr(0, slash);
    name = keyFile.substr(slash + 1);
  }
  if (folder.empty() || folder[0] != '/') {
    char cwd[4096];
    std::string current = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    folder = folder.empty() ? current : current + "/" + folder;
  }
  std::string line;
  if (::access(keyFile.c_str(), R_OK) != 0) {
    line = helpers::Format("listener key file '%s' not found in %s: WITH_SSL=%d needs it, or set WITH_SSL=0",
                           name.c_str(), folder.c_str(), static_cast<int>(ssl));
  } else {
    line = helpers::Format("listener key file '%s' in %s cannot be used (a wrong SSL_KEY_PASSWORD, or not a "
                           "PEM key and certificate): WITH_SSL=%d needs it, or set WITH_SSL=0",
                           name.c_str(), folder.c_str(), static_cast<int>(ssl));
  }
  // Always on standard error, where the runtime's own description follows; in the log as well when
  // the log is on (which writes to standard error too, so it is not written twice then).
  if (CLogManager::GetInstance().IsEnabled()) {
    SHD_LOG("%s", line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

namespace Notification {

int ns__Notification(struct soap *soap, unsigned int callerId, unsigned int requestId,
                     enum E_SharedDataActionType actionType, char *parentPath, char *name,
                     struct ns__SimpleResult *result) {
  return HandleNotification(soap, callerId, requestId, static_cast<int>(actionType), parentPath, name, "",
                            result);
}

int ns__RichNotification(struct soap *soap, unsigned int callerId, unsigned int requestId,
                         enum E_SharedDataActionType actionType, char *parentPath, char *name, char *data,
                         struct ns__SimpleResult *result) {
  return HandleNotification(soap, callerId, requestId, static_cast<int>(actionType), parentPath, name, data,
                            result);
}

}  // namespace Notification

struct CNotificationListener::Shared {
  // Settings: written by StartNotificationListening before the thread exists, read-only after.
  std::string sAddress;
  int32_t iAcceptTimeout = 0;
  int32_t iSSL = 1;
  int32_t iCompressionLevel = 1;
  std::shared_ptr<CNotificationCmdPtrList> pQueue;
  CListenerOptions options;
  // The first port to try; after the bind loop, the port bound (written before bListening).
  std::atomic<uint32_t> uiPort{0};
  std::atomic<int> iMasterSocket{-1};  // result of the last bind attempt
  std::atomic<bool> bStartFailed{false};
  std::atomic<long> lStartError{0};  // the system's error number of a failed start, set before bStartFailed
  std::atomic<bool> bListening{false};
  std::atomic<bool> bStopping{false};  // set once, never cleared: a detached thread must still see it
};

CNotificationListener::CNotificationListener() : m_pShared(std::make_shared<Shared>()) {}

CNotificationListener::~CNotificationListener() {
  if (!m_hThread.IsStarted()) return;
  StopNotificationListening();
  m_pShared->bStopping = true;
  // The thread holds its own reference to the shared state and the queue.
  if (!m_hThread.WaitEnd(kDestructorWaitMs))
    SHD_LOG("~CNotificationListener() -> Thread still running, detached");
}

bool CNotificationListener::StartNotificationListening(const std::string &address, uint32_t port,
                                                       int32_t acceptTimeout, int32_t ssl,
                                                       int32_t compression,
                                                       std::shared_ptr<CNotificationCmdPtrList> queue,
                                                       CListenerOptions options) {
  Shared &shared = *m_pShared;
  bool bResult = true;
  shared.bStartFailed = false;
  SHD_LOG("IN StartNotificationListening()");
  if (!shared.bListening) {
    SHD_LOG("StartNotificationListening() -> Server is starting...");
    if (m_hThread.IsStarted() || m_bStarted) {
      // The settings of a thread that exists are never rewritten: it reads them without a lock.
      SHD_LOG("StartNotificationListening() -> Server is already listening...");
    } else if (!queue) {
      SHD_LOG("StartNotificationListening() -> Error missing notified object...");
      bResult = false;
    } else {
      shared.sAddress = address;
      shared.uiPort = port;
      shared.iAcceptTimeout = acceptTimeout;
      shared.iSSL = ssl;
      shared.iCompressionLevel = compression;
      shared.pQueue = std::move(queue);
      shared.options = std::move(options);
      // The runtime's TLS library set-up is not thread-safe: done once, before the thread uses TLS.
      if (ssl > 0) soapsetup::InitTls();
      std::shared_ptr<Shared> keep = m_pShared;
      bool bCreated = m_hThread.Start([keep]() { Listening(keep); });
      long lastError = errno;
      bool bWaitRanOut = false;
      if (bCreated) {
        m_bStarted = true;
        int polls = 0;
        while (!shared.bListening) {
          if (shared.bStartFailed) break;
          platform::SleepMs(kStartPollMs);
          if (++polls > kStartPolls) {
            bWaitRanOut = true;
            shared.bStartFailed = true;
            break;
          }
        }
      }
      if (bCreated && !shared.bStartFailed) {
        SHD_LOG("StartNotificationListening() -> Listening thread creation succeeded...");
      } else {
        if (bCreated) lastError = bWaitRanOut ? ETIMEDOUT : shared.lStartError.load();
        SHD_LOG("StartNotificationListening() -> Error (%ld) creating listening thread...", lastError);
        bResult = false;
        // A thread that reported its own failure is ending: collect it (bounded).
        if (bCreated && !bWaitRanOut) m_hThread.WaitEnd(kDestructorWaitMs);
      }
    }
  }
  SHD_LOG("OUT StartNotificationListening()");
  return bResult;
}

void CNotificationListener::Listening(std::shared_ptr<Shared> keep) {
  Shared &shared = *keep;
  struct soap *soap = soap_new();
  if (soap == nullptr) {
    shared.lStartError = ENOMEM;
    shared.bStartFailed = true;
    return;
  }
  soapsetup::ApplyCommon(soap);
  soap->accept_timeout = shared.iAcceptTimeout;
  soap_set_namespaces(soap, Notification_namespaces);
  // Every serving copy inherits these: at most 1 MiB of request after decompression, and one
  // request per connection. Copies read and write memory only (the listening thread moves the
  // bytes), so they need no socket time-outs of their own.
  soapsetup::ApplyAnswerLimit(soap, soapsetup::kMaxListenerRequestBytes);
  soap_clr_imode(soap, SOAP_IO_KEEPALIVE);
  soap_clr_omode(soap, SOAP_IO_KEEPALIVE);
  if (shared.iCompressionLevel > 0) soapsetup::ApplyCompression(soap, shared.iCompressionLevel);
  if (shared.iSSL > 0) {
    const char *password =
        shared.options.sKeyPassword.empty() ? nullptr : shared.options.sKeyPassword.c_str();
    if (soap_ssl_server_context(soap, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                shared.options.sKeyFile.c_str(), password, nullptr, nullptr, nullptr, nullptr,
                                nullptr) != SOAP_OK) {
      ReportKeyFileProblem(shared.options.sKeyFile, shared.iSSL);
      soap_print_fault(soap, stderr);
      shared.lStartError = soap->errnum != 0 ? soap->errnum : EPROTO;
      shared.bStartFailed = true;
      ReleaseContext(soap);
      return;
    }
  }

  // Bind loop: the first port that can be bound, from the configured one on. Port 0 lets the
  // system choose, so one attempt is enough; a port above 65535 cannot be bound at all.
  uint32_t port = shared.uiPort;
  bool bBound = false;
  shared.iMasterSocket = 0;
  for (int attempt = 0; attempt < kBindAttempts && port <= kHighestPort; ++attempt) {
    SOAP_SOCKET master = soap_bind(soap, nullptr, static_cast<int>(port), SOMAXCONN);
    shared.iMasterSocket = soap_valid_socket(master) ? static_cast<int>(master) : -1;
    if (soap_valid_socket(master)) {
      bBound = true;
      break;
    }
    if (port == 0) break;
    ++port;
  }
  if (!bBound) {
    SHD_LOG("Listening() -> Could not bind listening socket... server not listening");
    shared.lStartError = soap->errnum != 0 ? soap->errnum : EADDRINUSE;
    shared.bStartFailed = true;
    ReleaseContext(soap);
    return;
  }
  soapsetup::SetCloseOnExec(soap->master);
  if (port == 0) port = BoundPort(soap->master);
  shared.uiPort = port;

  CHandlerContext context;
  context.pQueue = shared.pQueue.get();
  context.isCallerOpen = &shared.options.isCallerOpen;
  soap->user = &context;
  shared.bListening = true;
  SHD_LOG("Listening() -> Server listening on port %u", port);

  {
    // The listening socket never blocks: the loop polls it together with the connections.
    int flags = ::fcntl(soap->master, F_GETFL);
    if (flags >= 0) ::fcntl(soap->master, F_SETFL, flags | O_NONBLOCK);
    CConnectionSet connections(soap, &context, shared.iSSL);
    bool bStopSeen = false;
    Clock::time_point stopDeadline{};
    for (;;) {
      Clock::time_point now = Clock::now();
      if (shared.bStopping && !bStopSeen) {
        bStopSeen = true;
        stopDeadline = now + std::chrono::milliseconds(kStopGraceMs);
      }
      // How long one round may wait: the accept time-out (so that a stop request is seen without a
      // wake-up call), the nearest connection deadline, the end of an accept pause or of the grace.
      int timeoutMs = -1;
      auto limit = [&timeoutMs](int ms) {
        if (ms >= 0 && (timeoutMs < 0 || ms < timeoutMs)) timeoutMs = ms;
      };
      if (shared.iAcceptTimeout > 0) limit(shared.iAcceptTimeout * 1000);
      if (shared.iAcceptTimeout < 0) limit(std::max(1, -shared.iAcceptTimeout / 1000));
      limit(connections.NextDeadlineMs(now));
      const bool bPaused = connections.AcceptPaused(now);
      if (bPaused) limit(MsUntil(now, connections.AcceptPausedUntil()));
      if (bStopSeen) limit(MsUntil(now, stopDeadline));
      const bool bAcceptReady = connections.Round(bPaused ? -1 : soap->master, timeoutMs);
      now = Clock::now();
      if (bAcceptReady) connections.AcceptSome(now);
      connections.Flush(now);
      // After a stop request the connections in progress are finished, within the grace.
      if (shared.bStopping && bStopSeen && (connections.Empty() || now >= stopDeadline)) break;
    }
  }
  soap_destroy(soap);
  soap_end(soap);
  SHD_LOG("Listening() -> Server has stopped listening !");
  ReleaseContext(soap);  // closes the listening socket
}

std::string CNotificationListener::GetURL() const {
  const Shared &shared = *m_pShared;
  return helpers::Format(shared.iSSL > 0 ? "https://%s:%u" : "http://%s:%u", shared.sAddress.c_str(),
                         shared.uiPort.load());
}

void CNotificationListener::StopNotificationListening() {
  Shared &shared = *m_pShared;
  if (!shared.bListening || shared.bStopping) return;
  shared.bStopping = true;
  // One notification to the listener's own URL makes a waiting accept return. Its outcome does
  // not matter: without it the thread still ends at its next accept time-out.
  CSOAPNotificationWrapper wakeUp;
  wakeUp.Initialize(GetURL(), kWakeUpConnectTimeout, kWakeUpIoTimeout, shared.iSSL == 1,
                    shared.iCompressionLevel, shared.options.sCAFile);
  wakeUp.Notification(kWakeUpCallerID, kWakeUpRequestID, 0, "/DUMMYPATH/", "DUMMYKEY", "");
}

void CNotificationListener::WaitNotificationListeningEnd(int32_t timeoutMs) {
  Shared &shared = *m_pShared;
  if (!shared.bListening) return;
  if (m_hThread.IsStarted() && !m_hThread.WaitEnd(timeoutMs))
    SHD_LOG("WaitNotificationListeningEnd() -> Thread did not end in time, detached");
  shared.bListening = false;
}

bool CNotificationListener::IsListening() const { return m_pShared->bListening; }
