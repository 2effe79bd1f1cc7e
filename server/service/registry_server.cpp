#include "server/service/registry_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "registry_server/Registry.nsmap"
#include "registry_server/RegistryH.h"
#include "server/wire/connection_loop.h"
#include "server/wire/http_framing.h"
#include "server/wire/http_pages.h"
#include "server/stores/save_files.h"
#include "server/base/server_log.h"
#include "server/sessions/session_store.h"
#include "server/wire/tls_setup.h"
#include "support/attribute_guard.h"
#include "support/message_guard.h"

// The runtime refers to a global table named "namespaces" (used by contexts before
// soap_set_namespaces); it is the header-only table of the env run.
#define env_namespaces namespaces
#include "env/env.nsmap"
#undef env_namespaces

namespace shd {

namespace {

constexpr char kServiceNamespace[] = "urn:SHDRegistry";

// Requests refused or failed: a client can send them without end.
CLogLimit g_refusedRequests("lines of refused requests");

// What a worker's context points to (soap->user): the server, the request being served (the
// event loop has read it whole into memory) and the answer being written, and the state of the
// filters on the input. One per worker, for the worker's whole life.
struct ServedConnection {
  CRegistryServer *server = nullptr;
  const std::string *input = nullptr;  // the request's bytes, as the client sent them
  size_t inputAt = 0;                  // how much of them the runtime has read
  std::string *output = nullptr;       // the answer's bytes, for the loop to write
  std::string answerText;              // a large text of the answer (AnswerText), until it is written
  bool closed = false;                 // the runtime closed the connection (no keep-alive)
  bool trusted = false;                // the request was made by a logged-in caller
  size_t (*recv)(struct soap *, char *, size_t) = nullptr;  // reads from `input`
  int (*parse)(struct soap *) = nullptr;                    // the runtime's own HTTP header parser
  CMessageGuard guard;    // a plain body as read, a compressed one as the runtime inflates it
  bool screened = false;  // the loop's guard has seen every byte of the request already
  // Per request: a Content-Length header was seen, so the body is framed by it, and how much of
  // that body is still to come from the socket. The runtime itself reads a body until its XML
  // ends, so a body that is not XML (or ends early) would wait for the receive time-out and then
  // get no answer at all: reads stop at the end of a framed body instead.
  bool lengthHeader = false;
  bool framed = false;
  unsigned long long bodyLeft = 0;

  bool Tripped() const { return guard.Tripped(); }
  void StartRequest() {
    guard.Reset();
    lengthHeader = false;
    framed = false;
    bodyLeft = 0;
  }
};

ServedConnection *Served(struct soap *soap) { return static_cast<ServedConnection *>(soap->user); }

// The runtime's input, output and close on a worker: the request in memory, the answer into a
// buffer, and a close that only marks the connection for the loop to close after the answer.
size_t MemoryRecv(struct soap *soap, char *buffer, size_t size) {
  ServedConnection *served = Served(soap);
  soap->errnum = 0;
  if (served->input == nullptr || served->inputAt >= served->input->size()) return 0;
  size = std::min(size, served->input->size() - served->inputAt);
  std::memcpy(buffer, served->input->data() + served->inputAt, size);
  served->inputAt += size;
  return size;
}

int MemorySend(struct soap *soap, const char *data, size_t size) {
  ServedConnection *served = Served(soap);
  if (served->output == nullptr) return SOAP_EOF;
  try {
    // A stored answer goes out as its HTTP header, then the stored blocks (soap->blist, whose
    // size the header announced): the buffer takes the whole answer at its first piece, instead
    // of growing by doubling and copying what it holds at each step.
    if (served->output->empty() && soap->blist != nullptr) served->output->reserve(size + soap->blist->size);
    served->output->append(data, size);
  } catch (const std::bad_alloc &) {
    return SOAP_EOM;
  }
  return SOAP_OK;
}

int MemoryClose(struct soap *soap) {
  Served(soap)->closed = true;
  return SOAP_OK;
}

// The answer coding an Accept-Encoding value asks for, by its q-values: gzip when gzip (or
// "*") is accepted, else deflate when that is, else none ("gzip;q=0, identity" gets a plain
// answer). A coding named with q=0 is refused even where "*" would accept it.
int AcceptedZlib(const char *value) {
  double gzip = -1, deflate = -1, any = -1;  // -1: not named
  const std::string text = value;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    const size_t semicolon = item.find(';');
    std::string coding = item.substr(0, semicolon);
    coding.erase(0, coding.find_first_not_of(" \t"));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    double q = 1;
    if (semicolon != std::string::npos) {
      const size_t qAt = item.find("q=", semicolon);
      if (qAt != std::string::npos) q = std::strtod(item.c_str() + qAt + 2, nullptr);
    }
    if (strcasecmp(coding.c_str(), "gzip") == 0 || strcasecmp(coding.c_str(), "x-gzip") == 0) {
      gzip = std::max(gzip, q);
    } else if (strcasecmp(coding.c_str(), "deflate") == 0) {
      deflate = std::max(deflate, q);
    } else if (coding == "*") {
      any = std::max(any, q);
    }
  }
  if (gzip < 0) gzip = any;
  if (deflate < 0) deflate = any;
  if (gzip > 0) return SOAP_ZLIB_GZIP;
  if (deflate > 0) return SOAP_ZLIB_DEFLATE;
  return SOAP_ZLIB_NONE;
}

// Gzip answers only go to clients that said they accept them: the runtime would compress
// whenever SOAP_ENC_ZLIB is set, so the flag is set per request from the Accept-Encoding header.
int (*g_parseHeader)(struct soap *, const char *, const char *) = nullptr;

int ParseHeader(struct soap *soap, const char *key, const char *value) {
  int rc = g_parseHeader(soap, key, value);
  if (rc == SOAP_OK && key != nullptr && value != nullptr && strcasecmp(key, "Accept-Encoding") == 0) {
    CRegistryServer *server = &CRegistryServer::Of(soap);
    // The runtime picks the coding by the names alone; the q-values decide here.
    soap->zlib_out = AcceptedZlib(value);
    if (server->Settings().gzip && soap->zlib_out != SOAP_ZLIB_NONE) soap->omode |= SOAP_ENC_ZLIB;
  }
  if (rc == SOAP_OK && key != nullptr && strcasecmp(key, "Content-Length") == 0)
    Served(soap)->lengthHeader = true;
  return rc;
}

void LogRefused(struct soap *soap) {
  SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo,
                   "request from %s refused: a start tag with more than %u attributes", soap->host,
                   CAttributeGuard::kMaxAttributes);
}

