#include "platform/socket_deadline.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/socket_io.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace deadline_detail {

struct Slot {
  Clock::time_point deadline;
  int socket = -1;        // attached socket, or -1; guarded by the watchdog's mutex
  bool bExpired = false;  // guarded by the watchdog's mutex
  bool bQueued = false;   // still in the watchdog's queue; guarded by the watchdog's mutex
  std::multimap<Clock::time_point, Slot *>::iterator position;
};

// The deadlines of the process in time order and the thread that keeps them. Never destroyed: the
// thread uses it until the process ends.
struct Watchdog {
  std::mutex mutex;  // guards everything below and every queued slot
  std::condition_variable cv;
  std::multimap<Clock::time_point, Slot *> queue;
  bool bThread = false;  // a thread serves this watchdog
  // When the thread looks at the queue again by itself: the deadline it waits for, or max while it
  // waits with nothing queued. A deadline that comes no sooner needs no wake-up. Calls one after
  // the other with the same limit make ever later deadlines, so the thread wakes once per limit
  // instead of once per call (a wake-up of another thread costs each call a few microseconds).
  Clock::time_point wakeAt = Clock::time_point::max();

  void Expire(Slot &slot) {
    slot.bExpired = true;
    slot.bQueued = false;
    if (slot.socket >= 0) ShutdownSocketBothWays(slot.socket);
  }

  void Run() {
#ifndef _WIN32
    // Signals meant for the application are left to its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (queue.empty()) {
        wakeAt = Clock::time_point::max();
        cv.wait(lock);
        continue;
      }
      auto first = queue.begin();
      if (first->first <= Clock::now()) {
        Expire(*first->second);
        queue.erase(first);
        continue;
      }
      // A copy: the node goes away with its slot while the lock is released, and wait_until
      // reads the time again when it wakes. Slots removed meanwhile leave the wait as it is: the
      // thread then wakes for nothing once, and finds the queue as it is then.
      const Clock::time_point until = first->first;
      wakeAt = until;
      cv.wait_until(lock, until);
    }
  }

  // With the mutex held: a thread for this watchdog, unless one runs or cannot be made now.
  void EnsureThread() {
    if (bThread) return;
    try {
      std::thread([this] { Run(); }).detach();
      bThread = true;
    } catch (const std::system_error &) {
    }
  }
};

}  // namespace deadline_detail

namespace {

using deadline_detail::Slot;
using deadline_detail::Watchdog;

std::atomic<Watchdog *> g_pWatchdog{nullptr};

}  // namespace

CSocketDeadline::CSocketDeadline(std::chrono::microseconds limit) {
  if (limit.count() <= 0) return;
  Watchdog *watchdog = g_pWatchdog.load();
  if (watchdog == nullptr) {
    Watchdog *made = new (std::nothrow) Watchdog;
    if (made == nullptr) return;
    if (g_pWatchdog.compare_exchange_strong(watchdog, made)) {
      watchdog = made;
    } else {
      delete made;  // another thread was first; watchdog now holds its one
    }
  }
  Slot *slot = new (std::nothrow) Slot;
  if (slot == nullptr) return;
  slot->deadline = Clock::now() + limit;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(watchdog->mutex);
    slot->position = watchdog->queue.emplace(slot->deadline, slot);
    slot->bQueued = true;
    watchdog->EnsureThread();
    wake = slot->deadline < watchdog->wakeAt;
  }
  if (wake) watchdog->cv.notify_one();
  m_pWatchdog = watchdog;
  m_pSlot = slot;
}

CSocketDeadline::~CSocketDeadline() {
  if (m_pSlot == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_pWatchdog->mutex);
    if (m_pSlot->bQueued) m_pWatchdog->queue.erase(m_pSlot->position);
  }
  delete m_pSlot;
}

void CSocketDeadline::Attach(int socket) {
  if (m_pSlot == nullptr) return;
  std::lock_guard<std::mutex> lock(m_pWatchdog->mutex);
  m_pSlot->socket = socket;
  // The watchdog may have no thread, or may not have come round yet: the time is checked here too.
  if (!m_pSlot->bExpired && Clock::now() >= m_pSlot->deadline) {
    if (m_pSlot->bQueued) m_pWatchdog->queue.erase(m_pSlot->position);
    m_pWatchdog->Expire(*m_pSlot);
  } else if (m_pSlot->bExpired && socket >= 0) {
    ShutdownSocketBothWays(socket);
  }
}

void CSocketDeadline::Detach(int socket) {
  if (m_pSlot == nullptr) return;
  std::lock_guard<std::mutex> lock(m_pWatchdog->mutex);
  if (m_pSlot->socket == socket) m_pSlot->socket = -1;
}

bool CSocketDeadline::Expired() const {
  if (m_pSlot == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_pWatchdog->mutex);
  return m_pSlot->bExpired || Clock::now() >= m_pSlot->deadline;
}

void CSocketDeadline::ForgetAfterFork() { g_pWatchdog.store(nullptr); }

}  // namespace platform
