// The tree's write path on a shared store: the writes that arrive while a batch is committed
// queue up and form the next batch, which the first of their writers runs for all of them. A
// batch is brought up to the other servers' commits, its operations are run in arrival order
// (each on the tree the ones before it made), and the changes of those that changed something
// are committed in one transaction that holds only on an unchanged store (split into several
// when it is above the store's limits: never one write); a lost race runs the operations again
// on the caught-up tree. The other servers' changes and the batch's own go to the subscriber in
// the store's order, then the writers are answered.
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

namespace {

// The tree whose batch this thread runs: an operation that runs another one inside (none does
// today) runs it in place instead of queueing behind itself.
thread_local const void *t_batchTree = nullptr;

}  // namespace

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

// One batch (the leader holds sharedWriteMutex): the tries of its operations until each is
// decided. Jobs [0, m_from) are decided (answered once the batch ends); the others run again.
class CRegistryTree::Impl::SharedBatch {
 public:
  SharedBatch(CRegistryTree &tree, std::vector<SharedJob *> *jobs)
      : m_tree(tree), m_impl(*tree.m_impl), m_jobs(*jobs) {}

  void Run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSharedRetrySeconds);
    thread_local std::minstd_rand s_random{std::random_device{}()};
    int losses = 0;
    bool wait = false;  // the last try lost a race: catch up first
    while (m_from < m_jobs.size()) {
      if (wait) {
        // Lost a race: a pause of up to 1, 2, 4 ... 32 ms, drawn at random, before the next try.
        const unsigned cap = 1u << std::min(losses - 1, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(s_random() % (cap * 1000u + 1)));
        if (std::chrono::steady_clock::now() >= deadline) {
          SHD_SLOG_ERROR("a write lost the race for the shared store %d times in %d s: answered %d", losses,
                         kSharedRetrySeconds, kStoreError);
          Decide(m_jobs.size(), kStoreError);
          break;
        }
      }
      // Start from everything the watch is known to bring (after a won race against servers
      // that lost, this server's own last commit too: see the store's WaitCatchUp). A broken
      // watch delays, not blocks.
      if (!m_impl.shared->WaitCatchUp(wait ? 30000 : 1000) && wait) {
        Decide(m_jobs.size(), kStoreError);
        break;
      }
      {
        std::unique_lock<std::shared_mutex> lock(m_tree.m_mutex);
        if (m_impl.CatchUp() != kOk) {
          lock.unlock();
          Decide(m_jobs.size(), kStoreError);
          break;
        }
      }
      if (wait) {
        // The writes queued while this batch lost join it: they would run after it anyway, and
        // one commit of them all is what keeps a server that loses races from falling behind.
        std::lock_guard<std::mutex> queued(m_impl.jobMutex);
        m_jobs.insert(m_jobs.end(), m_impl.jobs.begin(), m_impl.jobs.end());
        m_impl.jobs.clear();
      }
      const size_t ran = RunPending();
      const int rc = CommitRan(ran);
      wait = rc == kConflict;
      if (wait) ++losses;
    }
    FeedRemote();
  }

 private:
  // Runs the undecided operations in order, each on the tree the ones before it left; stops
  // after one that left the tree stale (the ones after it run again once it is reloaded). The
  // end of the jobs run.
  size_t RunPending() {
    size_t i = m_from;
    for (; i < m_jobs.size(); ++i) {
      SharedJob &job = *m_jobs[i];
      job.target->erase(job.target->begin() + static_cast<std::ptrdiff_t>(job.base), job.target->end());
      job.steps.clear();
      m_impl.job = &job;
      try {
        job.result = job.operation(job.target);
      } catch (...) {
        job.result = kInternalError;
      }
      m_impl.job = nullptr;
      if (job.result != kOk) {
        job.steps.clear();
        job.target->erase(job.target->begin() + static_cast<std::ptrdiff_t>(job.base), job.target->end());
      }
      bool stale;
      {
        std::shared_lock<std::shared_mutex> lock(m_tree.m_mutex);
        stale = m_impl.stale;
      }
      if (stale) return i + 1;
    }
    return i;
  }

  // Commits the changes of the jobs run up to `ran`, in order, as few transactions as the
  // store's limits allow. kConflict when one lost a race (its jobs and those after it run
  // again after the catch-up); kOk otherwise.
  int CommitRan(size_t ran) {
    bool committed = false;  // a commit of this try held: the tree up to it was the latest
    while (m_from < ran) {
      size_t withSteps = 0;
      for (size_t i = m_from; i < ran; ++i) withSteps += m_jobs[i]->steps.empty() ? 0 : 1;
      if (withSteps == 0) {
        // Refusals and writes that change nothing, after the last commit: they stand when the
        // tree they ran on was the latest: a commit of this try just held, or the store says
        // so, or the store said otherwise after they arrived and the tree has since been brought
        // up to what it said then (asking again could go on while other servers write).
        const bool caughtUp = m_checkedUpTo > 0 && ran <= m_checkedUpTo;
        m_checkedUpTo = 0;
        const int current = committed || caughtUp ? kOk : m_impl.shared->CheckCurrent();
        if (current == kConflict) {
          m_checkedUpTo = ran;
          return kConflict;
        }
        Decide(ran, current);
        return kOk;
      }
      size_t take = withSteps, end = ran;
      int rc;
      for (;;) {
        end = EndAfter(take);
        rc = CommitChunk(end);
        if (rc != kTooLarge || take == 1) break;
        take /= 2;  // above the limits: split the batch, never a write
      }
      if (rc == kOk) {
        committed = true;
        Decide(end, kOk);
        continue;
      }
      {
        // Nothing of this chunk is stored: the tree goes back to the store's view.
        std::unique_lock<std::shared_mutex> lock(m_tree.m_mutex);
        try {
          m_impl.ReloadFromStore();
        } catch (...) {
          m_impl.stale = true;
        }
      }
      m_checkedUpTo = 0;
      if (rc == kConflict) return kConflict;
      if (rc == kTooLarge) {
        // The chunk's one write is too large on its own: it is refused, the writes before it
        // (which changed nothing) and after it run again on the reloaded tree.
        m_jobs[end - 1]->result = kTooLarge;
        m_jobs[end - 1]->target->erase(
            m_jobs[end - 1]->target->begin() + static_cast<std::ptrdiff_t>(m_jobs[end - 1]->base),
            m_jobs[end - 1]->target->end());
        // The decided ones lead the list.
        std::rotate(m_jobs.begin() + static_cast<std::ptrdiff_t>(m_from),
                    m_jobs.begin() + static_cast<std::ptrdiff_t>(end) - 1,
                    m_jobs.begin() + static_cast<std::ptrdiff_t>(end));
        ++m_from;
        return kOk;
      }
      Decide(m_jobs.size(), rc);  // the store fails: nothing of the rest is sent either
      return kOk;
    }
    return kOk;
  }

  // The end of the jobs from m_from that hold the next `take` writes with steps.
  size_t EndAfter(size_t take) const {
    size_t i = m_from;
    for (; take > 0; ++i) take -= m_jobs[i]->steps.empty() ? 0 : 1;
    return i;
  }

  // One transaction of the steps of jobs [m_from, end); on kOk their changes (with the commit's
  // revision) go to the subscriber after the other servers' changes caught up before it.
  int CommitChunk(size_t end) {
    std::vector<CStoreStep> steps;
    std::vector<CTreeChange> changes;
    for (size_t i = m_from; i < end; ++i) {
      SharedJob &job = *m_jobs[i];
      steps.insert(steps.end(), job.steps.begin(), job.steps.end());
      changes.insert(changes.end(), job.target->begin() + static_cast<std::ptrdiff_t>(job.base),
                     job.target->end());
    }
    const std::string note = EncodeChangeNote(changes.begin(), changes.end());
    int rc;
    try {
      rc = m_impl.shared->Commit(steps, note);
    } catch (...) {
      rc = kStoreError;
    }
    if (rc != kOk) return rc;
    // The changes carry the revision that made them (the sessions' owners are told apart by it).
    const int64_t revision = m_impl.shared->LastCommitRevision();
    for (size_t i = m_from; i < end; ++i) {
      SharedJob &job = *m_jobs[i];
      for (size_t c = job.base; c < job.target->size(); ++c) (*job.target)[c].revision = revision;
    }
    for (CTreeChange &change : changes) change.revision = revision;
    FeedRemote();
    if (!changes.empty()) m_tree.Feed(revision, &changes);
    return kOk;
  }

  // Jobs [m_from, end) are decided: with their own results, or all with `result` when it is
  // not kOk.
  void Decide(size_t end, int result) {
    for (; m_from < end; ++m_from) {
      if (result != kOk) m_jobs[m_from]->result = result;
    }
  }

 public:
  // Runs one batch to the end (the caller leads it): every job of it is decided on return.
  static void Lead(CRegistryTree &tree, std::vector<SharedJob *> *jobs) {
    Impl &impl = *tree.m_impl;
    std::lock_guard<std::mutex> serial(impl.sharedWriteMutex);
    SharedBatch batch(tree, jobs);
    t_batchTree = &tree;
    try {
      batch.Run();
    } catch (...) {
      // Only allocation failure gets here: what the tree holds is unsure, reload it.
      impl.job = nullptr;
      {
        std::unique_lock<std::shared_mutex> lock(tree.m_mutex);
        impl.stale = true;
      }
      batch.Decide(jobs->size(), kInternalError);
    }
    t_batchTree = nullptr;
  }

  // The other servers' changes caught up so far, to the subscriber.
  void FeedRemote() {
    std::vector<CTreeChange> remote;
    {
      std::unique_lock<std::shared_mutex> lock(m_tree.m_mutex);
      remote.swap(m_impl.remoteChanges);
    }
    if (!remote.empty()) m_tree.Feed(remote.back().revision, &remote);
  }

 private:
  CRegistryTree &m_tree;
  Impl &m_impl;
  std::vector<SharedJob *> &m_jobs;
  size_t m_from = 0;
  // CheckCurrent found newer commits when the jobs before this one were run: the next try
  // (after the catch-up that brings them) needs not ask again for those jobs.
  size_t m_checkedUpTo = 0;
};