// The runtime's HTTP header parser, then the framing of the body: what of a Content-Length body
// is not in the runtime's buffer yet is what GuardedRecv may still read. A chunked body frames
// itself. Then the guard learns whether the body is compressed and checks the plain body bytes
// read with the headers; when they go over the limit, the input ends with the headers.
int FramedParse(struct soap *soap) {
  ServedConnection *served = Served(soap);
  const int rc = served->parse(soap);
  const size_t buffered = soap->buflen > soap->bufidx ? soap->buflen - soap->bufidx : 0;
  if (rc == SOAP_OK && served->lengthHeader && (soap->imode & SOAP_IO) != SOAP_IO_CHUNK) {
    served->framed = true;
    served->bodyLeft = soap->length > buffered ? soap->length - buffered : 0;
  }
  if (!served->screened &&
      !served->guard.HeadersParsed(soap->zlib_in != SOAP_ZLIB_NONE, soap->buf + soap->bufidx, buffered)) {
    LogRefused(soap);
    soap->buflen = soap->bufidx;
    served->framed = true;
    served->bodyLeft = 0;
  }
  served->guard.BodyStarts();  // well-formedness is checked whether or not the loop screened the bytes
  return rc;
}

// The receive function of a served connection: the runtime's, within the framed body, then the
// attribute guard over the bytes read. A start tag with too many attributes ends the input there
// (ServeRequest answers the request with a fault) before the reader spends quadratic time on
// it. The headers are not XML and the raw bytes of a compressed body could look like anything, so
// neither is looked at (GuardedPrepareRecv sees the body inflated). Nor is anything when the loop's
// guard passed every byte as it read them: the runtime reads no byte the loop has not seen, from
// the same start, so this guard could not trip on them.
size_t GuardedRecv(struct soap *soap, char *buffer, size_t size) {
  ServedConnection *served = Served(soap);
  if (served->Tripped()) return 0;
  if (served->framed) {
    if (served->bodyLeft == 0) {
      soap->errnum = 0;
      return 0;
    }
    if (size > served->bodyLeft) size = static_cast<size_t>(served->bodyLeft);
  }
  const size_t n = served->recv(soap, buffer, size);
  if (served->framed) {
    // A body that ends before its length (closed, or stalled past the receive time-out) has no
    // more to give: nothing waits for the rest again.
    served->bodyLeft = n == 0 ? 0 : served->bodyLeft - n;
  }
  if (n > 0 && !served->screened && !served->guard.Received(buffer, n)) {
    LogRefused(soap);
    soap->errnum = 0;
    return 0;
  }
  return n;
}

