// The tree's write path without a store and on a private store: the change under the tree's
// lock, its steps and changes queued for the group committer (commit_queue.h), the hand-over of
// kept changes to the subscriber, and the undo (or the reload) of refused writes.
#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <shared_mutex>

#include "server/base/server_log.h"
#include "server/tree/tree_impl.h"

namespace shd {

thread_local CWriteChanges t_writeChanges;

namespace {

// This thread's open CDeferredWrites (innermost), if any.
thread_local CRegistryTree::CDeferredWrites *t_deferred = nullptr;

// The changes the write's body reported from `base` on, for the subscriber.
std::vector<CTreeChange> WrittenChanges(size_t base) {
  std::vector<CTreeChange> out;
  std::vector<CTreeChange> *list = t_writeChanges.list;
  if (list == nullptr || list->size() <= base) return out;
  const auto from = list->begin() + static_cast<std::ptrdiff_t>(base);
  if (t_writeChanges.callers) {
    out.assign(from, list->end());
  } else {
    out.assign(std::make_move_iterator(from), std::make_move_iterator(list->end()));
  }
  return out;
}

}  // namespace

// What the commit queue's leader does with a group of a private store.
class CRegistryTree::Impl::Committer : public CCommitQueue::CGroupHandler {
 public:
  explicit Committer(CRegistryTree &tree) : m_tree(tree), m_impl(*tree.m_impl) {}

  int CommitGroup(const std::vector<CStoreStep> &steps) override { return m_impl.store->Apply(steps); }

  void GroupKept(uint64_t lastTicket, std::vector<CQueuedWrite> *writes) override {
    // The undo steps of kept writes, and what they kept out of the tree, freed with no lock held.
    std::deque<CWriteUndo> kept;
    {
      std::lock_guard<std::mutex> undo(m_impl.undoMutex);
      while (!m_impl.undoLog.empty() && m_impl.undoLog.front().ticket <= lastTicket) {
        try {
          kept.push_back(std::move(m_impl.undoLog.front()));
        } catch (...) {
          // Freed here instead, under the lock.
        }
        m_impl.undoLog.pop_front();
      }
    }
    for (CQueuedWrite &write : *writes) m_tree.Feed(static_cast<int64_t>(write.ticket), &write.changes);
  }

  // Nothing of the group is stored, and every write queued so far fails with it: this group and
  // those queued on top of it, which were made on its changes and may rest on them. They are
  // undone in memory, last first, under the exclusive lock (no write can come in between).
  // Where that cannot be done, the tree goes back to the store's content instead: after a write
  // that threw while it recorded (the tree is stale), after a reload under queued writes or
  // undo steps that could not be kept (undoLostUpTo), or when undoing fails for want of memory.
  // The store's tree is then built while readers go on; only putting it in place stops them.
  void GroupRefused(int result) override {
    std::deque<CWriteUndo> kept;  // freed last, with no lock held
    std::lock_guard<std::mutex> gate(m_impl.writeGate);
    {
      std::unique_lock<std::shared_mutex> tree(m_tree.m_mutex);
      std::lock_guard<std::mutex> undo(m_impl.undoMutex);
      kept.swap(m_impl.undoLog);
      if (m_impl.undoRefused && !m_impl.stale && m_impl.undoLostUpTo <= m_impl.queue->DoneTicket()) {
        if (m_impl.UndoWrites(&kept)) {
          m_impl.queue->RefuseQueued(result);
          return;
        }
        m_impl.stale = true;
      }
    }
    kept.clear();
    std::unique_ptr<Node> fresh;
    int built = kStoreError;
    try {
      std::vector<CStoreItem> items;
      built = m_impl.store->Load(&items);
      if (built == kOk) built = items.empty() ? kStoreError : Impl::BuildFromItems(&items, &fresh);
    } catch (...) {
      built = kStoreError;
    }
    if (built != kOk) {
      SHD_SLOG_ERROR("the tree cannot be read back from %s after a refused write: the next write tries again",
                     m_impl.store->Describe().c_str());
    }
    std::unique_lock<std::shared_mutex> tree(m_tree.m_mutex);
    if (built == kOk) {
      std::swap(m_impl.root, fresh);
      m_impl.stale = false;
    } else {
      m_impl.stale = true;
    }
    std::lock_guard<std::mutex> undo(m_impl.undoMutex);
    // Undo steps queued meanwhile point into the replaced tree.
    kept.swap(m_impl.undoLog);
    m_impl.undoLostUpTo = m_impl.queue->LastTicket();
    m_impl.queue->RefuseQueued(result);
  }

