#include "notify/notification_manager.h"

#include <cerrno>

#include "support/log_manager.h"

namespace {
// Pause after each looked-up notification: deliveries are at least this far apart.
constexpr unsigned kDeliveryPauseMs = 10;
}  // namespace

struct CNotificationManager::Shared {
  std::mutex mutex;                                   // guards requests
  std::map<uint32_t, CNotificationRequest> requests;  // keyed by request ID
  std::atomic<bool> bRunning{false};                  // set by the thread while it runs
  std::atomic<bool> bStopping{false};                 // set once by StopNotifying, never cleared
  std::shared_ptr<CNotificationCmdPtrList> queue;     // written before the thread starts
};

bool CNotificationRequest::Notify(uint32_t requestId, int32_t actionType, const char *parentPath,
                                  const char *name, const char *data) const {
  if (pCallback != nullptr) {
    pCallback(requestId, actionType, parentPath, name);
    return true;
  }
  if (pRichCallback != nullptr) {
    pRichCallback(requestId, actionType, parentPath, name, data);
    return true;
  }
  return false;
}

CNotificationManager::CNotificationManager() : m_pShared(std::make_shared<Shared>()) {}

CNotificationManager::~CNotificationManager() {
  if (m_worker.IsRunning()) {
    StopNotifying();
    // The thread holds its own reference to the shared state and the queue, so detaching it
    // leaves nothing freed under it.
    if (m_worker.WaitEnd(platform::CWorkerThread::kDestructorWaitMs) != platform::CWorkerThread::EEnd::kEnded)
      SHD_LOG("~CNotificationManager() -> Thread still running, detached");
  }
  std::lock_guard<std::mutex> lock(m_pShared->mutex);
  m_pShared->requests.clear();
}

uint32_t CNotificationManager::AddRequest(uint32_t callerId, uint32_t requestId,
                                          NotificationCallback callback) {
  std::lock_guard<std::mutex> lock(m_pShared->mutex);
  CNotificationRequest &entry = m_pShared->requests[requestId];
  entry.uiCallerID = callerId;
  entry.uiRequestID = requestId;
  entry.pCallback = callback;
  entry.pRichCallback = nullptr;
  return 0;
}

uint32_t CNotificationManager::AddRichRequest(uint32_t callerId, uint32_t requestId,
                                              RichNotificationCallback callback) {
  std::lock_guard<std::mutex> lock(m_pShared->mutex);
  CNotificationRequest &entry = m_pShared->requests[requestId];
  entry.uiCallerID = callerId;
  entry.uiRequestID = requestId;
  entry.pCallback = nullptr;
  entry.pRichCallback = callback;
  return 0;
}

uint32_t CNotificationManager::RemoveRequest(uint32_t /*callerId: not compared*/, uint32_t requestId) {
  std::lock_guard<std::mutex> lock(m_pShared->mutex);
  m_pShared->requests.erase(requestId);
  return 0;
}

uint32_t CNotificationManager::RemoveAllRequests(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_pShared->mutex);
  for (auto it = m_pShared->requests.begin(); it != m_pShared->requests.end();) {
    if (it->second.uiCallerID == callerId)
      it = m_pShared->requests.erase(it);
    else
      ++it;
  }
  return 0;
}

bool CNotificationManager::HasRequest(uint32_t requestId) {
  std::lock_guard<std::mutex> lock(m_pShared->mutex);
  return m_pShared->requests.count(requestId) != 0;
}

void CNotificationManager::Notifying(std::shared_ptr<Shared> shared) {
  shared->bRunning = true;
  CNotificationCmdPtrList &queue = *shared->queue;
  do {
    std::unique_ptr<CNotificationCommand> command = queue.PopFront(true);
    if (!command) continue;
    // The callback is copied under the lock and called without it, so that it may call the
    // library's exported functions (which take the API lock, then this lock).
    CNotificationRequest request;
    bool bFound = false;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      auto it = shared->requests.find(command->GetRequestID());
      if (it != shared->requests.end()) {
        request = it->second;
        bFound = true;
      }
    }
    if (bFound)
      request.Notify(command->GetRequestID(), command->GetActionType(), command->GetParentPath(),
                     command->GetName(), command->GetData());
    platform::SleepMs(kDeliveryPauseMs);
  } while (!shared->bStopping);
  shared->bRunning = false;
}

bool CNotificationManager::StartNotifying(std::shared_ptr<CNotificationCmdPtrList> queue) {
  bool bResult = true;
  SHD_LOG("IN StartNotifying()");
  if (!m_pShared->bRunning) {
    SHD_LOG("StartNotifying() -> Thread is starting...");
    if (m_worker.WasStarted()) {
      SHD_LOG("StartNotifying() -> Server is already notifying...");
    } else if (!queue) {
      SHD_LOG("StartNotifying() -> Error missing notifier object...");
      bResult = false;
    } else {
      m_pShared->queue = std::move(queue);
      std::shared_ptr<Shared> shared = m_pShared;
      bool bCreated =
          m_worker.Start([shared]() { Notifying(shared); }) == platform::CWorkerThread::EStart::kStarted;
      if (!bCreated) {
        SHD_LOG("StartNotifying() -> Error (%ld) creating notifying thread...", static_cast<long>(errno));
        bResult = false;
      } else {
        SHD_LOG("StartNotifying() -> Notifying thread creation succeeded...");
      }
    }
  }
  SHD_LOG("OUT StartNotifying()");
  return bResult;
}

void CNotificationManager::StopNotifying() {
  // Acts on a started thread even before it has set bRunning, so an early stop is not lost.
  if (!m_worker.IsRunning()) return;
  m_pShared->bStopping = true;
  if (m_pShared->queue) m_pShared->queue->Wake();
}

void CNotificationManager::WaitNotifyingEnd(int32_t timeoutMs) {
  if (!m_worker.IsRunning()) return;
  // A release called from a callback runs on the thread itself: it is detached, not waited for
  // (it would wait for itself), and ends when the callback returns, as it is marked stopping.
  // bStopping stays set: a detached thread must still see it and end on its own.
  if (m_worker.WaitEnd(timeoutMs) == platform::CWorkerThread::EEnd::kDetached)
    SHD_LOG("WaitNotifyingEnd() -> Thread did not end in time, detached");
}