// Called by the runtime with each block it received, after inflating a compressed body.
// Every block also goes through the well-formedness check.
int GuardedPrepareRecv(struct soap *soap, const char *buffer, size_t size) {
  ServedConnection *served = Served(soap);
  // GuardedRecv has seen the bytes of a plain body.
  if (soap->zlib_in != SOAP_ZLIB_NONE && !served->guard.Inflated(buffer, size)) {
    LogRefused(soap);
    return SOAP_EOF;
  }
  if (!served->guard.Prepared(buffer, size)) return SOAP_SYNTAX_ERROR;
  return SOAP_OK;
}

// Called by the runtime for each element of the request that it does not know and would skip.
// An unknown element of the service's namespace is skipped; one without that namespace (most
// often a child written without its prefix) is refused: skipping it would read the field the
// sender meant as absent, which turns an unqualified login into an empty one.
int RefuseForeignElement(struct soap *soap, const char *tag) {
  if (soap->part != SOAP_IN_BODY || tag == nullptr) return SOAP_OK;  // header entries may be skipped
  const char *ns = soap_current_namespace_tag(soap, tag);
  if (ns != nullptr && std::strcmp(ns, kServiceNamespace) == 0) return SOAP_OK;
  const std::string text =
      std::string("element '") + tag + "' is not in the namespace " + kServiceNamespace + " of the service";
  return soap_sender_fault(soap, text.c_str(), nullptr);
}

// Reads and throws away what is left of a framed request body, so that the fault about to be sent
// is not lost to a reset when the connection closes with unread input. Bounded by the request
// size limit and the transfer time-out; each read by the receive time-out.
void DrainBody(struct soap *soap) {
  ServedConnection *served = Served(soap);
  if (!served->framed || served->bodyLeft > soap->recv_maxlength) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, soap->transfer_timeout));
  char buffer[16384];
  while (served->bodyLeft > 0 && std::chrono::steady_clock::now() < deadline) {
    const size_t n = served->recv(
        soap, buffer, static_cast<size_t>(std::min<unsigned long long>(sizeof buffer, served->bodyLeft)));
    if (n == 0) break;
    served->bodyLeft -= n;
  }
}

// Runs after every answer: the request's memory goes at once.
int ServeLoop(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap->omode &= ~SOAP_ENC_ZLIB;
  return SOAP_OK;
}

