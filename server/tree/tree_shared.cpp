// The tree's write path on a shared store: one write at a time, each first brought up to the
// other servers' commits, committed in one transaction that holds only on an unchanged store,
// and run again while it loses races; the other servers' changes and the write's own go to the
// subscriber in the store's order.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <shared_mutex>
#include <thread>

#include "server/base/server_log.h"
#include "server/tree/change_note.h"
#include "server/tree/tree_impl.h"

namespace shd {

// Brings the tree up to the store's view of the other servers' commits (the caller holds the
// tree's exclusive lock). kStoreError when the view does not make a tree.
int CRegistryTree::Impl::CatchUp() {
  std::vector<std::string> notes;
  std::vector<int64_t> revisions;
  bool resync = false;
  shared->TakeRemote(&notes, &revisions, &resync);
  if (notes.empty() && !resync && !stale) return kOk;
  if (ReloadFromStore() != kOk) return kStoreError;
  if (resync) {
    // Single changes are lost: the whole tree may have changed.
    remoteChanges.push_back(MakeChange(kActionReplaced, root.get(), true));
    remoteChanges.back().revision = shared->ViewRevision();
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

// A write on a shared store (the caller, SharedAttempts, holds sharedWriteMutex and has caught
// up). The change is made under the exclusive lock, committed with the lock released, and undone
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
      const int current = impl.shared->CheckCurrent();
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
    committed = impl.shared->Commit(steps, note);
  } catch (...) {
    committed = kStoreError;
  }
  if (committed == kOk) {
    // The changes carry the revision that made them (the sessions' owners are told apart by it).
    if (impl.noteChanges) {
      const int64_t revision = impl.shared->LastCommitRevision();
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

// Runs a mutating operation under sharedWriteMutex: the changes of other servers it catches up
// on go to the subscriber first, then (when it is kept) its own, in the store's order.
int CRegistryTree::SharedRetrying(std::vector<CTreeChange> *changes,
                                  CFunctionRef<int(std::vector<CTreeChange> *)> operation) {
  Impl &impl = *m_impl;
  return Guarded([&]() -> int {
    std::lock_guard<std::mutex> serial(impl.sharedWriteMutex);
    std::vector<CTreeChange> own;  // the note needs the changes even when the caller does not
    std::vector<CTreeChange> *target = changes ? changes : &own;
    const size_t base = target->size();
    int rc = kStoreError;
    try {
      rc = SharedAttempts(target, operation);
    } catch (...) {
      rc = kInternalError;
    }
    std::vector<CTreeChange> remote;
    {
      std::unique_lock<std::shared_mutex> lock(m_mutex);
      remote.swap(impl.remoteChanges);
    }
    if (!remote.empty()) Feed(remote.back().revision, &remote);
    if (rc == kOk && target->size() > base) {
      std::vector<CTreeChange> mine;
      const auto from = target->begin() + static_cast<std::ptrdiff_t>(base);
      if (changes) {
        mine.assign(from, target->end());
      } else {
        mine.assign(std::make_move_iterator(from), std::make_move_iterator(target->end()));
      }
      Feed(mine.back().revision, &mine);
    }
    return rc;
  });
}

// The tries of one operation (the caller holds sharedWriteMutex): after a catch-up, and again
// (after the next catch-up) while its commit loses races.
int CRegistryTree::SharedAttempts(std::vector<CTreeChange> *target,
                                  CFunctionRef<int(std::vector<CTreeChange> *)> operation) {
  Impl &impl = *m_impl;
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
    if (!impl.shared->WaitCatchUp(attempt == 0 ? 1000 : 30000) && attempt > 0) return kStoreError;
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
}

bool CRegistryTree::HasSharedStore() const { return m_impl->shared != nullptr; }

bool CRegistryTree::WaitRemoteChanges(int timeoutMs) {
  if (!m_impl->shared) return false;
  return m_impl->shared->WaitRemote(timeoutMs);
}

int CRegistryTree::ApplyRemoteChanges() {
  Impl &impl = *m_impl;
  if (!impl.shared) return kOk;
  return Guarded([&]() -> int {
    std::lock_guard<std::mutex> serial(impl.sharedWriteMutex);
    std::vector<CTreeChange> remote;
    int rc;
    {
      std::unique_lock<std::shared_mutex> lock(m_mutex);
      rc = impl.CatchUp();
      remote.swap(impl.remoteChanges);
    }
    if (!remote.empty()) Feed(remote.back().revision, &remote);
    return rc;
  });
}

}  // namespace shd
