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
#include "server/service/served_request.h"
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

}  // namespace shd