// One request of the generated Registry_serve loop, except that every request that cannot be
// served is answered with a SOAP 1.1 Client fault at once, never with a silently closed
// connection: a body that is not XML, an element that is not a SOAP envelope, a truncated
// document, a start tag over the attribute limit, a child outside the service's namespace. An
// end of input before any HTTP request line is a client that closed a kept-alive connection.
// SOAP_OK when the connection may serve another request.
int ServeRequest(struct soap *soap) {
  ServedConnection *served = Served(soap);
  // The runtime sends no fault for an end of input while time-outs are set, and it closes the
  // connection on one: the fault is chosen here, the rest of the body is read, then it is sent.
  auto fault = [soap, served](bool beforeEnvelope) {
    CRegistryServer::Of(soap).Metrics().CountUnreadable();
    const int error = soap->error;
    if (soap->version == 0) soap->version = 1;  // no envelope read: the service speaks SOAP 1.1
    if (served->Tripped()) {
      const std::string text = "a start tag has more than " +
                               std::to_string(CAttributeGuard::kMaxAttributes) +
                               " attributes or namespace declarations";
      soap_sender_fault(soap, text.c_str(), nullptr);
    } else if (served->guard.XmlRefused()) {
      SHD_SLOG("request from %s refused: not well-formed XML", soap->host);
      soap_sender_fault(soap, "the request is not well-formed XML", nullptr);
    } else if (beforeEnvelope && (soap->error == SOAP_EOF || soap->error == SOAP_NO_TAG ||
                                  soap->error == SOAP_SYNTAX_ERROR || soap->error == SOAP_TAG_MISMATCH)) {
      soap_sender_fault(soap, "the request is not a SOAP envelope", nullptr);
    } else if (soap->error == SOAP_EOF) {
      soap_sender_fault(soap, "the request ends early", nullptr);
    }
    DrainBody(soap);
    soap->keep_alive = 0;
    soap_send_fault(soap);
    return error;
  };
  soap->path[0] = '\0';
  soap->length = 0;
  served->StartRequest();
  // soap_begin_serve, without its own fault handling.
  soap_begin(soap);
  if (soap_begin_recv(soap)) {
    if (soap->error >= SOAP_STOP) {
      // Answered already (a GET page): the connection stays unless the runtime closed it.
      soap_closesock(soap);
      return SOAP_OK;
    }
    if (soap->error == SOAP_EOF && soap->path[0] == '\0' && soap->length == 0 && !served->Tripped()) {
      soap_closesock(soap);
      return soap->error;
    }
    return fault(true);
  }
  if (soap_envelope_begin_in(soap)) {
    // For a request the runtime reports every failure here as its HTTP method: all that is
    // known is that no SOAP envelope could be read (a wrong envelope namespace has its own fault).
    if (soap->error != SOAP_VERSIONMISMATCH) soap->error = SOAP_NO_TAG;
    return fault(true);
  }
  if (soap->version == 0) {
    // Well-formed XML whose root is no SOAP envelope: the runtime would read it as plain XML.
    soap->error = SOAP_NO_TAG;
    return fault(true);
  }
  if (soap_recv_header(soap) || soap_body_begin_in(soap)) return fault(false);
  const auto begun = std::chrono::steady_clock::now();
  const bool failed = Registry::Registry_serve_request(soap) || (soap->fserveloop && soap->fserveloop(soap));
  CRegistryServer::Of(soap).Metrics().ObserveSeconds(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  if (failed && soap->error && soap->error < SOAP_STOP) return fault(false);
  return SOAP_OK;
}

void ReleaseContext(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

}  // namespace

CRegistryServer::CRegistryServer() = default;

CRegistryServer::~CRegistryServer() { Stop(); }

bool CRegistryServer::Start(const CServerSettings &settings, std::string *error) {
  if (m_running) {
    *error = "already running";
    return false;
  }
  // Writes to a peer that has gone (plain sockets use MSG_NOSIGNAL; OpenSSL writes with write())
  // must not end the process.
  signal(SIGPIPE, SIG_IGN);
  static std::once_flag s_sslInit;
  std::call_once(s_sslInit, [] {
    soap_ssl_init();
    // Blocks of 1 MiB and more (documents of dumps and reloads, large requests and answers) are
    // mapped on their own and given back whole when freed. By default the allocator raises this
    // bound to the largest block freed so far, and such blocks then come from the heaps, where
    // the tree's small blocks made after them keep their pages.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // A fixed mapping bound also leaves the trim bound at its 128 KiB start (the allocator would
    // raise it to twice the mapping bound). Each answer of 100 KB or more passes through a few
    // such blocks on its worker, so every request would give the top of the worker's heap back to
    // the system and fault it in again, page by page, for the next one (about half of the time
    // of a 100 KB answer). Free space up to twice the mapping bound stays at the top of a heap;
    // malloc_trim after a dump or reload still gives back what the tree left.
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
  });

  m_settings = settings;
  m_startedAt = std::chrono::steady_clock::now();
  CServerLog::SetLevel(settings.logLevel);
  CServerLog::SetTimestamps(settings.logTimestamps);
  m_closing = false;
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopRequested = false;
  }
  m_finalSaveResult = kOk;
  RemoveStaleSaves();
  if (!OpenTree(error) || !OpenListener(error)) return false;
  m_running = true;
  if (!StartLoop(error)) {
    Stop();
    return false;
  }
  StartHousekeeping();
  SHD_SLOG("listening on %s:%u%s", m_settings.listenAddress.c_str(), m_port,
           m_settings.tlsPemFile.empty() ? "" : " (TLS)");
  return true;
}

