#include "registry/soap_setup.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

#include "stdsoap2.h"
#include "platform/platform.h"
#include "support/attribute_guard.h"
#include "support/message_guard.h"
#include "support/helpers.h"

// The runtime refers to a global table named "namespaces", used by a context until
// soap_set_namespaces gives it the service's table; the env run's table is that one. It lives
// here, beside the set-up every context of the library has, so that each binary with one links it.
#define env_namespaces namespaces
#include "env/env.nsmap"
#undef env_namespaces

namespace soapsetup {

namespace {

using OpenFunction = SOAP_SOCKET (*)(struct soap *, const char *, const char *, int);
using AcceptFunction = SOAP_SOCKET (*)(struct soap *, SOAP_SOCKET, struct sockaddr *, int *);
using CloseFunction = int (*)(struct soap *, SOAP_SOCKET);

// The runtime's own connect, accept and close functions, taken from the first context that is set
// up. Every context starts with the same three, so one set serves all of them.
std::atomic<OpenFunction> g_runtimeOpen{nullptr};
std::atomic<AcceptFunction> g_runtimeAccept{nullptr};
std::atomic<CloseFunction> g_runtimeClose{nullptr};

// The exchange that runs on this thread, innermost first (see CExchangeDeadline).
const platform::CThreadSlot g_exchangeSlot;

CExchangeDeadline *CurrentExchange() { return static_cast<CExchangeDeadline *>(g_exchangeSlot.Get()); }

}  // namespace

// What the runtime's hooks tell the exchange that runs on the calling thread.
struct ExchangeHooks {
  static CExchangeDeadline *For(struct soap *soap) {
    CExchangeDeadline *exchange = CurrentExchange();
    return exchange != nullptr && exchange->m_pSoap == soap ? exchange : nullptr;
  }
  static void Opening(CExchangeDeadline *exchange) {
    exchange->m_bOpening = true;
    exchange->m_bConnected = false;
  }
  static void Opened(CExchangeDeadline *exchange, SOAP_SOCKET socket) {
    exchange->m_bOpening = false;
    if (!soap_valid_socket(socket)) return;
    exchange->m_bConnected = true;
    exchange->m_deadline.Attach(socket);
  }
  static void Closing(struct soap *soap, SOAP_SOCKET socket) {
    CExchangeDeadline *exchange = For(soap);
    if (exchange != nullptr) exchange->m_deadline.Detach(socket);
  }
  // The runtime's connect runs the TLS handshake before it returns the socket: the handshake's
  // start is where the socket becomes known.
  static void HandshakeStarted(int socket) {
    CExchangeDeadline *exchange = CurrentExchange();
    if (exchange != nullptr && exchange->m_bOpening && socket >= 0) exchange->m_deadline.Attach(socket);
  }
};

namespace {

// The runtime creates its sockets without SOCK_CLOEXEC, so the flag is set right after connect or
// accept returns. A fork by another thread in between can still inherit the socket; closing that
// window would need the runtime's socket() calls themselves.
SOAP_SOCKET OpenCloseOnExec(struct soap *soap, const char *endpoint, const char *host, int port) {
  CExchangeDeadline *exchange = ExchangeHooks::For(soap);
  if (exchange != nullptr) ExchangeHooks::Opening(exchange);
  SOAP_SOCKET socket = g_runtimeOpen.load()(soap, endpoint, host, port);
  if (soap_valid_socket(socket)) SetCloseOnExec(socket);
  if (exchange != nullptr) ExchangeHooks::Opened(exchange, socket);
  return socket;
}

// A socket that an exchange watches is forgotten before it is closed, so that its number, once
// reused, is never shut down.
int CloseWatched(struct soap *soap, SOAP_SOCKET socket) {
  ExchangeHooks::Closing(soap, socket);
  return g_runtimeClose.load()(soap, socket);
}

void OnTlsInfo(const SSL *ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) != 0) ExchangeHooks::HandshakeStarted(SSL_get_fd(ssl));
}

