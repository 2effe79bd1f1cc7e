// The group committer of a tree on a private store: writers queue the steps and changes of their
// writes in the order of the writes, then wait; the first waiting writer that finds no commit
// running takes everything queued as one group and commits it for all of them, while the others
// wait for their result. Writes queued while a group commits form the next group, so concurrent
// writers share one commit (one sync) instead of one each.
//
// A kept group's changes are handed on, write by write in queue order, before any of its writers
// is answered and before the next group is committed. A refused group fails its writes and every
// write queued behind it (they were made on its changes): all of them get the refusal, and their
// changes go nowhere.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "server/stores/tree_store.h"
#include "server/tree/tree_types.h"

namespace shd {

// One queued write: its ticket (the order of the writes) and the changes it reports.
struct CQueuedWrite {
  uint64_t ticket = 0;
  std::vector<CTreeChange> changes;
};

class CCommitQueue {
 public:
  // What a group's leader does with it; called on the leader's thread with no lock of the queue
  // held, one group at a time.
  class CGroupHandler {
   public:
    virtual ~CGroupHandler() = default;
    // Keeps the steps of one group (not called for a group without steps): kOk, or the
    // refusal that every writer of the group and of the writes queued behind it gets.
    virtual int CommitGroup(const std::vector<CStoreStep> &steps) = 0;
    // The group of the writes up to `lastTicket` is kept: its writes that report changes, in
    // queue order.
    virtual void GroupKept(uint64_t lastTicket, std::vector<CQueuedWrite> *writes) = 0;
    // The group is refused with `result`: the handler calls RefuseQueued(result) once, under the
    // lock that orders Enqueue, so that no write is queued between its undo and the refusal.
    // (Should it not, the refusal is made after it returns.)
    virtual void GroupRefused(int result) = 0;
  };

  explicit CCommitQueue(CGroupHandler *handler) : m_handler(handler) {}
  CCommitQueue(const CCommitQueue &) = delete;
  CCommitQueue &operator=(const CCommitQueue &) = delete;

  // Queues a write's steps and changes (both taken; either may be empty) under the lock that
  // orders the writes, and gives its ticket, above every earlier one. A write with neither, when
  // nothing is queued or being committed, has nothing to wait for: 0.
  uint64_t Enqueue(std::vector<CStoreStep> *steps, std::vector<CTreeChange> *changes);
  // Waits until the write of `ticket` is decided and gives its result (kOk or the refusal);
  // commits the next group on this thread when no commit runs.
  int Wait(uint64_t ticket);
  // Fails the group being committed and every write queued since with `result` (see
  // GroupRefused). The last ticket refused.
  uint64_t RefuseQueued(int result);
  // The latest ticket handed out, and the one up to which every write is decided.
  uint64_t LastTicket() const;
  uint64_t DoneTicket() const;

 private:
  struct Waiter {
    uint64_t ticket = 0;
    std::condition_variable wake;
    bool done = false;
    int result = 0;
  };
  struct Refusal {
    uint64_t first = 0, last = 0;
    int result = 0;
  };
  // Commits everything queued as one group (the lock is held on entry and on return). Once
  // its commit is kept the next group may be committed while this one is handed on; groups
  // are handed on and decided in their order.
  void Lead(std::unique_lock<std::mutex> *lock);
  // Wakes the first writer waiting behind the groups taken, to lead the next (under the lock).
  void WakeNextLeader();
  int ResultOf(uint64_t ticket) const;

  CGroupHandler *const m_handler;
  mutable std::mutex m_mutex;          // guards everything below
  std::vector<CStoreStep> m_steps;     // of the queued writes, in order
  std::vector<CQueuedWrite> m_writes;  // the queued writes that report changes
  uint64_t m_lastTicket = 0;           // handed out
  uint64_t m_takenTicket = 0;          // every write up to it is in a group (taken or decided)
  uint64_t m_doneTicket = 0;           // every write up to it is decided
  uint64_t m_handledUpTo = 0;          // the groups up to it are handed on (or refused)
  std::condition_variable m_handled;   // m_handledUpTo moved
  bool m_committing = false;           // a leader commits a group (or refuses one)
  bool m_refusedNow = false;           // the group in flight was refused (RefuseQueued)
  std::vector<Refusal> m_refusals;     // the refused tickets
  std::vector<Waiter *> m_waiters;     // writers waiting for tickets above m_doneTicket
};

}  // namespace shd