// The listening context: its runtime settings, TLS, the bound socket and its port.
bool CRegistryServer::OpenListener(std::string *error) {
  m_listener = soap_new1(SOAP_IO_KEEPALIVE);
  if (m_listener == nullptr) {
    *error = "cannot create the SOAP context";
    return false;
  }
  soap_set_namespaces(m_listener, Registry_namespaces);
  // No xsi:type on anything written, the faults' faultcode and faultstring included (the
  // generated answer code writes none already).
  soap_set_omode(m_listener, SOAP_XML_NOTYPE);
  m_listener->bind_flags = SO_REUSEADDR;
  m_listener->socket_flags = MSG_NOSIGNAL;
  m_listener->accept_timeout = -200000;  // 200 ms: the listening thread looks at m_closing this often
  m_listener->recv_timeout = m_settings.recvTimeout;
  m_listener->send_timeout = m_settings.sendTimeout;
  m_listener->transfer_timeout = m_settings.transferTimeout;
  m_listener->recv_maxlength = m_settings.maxRequestBytes;
  m_listener->maxlevel = 64;
  m_listener->fserveloop = ServeLoop;
  if (g_parseHeader == nullptr) g_parseHeader = m_listener->fparsehdr;
  m_listener->fparsehdr = ParseHeader;
  m_listener->fget = ServeHttpGet;
  if (m_settings.gzip) m_listener->z_level = 6;

  if (!m_settings.tlsPemFile.empty()) {
    if (!SetUpServerTls(m_listener, m_settings.tlsPemFile, m_settings.tlsKeyPassword, error)) {
      ReleaseContext(m_listener);
      m_listener = nullptr;
      return false;
    }
  }

  const char *host = m_settings.listenAddress.empty() || m_settings.listenAddress == "*"
                         ? nullptr
                         : m_settings.listenAddress.c_str();
  if (!soap_valid_socket(soap_bind(m_listener, host, static_cast<int>(m_settings.port), 128))) {
    *error = "cannot listen on " + m_settings.listenAddress + ":" + std::to_string(m_settings.port) + ": " +
             (m_listener->errnum != 0 ? std::strerror(m_listener->errnum) : "address not usable");
    ReleaseContext(m_listener);
    m_listener = nullptr;
    return false;
  }
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  m_port = m_settings.port;
  if (getsockname(m_listener->master, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) m_port = ntohs(reinterpret_cast<struct sockaddr_in *>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) m_port = ntohs(reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_port);
  }
  return true;
}

// One context per worker (plain bytes in memory), and the connection loop that feeds them.
bool CRegistryServer::StartLoop(std::string *error) {
  for (unsigned i = 0; i < m_settings.workerThreads; ++i) {
    struct soap *context = soap_copy(m_listener);
    if (context == nullptr) {
      *error = "cannot create the SOAP context";
      return false;
    }
    // The loop does TLS; a worker's context only sees plain bytes in memory.
    context->ctx = nullptr;
    context->socket = SOAP_INVALID_SOCKET;
    auto served = std::make_unique<ServedConnection>();
    served->server = this;
    served->recv = MemoryRecv;
    served->parse = context->fparse;
    context->user = served.get();
    context->frecv = GuardedRecv;
    context->fsend = MemorySend;
    context->fclose = MemoryClose;
    context->fpoll = nullptr;  // the runtime would poll the socket before a fault: there is none here
    context->fparse = FramedParse;
    context->fpreparerecv = GuardedPrepareRecv;
    context->fignore = RefuseForeignElement;
    m_workerContexts.push_back(context);
    served.release();  // deleted with the context, at Stop
  }
  LoopOptions options;
  options.workers = m_settings.workerThreads;
  options.idleTimeout = m_settings.idleTimeout;
  options.recvTimeout = m_settings.recvTimeout;
  options.sendTimeout = m_settings.sendTimeout;
  options.transferTimeout = m_settings.transferTimeout;
  options.maxRequestBytes = m_settings.maxRequestBytes;
  options.maxRequestsPerConnection = m_settings.maxKeepAliveRequests;
  options.maxOutputBytes = m_settings.maxOutputBytes;
  options.maxPipelined = m_settings.maxPipelinedRequests;
  // Each notification thread holds one connection at a time; the store, the log, the listener,
  // the event loop and TLS files need a few more.
  options.reserveDescriptors = m_settings.notifyThreads + 32;
  m_loop = std::make_unique<CConnectionLoop>(
      options,
      [this](unsigned worker, const LoopRequest &request, LoopAnswer *answer) {
        ServeOne(worker, request, answer);
      },
      [this]() -> SSL_CTX * { return CurrentTls(); });
  if (!m_loop->Start(m_listener->master, error)) return false;
  rlimit files{};
  // Every caller holds a connection while it talks, and its notification thread one more now
  // and then; below that, connections are refused before max_connections is reached.
  const unsigned long long needed =
      static_cast<unsigned long long>(m_settings.maxConnections) + options.reserveDescriptors + 64;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    SHD_SLOG_WARN(
        "the descriptor limit is %llu, below the %llu that max_connections = %u needs: raise it "
        "(LimitNOFILE= in the systemd unit, ulimit -n)",
        static_cast<unsigned long long>(files.rlim_cur), needed, m_settings.maxConnections);
  }
  return true;
}