 private:
  CRegistryTree &m_tree;
  Impl &m_impl;
};

CRegistryTree::Impl::Impl() = default;
CRegistryTree::Impl::~Impl() = default;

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
  if (queue) {
    std::deque<CWriteUndo> lost;
    std::lock_guard<std::mutex> undo(undoMutex);
    lost.swap(undoLog);
    undoLostUpTo = queue->LastTicket();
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

void CRegistryTree::Feed(int64_t sequence, std::vector<CTreeChange> *changes) {
  CChangeSubscriber *subscriber = m_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr || changes->empty()) return;
  try {
    subscriber->OnChanges(sequence, changes);
  } catch (...) {
    // These changes are not passed on, but the later ones still are.
  }
}

int CRegistryTree::Write(CFunctionRef<int()> body) {
  if (m_impl->shared) return SharedWrite(body);
  if (!m_impl->store) return MemoryWrite(body);
  return QueuedWrite(body);
}

// Without a store: the change under the exclusive lock, then its changes to the subscriber
// while the write gate still holds the next write back.
int CRegistryTree::MemoryWrite(CFunctionRef<int()> body) {
  Impl &impl = *m_impl;
  return Guarded([&]() -> int {
    std::lock_guard<std::mutex> gate(impl.writeGate);
    const size_t base = t_writeChanges.list ? t_writeChanges.list->size() : 0;
    int rc;
    {
      std::unique_lock<std::shared_mutex> lock(m_mutex);
      rc = body();
    }
    if (rc != kOk || m_subscriber.load(std::memory_order_acquire) == nullptr) return rc;
    std::vector<CTreeChange> changes;
    try {
      changes = WrittenChanges(base);
    } catch (...) {
      return rc;  // out of memory: these changes are not notified; the write stands
    }
    Feed(++impl.memorySequence, &changes);
    return rc;
  });
}

// On a private store: the change under the exclusive lock, its steps and changes queued in tree
// order, and the call returns once the group it is in is decided (or at once inside a
// CDeferredWrites).
int CRegistryTree::QueuedWrite(CFunctionRef<int()> body) {
  Impl &impl = *m_impl;
  uint64_t ticket = 0;
  // A refused write's undo steps (what left the tree with them) are freed with no lock held.
  std::vector<CUndoStep> undo;
  const int rc = Guarded([&]() -> int {
    std::lock_guard<std::mutex> gate(impl.writeGate);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    if (impl.stale && impl.ReloadFromStore() != kOk) return kStoreError;
    const size_t base = t_writeChanges.list ? t_writeChanges.list->size() : 0;
    std::vector<CStoreStep> steps;
    const int result = impl.Recording(body, &steps, &undo);
    if (result != kOk) return result;
    std::vector<CTreeChange> changes;
    if (m_subscriber.load(std::memory_order_acquire) != nullptr) {
      try {
        changes = WrittenChanges(base);
      } catch (...) {
        changes.clear();  // out of memory: these changes are not notified; the write stands
      }
    }
    // A write that changed nothing still waits for the writes queued before it: what it answers
    // about must be kept too.
    try {
      ticket = impl.queue->Enqueue(&steps, &changes);
    } catch (...) {
      impl.stale = true;  // the tree has the change, the store never gets it
      throw;
    }
    if (ticket != 0 && !undo.empty()) {
      std::lock_guard<std::mutex> undoLock(impl.undoMutex);
      try {
        impl.undoLog.push_back(CWriteUndo{ticket, std::move(undo)});
      } catch (...) {
        impl.undoLostUpTo = ticket;  // kept, but a refusal of it reloads the tree
      }
    }
    return kOk;
  });
  if (rc != kOk || ticket == 0) return rc;
  return AfterWrite(ticket);
}

int CRegistryTree::Retrying(std::vector<CTreeChange> *changes,
                            CFunctionRef<int(std::vector<CTreeChange> *)> operation) {
  if (m_impl->shared) return SharedRetrying(changes, operation);
  const CWriteChanges outer = t_writeChanges;
  std::vector<CTreeChange> own;  // the subscriber needs the changes even when the caller does not
  t_writeChanges.list = changes;
  t_writeChanges.callers = changes != nullptr;
  if (changes == nullptr && m_subscriber.load(std::memory_order_acquire) != nullptr)
    t_writeChanges.list = &own;
  struct Restore {
    CWriteChanges outer;
    ~Restore() { t_writeChanges = outer; }
  } restore{outer};
  return operation(t_writeChanges.list);
}

void CRegistryTree::SetUndoRefusedWrites(bool undo) {
  std::lock_guard<std::mutex> lock(m_impl->undoMutex);
  m_impl->undoRefused = undo;
}

int CRegistryTree::AfterWrite(uint64_t ticket) {
  for (CDeferredWrites *d = t_deferred; d != nullptr; d = d->m_outer) {
    if (&d->m_tree == this) {
      d->m_ticket = std::max(d->m_ticket, ticket);
      return kOk;
    }
  }
  return m_impl->queue->Wait(ticket);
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
      m_impl->shared = dynamic_cast<CSharedTreeStore *>(store.get());
      m_impl->store = std::move(store);
      // A shared store commits each write itself (SharedWrite); the others get the group committer.
      if (!m_impl->shared) {
        m_impl->committer = std::make_unique<Impl::Committer>(*this);
        m_impl->queue = std::make_unique<CCommitQueue>(m_impl->committer.get());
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
