// Set-up that every SOAP context of the library needs, written once: SIGPIPE-free sends,
// close-on-exec sockets, time-outs, size limits, compression and TLS. Only .cpp files of registry/
// and notify/ include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/socket_deadline.h"

struct soap;

namespace soapsetup {

// Largest answer a registry call accepts (after decompression).
constexpr uint64_t kMaxAnswerBytes = 256ull << 20;
// Largest request the notification listener accepts (after decompression).
constexpr uint64_t kMaxListenerRequestBytes = 1ull << 20;

// Initialises the TLS library once per process (thread-safe); run before any thread uses TLS.
// ApplyTlsClient runs it too.
void InitTls();

// The endpoint URL of a server: "https://<host>:<port>" with TLS, else "http://<host>:<port>".
std::string Endpoint(bool tls, const std::string &host, unsigned port);

// Ends a context: its managed objects, the rest of its memory, the context itself. Closing a TLS
// connection writes a last record to the peer, so SIGPIPE is held off meanwhile. Null is ignored.
void FreeContext(struct soap *soap);

// One-line text of the context's last failure: "SOAP fault : <code> [<subcode>] "<reason>"
// Detail : <detail>", "SOAP Unknown fault", or empty when there is none.
std::string FaultText(struct soap *soap);

// No SIGPIPE on sends, the platform's listener option on binds (platform.h), close-on-exec on every socket
// the context opens or accepts, no DOCTYPE expansion.
void ApplyCommon(struct soap *soap);

// Connect, send and receive time-outs in the runtime's convention (seconds above 0, microseconds
// below 0, 0 no limit).
void ApplyTimeouts(struct soap *soap, int connectTimeout, int ioTimeout);

// Largest message the context accepts, counted after decompression (0: the runtime's 2 GB).
void ApplyAnswerLimit(struct soap *soap, uint64_t maxBytes);

// Gzip output at the given zlib level with chunked transfer (level above 0), else nothing.
void ApplyCompression(struct soap *soap, int level);

// TLS client: the server's certificate must chain to caFile (when not empty: nothing else is
// trusted then), or without one to the system's CA bundle on Linux (nothing on Windows), and match
// the endpoint's host; TLS 1.2 and 1.3 only. The trusted store is loaded once
// per process and CA file into a template that lives until the process ends; the context shares
// the template's SSL_CTX (works on fresh contexts and on copies). Returns the runtime's error
// number (0 success); a failed set-up is not remembered, the next call tries again.
int ApplyTlsClient(struct soap *soap, const std::string &caFile);

// Installs the attribute guard (support/attribute_guard.h) on the context's input: the raw bytes
// of every message it reads and, for a compressed body, the inflated bytes. A start tag with too
// many attributes ends the input there, so the runtime fails the read (an end of input) instead of
// spending quadratic time on it. The guard starts afresh with every message, and copies of the
// context (soap_copy) get a guard of their own. Returns the runtime's error number (0 success).
int ApplyAttributeGuard(struct soap *soap);

// Whether the guard of the context refused the message read last (false without a guard).
bool AttributeGuardTripped(struct soap *soap);
// Whether the message read last was refused as XML that is not well-formed (the guard's
// CXmlWellFormed check; false without a guard).
bool XmlRefused(struct soap *soap);

// Clears the guard's verdict, so that a call that fails before it reads anything is not taken
// for a refused answer of the call before it.
void ResetAttributeGuard(struct soap *soap);

// Turns the failure of a call whose answer the guard refused into one fault: error SOAP_LENGTH
// (45), reason "Answer refused", detail "a start tag has more than 64 attributes". Returns 45.
int ReportRefusedAnswer(struct soap *soap);

// One exchange of a client context under one time limit: the connection (TCP connect and TLS
// handshake, when a new one is needed), the request and the whole answer, from construction to
// destruction. The limit is in the runtime's convention (seconds above 0, microseconds below 0,
// 0 no limit). When it runs out, the context's socket is shut down, so whatever the runtime
// waits for ends at once, however the peer drips its bytes; the connect itself is bounded by the
// context's connect time-out (set it to the same limit). While the object lives on a thread, the
// context's open socket and every socket it opens on that thread (a TLS one from the start of
// its handshake) are watched. Contexts must have had ApplyCommon (and ApplyTlsClient for TLS).
// Not copyable; one per thread at a time.
class CExchangeDeadline {
 public:
  CExchangeDeadline(struct soap *soap, int timeout);
  ~CExchangeDeadline();
  CExchangeDeadline(const CExchangeDeadline &) = delete;
  CExchangeDeadline &operator=(const CExchangeDeadline &) = delete;

  // Whether the time ran out.
  bool Expired() const;
  // When the time ran out and the call failed: replaces the runtime's error by the time-out fault,
  // error SOAP_TCP_ERROR (28, as the runtime's own connect and handshake time-outs) when no
  // connection was made, else SOAP_EOF (-1, as its own receive time-out), reason "Timeout",
  // detail "exchange not finished within <limit>". Returns the context's error.
  int ReportExpiry();

 private:
  friend struct ExchangeHooks;
  struct soap *m_pSoap;
  int m_iTimeout;
  platform::CSocketDeadline m_deadline;
  bool m_bConnected = false;  // a connection existed or was made during the exchange
  bool m_bOpening = false;    // inside the runtime's connect (where a TLS handshake runs)
  CExchangeDeadline *m_pOuter;
};

// The runtime's time-out convention as a duration (0 or less: none).
std::chrono::microseconds TimeoutDuration(int timeout);

// Marks a socket close-on-exec.
void SetCloseOnExec(int socket);

// Runs a remote call with SIGPIPE held off for the calling thread (TLS writes raise it).
template <class F>
auto WithoutSigPipe(F &&call) -> decltype(call());

// How often and how long a remote call may try.
struct CallLimits {
  int32_t attempts;  // at most max(1, attempts) exchanges; another only after a connection failure
  unsigned pauseMs;  // pause after each exchange that could not connect, the last one included
  int timeout;       // limit of each exchange (CExchangeDeadline), the runtime's convention
};

// What a remote call came to.
enum class CallStatus {
  kNoContext,   // no context: nothing was tried
  kNoResponse,  // the response could not be allocated in the context's memory
  kFailed,      // no usable answer: the context's error and fault say why
  kAnswered,    // the answer was read
};

// One remote call on a client context (ApplyCommon, and ApplyAttributeGuard when the answers are
// guarded): the response (Element, a generated response element) allocated in the context's
// memory, then exchanges within the limits; an answer the attribute guard cut short is refused.
// answered(response) runs on an answer, failed() on kFailed, both while the context still holds
// the call's data; the call's memory (the response among it) is released before the return.
// send(response) is one exchange.
template <class Element, class Send, class Answered, class Failed>
CallStatus RunCall(struct soap *soap, const CallLimits &limits, Send &&send, Answered &&answered,
                   Failed &&failed);

}  // namespace soapsetup

#include "registry/soap_setup_inl.h"
