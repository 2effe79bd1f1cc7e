#include "server/registry_server.h"
#include "server/etcd_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "registry_server/RegistryH.h"
#include "registry_server/Registry.nsmap"
#include "server/http_pages.h"
#include "server/save_files.h"
#include "server/server_log.h"
#include "server/tls_setup.h"
#include "server/tree_startup.h"
#include "support/attribute_guard.h"

// The runtime refers to a global table named "namespaces" (used by contexts before
// soap_set_namespaces); it is the header-only table of the env run.
#define env_namespaces namespaces
#include "env/env.nsmap"
#undef env_namespaces

namespace shd {

namespace {

constexpr size_t kMaxAcceptedWaiting = 256;
constexpr char kServiceNamespace[] = "urn:SHDRegistry";

// What a served connection's context points to (soap->user): the server, and the state of the
// filters on its input. Lives on the worker's stack while the connection is served.
struct ServedConnection {
  CRegistryServer* server = nullptr;
  size_t (*recv)(struct soap*, char*, size_t) = nullptr;  // the runtime's own receive function
  int (*parse)(struct soap*) = nullptr;                   // the runtime's own HTTP header parser
  CAttributeGuard guard;          // the bytes as read (headers and an uncompressed body)
  CAttributeGuard inflatedGuard;  // the body of a compressed request, as the runtime inflates it
  // Per request: a Content-Length header was seen, so the body is framed by it, and how much of
  // that body is still to come from the socket. The runtime itself reads a body until its XML
  // ends, so a body that is not XML (or ends early) would wait for the receive time-out and then
  // get no answer at all: reads stop at the end of a framed body instead.
  bool lengthHeader = false;
  bool framed = false;
  unsigned long long bodyLeft = 0;

  bool Tripped() const { return guard.Tripped() || inflatedGuard.Tripped(); }
  void StartRequest() {
    guard.Reset();
    inflatedGuard.Reset();
    lengthHeader = false;
    framed = false;
    bodyLeft = 0;
  }
};

ServedConnection* Served(struct soap* soap) { return static_cast<ServedConnection*>(soap->user); }

// Gzip answers only go to clients that said they accept them: the runtime would compress
// whenever SOAP_ENC_ZLIB is set, so the flag is set per request from the Accept-Encoding header.
int (*g_parseHeader)(struct soap*, const char*, const char*) = nullptr;

int ParseHeader(struct soap* soap, const char* key, const char* value) {
  int rc = g_parseHeader(soap, key, value);
  if (rc == SOAP_OK && key != nullptr && value != nullptr && strcasecmp(key, "Accept-Encoding") == 0) {
    CRegistryServer* server = &CRegistryServer::Of(soap);
    if (server->Settings().gzip && (strstr(value, "gzip") != nullptr || strstr(value, "deflate") != nullptr)) {
      soap->omode |= SOAP_ENC_ZLIB;
    }
  }
  if (rc == SOAP_OK && key != nullptr && strcasecmp(key, "Content-Length") == 0) Served(soap)->lengthHeader = true;
  return rc;
}

// The runtime's HTTP header parser, then the framing of the body: what of a Content-Length body
// is not in the runtime's buffer yet is what GuardedRecv may still read. A chunked body frames
// itself.
int FramedParse(struct soap* soap) {
  ServedConnection* served = Served(soap);
  const int rc = served->parse(soap);
  if (rc == SOAP_OK && served->lengthHeader && (soap->imode & SOAP_IO) != SOAP_IO_CHUNK) {
    const unsigned long long buffered = soap->buflen > soap->bufidx ? soap->buflen - soap->bufidx : 0;
    served->framed = true;
    served->bodyLeft = soap->length > buffered ? soap->length - buffered : 0;
  }
  return rc;
}

void LogRefused(struct soap* soap) {
  SHD_SLOG("request from %s refused: a start tag with more than %u attributes", soap->host,
           CAttributeGuard::kMaxAttributes);
}

// The receive function of a served connection: the runtime's, within the framed body, then the
// attribute guard over the bytes read. A start tag with too many attributes ends the input there
// (ServeConnection answers the request with a fault) before the reader spends quadratic time on
// it. Once the runtime knows the body is compressed, the raw bytes are not looked at:
// GuardedPrepareRecv sees them inflated.
size_t GuardedRecv(struct soap* soap, char* buffer, size_t size) {
  ServedConnection* served = Served(soap);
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
  if (n > 0 && soap->zlib_in == SOAP_ZLIB_NONE && !served->guard.Feed(buffer, n)) {
    LogRefused(soap);
    soap->errnum = 0;
    return 0;
  }
  return n;
}

// Called by the runtime with each block it received, after inflating a compressed body.
int GuardedPrepareRecv(struct soap* soap, const char* buffer, size_t size) {
  if (soap->zlib_in == SOAP_ZLIB_NONE) return SOAP_OK;  // GuardedRecv has seen these bytes
  if (!Served(soap)->inflatedGuard.Feed(buffer, size)) {
    LogRefused(soap);
    return SOAP_EOF;
  }
  return SOAP_OK;
}

// Called by the runtime for each element of the request that it does not know and would skip.
// An unknown element of the service's namespace is skipped; one without that namespace (most
// often a child written without its prefix) is refused: skipping it would read the field the
// sender meant as absent, which turns an unqualified login into an empty one.
int RefuseForeignElement(struct soap* soap, const char* tag) {
  if (soap->part != SOAP_IN_BODY || tag == nullptr) return SOAP_OK;  // header entries may be skipped
  const char* ns = soap_current_namespace_tag(soap, tag);
  if (ns != nullptr && std::strcmp(ns, kServiceNamespace) == 0) return SOAP_OK;
  const std::string text =
      std::string("element '") + tag + "' is not in the namespace " + kServiceNamespace + " of the service";
  return soap_sender_fault(soap, text.c_str(), nullptr);
}

// Reads and throws away what is left of a framed request body, so that the fault about to be sent
// is not lost to a reset when the connection closes with unread input. Bounded by the request
// size limit and the transfer time-out; each read by the receive time-out.
void DrainBody(struct soap* soap) {
  ServedConnection* served = Served(soap);
  if (!served->framed || served->bodyLeft > soap->recv_maxlength) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, soap->transfer_timeout));
  char buffer[16384];
  while (served->bodyLeft > 0 && std::chrono::steady_clock::now() < deadline) {
    const size_t n =
        served->recv(soap, buffer, static_cast<size_t>(std::min<unsigned long long>(sizeof buffer, served->bodyLeft)));
    if (n == 0) break;
    served->bodyLeft -= n;
  }
}