SOAP_SOCKET AcceptCloseOnExec(struct soap *soap, SOAP_SOCKET listening, struct sockaddr *address,
                              int *length) {
  SOAP_SOCKET socket = g_runtimeAccept.load()(soap, listening, address, length);
  if (soap_valid_socket(socket)) SetCloseOnExec(socket);
  return socket;
}

// One TLS client template per CA file. Each is made once and lives until the process ends: the
// contexts of all connections share its SSL_CTX (and so the trusted store, which is slow to load).
struct TlsTemplates {
  std::mutex mutex;  // guards byCaFile
  std::map<std::string, struct soap *> byCaFile;
};

TlsTemplates &Templates() {
  // Never destroyed: a connection context may still use a template while statics are torn down.
  static TlsTemplates *templates = new TlsTemplates;
  return *templates;
}

// What a TLS client trusts. A configured CA file is the whole trust: the TLS library's default
// locations (its compiled-in certificate file and folder, and the SSL_CERT_FILE and SSL_CERT_DIR
// variables that replace them) are not consulted, so that no file outside the settings can add an
// authority. Without a CA file, Linux trusts the system's CA bundle (those default locations).
// The Windows DLL carries its own TLS library, whose default locations are no folder of the
// Windows installation: there nothing is trusted without a CA file.
#ifdef _WIN32
constexpr bool kSystemBundleWithoutCaFile = false;
#else
constexpr bool kSystemBundleWithoutCaFile = true;
#endif

int TrustFlags(const std::string &caFile) {
  int flags = SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3;
  if (!(kSystemBundleWithoutCaFile && caFile.empty())) flags |= SOAP_SSL_NO_DEFAULT_CA_PATH;
  return flags;
}

// Installed when the TLS set-up failed, so that the context's calls fail in the transport instead
// of building a TLS context of the runtime's defaults on first use.
int RefuseTlsSetUp(struct soap *soap) {
  return soap_set_receiver_error(soap, "SSL/TLS error", "TLS client set-up failed", SOAP_SSL_ERROR);
}

// The attribute guard as a runtime plugin, so that it travels with soap_copy and needs none of the
// context's user fields. The runtime's own receive functions are kept to be chained.
constexpr char kGuardPluginId[] = "SHD-ATTRIBUTE-GUARD";

struct GuardPlugin {
  CMessageGuard guard;
  size_t (*frecv)(struct soap *, char *, size_t) = nullptr;
  int (*fparse)(struct soap *) = nullptr;
  int (*fprepareinitrecv)(struct soap *) = nullptr;
  int (*fpreparerecv)(struct soap *, const char *, size_t) = nullptr;
};

GuardPlugin *FindGuard(struct soap *soap) {
  return static_cast<GuardPlugin *>(soap_lookup_plugin(soap, kGuardPluginId));
}

size_t GuardedRecv(struct soap *soap, char *buffer, size_t size) {
  GuardPlugin *guard = FindGuard(soap);
  if (guard == nullptr) return 0;
  if (guard->guard.Tripped()) return 0;
  const size_t n = guard->frecv(soap, buffer, size);
  if (n > 0 && !guard->guard.Received(buffer, n)) {
    soap->errnum = 0;
    return 0;
  }
  return n;
}

// After the runtime's HTTP header parser, the body is known to be plain or compressed; the body
// bytes it read with the headers are checked here. When they go over the limit, the input ends
// where the headers end.
int GuardedParse(struct soap *soap) {
  GuardPlugin *guard = FindGuard(soap);
  if (guard == nullptr || guard->fparse == nullptr) return SOAP_EOF;
  const int rc = guard->fparse(soap);
  const size_t buffered = soap->buflen > soap->bufidx ? soap->buflen - soap->bufidx : 0;
  guard->guard.BodyStarts();
  if (!guard->guard.HeadersParsed(soap->zlib_in != SOAP_ZLIB_NONE, soap->buf + soap->bufidx, buffered))
    soap->buflen = soap->bufidx;
  return rc;
}

