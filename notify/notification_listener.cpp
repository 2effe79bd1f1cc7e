#include "notify/notification_listener.h"

#include <cerrno>
#include <cstdio>

#include "notify/Notification.nsmap"
#include "notify/NotificationH.h"
#include "notify/soap_notification_wrapper.h"
#include "registry/soap_client_wrapper.h"
#include "registry/soap_setup.h"
#include "support/helpers.h"
#include "support/log_manager.h"

namespace {

constexpr int kBindAttempts = 50;
constexpr uint32_t kHighestPort = 65535;
constexpr int kStartPollMs = 100;
constexpr int kStartPolls = 3000;
// Per accepted connection: each read or write may stall this long (also the TLS handshake), and
// the whole request must arrive within kTransferTimeoutS.
constexpr int kIoTimeoutS = 5;
constexpr int kTransferTimeoutS = 10;
// Pause after an accept that failed with a socket error (for example no file descriptor left),
// so that a lasting failure does not turn the loop into a busy one.
constexpr unsigned kAcceptErrorPauseMs = 100;
// How long the destructor gives a thread that was never end-waited before it detaches it.
constexpr int kDestructorWaitMs = 200;
// The wake-up call: connect within 100 ms, send and read the answer within 1 s.
constexpr int kWakeUpConnectTimeout = -100000;
constexpr int kWakeUpIoTimeout = 1;
constexpr uint32_t kWakeUpCallerID = 10000;
constexpr uint32_t kWakeUpRequestID = 10000;

// What the handlers find in the user-data slot of the listening context and of its copies. It
// lives on the listening thread's stack, which outlives every copy.
struct CHandlerContext {
  CNotificationCmdPtrList *pQueue = nullptr;
  const std::function<bool(uint32_t)> *isCallerOpen = nullptr;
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

void LogPeer(const struct soap *soap) {
  if (soap->ip != 0) {
    SHD_LOG("Listening() -> connection from %3u.%3u.%3u.%3u", (soap->ip >> 24) & 0xFFu,
            (soap->ip >> 16) & 0xFFu, (soap->ip >> 8) & 0xFFu, soap->ip & 0xFFu);
  } else {
    // An IPv6 peer: the runtime's text form of its address, in brackets.
    SHD_LOG("Listening() -> connection from [%s]", soap->host);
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
  // Every copy inherits these: bounded reads and writes, a bounded request, at most 1 MiB of it
  // after decompression, and one request per connection.
  soapsetup::ApplyTimeouts(soap, 0, kIoTimeoutS);
  soap->transfer_timeout = kTransferTimeoutS;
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

  for (;;) {
    SOAP_SOCKET socket = soap_accept(soap);
    if (soap_valid_socket(socket)) {
      soapsetup::SetCloseOnExec(socket);
      LogPeer(soap);
      struct soap *copy = soap_copy(soap);
      if (copy == nullptr) {
        // No context to answer with: the connection is dropped.
        soap->fclosesocket(soap, socket);
      } else {
        // Also bounds the TLS handshake, which the runtime times with the accept time-out.
        copy->accept_timeout = kIoTimeoutS;
        bool bServe = true;
        if (shared.iSSL != 0 && soap_ssl_accept(copy) != SOAP_OK) {
          if (copy->errnum != 0) SHD_LOG("%s", CSOAPClientWrapper::GetFaultText(copy).c_str());
          bServe = false;
        }
        if (bServe) Notification::Notification_serve(copy);
        ReleaseContext(copy);  // closes the connection
      }
      // The copy owned the connection; the listening context must not close that number again.
      soap->socket = SOAP_INVALID_SOCKET;
    } else if (soap->errnum != 0) {
      SHD_LOG("%s", CSOAPClientWrapper::GetFaultText(soap).c_str());
      platform::SleepMs(kAcceptErrorPauseMs);
    }
    if (shared.bStopping) break;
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
