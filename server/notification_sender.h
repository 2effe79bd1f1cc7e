// Delivery of change notifications to one connection's notification listener.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct soap;

namespace shd {

// What every notification of one change carries: built once per change and shared, immutable,
// by the notifications of all the requests it matches.
struct ChangeHeader {
  int action = 0;  // 1 created, 2 modified, 3 deleted, 4 replaced
  std::string parentPath;
  std::string name;
};

struct PendingNotification {
  uint32_t requestId = 0;
  std::shared_ptr<const ChangeHeader> change;
  // Set: ns:RichNotification with this ns:i-sData (shared by every rich request of the change that
  // asked for the same data); null: ns:Notification.
  std::shared_ptr<const std::string> data;

  // What the notification keeps alive, as counted against NotifyOptions::queueBytes. Shared parts
  // count in full for every notification, so the bound holds whatever is shared.
  size_t Bytes() const;
};

struct NotifyOptions {
  int timeoutSeconds = 2;  // connect, send and receive of one attempt
  unsigned attempts = 3;   // attempts per notification, 100 ms apart
  unsigned queueLimit = 10000;
  unsigned long long queueBytes = 64ull << 20;  // pending bytes (PendingNotification::Bytes)
  std::string caFile;  // added to the system store for https:// listeners
};

// One thread per connection posts its notifications in FIFO order, so a slow or dead listener
// delays only its own connection and never a request handler. The thread starts with the first
// notification. Enqueue and RequestStop may be called from any thread; m_mutex guards the queue,
// its accounting and the flags. After RequestStop the queue is dropped: the thread ends after the
// attempt in flight, and Join (or the destructor) waits for it.
//
// Enqueue never logs (it runs under the connection table's mutex). Notifications refused because
// the queue is full are counted; a run of them is one burst, which ends when a notification is
// queued again or the sender stops, and the sender thread writes one log line per burst.
class CNotificationSender {
 public:
  enum class EnqueueResult {
    kQueued,
    kDropped,      // queue full (count or bytes), or the thread could not be started earlier
    kStopped,      // after RequestStop
    kStartFailed,  // the thread could not be started now: this and every later one are dropped
  };

  CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options);
  ~CNotificationSender();
  CNotificationSender(const CNotificationSender&) = delete;
  CNotificationSender& operator=(const CNotificationSender&) = delete;

  EnqueueResult Enqueue(PendingNotification notification);
  void RequestStop();
  bool Finished() const { return m_finished.load(); }
  void Join();

  // Accounting, for the connection table and tests.
  size_t QueuedCount() const;
  unsigned long long QueuedBytes() const;
  unsigned long long DroppedCount() const;  // since the start

 private:
  void Run();
  // One notification, with its attempts; true when the listener answered.
  bool Deliver(struct soap* soap, const PendingNotification& notification);
  // The count of a burst that ended; 0 when none. Called with m_mutex held.
  unsigned long long TakeEndedBurstLocked();

  const uint32_t m_callerId;
  const std::string m_address;
  const NotifyOptions m_options;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<PendingNotification> m_queue;  // guarded by m_mutex
  unsigned long long m_queuedBytes = 0;     // sum of Bytes() over m_queue; guarded by m_mutex
  unsigned long long m_dropped = 0;         // all drops; guarded by m_mutex
  unsigned long long m_burstDrops = 0;      // drops of the burst in progress; guarded by m_mutex
  unsigned long long m_endedBurst = 0;      // drops of ended bursts not logged yet; guarded by m_mutex
  bool m_stop = false;                      // guarded by m_mutex
  bool m_started = false;                   // the thread runs (or ran); guarded by m_mutex
  bool m_startFailed = false;               // the thread could not be made; guarded by m_mutex
  std::atomic<bool> m_finished{true};       // true before the start and after the end of the thread
  std::thread m_thread;
};

}  // namespace shd