int GuardedPrepareInitRecv(struct soap *soap) {
  GuardPlugin *guard = FindGuard(soap);
  if (guard == nullptr) return SOAP_OK;
  guard->guard.Reset();
  return guard->fprepareinitrecv != nullptr ? guard->fprepareinitrecv(soap) : SOAP_OK;
}

int GuardedPrepareRecv(struct soap *soap, const char *buffer, size_t size) {
  GuardPlugin *guard = FindGuard(soap);
  if (guard == nullptr) return SOAP_OK;
  if (soap->zlib_in != SOAP_ZLIB_NONE && !guard->guard.Inflated(buffer, size)) return SOAP_EOF;
  if (!guard->guard.Prepared(buffer, size)) return SOAP_SYNTAX_ERROR;
  return guard->fpreparerecv != nullptr ? guard->fpreparerecv(soap, buffer, size) : SOAP_OK;
}

int CopyGuard(struct soap *, struct soap_plugin *dst, struct soap_plugin *src) {
  const auto *from = static_cast<const GuardPlugin *>(src->data);
  auto *copy = new (std::nothrow) GuardPlugin;
  if (copy == nullptr) return SOAP_EOM;
  copy->frecv = from->frecv;
  copy->fparse = from->fparse;
  copy->fprepareinitrecv = from->fprepareinitrecv;
  copy->fpreparerecv = from->fpreparerecv;
  dst->data = copy;
  return SOAP_OK;
}

void DeleteGuard(struct soap *, struct soap_plugin *plugin) {
  delete static_cast<GuardPlugin *>(plugin->data);
}

int CreateGuard(struct soap *soap, struct soap_plugin *plugin, void *) {
  auto *guard = new (std::nothrow) GuardPlugin;
  if (guard == nullptr) return SOAP_EOM;
  guard->frecv = soap->frecv;
  guard->fparse = soap->fparse;
  guard->fprepareinitrecv = soap->fprepareinitrecv;
  guard->fpreparerecv = soap->fpreparerecv;
  plugin->id = kGuardPluginId;
  plugin->data = guard;
  plugin->fcopy = &CopyGuard;
  plugin->fdelete = &DeleteGuard;
  soap->frecv = &GuardedRecv;
  soap->fparse = &GuardedParse;
  soap->fprepareinitrecv = &GuardedPrepareInitRecv;
  soap->fpreparerecv = &GuardedPrepareRecv;
  return SOAP_OK;
}

}  // namespace

void InitTls() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef _WIN32
    // The DLL's own copy of OpenSSL, which nothing else in the process uses: it reads no
    // configuration file, neither openssl.cnf in its folder nor one that OPENSSL_CONF names (most
    // of its functions would otherwise load one on first use). On Linux the system's library is
    // shared with the application, whose configuration is left to it.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
    soap_ssl_init();
  });
}

std::string Endpoint(bool tls, const std::string &host, unsigned port) {
  return helpers::Format(tls ? "https://%s:%u" : "http://%s:%u", host.c_str(), port);
}

void FreeContext(struct soap *soap) {
  if (soap == nullptr) return;
  WithoutSigPipe([soap] {
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return 0;
  });
}