// Runs after every answer of a kept-alive connection: the request's memory goes at once.
int ServeLoop(struct soap* soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap->omode &= ~SOAP_ENC_ZLIB;
  return SOAP_OK;
}

// The generated Registry_serve loop, except that every request that cannot be served is answered
// with a SOAP 1.1 Client fault at once, never with a silently closed connection: a body that is
// not XML, an element that is not a SOAP envelope, a truncated document, a start tag over the
// attribute limit, a child outside the service's namespace. An end of input before any HTTP
// request line is a client that closed a kept-alive connection.
int ServeConnection(struct soap* soap) {
  ServedConnection* served = Served(soap);
  // The runtime sends no fault for an end of input while time-outs are set, and it closes the
  // connection on one: the fault is chosen here, the rest of the body is read, then it is sent.
  auto fault = [soap, served](bool beforeEnvelope) {
    CRegistryServer::Of(soap).Metrics().CountUnreadable();
    const int error = soap->error;
    if (soap->version == 0) soap->version = 1;  // no envelope read: the service speaks SOAP 1.1
    if (served->Tripped()) {
      const std::string text = "a start tag has more than " + std::to_string(CAttributeGuard::kMaxAttributes) +
                               " attributes or namespace declarations";
      soap_sender_fault(soap, text.c_str(), nullptr);
    } else if (beforeEnvelope && (soap->error == SOAP_EOF || soap->error == SOAP_NO_TAG ||
                                  soap->error == SOAP_SYNTAX_ERROR || soap->error == SOAP_TAG_MISMATCH)) {
      soap_sender_fault(soap, "the request is not a SOAP envelope", nullptr);
    } else if (soap->error == SOAP_EOF) {
      soap_sender_fault(soap, "the request ends early", nullptr);
    }
    DrainBody(soap);
    soap_send_fault(soap);
    return error;
  };
  soap->keep_alive = soap->max_keep_alive + 1;
  do {
    if (soap->keep_alive > 0 && soap->max_keep_alive > 0) soap->keep_alive--;
    soap->path[0] = '\0';
    soap->length = 0;
    served->StartRequest();
    // soap_begin_serve, without its own fault handling.
    soap_begin(soap);
    if (soap_begin_recv(soap)) {
      if (soap->error >= SOAP_STOP) {
        soap_closesock(soap);
        continue;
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
  } while (soap->keep_alive);
  return SOAP_OK;
}

void ReleaseContext(struct soap* soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

}  // namespace

CRegistryServer::CRegistryServer() = default;

CRegistryServer::~CRegistryServer() { Stop(); }

bool CRegistryServer::Start(const CServerSettings& settings, std::string* error) {
  if (m_running) {
    *error = "already running";
    return false;
  }
  // Writes to a peer that has gone (plain sockets use MSG_NOSIGNAL; OpenSSL writes with write())
  // must not end the process.
  signal(SIGPIPE, SIG_IGN);
  static std::once_flag s_sslInit;
  std::call_once(s_sslInit, [] { soap_ssl_init(); });

  m_settings = settings;
  m_startedAt = std::chrono::steady_clock::now();
  CServerLog::SetLevel(settings.logLevel);
  CServerLog::SetTimestamps(settings.logTimestamps);
  m_tree.reset(new CRegistryTree());
  m_connections.reset(new CConnectionTable(m_settings));
  m_closing = false;
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopRequested = false;
  }

  m_finalSaveResult = kOk;
  RemoveStaleSaves();
  if (!LoadStartTree(m_settings, m_tree.get(), error)) return false;

  m_listener = soap_new1(SOAP_IO_KEEPALIVE);
  if (m_listener == nullptr) {
    *error = "cannot create the SOAP context";
    return false;
  }
  soap_set_namespaces(m_listener, Registry_namespaces);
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

  const char* host = m_settings.listenAddress.empty() || m_settings.listenAddress == "*"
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
  if (getsockname(m_listener->master, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) m_port = ntohs(reinterpret_cast<struct sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) m_port = ntohs(reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_port);
  }

  m_running = true;
  for (unsigned i = 0; i < m_settings.workerThreads; ++i) m_workers.emplace_back(&CRegistryServer::WorkerLoop, this);
  m_listenThread = std::thread(&CRegistryServer::ListenLoop, this);
  if (m_tree->HasSharedStore()) m_remoteThread = std::thread([this] { RunRemoteChanges(*this, m_closing); });
  SHD_SLOG("listening on %s:%u%s", m_settings.listenAddress.c_str(), m_port,
           m_settings.tlsPemFile.empty() ? "" : " (TLS)");
  return true;
}

void CRegistryServer::Stop() {
  if (!m_running) return;
  m_running = false;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_closing = true;
    // Idle kept-alive connections would hold their worker until the receive time-out: end their
    // reading side; an answer being written still goes out.
    for (int fd : m_serving) shutdown(fd, SHUT_RD);
  }
  m_queueWake.notify_all();
  if (m_listenThread.joinable()) m_listenThread.join();
  if (m_remoteThread.joinable()) m_remoteThread.join();
  for (std::thread& worker : m_workers) worker.join();
  m_workers.clear();
  for (struct soap* waiting : m_accepted) ReleaseContext(waiting);
  m_accepted.clear();
  m_connections->Clear();
  m_connections.reset();
  m_finalSaveResult = SaveDataFile(true);
  ReleaseContext(m_listener);
  m_listener = nullptr;
  std::lock_guard<std::mutex> lock(m_tlsMutex);
  if (m_pendingTls != nullptr) SSL_CTX_free(m_pendingTls);
  m_pendingTls = nullptr;
  for (SSL_CTX* ctx : m_retiredTls) SSL_CTX_free(ctx);
  m_retiredTls.clear();
  SHD_SLOG("stopped");
}