// A write on a shared store, inside an operation that a batch runs (SharedBatch): the change
// under the exclusive lock, its steps kept in the operation's job for the batch's commit.
int CRegistryTree::SharedWrite(CFunctionRef<int()> body) {
  Impl &impl = *m_impl;
  Impl::SharedJob *job = impl.job;
  if (job == nullptr) return kInternalError;  // every write runs inside Retrying
  return Guarded([&]() -> int {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    if (impl.stale && impl.ReloadFromStore() != kOk) return kStoreError;
    std::vector<CStoreStep> steps;
    const int result = impl.Recording(body, &steps);
    if (result == kOk) {
      job->steps.insert(job->steps.end(), std::make_move_iterator(steps.begin()),
                        std::make_move_iterator(steps.end()));
    }
    return result;
  });
}

// Queues the operation for the next batch and waits until it is decided; the first writer
// that finds no batch running runs the queued ones (its own among them) for everybody.
int CRegistryTree::SharedRetrying(std::vector<CTreeChange> *changes,
                                  CFunctionRef<int(std::vector<CTreeChange> *)> operation) {
  Impl &impl = *m_impl;
  return Guarded([&]() -> int {
    std::vector<CTreeChange> own;  // the note needs the changes even when the caller does not
    std::vector<CTreeChange> *target = changes ? changes : &own;
    if (t_batchTree == this) return operation(target);
    Impl::SharedJob job(operation);
    job.target = target;
    job.base = target->size();
    std::unique_lock<std::mutex> lock(impl.jobMutex);
    impl.jobs.push_back(&job);
    while (!job.decided) {
      if (impl.leading) {
        job.wake.wait(lock);
        continue;
      }
      impl.leading = true;
      std::vector<Impl::SharedJob *> batch;
      batch.swap(impl.jobs);
      lock.unlock();
      Impl::SharedBatch::Lead(*this, &batch);
      lock.lock();
      for (Impl::SharedJob *queued : batch) {
        queued->decided = true;
        queued->wake.notify_one();
      }
      impl.leading = false;
      if (!impl.jobs.empty()) impl.jobs.front()->wake.notify_one();  // leads the next batch
    }
    return job.result;
  });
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
