#include "notify/notification_listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "notify/Notification.nsmap"
#include "notify/NotificationH.h"
#include "notify/listener_connections.h"
#include "platform/platform.h"
#include "platform/socket_io.h"
#include "registry/soap_setup.h"
#include "support/helpers.h"
#include "support/log_manager.h"
#include "support/result_codes.h"

namespace {

using listener::CConnectionSet;
using listener::CHandlerContext;
using listener::Clock;
using listener::MsUntil;

constexpr int kBindAttempts = 50;
constexpr uint32_t kHighestPort = 65535;
// The start waits this long at most for the listening thread to listen or fail.
constexpr std::chrono::seconds kStartWait{300};
// After a stop request, connections in progress are served for at
// most this long; then the thread ends.
constexpr int kStopGraceMs = 2000;

int HandleNotification(struct soap *soap, unsigned int callerId, unsigned int requestId, int actionType,
                       const char *parentPath, const char *name, const char *data,
                       Notification::ns__SimpleResult *response) {
  if (response == nullptr) return SOAP_OK;
  response->ns__m_iResult = results::kListenerNotQueued;
  auto *context = static_cast<CHandlerContext *>(soap->user);
  if (context == nullptr || context->pQueue == nullptr) return SOAP_OK;
  SHD_LOG("IN ns__Notification(%u, %u)", callerId, requestId);
  if (context->isCallerOpen == nullptr || !*context->isCallerOpen || !(*context->isCallerOpen)(callerId)) {
    response->ns__m_iResult = results::kListenerUnknownCaller;
    return SOAP_OK;
  }
  // An absent text (element missing or nil) is queued as an empty text.
  std::unique_ptr<CNotificationCommand> command;
  try {
    command = std::make_unique<CNotificationCommand>(callerId, requestId, actionType, parentPath, name, data);
  } catch (const std::bad_alloc &) {
  }
  if (command) {
    if (context->pQueue->PushBack(std::move(command))) {
      response->ns__m_iResult = results::kListenerQueued;
    } else {
      response->ns__m_iResult = results::kListenerQueueFull;
      const Clock::time_point now = Clock::now();
      if (!context->bQueueFullLogged || now - context->lastQueueFullLog >= std::chrono::seconds(1)) {
        CNotificationCmdPtrList &queue = *context->pQueue;
        if (context->queueFullUnlogged == 0) {
          SHD_LOG("Notification refused: queue full (limits %llu notifications, %llu bytes)",
                  static_cast<unsigned long long>(queue.MaxCount()),
                  static_cast<unsigned long long>(queue.MaxBytes()));
        } else {
          SHD_LOG(
              "Notification refused: queue full (limits %llu notifications, %llu bytes), %lu more since the "
              "last line",
              static_cast<unsigned long long>(queue.MaxCount()),
              static_cast<unsigned long long>(queue.MaxBytes()), context->queueFullUnlogged);
        }
        context->bQueueFullLogged = true;
        context->lastQueueFullLog = now;
        context->queueFullUnlogged = 0;
      } else {
        ++context->queueFullUnlogged;
      }
    }
  } else {
    SHD_LOG("Notification error: memory allocation failed !!");
  }
  SHD_LOG("OUT ns__Notification()");
  return SOAP_OK;
}

void ReleaseContext(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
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
    std::string current = platform::CurrentFolder();
    if (current.empty()) current = ".";
    folder = folder.empty() ? current : current + "/" + folder;
  }
  std::string line;
  if (!platform::IsReadableFile(keyFile)) {
    line = helpers::Format("listener key file '%s' not found in %s: WITH_SSL=%d needs it, or set WITH_SSL=0",
                           name.c_str(), folder.c_str(), static_cast<int>(ssl));
  } else {
    line = helpers::Format(
        "listener key file '%s' in %s cannot be used (a wrong SSL_KEY_PASSWORD, or not a "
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
  // Wakes the thread's poll for a stop request (the listener never calls itself for that, so no
  // made-up notification can reach a handler or be mistaken for one).
  platform::CWakeChannel wake;
  // The start waits on this for the thread's outcome: bListening or bStartFailed, set under the mutex.
  std::mutex startMutex;
  std::condition_variable startCv;

  void ReportStart(bool listening, long error = 0) {
    {
      std::lock_guard<std::mutex> lock(startMutex);
      if (listening) {
        bListening = true;
      } else {
        lStartError = error;
        bStartFailed = true;
      }
    }
    startCv.notify_all();
  }
};

CNotificationListener::CNotificationListener() : m_pShared(std::make_shared<Shared>()) {}

CNotificationListener::~CNotificationListener() {
  if (!m_worker.IsRunning()) return;
  StopNotificationListening();
  m_pShared->bStopping = true;
  // The thread holds its own reference to the shared state and the queue.
  if (m_worker.WaitEnd(platform::CWorkerThread::kDestructorWaitMs) != platform::CWorkerThread::EEnd::kEnded)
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
    if (m_worker.WasStarted()) {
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
      bool bCreated =
          m_worker.Start([keep]() { Listening(keep); }) == platform::CWorkerThread::EStart::kStarted;
      long lastError = errno;
      bool bWaitRanOut = false;
      if (bCreated) {
        std::unique_lock<std::mutex> lock(shared.startMutex);
        if (!shared.startCv.wait_for(lock, kStartWait,
                                     [&shared] { return shared.bListening || shared.bStartFailed; })) {
          bWaitRanOut = true;
          shared.bStartFailed = true;
        }
      }
      if (bCreated && !shared.bStartFailed) {
        SHD_LOG("StartNotificationListening() -> Listening thread creation succeeded...");
      } else {
        if (bCreated) lastError = bWaitRanOut ? ETIMEDOUT : shared.lStartError.load();
        SHD_LOG("StartNotificationListening() -> Error (%ld) creating listening thread...", lastError);
        bResult = false;
        // A thread that reported its own failure is ending: collect it (bounded).
        if (bCreated && !bWaitRanOut) m_worker.WaitEnd(platform::CWorkerThread::kDestructorWaitMs);
      }
    }
  }
  SHD_LOG("OUT StartNotificationListening()");
  return bResult;
}

// The listening context's settings, which every serving copy inherits; false (reported) when the
// TLS key cannot be used.
bool CNotificationListener::SetUpContext(Shared &shared, struct soap *soap) {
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
  if (shared.iSSL <= 0) return true;
  const char *password = shared.options.sKeyPassword.empty() ? nullptr : shared.options.sKeyPassword.c_str();
  if (soap_ssl_server_context(soap, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                              shared.options.sKeyFile.c_str(), password, nullptr, nullptr, nullptr, nullptr,
                              nullptr) == SOAP_OK)
    return true;
  ReportKeyFileProblem(shared.options.sKeyFile, shared.iSSL);
  soap_print_fault(soap, stderr);
  shared.ReportStart(false, soap->errnum != 0 ? soap->errnum : EPROTO);
  return false;
}

// Bind loop: the first port that can be bound, from the configured one on. Port 0 lets the
// system choose, so one attempt is enough; a port above 65535 cannot be bound at all. False
// (reported) when no port could be bound; else the port bound is in shared.uiPort.
bool CNotificationListener::BindPort(Shared &shared, struct soap *soap) {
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
    shared.ReportStart(false, soap->errnum != 0 ? soap->errnum : EADDRINUSE);
    return false;
  }
  soapsetup::SetCloseOnExec(soap->master);
  if (port == 0) port = platform::BoundPort(soap->master);
  shared.uiPort = port;
  return true;
}