void CRegistryServer::RequestStop() {
  std::lock_guard<std::mutex> lock(m_stopMutex);
  m_stopRequested = true;
  m_stopWake.notify_all();
}

bool CRegistryServer::WaitStopRequested(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  return m_stopWake.wait_for(lock, timeout, [this] { return m_stopRequested; });
}

void CRegistryServer::ListenLoop() {
  while (!m_closing) {
    m_connections->Reap();
    {
      std::lock_guard<std::mutex> lock(m_tlsMutex);
      if (m_pendingTls != nullptr) {
        // Later accepts (and their copies) use the renewed context; the listener frees it at the
        // end, and the one it had goes at Stop.
        m_retiredTls.push_back(m_listener->ctx);
        m_listener->ctx = m_pendingTls;
        m_pendingTls = nullptr;
      }
    }
    if (!soap_valid_socket(soap_accept(m_listener))) {
      if (m_listener->errnum != 0 && !m_closing) {
        SHD_SLOG("accept failed: errno %d", m_listener->errnum);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    struct soap* connection = soap_copy(m_listener);
    if (connection == nullptr) {
      soap_closesock(m_listener);
      continue;
    }
    // The copy owns the accepted socket now.
    m_listener->socket = SOAP_INVALID_SOCKET;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_accepted.size() >= kMaxAcceptedWaiting) {
      SHD_SLOG("connection from %s refused: %zu connections waiting for a worker", connection->host,
               m_accepted.size());
      ReleaseContext(connection);
      continue;
    }
    m_accepted.push_back(connection);
    m_queueWake.notify_one();
  }
}

void CRegistryServer::WorkerLoop() {
  for (;;) {
    struct soap* connection = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_queueWake.wait(lock, [this] { return m_closing || !m_accepted.empty(); });
      if (m_closing) return;
      connection = m_accepted.front();
      m_accepted.pop_front();
      m_serving.insert(connection->socket);
    }
    Serve(connection);
  }
}

