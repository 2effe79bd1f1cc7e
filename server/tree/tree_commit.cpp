// The tree's store path: how a write's steps reach the store (the group committer of a private
// store, the one-at-a-time commit of a shared one, the retries of a lost race), the catch-up on
// other servers' commits and the reload after a failed write.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <shared_mutex>
#include <thread>

#include "server/tree/change_note.h"
#include "server/base/server_log.h"
#include "server/tree/tree_impl.h"

namespace shd {

namespace {

// This thread's open CDeferredWrites (innermost), if any.
thread_local CRegistryTree::CDeferredWrites *t_deferred = nullptr;

}  // namespace

// Brings the tree up to the store's view of the other servers' commits (the caller holds the
// tree's exclusive lock). kStoreError when the view does not make a tree.
int CRegistryTree::Impl::CatchUp() {
  std::vector<std::string> notes;
  std::vector<int64_t> revisions;
  bool resync = false;
  store->TakeRemote(&notes, &revisions, &resync);
  if (notes.empty() && !resync && !stale) return kOk;
  if (ReloadFromStore() != kOk) return kStoreError;
  if (resync) {
    // Single changes are lost: the whole tree may have changed.
    remoteChanges.push_back(MakeChange(kActionReplaced, root.get(), true));
    remoteChanges.back().revision = store->ViewRevision();
    return kOk;
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    const size_t before = remoteChanges.size();
    if (!DecodeChangeNote(notes[i], &remoteChanges)) {
      SHD_SLOG_ERROR("a change note of another server does not read: its watchers' notifications are lost");
    }
    for (size_t c = before; c < remoteChanges.size(); ++c) remoteChanges[c].revision = revisions[i];
  }
  return kOk;
}

// Replaces the tree by what the store holds (the caller holds the tree's exclusive lock).
int CRegistryTree::Impl::ReloadFromStore() {
  std::vector<CStoreItem> items;
  int rc = store->Load(&items);
  std::unique_ptr<Node> fresh;
  if (rc == kOk) rc = items.empty() ? kStoreError : BuildFromItems(&items, &fresh);
  if (rc != kOk) {
    stale = true;
    return kStoreError;
  }
  std::swap(root, fresh);
  stale = false;
  // The queued writes' undo steps point into the tree just replaced: those writes can no longer
  // be undone (a refused commit of them reloads instead).
  std::deque<CWriteUndo> lost;
  {
    std::lock_guard<std::mutex> queue(queueMutex);
    lost.swap(undoLog);
    undoLostUpTo = lastTicket;
  }
  return kOk;
}

int CRegistryTree::Impl::Recording(CFunctionRef<int()> body, std::vector<CStoreStep> *into,
                                   std::vector<CUndoStep> *undoInto) {
  steps = into;
  undo = undoInto;
  int result = kInternalError;
  try {
    result = body();
  } catch (...) {
    // Anything can have happened between the change and its steps: go back to the store.
    steps = nullptr;
    undo = nullptr;
    stale = true;
    throw;
  }
  steps = nullptr;
  undo = nullptr;
  return result;
}

// Runs `body`, a change of the tree, under the exclusive lock. With a store, the steps the body
// records are queued for the committer in the order of the changes, and the call returns once
// they are kept (or at once inside a CDeferredWrites).
int CRegistryTree::Write(CFunctionRef<int()> body) {
  if (m_impl->shared) return SharedWrite(body);
  uint64_t ticket = 0;
  // A refused write's undo steps (what left the tree with them) are freed with no lock held.
  std::vector<CUndoStep> undo;
  const int rc = Guarded([&]() -> int {
    std::lock_guard<std::mutex> gate(m_impl->writeGate);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    Impl &impl = *m_impl;
    if (!impl.store) return body();
    if (impl.stale && impl.ReloadFromStore() != kOk) return kStoreError;
    std::vector<CStoreStep> steps;
    const int result = impl.Recording(body, &steps, &undo);
    if (result != kOk) return result;
    // A write that changed nothing still waits for the writes queued before it: what it answers
    // about must be kept too.
    std::lock_guard<std::mutex> queue(impl.queueMutex);
    if (!steps.empty()) {
      ++impl.lastTicket;
      try {
        impl.undoLog.push_back(CWriteUndo{impl.lastTicket, std::move(undo)});
      } catch (...) {
        impl.undoLostUpTo = impl.lastTicket;  // kept, but a refusal of it reloads the tree
      }
      if (impl.pending.empty()) {
        impl.pending = std::move(steps);
        impl.pendingFirst = impl.lastTicket;
      } else {
        impl.pending.insert(impl.pending.end(), std::make_move_iterator(steps.begin()),
                            std::make_move_iterator(steps.end()));
      }
      // The committer is woken when the write waits (WaitDecided), unless it commits itself.
    }
    ticket = impl.lastTicket;
    return kOk;
  });
  if (rc != kOk || ticket == 0) return rc;
  return AfterWrite(ticket);
}

// A write on a shared store (the caller, Retrying, holds sharedWriteMutex and has caught up).
// The change is made under the exclusive lock, committed with the lock released, and undone
// (the tree goes back to the store's view) when the commit fails.
int CRegistryTree::SharedWrite(CFunctionRef<int()> body) {
  Impl &impl = *m_impl;
  std::vector<CStoreStep> steps;
  std::string note;
  const int rc = Guarded([&]() -> int {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    if (impl.stale && impl.ReloadFromStore() != kOk) return kStoreError;
    const int result = impl.Recording(body, &steps);
    if (result != kOk || steps.empty()) {
      // Nothing to commit: the answer stands only if the tree was up to date.
      lock.unlock();
      const int current = impl.store->CheckCurrent();
      return current == kOk ? result : current;
    }
    if (impl.noteChanges) {
      note = EncodeChangeNote(impl.noteChanges->begin() + static_cast<std::ptrdiff_t>(impl.noteBase),
                              impl.noteChanges->end());
    }
    return kOk;
  });
  if (rc != kOk || steps.empty()) return rc;
  int committed = kStoreError;
  try {
    committed = impl.store->Commit(steps, note);
  } catch (...) {
    committed = kStoreError;
  }
  if (committed == kOk) {
    // The changes carry the revision that made them (the sessions' owners are told apart by it).
    if (impl.noteChanges) {
      const int64_t revision = impl.store->LastCommitRevision();
      for (size_t c = impl.noteBase; c < impl.noteChanges->size(); ++c)
        (*impl.noteChanges)[c].revision = revision;
    }
    return kOk;
  }
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  try {
    impl.ReloadFromStore();
  } catch (...) {
    impl.stale = true;
  }
  return committed;
}

// Runs a mutating operation; with a shared store under sharedWriteMutex, after a catch-up, and
// again (after the next catch-up) while its commit loses races.
int CRegistryTree::Retrying(std::vector<CTreeChange> *changes,
                            CFunctionRef<int(std::vector<CTreeChange> *)> operation) {
  Impl &impl = *m_impl;
  if (!impl.shared) return operation(changes);
  return Guarded([&]() -> int {
    std::lock_guard<std::mutex> serial(impl.sharedWriteMutex);
    std::vector<CTreeChange> own;  // the note needs the changes even when the caller does not
    std::vector<CTreeChange> *target = changes ? changes : &own;
    const size_t base = target->size();
    struct Reset {
      Impl &impl;
      ~Reset() { impl.noteChanges = nullptr; }
    } reset{impl};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSharedRetrySeconds);
    thread_local std::minstd_rand s_random{std::random_device{}()};
    int attempt = 0;
    for (;; ++attempt) {
      if (attempt > 0) {
        // Lost a race: a pause of up to 1, 2, 4 ... 32 ms, drawn at random, before the next try.
        const unsigned cap = 1u << std::min(attempt - 1, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(s_random() % (cap * 1000u + 1)));
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
      // Start from everything the watch is known to bring, this server's own last commit
      // included: a server that just won starts its next write no earlier than the servers
      // that lost to it, so that no server keeps winning. A broken watch delays, not blocks.
      if (!impl.store->WaitCatchUp(attempt == 0 ? 1000 : 30000) && attempt > 0) return kStoreError;
      {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (impl.CatchUp() != kOk) return kStoreError;
      }
      impl.noteChanges = target;
      impl.noteBase = base;
      const int rc = operation(target);
      impl.noteChanges = nullptr;
      if (rc != kConflict) return rc;
      target->erase(target->begin() + static_cast<std::ptrdiff_t>(base), target->end());
    }
    SHD_SLOG_ERROR("a write lost the race for the shared store %d times in %d s: answered %d", attempt,
                   kSharedRetrySeconds, kStoreError);
    return kStoreError;
  });
}

void CRegistryTree::SetUndoRefusedWrites(bool undo) {
  std::lock_guard<std::mutex> queue(m_impl->queueMutex);
  m_impl->undoRefused = undo;
}

bool CRegistryTree::HasSharedStore() const { return m_impl->shared; }

CSessionStore *CRegistryTree::SharedSessions() { return m_impl->store ? m_impl->store->Sessions() : nullptr; }

bool CRegistryTree::WaitRemoteChanges(int timeoutMs) {
  if (!m_impl->shared) return false;
  return m_impl->store->WaitRemote(timeoutMs);
}

int CRegistryTree::ApplyRemoteChanges(std::vector<CTreeChange> *changes) {
  Impl &impl = *m_impl;
  if (!impl.shared) return kOk;
  return Guarded([&]() -> int {
    std::lock_guard<std::mutex> serial(impl.sharedWriteMutex);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    const int rc = impl.CatchUp();
    changes->insert(changes->end(), std::make_move_iterator(impl.remoteChanges.begin()),
                    std::make_move_iterator(impl.remoteChanges.end()));
    impl.remoteChanges.clear();
    return rc;
  });
}

void CRegistryTree::TakeRemoteChanges(std::vector<CTreeChange> *changes) {
  if (!m_impl->shared) return;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  changes->insert(changes->end(), std::make_move_iterator(m_impl->remoteChanges.begin()),
                  std::make_move_iterator(m_impl->remoteChanges.end()));
  m_impl->remoteChanges.clear();
}

bool CRegistryTree::Impl::TicketFailed(uint64_t ticket) const {
  for (const auto &range : failedTickets) {
    if (ticket >= range.first && ticket <= range.second) return true;
  }
  return false;
}

int CRegistryTree::AfterWrite(uint64_t ticket) {
  for (CDeferredWrites *d = t_deferred; d != nullptr; d = d->m_outer) {
    if (&d->m_tree == this) {
      d->m_ticket = std::max(d->m_ticket, ticket);
      return kOk;
    }
  }
  std::unique_lock<std::mutex> queue(m_impl->queueMutex);
  return WaitDecided(ticket, &queue);
}

int CRegistryTree::WaitDecided(uint64_t ticket, std::unique_lock<std::mutex> *queue) {
  Impl &impl = *m_impl;
  if (impl.doneTicket >= ticket) {
    const bool failed = impl.TicketFailed(ticket);
    queue->unlock();
    return failed ? kStoreError : kOk;
  }
  CommitWaiter waiter;
  waiter.ticket = ticket;
  impl.waiters.push_back(&waiter);
  if (!impl.committing && impl.pendingFirst == ticket && impl.lastTicket == ticket) {
    // No commit runs and only this write is queued: it commits on this thread, which saves
    // waking the committer and being woken by it. Writes that queue meanwhile go to the
    // committer thread once this commit is decided, as they would behind its own commit.
    std::vector<CStoreStep> batch;
    batch.swap(impl.pending);
    impl.committing = true;
    queue->unlock();
    CommitBatch(&batch, ticket, false);
  } else {
    impl.queueWake.notify_one();
    queue->unlock();
  }
  // The waiter is taken out of the list before `done` is set, under the waiter's mutex: once
  // `done` is seen here, nothing touches the waiter any more.
  std::unique_lock<std::mutex> own(waiter.mutex);
  waiter.wake.wait(own, [&] { return waiter.done; });
  return waiter.result;
}

void CRegistryTree::SetStoredChangesListener(std::function<void(std::vector<CTreeChange> *)> listener) {
  Impl &impl = *m_impl;
  std::unique_lock<std::mutex> queue(impl.queueMutex);
  if (!listener) {
    // What is handed over and kept already is passed on first.
    impl.idleWake.wait(queue, [&] {
      return impl.passingGroups == 0 && (impl.handed.empty() || impl.handed.front().ticket > impl.doneTicket);
    });
  } else {
    impl.idleWake.wait(queue, [&] { return impl.passingGroups == 0; });
  }
  impl.listener = std::move(listener);
}

void CRegistryTree::Impl::Deliver(Answer *answer) {
  if (!answer->passOn.empty()) {
    for (HandedChanges &group : answer->passOn) {
      try {
        listener(&group.changes);
      } catch (...) {
        // These changes are not passed on, but the later ones still are.
      }
    }
    answer->passOn.clear();
    std::lock_guard<std::mutex> queue(queueMutex);
    if (--passingGroups == 0) idleWake.notify_all();
  }
  for (CommitWaiter *waiter : answer->decided) {
    // Notified under the waiter's mutex: the waiter cannot leave (and free it) before.
    std::lock_guard<std::mutex> own(waiter->mutex);
    waiter->result = answer->result;
    waiter->done = true;
    waiter->wake.notify_one();
  }
  answer->decided.clear();
}

void CRegistryTree::Impl::AnswerLoop() {
  std::unique_lock<std::mutex> lock(answerMutex);
  for (;;) {
    answerWake.wait(lock, [&] { return !delivering && (answerStopping || !answers.empty()); });
    if (answers.empty()) return;  // stopping, and nothing is left
    Answer answer = std::move(answers.front());
    answers.pop_front();
    delivering = true;
    lock.unlock();
    Deliver(&answer);
    lock.lock();
    delivering = false;
  }
}

bool CRegistryTree::Impl::TakeDecided(uint64_t keptUpTo, int result, bool deliverHere, Answer *answer) {
  answer->result = result;
  for (size_t i = 0; i < waiters.size();) {
    if (waiters[i]->ticket <= doneTicket) {
      answer->decided.push_back(waiters[i]);
      waiters[i] = waiters.back();
      waiters.pop_back();
    } else {
      ++i;
    }
  }
  while (!handed.empty() && handed.front().ticket <= doneTicket) {
    if (handed.front().ticket <= keptUpTo && listener) answer->passOn.push_back(std::move(handed.front()));
    handed.pop_front();
  }
  if (answer->passOn.empty() && answer->decided.empty()) return false;
  if (!answer->passOn.empty()) ++passingGroups;
  // Decided here, under queueMutex, so that answers are delivered in the order they were taken.
  std::lock_guard<std::mutex> lock(answerMutex);
  if (deliverHere && !delivering && answers.empty()) {
    delivering = true;
    return true;
  }
  answers.push_back(std::move(*answer));
  *answer = Answer();
  answerWake.notify_one();
  return false;
}

void CRegistryTree::Impl::DeliverHere(Answer *answer) {
  Deliver(answer);
  std::lock_guard<std::mutex> lock(answerMutex);
  delivering = false;
  if (!answers.empty()) answerWake.notify_one();
}

void CRegistryTree::CommitBatch(std::vector<CStoreStep> *batch, uint64_t upTo, bool onCommitter) {
  Impl &impl = *m_impl;
  int rc = kStoreError;
  try {
    rc = impl.store->Apply(*batch);
  } catch (...) {
    rc = kStoreError;
  }
  batch->clear();
  Impl::Answer answer;
  bool here = false;
  bool more = false;
  // The undo steps of decided writes, and what they kept out of the tree, freed with no lock held.
  std::deque<CWriteUndo> kept;
  if (rc == kOk) {
    std::lock_guard<std::mutex> queue(impl.queueMutex);
    impl.doneTicket = upTo;
    impl.committing = false;
    while (!impl.undoLog.empty() && impl.undoLog.front().ticket <= upTo) {
      try {
        kept.push_back(std::move(impl.undoLog.front()));
      } catch (...) {
        // Freed here instead, under the lock.
      }
      impl.undoLog.pop_front();
    }
    more = !impl.pending.empty();
    // With more to commit, the committer leaves the answer to the answer thread and goes on at once.
    here = impl.TakeDecided(upTo, kOk, !(more && onCommitter), &answer);
  } else {
    // Nothing of the batch is stored, and every write queued so far fails with it: this batch
    // and those queued on top of it, which were made on its changes and may rest on them. They
    // are undone in memory, last first, under the exclusive lock (no write can come in between).
    // Where that cannot be done, the tree goes back to the store's content instead: after a
    // write that threw while it recorded (the tree is stale), after a reload under queued writes
    // or undo steps that could not be kept (undoLostUpTo), or when undoing fails for want of
    // memory. The store's tree is then built while readers go on; only putting it in place
    // stops them.
    std::lock_guard<std::mutex> gate(impl.writeGate);
    bool undone = false;
    {
      std::unique_lock<std::shared_mutex> tree(m_mutex);
      std::lock_guard<std::mutex> queue(impl.queueMutex);
      kept.swap(impl.undoLog);
      if (impl.undoRefused && !impl.stale && impl.undoLostUpTo <= impl.doneTicket) {
        undone = impl.UndoWrites(&kept);
        if (!undone) impl.stale = true;
      }
      if (undone) {
        const uint64_t keptUpTo = impl.doneTicket;
        impl.pending.clear();
        impl.failedTickets.emplace_back(impl.doneTicket + 1, impl.lastTicket);
        impl.doneTicket = impl.lastTicket;
        impl.committing = false;
        here = impl.TakeDecided(keptUpTo, kStoreError, true, &answer);
      }
    }
    if (!undone) {
      kept.clear();
      std::unique_ptr<Node> fresh;
      int built = kStoreError;
      try {
        std::vector<CStoreItem> items;
        built = impl.store->Load(&items);
        if (built == kOk) built = items.empty() ? kStoreError : Impl::BuildFromItems(&items, &fresh);
      } catch (...) {
        built = kStoreError;
      }
      if (built != kOk) {
        SHD_SLOG_ERROR(
            "the tree cannot be read back from %s after a refused write: the next write tries again",
            impl.store->Describe().c_str());
      }
      std::unique_lock<std::shared_mutex> tree(m_mutex);
      if (built == kOk) {
        std::swap(impl.root, fresh);
        impl.stale = false;
      } else {
        impl.stale = true;
      }
      std::lock_guard<std::mutex> queue(impl.queueMutex);
      // Undo steps queued meanwhile point into the replaced tree.
      std::deque<CWriteUndo> lost;
      lost.swap(impl.undoLog);
      impl.undoLostUpTo = impl.lastTicket;
      const uint64_t keptUpTo = impl.doneTicket;
      impl.pending.clear();
      impl.failedTickets.emplace_back(impl.doneTicket + 1, impl.lastTicket);
      impl.doneTicket = impl.lastTicket;
      impl.committing = false;
      here = impl.TakeDecided(keptUpTo, kStoreError, true, &answer);
    }
  }
  // What queued behind a commit on a writer's thread is the committer's.
  if (more && !onCommitter) impl.queueWake.notify_one();
  if (here) impl.DeliverHere(&answer);
}

void CRegistryTree::CommitLoop() {
  Impl &impl = *m_impl;
  std::vector<CStoreStep> batch;
  for (;;) {
    uint64_t upTo = 0;
    {
      std::unique_lock<std::mutex> queue(impl.queueMutex);
      impl.queueWake.wait(queue, [&] {
        return impl.stopping || (!impl.pending.empty() && !impl.committing) ||
               (!impl.handed.empty() && impl.handed.front().ticket <= impl.doneTicket);
      });
      if (impl.pending.empty() || impl.committing) {
        // Changes handed over after their writes were kept, or stopping with everything decided.
        Impl::Answer answer;
        const bool here = impl.TakeDecided(impl.doneTicket, kOk, true, &answer);
        const bool finished = impl.stopping && impl.pending.empty() && !impl.committing;
        queue.unlock();
        if (here) impl.DeliverHere(&answer);
        if (finished) return;
        continue;
      }
      batch.swap(impl.pending);
      upTo = impl.lastTicket;
      impl.committing = true;
    }
    CommitBatch(&batch, upTo, true);
  }
}

bool CRegistryTree::CDeferredWrites::HandOver(std::vector<CTreeChange> *changes) {
  if (changes->empty() || !m_tree.HasStore() || m_tree.HasSharedStore()) return true;
  Impl &impl = *m_tree.m_impl;
  const uint64_t ticket = m_ticket;
  std::lock_guard<std::mutex> queue(impl.queueMutex);
  if (ticket <= impl.doneTicket) {
    if (impl.TicketFailed(ticket)) {
      changes->clear();
      return false;
    }
    // Kept, and nothing before it waits to be passed on: the caller passes them on at once.
    if (impl.handed.empty() && impl.passingGroups == 0) return true;
  }
  try {
    impl.handed.push_back(Impl::HandedChanges{ticket, std::move(*changes)});
  } catch (...) {
    // Out of memory: these changes are not notified, as when the listener fails; the write stands.
  }
  changes->clear();
  if (ticket <= impl.doneTicket) impl.queueWake.notify_one();
  return false;
}

int CRegistryTree::AttachStore(std::unique_ptr<CTreeStore> store, size_t *loadedItems) {
  return Guarded([&]() -> int {
    if (!store || m_impl->store) return kInternalError;
    std::vector<CStoreItem> items;
    int rc = store->Load(&items);
    if (rc != kOk) return kStoreError;
    *loadedItems = items.size();
    std::unique_ptr<Node> fresh;
    if (!items.empty()) {
      rc = Impl::BuildFromItems(&items, &fresh);
      if (rc != kOk) return rc;
    }
    items.clear();
    items.shrink_to_fit();
    {
      std::unique_lock<std::shared_mutex> lock(m_mutex);
      if (fresh) std::swap(m_impl->root, fresh);
      m_impl->shared = store->Shared();
      m_impl->store = std::move(store);
      // A shared store commits each write itself (SharedWrite); the others get the group committer.
      if (!m_impl->shared) {
        m_impl->answerer = std::thread(&Impl::AnswerLoop, m_impl.get());
        m_impl->committer = std::thread(&CRegistryTree::CommitLoop, this);
      }
      m_hasStore.store(true, std::memory_order_release);
    }
    fresh.reset();
    // The load's records and the replaced tree are freed pieces all over the heap.
    malloc_trim(0);
    return kOk;
  });
}

CRegistryTree::CDeferredWrites::CDeferredWrites(CRegistryTree &tree) : m_tree(tree), m_outer(t_deferred) {
  t_deferred = this;
}

CRegistryTree::CDeferredWrites::~CDeferredWrites() {
  Wait();
  t_deferred = m_outer;
}

int CRegistryTree::CDeferredWrites::Wait() {
  const uint64_t ticket = m_ticket;
  m_ticket = 0;
  if (ticket == 0) return kOk;
  // Out of the list while waiting, so that AfterWrite waits instead of deferring again.
  CDeferredWrites *saved = t_deferred;
  t_deferred = m_outer;
  const int rc = m_tree.AfterWrite(ticket);
  t_deferred = saved;
  return rc;
}

}  // namespace shd
