#include "notify/listener_connections.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "notify/NotificationH.h"
#include "platform/socket_io.h"
#include "support/helpers.h"

namespace listener {

namespace {

using platform::ESocketIo;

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
  } else if (soapsetup::XmlRefused(soap)) {
    *code = "SOAP-ENV:Client";
    *text = "Request refused: the XML is not well-formed";
  } else if (soap->error == SOAP_EOF) {
    *code = "SOAP-ENV:Client";
    *text = "Request refused: the body is not a complete SOAP envelope";
  }
}

}  // namespace

void CConnectionSet::Close(Iterator it) {
  CConnection &c = *it;
  if (c.pSsl != nullptr) {
    if (c.phase != CConnection::EPhase::eHandshake) SSL_shutdown(c.pSsl);  // one try, never waits
    SSL_free(c.pSsl);
  }
  if (c.fd >= 0) platform::CloseSocket(c.fd);
  auto peer = m_perPeer.find(c.sPeer);
  if (peer != m_perPeer.end() && --peer->second == 0) m_perPeer.erase(peer);
  m_bufferedBytes -= c.request.Size();
  m_connections.erase(it);
}

void CConnectionSet::AcceptSome(Clock::time_point now) {
  const int master = m_pListening->master;
  for (int round = 0; round < kAcceptsPerRound; ++round) {
    platform::AcceptedSocket accepted;
    const platform::EAcceptResult result = platform::AcceptSocket(master, accepted);
    if (result == platform::EAcceptResult::eNone) return;
    if (result == platform::EAcceptResult::eRetry) continue;
    if (result == platform::EAcceptResult::eFailed) {
      m_refusals.Refused(CRefusalLog::eAcceptFailed, now, "Listening() -> accept failed: %s",
                         platform::SocketErrorText(accepted.error).c_str());
      m_acceptPausedUntil = now + std::chrono::milliseconds(kAcceptErrorPauseMs);
      return;
    }
    const int fd = accepted.socket;
    const uint32_t ip = accepted.uiIp;
    std::string peer = std::move(accepted.sPeer);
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
        platform::CloseSocket(fd);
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

platform::SocketIoResult CConnectionSet::ReadSome(CConnection &c, char *buffer, size_t size) {
  if (c.pSsl == nullptr) {
    return platform::ReceiveSome(c.fd, buffer, size);
  }
  ERR_clear_error();
  int n = SSL_read(c.pSsl, buffer, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  c.bWantWrite = false;
  if (n > 0) return {ESocketIo::eMoved, static_cast<size_t>(n)};
  switch (SSL_get_error(c.pSsl, n)) {
    case SSL_ERROR_WANT_READ:
      return {ESocketIo::eWouldBlock, 0};
    case SSL_ERROR_WANT_WRITE:
      c.bWantWrite = true;
      return {ESocketIo::eWouldBlock, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {ESocketIo::eEnd, 0};
    default:
      return {ESocketIo::eFailed, 0};
  }
}

platform::SocketIoResult CConnectionSet::WriteSome(CConnection &c, const char *data, size_t size) {
  if (c.pSsl == nullptr) {
    return platform::SendSome(c.fd, data, size);
  }
  ERR_clear_error();
  int n = SSL_write(c.pSsl, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  c.bWantWrite = false;
  if (n > 0) return {ESocketIo::eMoved, static_cast<size_t>(n)};
  switch (SSL_get_error(c.pSsl, n)) {
    case SSL_ERROR_WANT_READ:
      return {ESocketIo::eWouldBlock, 0};
    case SSL_ERROR_WANT_WRITE:
      c.bWantWrite = true;
      return {ESocketIo::eWouldBlock, 0};
    default:
      return {ESocketIo::eFailed, 0};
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
    const platform::SocketIoResult io =
        WriteSome(c, c.sAnswer.data() + c.answerSent, c.sAnswer.size() - c.answerSent);
    if (io.status == ESocketIo::eWouldBlock) return true;
    if (io.status != ESocketIo::eMoved) return false;
    c.answerSent += io.bytes;
  }
  // The answer is out. A request read whole ends the connection (one request per connection); a
  // refused one is read on and thrown away for a while, so the peer is not reset before it has
  // read its fault.
  if (c.request.State() == CRequestBuffer::EState::eComplete) return false;
  if (c.pSsl == nullptr) platform::ShutdownSocketSending(c.fd);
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
  // A compressed answer only for a peer that does not refuse it (Accept-Encoding: identity, or
  // gzip;q=0); without the header the answer is coded as configured.
  if ((copy->omode & SOAP_ENC_ZLIB) != 0) {
    const std::string &data = c.request.Data();
    const size_t headEnd = data.find("\r\n\r\n");
    if (helpers::GzipAcceptance(data.substr(0, headEnd == std::string::npos ? data.size() : headEnd)) ==
        helpers::EGzip::eRefused)
      soap_clr_omode(copy, SOAP_ENC_ZLIB);
  }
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
    const platform::SocketIoResult io = ReadSome(c, buffer, sizeof buffer);
    if (io.status == ESocketIo::eWouldBlock) break;
    if (io.status == ESocketIo::eFailed || (io.status == ESocketIo::eEnd && !c.request.HasBytes())) {
      Close(it);  // gone before it asked anything, or failed
      return;
    }
    if (io.status == ESocketIo::eEnd) {
      state = c.request.EndOfInput();
      break;
    }
    round += io.bytes;
    c.lastByte = now;
    m_bufferedBytes += io.bytes;
    state = c.request.Append(buffer, io.bytes);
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
      m_refusals.Refused(CRefusalLog::eTooLarge, now,
                         "Listening() -> request from %s refused: over %llu bytes", c.sPeer.c_str(),
                         static_cast<unsigned long long>(soapsetup::kMaxListenerRequestBytes));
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
        const platform::SocketIoResult io = ReadSome(c, buffer, sizeof buffer);
        if (io.status == ESocketIo::eWouldBlock) return;
        if (io.status != ESocketIo::eMoved || (c.drained += io.bytes) > kDrainBytes) {
          Close(it);
          return;
        }
        round += io.bytes;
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
        m_refusals.Refused(
            CRefusalLog::eHeaderTimeout, now,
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

bool CConnectionSet::Round(int acceptFd, int timeoutMs, platform::CWakeChannel *wake) {
  m_pollFds.clear();
  m_polled.clear();
  if (acceptFd >= 0) m_pollFds.push_back({acceptFd, platform::kSocketReadable, 0});
  for (Iterator it = m_connections.begin(); it != m_connections.end(); ++it) {
    // Reading waits for input; writing for room, except a TLS write that waits for the peer's
    // record first (and any TLS operation that waits for room).
    short events = platform::kSocketReadable;
    if (it->bWantWrite || (it->phase == CConnection::EPhase::eWriting && it->pSsl == nullptr))
      events = platform::kSocketWritable;
    // TLS bytes already decrypted wait inside the library, not in the socket.
    if (it->pSsl != nullptr && SSL_pending(it->pSsl) > 0) timeoutMs = 0;
    m_pollFds.push_back({it->fd, events, 0});
    m_polled.push_back(it);
  }
  const bool bWake = wake != nullptr && wake->IsValid();
  if (bWake) m_pollFds.push_back({wake->Socket(), platform::kSocketReadable, 0});
  int ready = platform::PollSockets(m_pollFds, timeoutMs);
  if (bWake && m_pollFds.back().revents != 0) wake->Drain();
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

}  // namespace listener