void CRegistryServer::Stop() {
  if (!m_running) return;
  m_running = false;
  // The loop stops accepting, lets the requests in progress finish and closes every connection,
  // idle kept-alive ones at once.
  if (m_loop != nullptr) m_loop->Stop();
  m_loop.reset();
  {
    std::lock_guard<std::mutex> lock(m_housekeepingMutex);
    m_closing = true;
  }
  m_housekeepingWake.notify_all();
  if (m_housekeeping.joinable()) m_housekeeping.join();
  m_feed->StopFollowing();
  if (m_sessions) HandOverSessions();
  for (struct soap *context : m_workerContexts) {
    // The runtime's close hook still runs while the context goes: its state goes after it.
    ServedConnection *served = Served(context);
    ReleaseContext(context);
    delete served;
  }
  m_workerContexts.clear();
  // No request and no remote change is left: nothing more is notified.
  m_tree->Subscribe(nullptr);
  m_connections->Clear();
  m_connections.reset();
  m_finalSaveResult = SaveDataFile(true);
  ReleaseContext(m_listener);
  m_listener = nullptr;
  std::lock_guard<std::mutex> lock(m_tlsMutex);
  if (m_pendingTls != nullptr) SSL_CTX_free(m_pendingTls);
  m_pendingTls = nullptr;
  for (SSL_CTX *ctx : m_retiredTls) SSL_CTX_free(ctx);
  m_retiredTls.clear();
  SHD_SLOG("stopped");
}

SSL_CTX *CRegistryServer::CurrentTls() {
  if (m_listener->ctx == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(m_tlsMutex);
  if (m_pendingTls != nullptr) {
    // Later connections use the renewed context; the listener frees it at the end, and the one
    // it had goes at Stop (connections still open hold references of their own).
    m_retiredTls.push_back(m_listener->ctx);
    m_listener->ctx = m_pendingTls;
    m_pendingTls = nullptr;
  }
  return m_listener->ctx;
}

CRegistryServer &CRegistryServer::Of(struct soap *soap) {
  return *static_cast<ServedConnection *>(soap->user)->server;
}

std::string &CRegistryServer::AnswerText(struct soap *soap) { return Served(soap)->answerText; }

void CRegistryServer::MarkTrusted(struct soap *soap) { Served(soap)->trusted = true; }

void CRegistryServer::ServeOne(unsigned worker, const LoopRequest &request, LoopAnswer *answer) {
  if (request.state == CRequestBuffer::EState::eComplete ||
      request.state == CRequestBuffer::EState::eMalformed) {
    if (const char *refusal = FramingRefusal(*request.bytes)) {
      // Answered before the runtime reads a byte of it, and the connection closes: whatever
      // follows on it could be a request smuggled past a peer that framed this one otherwise.
      Metrics().CountUnreadable();
      SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo, "request from %s refused: %s", request.peer,
                       refusal);
      answer->bytes = PlainAnswer(400, "Bad Request", refusal);
      answer->keep = false;
      answer->linger = true;
      return;
    }
  }
  struct soap *soap = m_workerContexts[worker];
  ServedConnection *served = Served(soap);
  served->input = request.bytes;
  served->inputAt = 0;
  served->screened = request.screened;
  served->output = &answer->bytes;
  served->closed = false;
  served->trusted = false;
  const size_t peerLength = std::min(std::strlen(request.peer), sizeof soap->host - 1);
  std::memcpy(soap->host, request.peer, peerLength);
  soap->host[peerLength] = '\0';
  soap->buflen = soap->bufidx = 0;
  soap->error = SOAP_OK;
  soap->errnum = 0;
  // The answer goes into memory whole anyway (MemorySend): stored, it is written once and sent
  // with its length, where the runtime would otherwise write it twice, once only to count it. (The
  // runtime goes back to its input's mode after each stored answer.) Gzip is set per request.
  soap->omode = (soap->omode & ~(SOAP_IO | SOAP_ENC_ZLIB)) | SOAP_IO_STORE;
  // Kept alive without a request count: the loop closes idle connections after idle_timeout.
  soap->keep_alive = request.last ? 0 : -1;
  int rc = SOAP_OK;
  if (request.state == CRequestBuffer::EState::eTooLarge ||
      request.state == CRequestBuffer::EState::eMalformed) {
    // Refused by the framing before the runtime sees it: headers or body over the limits, or a
    // length or chunk size that cannot be read.
    Metrics().CountUnreadable();
    soap_begin(soap);
    soap->version = 1;
    soap->keep_alive = 0;
    const bool headersEnded = request.bytes->find("\r\n\r\n") != std::string::npos ||
                              request.bytes->find("\n\n") != std::string::npos;
    const std::string text =
        request.state != CRequestBuffer::EState::eTooLarge
            ? std::string("the request's HTTP framing cannot be read")
        : headersEnded ? "the request is larger than " + std::to_string(m_settings.maxRequestBytes) + " bytes"
                       : "the request's headers are larger than " +
                             std::to_string(CRequestBuffer::kMaxHeaderBytes) + " bytes";
    soap_sender_fault(soap, text.c_str(), nullptr);
    soap_send_fault(soap);
    SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo, "request from %s refused: %s", soap->host,
                     text.c_str());
    rc = SOAP_EOF;
  } else {
    rc = ServeRequest(soap);
    if (rc != SOAP_OK && soap->error != SOAP_EOF) {
      SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo, "request from %s failed: soap error %d",
                       soap->host, soap->error);
    }
  }
  answer->keep = rc == SOAP_OK && soap->keep_alive != 0 && !served->closed;
  answer->trusted = served->trusted;
  soap_destroy(soap);
  soap_end(soap);
  served->input = nullptr;
  served->output = nullptr;
  std::string().swap(served->answerText);
}

