// Thin wrappers over the operating system services the library needs: mutexes, a binary
// semaphore, an auto-reset event, threads with a bounded end wait, sleep, thread IDs, the
// library's own file path, the debugger output and SIGPIPE protection. Each class states its
// contract; all of them are safe to use from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace platform {

// A plain, non-recursive mutex (thinly wraps std::mutex).
class CMutex {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  std::mutex &Native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// A mutex that the owning thread may take again; each Lock needs its Unlock (a thin pthread
// wrapper, so that the child of a fork can renew it).
class CRecursiveMutex {
 public:
  CRecursiveMutex();
  ~CRecursiveMutex();
  CRecursiveMutex(const CRecursiveMutex &) = delete;
  CRecursiveMutex &operator=(const CRecursiveMutex &) = delete;
  void Lock();
  void Unlock();
  // Only in the child of a fork, on the one thread it has: makes the mutex unlocked again, whoever
  // held it in the parent, without touching its old state. A thread of the child that held it must
  // not unlock it afterwards: the child's thread IDs differ from the parent's, so the old owner
  // could not release it anyway.
  void RenewInForkedChild();

 private:
  void Create();
  pthread_mutex_t m_mutex;
};

// A semaphore of count 0 or 1, initially 1: a lock that any thread may release, not only the one
// that took it. Release on a count of 1 leaves it at 1.
class CBinarySemaphore {
 public:
  void Acquire();
  void Release();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bAvailable = true;
};

// An auto-reset event: Signal releases one waiter; a signal given while nobody waits stays set
// until the next Wait, which then returns at once and clears it. Two signals without a wait in
// between count as one.
class CAutoResetEvent {
 public:
  void Signal();
  void Wait();
  // Waits at most timeoutMs milliseconds; true when signalled.
  bool WaitFor(int timeoutMs);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bSignalled = false;
};

// A thread whose end can be awaited for a bounded time. There is no safe forced termination, so a
// thread still running when its end wait times out is detached and left to finish on its own;
// whatever it uses must be kept alive by the thread itself (shared ownership). Destroying a
// CThread that still runs detaches it as well: it never aborts the process.
class CThread {
 public:
  CThread() = default;
  ~CThread();
  CThread(const CThread &) = delete;
  CThread &operator=(const CThread &) = delete;

  // Starts the body on a new thread with SIGPIPE blocked. False when the thread cannot be created
  // (errno holds the reason) or a thread was already started.
  bool Start(std::function<void()> body);
  bool IsStarted() const { return m_thread.joinable(); }
  uint32_t GetId() const { return m_uiId; }
  // Whether the caller runs on this thread (the body itself, or code that it calls).
  bool IsCurrent() const;
  // Waits at most timeoutMs milliseconds (0: no wait at all) for the body to return. True when it
  // ended and was joined; false when it still runs, in which case it is detached. Called on the
  // thread itself (a stop that the body's own work started), it does not wait for itself: the
  // thread is detached at once and ends when its body returns.
  bool WaitEnd(int timeoutMs);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool bDone = false;
    std::thread::id id;  // the thread's own ID, written by the thread before its body runs
  };
  std::shared_ptr<State> m_state;
  std::thread m_thread;
  uint32_t m_uiId = 0;
};

// Registers what to do around fork() (pthread_atfork): prepare runs in the forking thread before
// the fork, parent in the parent after it, child in the child, which has only the forking thread.
// Handlers registered by separate calls run in the order the system gives (prepare handlers in
// reverse order of registration), so work whose order matters goes into one registration. False
// when the system refused.
bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

// Sleeps for ms milliseconds; 0 yields the processor once.
void SleepMs(unsigned ms);

// The kernel's ID of the calling thread.
uint32_t CurrentThreadId();

// Full path of the file that holds this code (the shared library, or the executable it is linked
// into), absolute; empty when the loader cannot tell.
std::string ModuleFilePath();

// Writes one line (the message, then a line feed) to standard error with a single write call, so
// that lines of two threads never mix. The UTF-16 text is written as UTF-8.
void DebugOutput(const std::u16string &message);

// Blocks SIGPIPE in the calling thread for good (used by the library's own threads).
void BlockSigPipeInThisThread();

// Scoped SIGPIPE protection for work on an application thread: blocks SIGPIPE, and on leaving
// consumes a SIGPIPE that the work raised and restores the thread's signal mask. The process's
// signal handlers are never changed.
class CSigPipeGuard {
 public:
  CSigPipeGuard();
  ~CSigPipeGuard();
  CSigPipeGuard(const CSigPipeGuard &) = delete;
  CSigPipeGuard &operator=(const CSigPipeGuard &) = delete;

 private:
  sigset_t m_oldMask;
  bool m_bWasPending = false;
  bool m_bWasBlocked = false;
};

}  // namespace platform