// Accepts and serves connections until a stop request, then finishes those in progress within
// the grace.
void CNotificationListener::Serve(Shared &shared, struct soap *soap, CHandlerContext &context) {
  // The listening socket never blocks: the loop polls it together with the connections.
  platform::SetSocketNonBlocking(soap->master);
  CConnectionSet connections(soap, &context, shared.iSSL);
  bool bStopSeen = false;
  Clock::time_point stopDeadline{};
  for (;;) {
    Clock::time_point now = Clock::now();
    if (shared.bStopping && !bStopSeen) {
      bStopSeen = true;
      stopDeadline = now + std::chrono::milliseconds(kStopGraceMs);
    }
    if (bStopSeen && connections.Empty()) break;
    // How long one round may wait: the accept time-out, the nearest connection deadline, the end
    // of an accept pause or of the grace. A stop request wakes the wait at once.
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
    const bool bAcceptReady = connections.Round(bPaused ? -1 : soap->master, timeoutMs, &shared.wake);
    now = Clock::now();
    if (bAcceptReady) connections.AcceptSome(now);
    connections.Flush(now);
    // After a stop request the connections in progress are finished, within the grace.
    if (shared.bStopping && bStopSeen && (connections.Empty() || now >= stopDeadline)) break;
  }
}

void CNotificationListener::Listening(std::shared_ptr<Shared> keep) {
  Shared &shared = *keep;
  struct soap *soap = soap_new();
  if (soap == nullptr) {
    shared.ReportStart(false, ENOMEM);
    return;
  }
  if (!shared.wake.IsValid()) {
    SHD_LOG("Listening() -> no descriptor for the stop signal... server not listening");
    shared.ReportStart(false, EMFILE);
    soap_free(soap);
    return;
  }
  if (!SetUpContext(shared, soap) || !BindPort(shared, soap)) {
    ReleaseContext(soap);
    return;
  }
  CHandlerContext context;
  context.pQueue = shared.pQueue.get();
  context.isCallerOpen = &shared.options.isCallerOpen;
  soap->user = &context;
  SHD_LOG("Listening() -> Server listening on port %u", shared.uiPort.load());
  shared.ReportStart(true);
  Serve(shared, soap, context);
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
  shared.wake.Wake();
}

void CNotificationListener::WaitNotificationListeningEnd(int32_t timeoutMs) {
  Shared &shared = *m_pShared;
  if (!shared.bListening) return;
  if (m_worker.IsRunning() && m_worker.WaitEnd(timeoutMs) != platform::CWorkerThread::EEnd::kEnded)
    SHD_LOG("WaitNotificationListeningEnd() -> Thread did not end in time, detached");
  shared.bListening = false;
}

bool CNotificationListener::IsListening() const { return m_pShared->bListening; }
