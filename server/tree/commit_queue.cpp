#include "server/tree/commit_queue.h"

#include <iterator>

#include "server/base/result_codes.h"

namespace shd {

uint64_t CCommitQueue::Enqueue(std::vector<CStoreStep> *steps, std::vector<CTreeChange> *changes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (steps->empty() && changes->empty() && !m_committing && m_takenTicket == m_lastTicket) return 0;
  // Room first: once the ticket is counted, nothing throws.
  if (!changes->empty()) m_writes.reserve(m_writes.size() + 1);
  if (m_steps.empty()) {
    m_steps.swap(*steps);
  } else {
    m_steps.insert(m_steps.end(), std::make_move_iterator(steps->begin()),
                   std::make_move_iterator(steps->end()));
    steps->clear();
  }
  const uint64_t ticket = ++m_lastTicket;
  if (!changes->empty()) {
    m_writes.emplace_back();
    m_writes.back().ticket = ticket;
    m_writes.back().changes.swap(*changes);
  }
  return ticket;
}

int CCommitQueue::Wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (ticket <= m_doneTicket) return ResultOf(ticket);
  Waiter me;
  me.ticket = ticket;
  m_waiters.push_back(&me);
  for (;;) {
    // The leader that decides this ticket takes the waiter out of the list before `done` is set.
    if (me.done) return me.result;
    if (!m_committing && m_takenTicket < m_lastTicket) {
      Lead(&lock);
      continue;
    }
    me.wake.wait(lock);
  }
}

void CCommitQueue::Lead(std::unique_lock<std::mutex> *lock) {
  std::vector<CStoreStep> steps;
  std::vector<CQueuedWrite> writes;
  steps.swap(m_steps);
  writes.swap(m_writes);
  const uint64_t after = m_takenTicket;  // where the group before this one ends
  const uint64_t upTo = m_lastTicket;
  m_takenTicket = upTo;
  m_committing = true;
  m_refusedNow = false;
  lock->unlock();
  int rc = kOk;
  if (!steps.empty()) {
    try {
      rc = m_handler->CommitGroup(steps);
    } catch (...) {
      rc = kStoreError;
    }
  }
  steps.clear();
  lock->lock();
  // The group before this one is handed on and decided first (its leader may be at it still).
  m_handled.wait(*lock, [&] { return m_handledUpTo == after; });
  if (rc == kOk) {
    // Kept: the next group may be committed while this one is handed on.
    m_committing = false;
    WakeNextLeader();
    lock->unlock();
    try {
      m_handler->GroupKept(upTo, &writes);
    } catch (...) {
      // Those changes are lost; the writes stand.
    }
    writes.clear();
    lock->lock();
    m_doneTicket = upTo;
  } else {
    lock->unlock();
    try {
      m_handler->GroupRefused(rc);
    } catch (...) {
      // Refused all the same, below.
    }
    writes.clear();
    lock->lock();
    if (!m_refusedNow) {
      lock->unlock();
      RefuseQueued(rc);
      lock->lock();
    }
    m_committing = false;
  }
  m_handledUpTo = m_doneTicket;
  m_handled.notify_all();
  for (size_t i = 0; i < m_waiters.size();) {
    Waiter *waiter = m_waiters[i];
    if (waiter->ticket <= m_doneTicket) {
      m_waiters[i] = m_waiters.back();
      m_waiters.pop_back();
      waiter->result = ResultOf(waiter->ticket);
      waiter->done = true;
      waiter->wake.notify_one();
    } else {
      ++i;
    }
  }
  if (!m_committing) WakeNextLeader();
}

void CCommitQueue::WakeNextLeader() {
  if (m_takenTicket == m_lastTicket) return;
  // What queued meanwhile is the next group: its first waiting writer leads it.
  Waiter *next = nullptr;
  for (Waiter *waiter : m_waiters) {
    if (waiter->ticket > m_takenTicket && (next == nullptr || waiter->ticket < next->ticket)) next = waiter;
  }
  if (next != nullptr) next->wake.notify_one();
}

uint64_t CCommitQueue::RefuseQueued(int result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_refusedNow) return m_doneTicket;
  m_refusals.push_back(Refusal{m_doneTicket + 1, m_lastTicket, result});
  m_steps.clear();
  m_writes.clear();
  m_takenTicket = m_lastTicket;
  m_doneTicket = m_lastTicket;
  m_refusedNow = true;
  return m_lastTicket;
}

uint64_t CCommitQueue::LastTicket() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastTicket;
}

uint64_t CCommitQueue::DoneTicket() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_doneTicket;
}

int CCommitQueue::ResultOf(uint64_t ticket) const {
  for (const Refusal &refusal : m_refusals) {
    if (ticket >= refusal.first && ticket <= refusal.last) return refusal.result;
  }
  return kOk;
}

}  // namespace shd
