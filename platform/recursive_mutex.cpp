// The fair recursive mutex of platform.h, the same on every platform.
#include <atomic>
#include <chrono>
#include <new>

#include "platform/platform.h"

namespace platform {

namespace {

// How long the next thread in line yields the processor in a loop, waiting for its turn, before
// it sleeps: long enough to cover a typical call of the one holding the mutex, so that the
// hand-off costs no wake-up, and short enough that a long call costs little processor time.
constexpr std::chrono::microseconds kReadyWait{2000};

}  // namespace

struct CRecursiveMutex::Waiter {
  std::condition_variable cv;
  std::thread::id thread;
  std::atomic<bool> bGranted{false};  // set by the releasing owner, which makes this one the owner
  bool bSleeping = false;             // waits on cv
  bool bReady = false;                // woken to get ready: next in line after a hand-off
  bool bSpinning = false;             // polls bGranted without the inner mutex
  Waiter *pNext = nullptr;
};

void CRecursiveMutex::Lock() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_owner == self) {
    ++m_depth;
    return;
  }
  if (m_owner == std::thread::id()) {
    m_owner = self;
    m_depth = 1;
    return;
  }
  Waiter waiter;
  waiter.thread = self;
  if (m_pLast != nullptr) {
    m_pLast->pNext = &waiter;
  } else {
    m_pFirst = &waiter;
  }
  m_pLast = &waiter;
  bool bGetReady = m_pFirst == &waiter;
  for (;;) {
    if (bGetReady) {
      waiter.bSpinning = true;
      lock.unlock();
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < kReadyWait) {
        // A grant seen here is the releasing owner's last access to the waiter: the thread owns
        // the mutex and leaves at once, without waiting for the inner mutex the releaser still
        // holds.
        if (waiter.bGranted.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
      }
      lock.lock();
      waiter.bSpinning = false;
    }
    if (waiter.bGranted.load(std::memory_order_relaxed)) break;
    waiter.bSleeping = true;
    waiter.cv.wait(lock,
                   [&waiter] { return waiter.bGranted.load(std::memory_order_relaxed) || waiter.bReady; });
    waiter.bSleeping = false;
    if (waiter.bGranted.load(std::memory_order_relaxed)) break;
    waiter.bReady = false;
    bGetReady = true;
  }
  // The releasing owner made this thread the owner, with a depth of 1, and took it out of line.
}

void CRecursiveMutex::Unlock() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_owner == std::thread::id() || --m_depth > 0) return;
  Waiter *next = m_pFirst;
  if (next == nullptr) {
    m_owner = std::thread::id();
    return;
  }
  m_pFirst = next->pNext;
  if (m_pFirst == nullptr) m_pLast = nullptr;
  m_owner = next->thread;
  m_depth = 1;
  if (next->bSpinning) {
    // It polls the grant without the inner mutex and may be gone as soon as it sees it: the
    // store is the last access to it.
    next->bGranted.store(true, std::memory_order_release);
  } else {
    // It sleeps, or is about to (it checks the grant under the inner mutex before it does).
    next->bGranted.store(true, std::memory_order_release);
    next->cv.notify_one();
  }
  // The one after it gets ready for its turn.
  Waiter *after = m_pFirst;
  if (after != nullptr && after->bSleeping && !after->bReady) {
    after->bReady = true;
    after->cv.notify_one();
  }
}

size_t CRecursiveMutex::Waiting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t count = 0;
  for (const Waiter *w = m_pFirst; w != nullptr; w = w->pNext) ++count;
  return count;
}

void CRecursiveMutex::RenewInForkedChild() {
  // The old state is overwritten, never destroyed: destroying a mutex that another (now absent)
  // thread holds is undefined. The waiters were threads of the parent: the child has none.
  new (&m_mutex) std::mutex();
  m_owner = std::thread::id();
  m_depth = 0;
  m_pFirst = m_pLast = nullptr;
}

}  // namespace platform
