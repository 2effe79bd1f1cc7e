// The one background thread of an owner (the listener, the notification manager): started at most
// once in the owner's life, and ended by a bounded wait. There is no safe forced termination, so a
// thread still running when its end wait runs out is detached and left to finish on its own; its
// body must keep alive whatever it uses (shared ownership). The thread never waits for itself: an
// end wait called from its own body (a release that the body's own work started) detaches it at
// once, and it ends when its body returns.
//
// Not itself thread-safe: the owner starts it, waits for it and destroys it from one thread at a
// time (the owner's own lock or call order); only the body runs on the worker.
#pragma once

#include <functional>

#include "platform/platform.h"

namespace platform {

class CWorkerThread {
 public:
  // How long an owner's destructor gives a thread that was never end-waited before it detaches it.
  static constexpr int kDestructorWaitMs = 200;

  enum class EStart {
    kStarted,
    kAlreadyStarted,  // a thread was started once before: there is no restart, nothing ran
    kFailed,          // the thread could not be created; errno holds the reason
  };
  enum class EEnd {
    kEnded,      // the body returned and the thread was joined (or no thread runs)
    kDetached,   // the wait ran out; the thread was detached and still runs
    kOwnThread,  // called from the thread's own body: detached at once, not waited for
  };

  CWorkerThread() = default;
  CWorkerThread(const CWorkerThread &) = delete;
  CWorkerThread &operator=(const CWorkerThread &) = delete;
  // A thread still running is detached, never waited for (the owner waits before, bounded).
  ~CWorkerThread() = default;

  // Starts the body on a new thread with SIGPIPE blocked, unless a thread was ever started.
  EStart Start(std::function<void()> body);
  // A thread was started once (it may have ended since).
  bool WasStarted() const { return m_bStarted; }
  // A started thread that was neither joined nor detached yet.
  bool IsRunning() const { return m_thread.IsStarted(); }
  // Whether the caller runs on the thread (the body itself, or code that it calls).
  bool IsCurrent() const { return m_thread.IsCurrent(); }
  // Waits at most timeoutMs milliseconds (0: no wait) for the body to return; see EEnd.
  EEnd WaitEnd(int timeoutMs);

 private:
  CThread m_thread;
  bool m_bStarted = false;
};

}  // namespace platform