int CRegistryServer::SaveDataFile(bool atStop) {
  if (m_settings.dataFile.empty()) return kOk;
  std::lock_guard<std::mutex> lock(m_fileMutex);
  errno = 0;
  const int rc = m_tree->SaveToFile(m_settings.dataFile);
  const int error = errno;
  if (rc != kOk && atStop) {
    // Said whatever the log setting. In memory this was the last chance for the changes since
    // the previous save; a durable store keeps every write, and only the data file is behind.
    const std::string lost =
        m_tree->HasStore()
            ? "nothing is lost, the " + m_settings.store +
                  " store keeps every write; the data file lacks the changes since its last save"
            : std::string("the changes since the last save are lost");
    CServerLog::Write(ELogLevel::eError, "cannot save data file %s at stop (result %d, %s): %s",
                      m_settings.dataFile.c_str(), rc, error != 0 ? std::strerror(error) : "no system error",
                      lost.c_str());
  } else if (rc != kOk) {
    SHD_SLOG_ERROR("cannot save data file %s (result %d)", m_settings.dataFile.c_str(), rc);
  }
  return rc;
}

void CRegistryServer::RemoveStaleSaves() {
  std::vector<std::string> files;
  if (!m_settings.dataFile.empty()) files.push_back(m_settings.dataFile);
  std::string dumpFile;
  if (ResolveDataPath(m_settings.dataFolder, m_settings.defaultDumpFile, "", &dumpFile) == kOk &&
      dumpFile != m_settings.dataFile) {
    files.push_back(dumpFile);
  }
  for (const std::string &file : files) {
    std::vector<std::string> removed, failed;
    RemoveStaleSaveFiles(file, &removed, &failed);
    for (const std::string &path : removed)
      SHD_SLOG("removed %s, left by a save that did not finish", path.c_str());
    for (const std::string &path : failed) {
      SHD_SLOG("cannot remove %s, left by a save that did not finish", path.c_str());
    }
  }
}

int CRegistryServer::ResolveDataPath(const std::string &folder, const std::string &defaultFile,
                                     const std::string &param, std::string *path) {
  if (folder.empty()) return kRefusedParameter;
  std::string base = folder;
  if (base.back() != '/') base.push_back('/');
  // "." (the data folder itself) names the default file too: the client library refuses an empty
  // parameter, so this is how its callers reach the default.
  if (param.empty() || param == ".") {
    if (defaultFile.empty()) return kRefusedParameter;
    *path = defaultFile[0] == '/' ? defaultFile : base + defaultFile;
    return kOk;
  }
  if (param[0] == '/') return kRefusedParameter;
  size_t start = 0;
  for (;;) {
    size_t slash = param.find('/', start);
    std::string part = param.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return kRefusedParameter;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7F) return kRefusedParameter;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *path = base + param;
  return kOk;
}