std::string FaultText(struct soap *soap) {
  if (soap == nullptr || soap->error == SOAP_OK) return std::string();
  const char **code = soap_faultcode(soap);
  if (code != nullptr && *code == nullptr) {
    // A local failure (no connection, a bad answer) has no fault yet: let the runtime describe
    // its error number as one.
    soap_set_fault(soap);
    code = soap_faultcode(soap);
  }
  if (code == nullptr || *code == nullptr) return "SOAP Unknown fault";
  const char *subcode = soap->version == 2 ? soap_fault_subcode(soap) : nullptr;
  const char *reason = soap_fault_string(soap);
  const char *detail = soap_fault_detail(soap);
  std::string text = "SOAP fault : ";
  text += *code;
  text += " [";
  text += subcode != nullptr ? subcode : "no subcode";
  text += "] \"";
  text += reason != nullptr ? reason : "[no reason]";
  text += "\" Detail : ";
  text += detail != nullptr ? detail : "[no detail]";
  // One log line: TLS failures carry the TLS library's line feeds in their reason.
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

int ApplyAttributeGuard(struct soap *soap) {
  if (FindGuard(soap) != nullptr) return SOAP_OK;
  return soap_register_plugin(soap, &CreateGuard);
}

bool AttributeGuardTripped(struct soap *soap) {
  GuardPlugin *guard = FindGuard(soap);
  return guard != nullptr && guard->guard.Tripped();
}

bool XmlRefused(struct soap *soap) {
  GuardPlugin *guard = FindGuard(soap);
  return guard != nullptr && guard->guard.XmlRefused();
}

void ResetAttributeGuard(struct soap *soap) {
  GuardPlugin *guard = FindGuard(soap);
  if (guard == nullptr) return;
  guard->guard.Reset();
}

// The library's own fault for an answer it gave up on, in the service's SOAP 1.1 form whatever the
// runtime had read of the answer (before an envelope it names the code otherwise). The detail is
// copied into the context's memory, which lives until the call's end.
int SetFault(struct soap *soap, const char *reason, const char *detail, int error) {
  soap_set_receiver_error(soap, reason, soap_strdup(soap, detail), error);
  const char **code = soap_faultcode(soap);
  if (code != nullptr) *code = "SOAP-ENV:Server";
  return soap->error;
}

int ReportRefusedAnswer(struct soap *soap) {
  char detail[64];
  std::snprintf(detail, sizeof detail, "a start tag has more than %u attributes",
                CAttributeGuard::kMaxAttributes);
  return SetFault(soap, "Answer refused", detail, SOAP_LENGTH);
}

std::chrono::microseconds TimeoutDuration(int timeout) {
  if (timeout > 0) return std::chrono::seconds(timeout);
  if (timeout < 0) return std::chrono::microseconds(-static_cast<int64_t>(timeout));
  return std::chrono::microseconds(0);
}

CExchangeDeadline::CExchangeDeadline(struct soap *soap, int timeout)
    : m_pSoap(soap), m_iTimeout(timeout), m_deadline(TimeoutDuration(timeout)), m_pOuter(CurrentExchange()) {
  g_exchangeSlot.Set(this);
  if (soap != nullptr && soap_valid_socket(soap->socket)) {
    // A kept-alive connection: the exchange starts on it.
    m_bConnected = true;
    m_deadline.Attach(soap->socket);
  }
}

CExchangeDeadline::~CExchangeDeadline() { g_exchangeSlot.Set(m_pOuter); }

bool CExchangeDeadline::Expired() const { return m_deadline.Expired(); }

int CExchangeDeadline::ReportExpiry() {
  if (m_pSoap == nullptr) return SOAP_OK;
  if (m_pSoap->error == SOAP_OK || !Expired()) return m_pSoap->error;
  char detail[64];
  if (m_iTimeout > 0)
    std::snprintf(detail, sizeof detail, "exchange not finished within %d s", m_iTimeout);
  else
    std::snprintf(detail, sizeof detail, "exchange not finished within %d us", -m_iTimeout);
  return SetFault(m_pSoap, "Timeout", detail, m_bConnected ? SOAP_EOF : SOAP_TCP_ERROR);
}

void ApplyCommon(struct soap *soap) {
  soap->socket_flags = platform::SocketSendFlags();
  soap->bind_flags = platform::ListenerBindOption();
  // A DOCTYPE is skipped by the runtime's parser without expanding anything, so nothing is needed
  // for it here.
  if (soap->fopen != &OpenCloseOnExec) {
    OpenFunction expected = nullptr;
    g_runtimeOpen.compare_exchange_strong(expected, soap->fopen);
    soap->fopen = &OpenCloseOnExec;
  }
  if (soap->faccept != &AcceptCloseOnExec) {
    AcceptFunction expected = nullptr;
    g_runtimeAccept.compare_exchange_strong(expected, soap->faccept);
    soap->faccept = &AcceptCloseOnExec;
  }
  if (soap->fclosesocket != &CloseWatched) {
    CloseFunction expected = nullptr;
    g_runtimeClose.compare_exchange_strong(expected, soap->fclosesocket);
    soap->fclosesocket = &CloseWatched;
  }
}

void ApplyTimeouts(struct soap *soap, int connectTimeout, int ioTimeout) {
  soap->connect_timeout = connectTimeout;
  soap->send_timeout = ioTimeout;
  soap->recv_timeout = ioTimeout;
}

void ApplyAnswerLimit(struct soap *soap, uint64_t maxBytes) { soap->recv_maxlength = maxBytes; }

void ApplyCompression(struct soap *soap, int level) {
  if (level <= 0) return;
  soap_set_omode(soap, SOAP_ENC_ZLIB | SOAP_IO_CHUNK);
  soap->z_level = static_cast<unsigned short>(level > 9 ? 9 : level);
}

int ApplyTlsClient(struct soap *soap, const std::string &caFile) {
  InitTls();
  struct soap *tmpl = nullptr;
  {
    TlsTemplates &templates = Templates();
    std::lock_guard<std::mutex> lock(templates.mutex);
    auto found = templates.byCaFile.find(caFile);
    if (found != templates.byCaFile.end()) {
      tmpl = found->second;
    } else {
      tmpl = soap_new();
      if (tmpl == nullptr) {
        soap->fsslauth = &RefuseTlsSetUp;
        return SOAP_EOM;
      }
      int error = soap_ssl_client_context(tmpl, TrustFlags(caFile), nullptr, nullptr,
                                          caFile.empty() ? nullptr : caFile.c_str(), nullptr, nullptr);
      if (error != SOAP_OK || tmpl->ctx == nullptr) {
        // Not kept: a CA file that appears later is then picked up by the next connection.
        FreeContext(tmpl);  // with the fault the failure left
        soap->fsslauth = &RefuseTlsSetUp;
        return error != SOAP_OK ? error : SOAP_SSL_ERROR;
      }
      // Tells a running exchange the socket of a new TLS connection as its handshake starts.
      SSL_CTX_set_info_callback(tmpl->ctx, &OnTlsInfo);
      // The template keeps pointing at the map's own copy of the file name, which never moves.
      auto added = templates.byCaFile.emplace(caFile, tmpl).first;
      tmpl->cafile = added->first.empty() ? nullptr : added->first.c_str();
    }
  }
  // Share the template's SSL_CTX. A context that is not a copy frees its SSL_CTX when it ends,
  // so it takes a reference of its own; a copy frees none and borrows the template's reference,
  // which is never given up.
  if (soap->ctx != tmpl->ctx) {
    bool ownsCtx = soap->state != SOAP_COPY;
    if (ownsCtx) {
      SSL_CTX_up_ref(tmpl->ctx);
      if (soap->ctx != nullptr) SSL_CTX_free(soap->ctx);
    }
    soap->ctx = tmpl->ctx;
  }
  soap->ssl_flags = tmpl->ssl_flags;
  soap->keyfile = nullptr;
  soap->keyid = nullptr;
  soap->password = nullptr;
  soap->cafile = tmpl->cafile;
  soap->capath = nullptr;
  soap->crlfile = nullptr;
  soap->fsslauth = tmpl->fsslauth;
  soap->fsslverify = tmpl->fsslverify;
  return SOAP_OK;
}

namespace detail {

void *AllocateForCall(struct soap *soap, size_t size) { return soap_malloc(soap, size); }

void EndCall(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
}

bool ConnectFailed(struct soap *soap) { return soap->error == SOAP_TCP_ERROR; }

bool AnswerUsable(struct soap *soap) {
  // An answer that the attribute guard cut short is refused, whatever the runtime made of the rest.
  if (AttributeGuardTripped(soap)) ReportRefusedAnswer(soap);
  if (XmlRefused(soap)) SetFault(soap, "Answer refused", "the XML is not well-formed", SOAP_SYNTAX_ERROR);
  return soap->error == SOAP_OK;
}

}  // namespace detail

void SetCloseOnExec(int socket) { platform::SetSocketNotInherited(socket); }

}  // namespace soapsetup
