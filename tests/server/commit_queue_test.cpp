// The group committer alone: writes queued while a group commits form the next group, committed
// once for all of them by one writer; kept groups hand their changes on in queue order before
// their writers answer; a refused group's writers, and those queued on top of it, all get the
// refusal; many threads at once keep counts and order.
#include "server/tree/commit_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/wait.h"
#include "server/base/result_codes.h"

namespace shd {
namespace {

// A handler that records every group, can hold a commit until released and refuses the groups
// it is told to.
class CRecorder : public CCommitQueue::CGroupHandler {
 public:
  CCommitQueue *queue = nullptr;
  bool refuseByQueue = true;  // GroupRefused calls RefuseQueued itself

  int CommitGroup(const std::vector<CStoreStep> &steps) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<uint64_t> ids;
    for (const CStoreStep &step : steps) ids.push_back(step.item.id);
    m_groups.push_back(ids);
    const size_t number = m_groups.size();
    m_wake.notify_all();
    m_wake.wait(lock, [&] { return m_heldGroup != number; });
    return number == m_refusedGroup ? kStoreError : kOk;
  }
  void GroupKept(uint64_t lastTicket, std::vector<CQueuedWrite> *writes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastKept = lastTicket;
    for (const CQueuedWrite &write : *writes) {
      for (const CTreeChange &change : write.changes) m_kept.push_back(std::stoull(change.name));
    }
  }
  void GroupRefused(int result) override {
    if (refuseByQueue) queue->RefuseQueued(result);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_refusals;
  }

  // The `number`th group (from 1) waits in CommitGroup until Release (or another group is held);
  // it is refused with Refuse.
  void Hold(size_t number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldGroup = number;
    m_wake.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldGroup = 0;
    m_wake.notify_all();
  }
  void Refuse(size_t number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusedGroup = number;
  }
  bool WaitGroups(size_t count) {
    return shdtest::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_groups.size() >= count;
    });
  }
  std::vector<std::vector<uint64_t>> Groups() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_groups;
  }
  std::vector<uint64_t> Kept() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kept;
  }
  int Refusals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusals;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<std::vector<uint64_t>> m_groups;  // the item ids of each group's steps
  std::vector<uint64_t> m_kept;                 // the changes handed on (their numbers)
  uint64_t m_lastKept = 0;
  size_t m_heldGroup = 0, m_refusedGroup = 0;
  int m_refusals = 0;
};

// Writers that queue write `n` (one step, one change, both numbered n) under one ordering lock,
// as the tree does under its own, then wait for their result.
struct CWriters {
  CRecorder recorder;
  CCommitQueue queue{&recorder};
  std::mutex order;
  std::vector<uint64_t> queued;  // the write numbers in queue order; guarded by order

  CWriters() { recorder.queue = &queue; }
  uint64_t Enqueue(uint64_t n) {
    std::vector<CStoreStep> steps(1);
    steps[0].item.id = n;
    std::vector<CTreeChange> changes(1);
    changes[0].name = std::to_string(n);
    std::lock_guard<std::mutex> lock(order);
    queued.push_back(n);
    return queue.Enqueue(&steps, &changes);
  }
  int Write(uint64_t n) { return queue.Wait(Enqueue(n)); }
};