CRegistryServer& CRegistryServer::Of(struct soap* soap) { return *static_cast<ServedConnection*>(soap->user)->server; }

void CRegistryServer::Serve(struct soap* connection) {
  const int fd = connection->socket;
  ServedConnection served;
  served.server = this;
  served.recv = connection->frecv;
  connection->user = &served;
  served.parse = connection->fparse;
  connection->frecv = GuardedRecv;
  connection->fparse = FramedParse;
  connection->fpreparerecv = GuardedPrepareRecv;
  connection->fignore = RefuseForeignElement;
  if (m_listener->ctx != nullptr && soap_ssl_accept(connection) != SOAP_OK) {
    SHD_SLOG("TLS handshake with %s failed", connection->host);
  } else if (ServeConnection(connection) != SOAP_OK && connection->error != SOAP_EOF) {
    SHD_SLOG("request from %s failed: soap error %d", connection->host, connection->error);
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_serving.erase(fd);
  }
  ReleaseContext(connection);
}

int CRegistryServer::SaveDataFile(bool atStop) {
  if (m_settings.dataFile.empty()) return kOk;
  std::lock_guard<std::mutex> lock(m_fileMutex);
  errno = 0;
  const int rc = m_tree->SaveToFile(m_settings.dataFile);
  const int error = errno;
  if (rc != kOk && atStop) {
    // The last chance for the changes since the previous save: said whatever the log setting.
    CServerLog::Write(ELogLevel::eError, "cannot save data file %s at stop (result %d, %s): the changes since the last save are lost",
                      m_settings.dataFile.c_str(), rc, error != 0 ? std::strerror(error) : "no system error");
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
  for (const std::string& file : files) {
    std::vector<std::string> removed, failed;
    RemoveStaleSaveFiles(file, &removed, &failed);
    for (const std::string& path : removed) SHD_SLOG("removed %s, left by a save that did not finish", path.c_str());
    for (const std::string& path : failed) {
      SHD_SLOG("cannot remove %s, left by a save that did not finish", path.c_str());
    }
  }
}

int CRegistryServer::ResolveDataPath(const std::string& folder, const std::string& defaultFile,
                                     const std::string& param, std::string* path) {
  if (folder.empty()) return kRefusedParameter;
  std::string base = folder;
  if (base.back() != '/') base.push_back('/');
  if (param.empty()) {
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

int CRegistryServer::Command(const char* login, const char* password, int command, const char* param) {
  int rc = m_connections->CheckAdministrator(login, password);
  if (rc != kOk) {
    SHD_SLOG("command %d refused for '%s' (result %d)", command, login ? login : "", rc);
    return rc;
  }
  const std::string paramText = param ? param : "";
  switch (command) {
    case 1: {
      // Under the publish mutex: a write in flight queues its notifications before the
      // connections close, or finds none.
      std::lock_guard<std::mutex> lock(m_publishMutex);
      m_connections->Clear();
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
        rc = Publish([&](CRegistryTree& tree, std::vector<CTreeChange>* changes) {
          std::lock_guard<std::mutex> lock(m_fileMutex);
          return tree.LoadFromFile(path, changes);
        });
      }
      SHD_SLOG("%s %s by '%s': result %d", command == 3 ? "dump to" : "reload from", path.c_str(), login, rc);
      return rc;
    }
    default:
      return kInvalidArgument;
  }
}

void CRegistryServer::Reload(const std::string& configPath) {
  CServerSettings next;
  std::string error;
  if (!next.Load(configPath, &error)) {
    SHD_SLOG_ERROR("settings not reloaded, the old ones stay: %s", error.c_str());
    return;
  }
  std::string tlsNote;
  if (!m_settings.tlsPemFile.empty()) {
    if (next.tlsPemFile.empty()) {
      SHD_SLOG_ERROR("settings not reloaded, the old ones stay: TLS cannot be switched off without a restart");
      return;
    }
    struct soap* scratch = soap_new();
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
  SHD_SLOG("settings reloaded from %s: %zu users%s", configPath.c_str(), next.users.size(), tlsNote.c_str());
}

CRegistryServer::Status CRegistryServer::CurrentStatus() {
  Status status;
  status.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startedAt).count();
  status.store = m_settings.dataFile.empty() ? "memory" : "file";
  status.callers = m_connections->ConnectionCount();
  std::lock_guard<std::mutex> lock(m_queueMutex);
  status.tcpConnections = m_serving.size() + m_accepted.size();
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
