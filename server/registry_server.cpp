#include "server/registry_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include "registry_server/RegistryH.h"
#include "registry_server/Registry.nsmap"
#include "server/attribute_guard.h"
#include "server/server_log.h"
#include "server/tree_startup.h"

// The runtime refers to a global table named "namespaces" (used by contexts before
// soap_set_namespaces); it is the header-only table of the env run.
#define env_namespaces namespaces
#include "env/env.nsmap"
#undef env_namespaces

namespace shd {

namespace {

constexpr size_t kMaxAcceptedWaiting = 256;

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
  return rc;
}

// What a served connection's context points to (soap->user): the server, and the state of the
// filters on its input. Lives on the worker's stack while the connection is served.
struct ServedConnection {
  CRegistryServer* server = nullptr;
  size_t (*recv)(struct soap*, char*, size_t) = nullptr;  // the runtime's own receive function
  CAttributeGuard guard;          // the bytes as read (headers and an uncompressed body)
  CAttributeGuard inflatedGuard;  // the body of a compressed request, as the runtime inflates it
};

void LogRefused(struct soap* soap) {
  SHD_SLOG("request from %s refused: a start tag with more than %u attributes", soap->host,
           CAttributeGuard::kMaxAttributes);
}

// The receive function of a served connection: the runtime's, then the attribute guard over the
// bytes read. A start tag with too many attributes ends the input there (the runtime answers the
// request it cannot read with a fault and the connection closes) before the reader spends
// quadratic time on it. Once the runtime knows the body is compressed, the raw bytes are not
// looked at: GuardedPrepareRecv sees them inflated.
size_t GuardedRecv(struct soap* soap, char* buffer, size_t size) {
  auto* served = static_cast<ServedConnection*>(soap->user);
  if (served->guard.Tripped() || served->inflatedGuard.Tripped()) return 0;
  const size_t n = served->recv(soap, buffer, size);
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
  auto* served = static_cast<ServedConnection*>(soap->user);
  if (!served->inflatedGuard.Feed(buffer, size)) {
    LogRefused(soap);
    return SOAP_EOF;
  }
  return SOAP_OK;
}

// Runs after every answer of a kept-alive connection: the request's memory goes at once.
int ServeLoop(struct soap* soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap->omode &= ~SOAP_ENC_ZLIB;
  return SOAP_OK;
}

// The generated Registry_serve loop, except that a request whose envelope cannot be read (no XML,
// a truncated document) is answered with a fault instead of a silently closed connection. An
// end of input before any HTTP request line is a client that closed a kept-alive connection.
int ServeConnection(struct soap* soap) {
  // The runtime sends no fault for an end of input while time-outs are set: a request that ends
  // early is answered as the syntax error it is.
  auto fault = [soap] {
    const int error = soap->error;
    if (soap->error == SOAP_EOF) soap->error = SOAP_SYNTAX_ERROR;
    soap_send_fault(soap);
    return error;
  };
  soap->keep_alive = soap->max_keep_alive + 1;
  do {
    if (soap->keep_alive > 0 && soap->max_keep_alive > 0) soap->keep_alive--;
    soap->path[0] = '\0';
    soap->length = 0;
    auto* served = static_cast<ServedConnection*>(soap->user);
    served->guard.Reset();
    served->inflatedGuard.Reset();
    if (soap_begin_serve(soap)) {
      if (soap->error >= SOAP_STOP) continue;
      if (soap->error == SOAP_EOF && soap->path[0] == '\0' && soap->length == 0) return soap->error;
      return fault();
    }
    if ((Registry::Registry_serve_request(soap) || (soap->fserveloop && soap->fserveloop(soap))) && soap->error &&
        soap->error < SOAP_STOP) {
      return fault();
    }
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
  CServerLog::SetEnabled(settings.log);
  m_tree.reset(new CRegistryTree());
  m_connections.reset(new CConnectionTable(m_settings));
  m_closing = false;
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopRequested = false;
  }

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
  if (m_settings.gzip) m_listener->z_level = 6;

  if (!m_settings.tlsPemFile.empty()) {
    if (soap_ssl_server_context(m_listener, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                m_settings.tlsPemFile.c_str(),
                                m_settings.tlsKeyPassword.empty() ? nullptr : m_settings.tlsKeyPassword.c_str(),
                                nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK) {
      *error = "TLS set-up failed for " + m_settings.tlsPemFile + " (wrong file or key password)";
      ReleaseContext(m_listener);
      m_listener = nullptr;
      return false;
    }
  }

  const char* host = m_settings.listenAddress.empty() || m_settings.listenAddress == "*"
                         ? nullptr
                         : m_settings.listenAddress.c_str();
  if (!soap_valid_socket(soap_bind(m_listener, host, static_cast<int>(m_settings.port), 128))) {
    *error = "cannot listen on " + m_settings.listenAddress + ":" + std::to_string(m_settings.port);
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
  for (std::thread& worker : m_workers) worker.join();
  m_workers.clear();
  for (struct soap* waiting : m_accepted) ReleaseContext(waiting);
  m_accepted.clear();
  m_connections->Clear();
  m_connections.reset();
  SaveDataFile();
  ReleaseContext(m_listener);
  m_listener = nullptr;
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
  connection->frecv = GuardedRecv;
  connection->fpreparerecv = GuardedPrepareRecv;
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

int CRegistryServer::SaveDataFile() {
  if (m_settings.dataFile.empty()) return kOk;
  std::lock_guard<std::mutex> lock(m_fileMutex);
  int rc = m_tree->SaveToFile(m_settings.dataFile);
  if (rc != kOk) SHD_SLOG("cannot save data file %s (result %d)", m_settings.dataFile.c_str(), rc);
  return rc;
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

}  // namespace shd