// While the first group commits, the writes that arrive form the second group, committed once
// for all of them; when that one is refused (by the handler or, should it not, by the queue), every
// one of its writers gets the refusal and their changes go nowhere, and so do the writes queued
// on top of it while it was being refused.
TEST(CommitQueue, WritesQueuedDuringACommitShareTheNextOne) {
  struct Case {
    const char *what;
    bool refuse, refuseByQueue;
  } cases[] = {{"kept", false, true}, {"refused", true, true}, {"refused, the queue refuses", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CWriters w;
    w.recorder.refuseByQueue = c.refuseByQueue;
    constexpr int kWriters = 12;
    std::vector<int> results(kWriters + 4, -1);
    w.recorder.Hold(1);
    if (c.refuse) w.recorder.Refuse(2);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = w.Write(0); });
    ASSERT_TRUE(w.recorder.WaitGroups(1));
    for (int i = 1; i < kWriters; ++i) threads.emplace_back([&, i] { results[i] = w.Write(i); });
    ASSERT_TRUE(shdtest::WaitUntil([&] { return w.queue.LastTicket() == kWriters; }));
    w.recorder.Hold(2);  // the first group goes on, the second waits
    ASSERT_TRUE(w.recorder.WaitGroups(2));
    // Queued while the second group commits: the third group, or refused with the second.
    for (int i = kWriters; i < kWriters + 4; ++i) threads.emplace_back([&, i] { results[i] = w.Write(i); });
    ASSERT_TRUE(shdtest::WaitUntil([&] { return w.queue.LastTicket() == kWriters + 4; }));
    w.recorder.Release();
    for (auto &t : threads) t.join();
    const auto groups = w.recorder.Groups();
    ASSERT_EQ(c.refuse ? 2u : 3u, groups.size());
    EXPECT_EQ(std::vector<uint64_t>{0}, groups[0]);
    std::vector<uint64_t> second(w.queued.begin() + 1, w.queued.begin() + kWriters);
    EXPECT_EQ(second, groups[1]);
    EXPECT_EQ(c.refuse ? std::vector<uint64_t>{0} : w.queued, w.recorder.Kept());
    EXPECT_EQ(c.refuse ? 1 : 0, w.recorder.Refusals());
    EXPECT_EQ(kOk, results[0]);
    for (int i = 1; i < kWriters + 4; ++i) EXPECT_EQ(c.refuse ? kStoreError : kOk, results[i]) << i;
    // The queue goes on after a refusal: the next write is a group of its own.
    EXPECT_EQ(kOk, w.Write(99));
    EXPECT_EQ(99u, w.recorder.Kept().back());
  }
}

// A write with no steps and no changes has nothing to wait for when nothing is queued; behind a
// commit in progress it waits for it and is decided with it. A write without steps is decided
// without a commit.
TEST(CommitQueue, WritesWithoutStepsWaitOnlyForTheWritesBeforeThem) {
  CWriters w;
  std::vector<CStoreStep> none;
  std::vector<CTreeChange> nothing;
  EXPECT_EQ(0u, w.queue.Enqueue(&none, &nothing));
  w.recorder.Hold(1);
  w.recorder.Refuse(1);
  int first = -1;
  std::thread writer([&] { first = w.Write(1); });
  ASSERT_TRUE(w.recorder.WaitGroups(1));
  const uint64_t behind = w.queue.Enqueue(&none, &nothing);
  EXPECT_NE(0u, behind);
  int second = -1;
  std::thread waiter([&] { second = w.queue.Wait(behind); });
  w.recorder.Release();
  writer.join();
  waiter.join();
  EXPECT_EQ(kStoreError, first);
  EXPECT_EQ(kStoreError, second);
  std::vector<CTreeChange> changes(1);
  changes[0].name = "7";
  const uint64_t alone = w.queue.Enqueue(&none, &changes);
  EXPECT_EQ(kOk, w.queue.Wait(alone));
  EXPECT_EQ(1u, w.recorder.Groups().size());  // no commit for it
  EXPECT_EQ(std::vector<uint64_t>{7}, w.recorder.Kept());
}

// Many threads writing at once: every write is committed once, in queue order across the groups,
// every change is handed on once in queue order, and every writer gets kOk.
TEST(CommitQueue, ManyWritersKeepCountsAndOrder) {
  CWriters w;
  constexpr int kThreads = 16, kWrites = 300;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        if (w.Write(static_cast<uint64_t>(t) * kWrites + i) != kOk) ++failures[t];
      }
    });
  }
  for (auto &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
  std::vector<uint64_t> committed;
  for (const auto &group : w.recorder.Groups()) committed.insert(committed.end(), group.begin(), group.end());
  ASSERT_EQ(static_cast<size_t>(kThreads * kWrites), w.queued.size());
  EXPECT_EQ(w.queued, committed);
  EXPECT_EQ(w.queued, w.recorder.Kept());
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kWrites), w.queue.DoneTicket());
}

}  // namespace
}  // namespace shd
