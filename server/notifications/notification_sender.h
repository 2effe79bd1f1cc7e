// Delivery of change notifications to one connection's notification listener.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  int64_t revision = 0;  // the store's revision of the change (0: a store without revisions)

  // What the notification keeps alive, as counted against NotifyOptions::queueBytes. Shared parts
  // count in full for every notification, so the bound holds whatever is shared.
  size_t Bytes() const;
};

struct NotifyOptions {
  int timeoutSeconds = 2;  // connect, send and receive of one attempt
  unsigned attempts = 3;   // attempts per notification, 100 ms apart
  unsigned queueLimit = 10000;
  unsigned long long queueBytes = 64ull << 20;  // pending bytes (PendingNotification::Bytes)
  std::string caFile;                           // added to the system store for https:// listeners
};

class CNotificationSender;

// The threads that post notifications for all connections: a bounded number, whatever the number
// of connections. A sender with pending notifications is in the pool's queue (or being served)
// once, so one thread at a time posts its notifications, in FIFO order; each turn posts one
// attempt, so a slow listener holds one thread for one attempt at most, and a repeat waits in the
// pool's timer queue (100 ms), not on a thread. Threads start as work arrives.
class CSenderPool {
 public:
  CSenderPool(unsigned threads, NotifyOptions options);
  ~CSenderPool();  // every sender scheduled on it must have finished
  CSenderPool(const CSenderPool &) = delete;
  CSenderPool &operator=(const CSenderPool &) = delete;

  // Queues the sender for a turn at `at` (now or later). False when no thread runs and none
  // could be started: nothing will serve the sender.
  bool Schedule(CNotificationSender *sender, std::chrono::steady_clock::time_point at);
  unsigned Threads() const { return m_threads; }

 private:
  struct Contexts;
  void Run();

  const unsigned m_threads;
  const NotifyOptions m_options;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<CNotificationSender *> m_ready;                                            // guarded by m_mutex
  std::multimap<std::chrono::steady_clock::time_point, CNotificationSender *> m_later;  // guarded by m_mutex
  std::vector<std::thread> m_pool;                                                      // guarded by m_mutex
  unsigned m_idle = 0;  // threads waiting for work; guarded by m_mutex
  bool m_stop = false;  // guarded by m_mutex
};

// One connection's notifications: its queue (bounded by count and bytes), their delivery on a
// CSenderPool in FIFO order, and the drop accounting. A slow or dead listener delays only its own
// connection and never a request handler. Enqueue and RequestStop may be called from any thread;
// m_mutex guards the queue, its accounting and the flags. After RequestStop the queue is dropped:
// the sender finishes after the attempt in flight, and Join (or the destructor) waits for it.
// Without a pool of its own (the constructor without one), a sender makes a one-thread pool at
// its first notification.
//
// Enqueue never logs (it runs under the connection table's mutex). Notifications refused because
// the queue is full are counted; a run of them is one burst, which ends when a notification is
// queued again or the sender stops, and the pool thread writes one log line per burst.
class CNotificationSender {
 public:
  enum class EnqueueResult {
    kQueued,
    kDropped,      // queue full (count or bytes), or no thread could be started earlier
    kStopped,      // after RequestStop
    kStartFailed,  // no thread could be started now: this and every later one are dropped
  };

  CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options);
  CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options, CSenderPool *pool);
  ~CNotificationSender();
  CNotificationSender(const CNotificationSender &) = delete;
  CNotificationSender &operator=(const CNotificationSender &) = delete;

  EnqueueResult Enqueue(PendingNotification notification);
  void RequestStop();
  bool Finished() const { return m_finished.load(); }
  void Join();

  // Accounting, for the connection table and tests.
  size_t QueuedCount() const;
  // Nothing queued and no attempt in progress.
  bool Idle() const;
  unsigned long long QueuedBytes() const;
  unsigned long long DroppedCount() const;  // since the start
  // How far delivery has gone: the revision of the first notification not over yet (0: none
  // pending), and the notifications that are over (answered, sent without an answer, or given up
  // after their attempts) since the start. `doneOfPending` (when given): how many notifications
  // of the pending revision are over already (one revision may hold several changes, a batch of
  // writes, and a change several notifications; they are sent in order).
  void Progress(int64_t *pendingRevision, unsigned long long *done,
                unsigned long long *doneOfPending = nullptr) const;
  // How long every attempt has failed before its request went out (the listener refuses
  // connections or cannot be reached): from the first failed attempt of the run to the latest
  // one. False while the last attempt reached it (or none was made).
  bool Unreachable(std::chrono::steady_clock::duration *during) const;
  uint32_t CallerId() const { return m_callerId; }

 private:
  friend class CSenderPool;
  // One turn on a pool thread: one attempt of the notification in hand (taking the next one
  // first when there is none). True with the time of the next turn when there is more to do.
  bool Turn(struct soap *plain, struct soap *tls, std::chrono::steady_clock::time_point *next);
  // One attempt; true when it is over (answered, or sent but not answered), false when the
  // request did not go out whole and may be repeated, or when the listener answered that its
  // queue is full (*busy: it queued nothing, and the notification is sent again later; such an
  // answer is no failed attempt and the listener counts as reached).
  // *local: it failed on this side (no descriptor, memory or local port left), which tells
  // nothing of the listener: it neither counts as an attempt nor towards Unreachable.
  bool Attempt(struct soap *soap, const PendingNotification &notification, unsigned attempt, bool *reached,
               bool *busy, bool *local);
  // The count of a burst that ended; 0 when none. Called with m_mutex held.
  unsigned long long TakeEndedBurstLocked();
  void FinishLocked();

  const uint32_t m_callerId;
  const std::string m_address;
  const NotifyOptions m_options;
  CSenderPool *m_pool;                     // the shared pool, or m_ownPool once made
  std::unique_ptr<CSenderPool> m_ownPool;  // guarded by m_mutex

  mutable std::mutex m_mutex;
  std::condition_variable m_finishedWake;
  std::deque<PendingNotification> m_queue;  // guarded by m_mutex
  unsigned long long m_queuedBytes = 0;     // sum of Bytes() over m_queue; guarded by m_mutex
  unsigned long long m_dropped = 0;         // all drops; guarded by m_mutex
  unsigned long long m_done = 0;
  int64_t m_lastDoneRevision = 0;  // the revision of the last notification over
  unsigned long long m_doneOfLastRevision =
      0;  // the notifications of that revision over            // notifications over; guarded by m_mutex
  unsigned long long m_burstDrops = 0;  // drops of the burst in progress; guarded by m_mutex
  unsigned long long m_endedBurst = 0;  // drops of ended bursts not logged yet; guarded by m_mutex
  bool m_stop = false;                  // guarded by m_mutex
  bool m_scheduled = false;             // in the pool's queue or on a pool thread; guarded by m_mutex
  bool m_startFailed = false;           // no pool thread could be started; guarded by m_mutex
  bool m_hasInHand = false;             // m_inHand is being delivered; guarded by m_mutex
  PendingNotification m_inHand;         // taken from the queue; guarded by m_mutex
  unsigned m_attempts = 0;              // attempts of m_inHand so far; guarded by m_mutex
  bool m_unreachable = false;           // guarded by m_mutex
  bool m_listenerBusy = false;          // the last answer was "queue full"; pool thread only
  std::chrono::steady_clock::time_point m_unreachableSince;  // guarded by m_mutex
  std::chrono::steady_clock::time_point m_lastFailure;       // guarded by m_mutex
  std::atomic<bool> m_finished{true};  // true while not scheduled, before the start and after the stop
};

}  // namespace shd
