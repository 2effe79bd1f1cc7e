// The table of notification requests and the notifying thread that delivers queued notifications
// to the application's callbacks, one at a time, in arrival order, at least 10 ms apart.
//
// Locking: the shared state's mutex guards the request table. The notifying thread looks a request
// up and copies its callback under that mutex, then calls it after releasing the lock, so a
// callback may call any exported function (which takes the API lock) without meeting the lock
// order of the request functions (API lock, then the table's mutex). Consequences: a notification whose
// request was removed before its look-up calls nothing; a removal does not wait for a callback already
// running.
//
// Lifetime: the thread shares ownership of everything it touches (its state and the queue), so a
// thread that is detached after a timed-out end wait never uses freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "SHDCli.h"
#include "notify/notification_cmd_ptr_list.h"
#include "platform/worker_thread.h"

class CNotificationRequest {
 public:
  uint32_t uiCallerID = 0;
  uint32_t uiRequestID = 0;
  NotificationCallback pCallback = nullptr;
  RichNotificationCallback pRichCallback = nullptr;

  // Calls whichever callback is set (the plain one drops the data); false when none is.
  bool Notify(uint32_t requestId, int32_t actionType, const char *parentPath, const char *name,
              const char *data) const;
};

class CNotificationManager {
 public:
  CNotificationManager();
  virtual ~CNotificationManager();

  // Table operations. They return the library's result code; it is always 0, because the table's
  // lock is a std::mutex that always exists (a failed lock creation, answered kNotAvailable, cannot happen).
  uint32_t AddRequest(uint32_t callerId, uint32_t requestId, NotificationCallback callback);
  uint32_t AddRichRequest(uint32_t callerId, uint32_t requestId, RichNotificationCallback callback);
  uint32_t RemoveRequest(uint32_t callerId, uint32_t requestId);
  uint32_t RemoveAllRequests(uint32_t callerId);
  bool HasRequest(uint32_t requestId);

  // Starts the notifying thread on the queue; false when the queue is missing or the thread cannot
  // be created. Only the first call starts anything: later calls succeed without a new thread.
  bool StartNotifying(std::shared_ptr<CNotificationCmdPtrList> queue);
  // Marks the thread stopping and wakes it.
  void StopNotifying();
  // Waits at most timeoutMs for the thread; one still running then is detached and logged.
  void WaitNotifyingEnd(int32_t timeoutMs);

 private:
  struct Shared;  // what the notifying thread shares: table, lock, flags, queue
  // Body of the notifying thread; its reference keeps the state alive, so it may outlive the manager.
  static void Notifying(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> m_pShared;
  platform::CWorkerThread m_worker;  // started once; there is no restart
};