int CRegistryServer::Command(const char *login, const char *password, int command, const char *param) {
  int rc = m_connections->CheckAdministrator(login, password);
  if (rc != kOk) {
    SHD_SLOG("command %d refused for '%s' (result %d)", command, login ? login : "", rc);
    return rc;
  }
  const std::string paramText = param ? param : "";
  switch (command) {
    case 1: {
      // The feed held: a write in flight queues its notifications before the connections
      // close, or finds none.
      auto hold = m_feed->Hold();
      m_connections->EndEverySession();
    }
      SHD_SLOG("reset by '%s': all connections closed", login);
      return kOk;
    case 2:
      SHD_SLOG("stop requested by '%s'", login);
      RequestStop();
      return kOk;
    case 3:
    case 4: {
      std::string path;
      rc = ResolveDataPath(m_settings.dataFolder, m_settings.defaultDumpFile, paramText, &path);
      if (rc != kOk && m_settings.dataFolder.empty()) {
        SHD_SLOG("command %d refused: no data folder is configured (set data_folder)", command);
        return rc;
      }
      if (rc != kOk) {
        SHD_SLOG("command %d refused: parameter '%s' leaves the data folder", command, paramText.c_str());
        return rc;
      }
      if (command == 3) {
        {
          std::lock_guard<std::mutex> lock(m_fileMutex);
          rc = m_tree->SaveToFile(path);
        }
        if (rc == kOk) rc = SaveDataFile();
      } else {
        rc = Publish([&](CRegistryTree &tree, std::vector<CTreeChange> *changes) {
          std::lock_guard<std::mutex> lock(m_fileMutex);
          return tree.LoadFromFile(path, changes);
        });
      }
      // The document text, the replaced tree and the runtime's request memory were freed in pieces
      // across the workers' heaps: give the free pages back, or each cycle would keep its peak.
      malloc_trim(0);
      SHD_SLOG("%s %s by '%s': result %d", command == 3 ? "dump to" : "reload from", path.c_str(), login, rc);
      return rc;
    }
    default:
      return kInvalidArgument;
  }
}

void CRegistryServer::Reload(const std::string &configPath) {
  CServerSettings next;
  std::string error;
  if (!next.Load(configPath, &error)) {
    SHD_SLOG_ERROR("settings not reloaded, the old ones stay: %s", error.c_str());
    return;
  }
  std::string tlsNote;
  if (!m_settings.tlsPemFile.empty()) {
    if (next.tlsPemFile.empty()) {
      SHD_SLOG_ERROR(
          "settings not reloaded, the old ones stay: TLS cannot be switched off without a restart");
      return;
    }
    struct soap *scratch = soap_new();
    if (scratch == nullptr || !SetUpServerTls(scratch, next.tlsPemFile, next.tlsKeyPassword, &error)) {
      if (scratch != nullptr) ReleaseContext(scratch);
      SHD_SLOG_ERROR("settings not reloaded, the old ones stay: %s", error.c_str());
      return;
    }
    // The scratch context frees its reference when it goes; the listener keeps one of its own.
    SSL_CTX_up_ref(scratch->ctx);
    {
      std::lock_guard<std::mutex> lock(m_tlsMutex);
      if (m_pendingTls != nullptr) SSL_CTX_free(m_pendingTls);
      m_pendingTls = scratch->ctx;
    }
    ReleaseContext(scratch);
    tlsNote = ", TLS certificate and key from " + next.tlsPemFile;
  }
  m_connections->SetUsers(next.users);
  // The log's level and time stamps change at once; a level that hides info lines still lets this
  // reload's lines through, so the operator sees what happened.
  CServerLog::SetLevel(std::max(next.logLevel, ELogLevel::eInfo));
  CServerLog::SetTimestamps(next.logTimestamps);
  static const char *const kLevelNames[] = {"error", "warn", "info", "debug"};
  for (const std::string &warning : next.warnings) SHD_SLOG_WARN("%s", warning.c_str());
  SHD_SLOG("settings reloaded from %s: %zu users, log_level %s%s", configPath.c_str(), next.users.size(),
           kLevelNames[static_cast<int>(next.logLevel)], tlsNote.c_str());
  for (const std::string &change : next.ChangesNeedingRestart(m_settings))
    SHD_SLOG_WARN("settings reload: %s changed: needs a restart, the running value stays until then",
                  change.c_str());
  CServerLog::SetLevel(next.logLevel);
}

CRegistryServer::Status CRegistryServer::CurrentStatus() {
  Status status;
  status.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startedAt).count();
  status.store = m_settings.store;  // memory, sqlite or etcd: where the tree is kept
  status.callers = m_connections->ConnectionCount();
  status.tcpConnections = m_loop != nullptr ? m_loop->OpenConnections() : 0;
  return status;
}

std::string CRegistryServer::MetricsText() {
  const Status status = CurrentStatus();
  const CConnectionTable::SenderStats senders = m_connections->TotalSenderStats();
  CServerMetrics::Gauges gauges;
  gauges.callers = status.callers;
  gauges.tcpConnections = status.tcpConnections;
  gauges.pendingNotifications = senders.queued;
  gauges.droppedNotifications = senders.dropped;
  gauges.uptimeSeconds = status.uptimeSeconds;
  return m_metrics.Render(gauges);
}

}  // namespace shd
