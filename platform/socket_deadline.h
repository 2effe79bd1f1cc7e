// A time limit for blocking work on a socket. While a CSocketDeadline lives, the socket attached to
// it is shut down in both directions when the time runs out, so that a thread blocked reading,
// writing or polling it returns at once (an end of stream, or a failed write). A peer that sends
// one byte now and then keeps every per-read time-out from firing; this limit does not depend on
// what the peer does.
//
// One watchdog thread per process does the shutting down. It is started by the first deadline,
// runs until the process ends and does nothing but wait and shut sockets down; when it cannot be
// started, deadlines are still kept (Expired answers) but nothing is shut down, and the next
// deadline tries again.
//
// Thread safety: Attach, Detach and Expired may be called from any thread while the object lives;
// it is created and destroyed by one thread. A socket is never shut down after Detach returned,
// so the owner may close it (and the number be reused) once it has detached it.
#pragma once

#include <chrono>

namespace platform {

namespace deadline_detail {
struct Slot;
struct Watchdog;
}  // namespace deadline_detail

class CSocketDeadline {
 public:
  // A limit of 0 or less: no deadline at all (nothing is ever shut down, Expired stays false).
  explicit CSocketDeadline(std::chrono::microseconds limit);
  ~CSocketDeadline();
  CSocketDeadline(const CSocketDeadline &) = delete;
  CSocketDeadline &operator=(const CSocketDeadline &) = delete;

  // The socket to shut down when the time runs out; at once when it already has. Attaching
  // another socket replaces the first (which is then left alone).
  void Attach(int socket);
  // Forgets the socket when it is the attached one; call it before the socket is closed.
  void Detach(int socket);
  // Whether the time ran out.
  bool Expired() const;

  // In the child of a fork only: forgets the parent's watchdog thread and its deadlines without
  // touching their lock or memory (a thread of the parent may have held the lock); the child's
  // first deadline starts a watchdog of its own.
  static void ForgetAfterFork();

 private:
  deadline_detail::Watchdog *m_pWatchdog = nullptr;  // the watchdog the slot is registered with
  deadline_detail::Slot *m_pSlot = nullptr;  // owned; queued with m_pWatchdog until expired or destroyed
};

}  // namespace platform
