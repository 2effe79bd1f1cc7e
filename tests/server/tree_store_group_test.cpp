// The tree's writes on a private store in groups: concurrent writers share one commit, a refused
// group fails with every write queued on top of it and is undone in memory, deferred writes give
// the store's verdict on Wait, and the changes of kept writes reach the tree's subscriber in the
// order of the writes before their writers answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/wait.h"
#include "server/stores/tree_store.h"
#include "tests/server/store_double.h"
#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::CStoreDouble;
using test::ExpectSameRecords;
using test::SameBytes;

// Writes queued while a commit is in progress go to the store together, in one commit; when that
// commit fails, all of them fail and none is in the tree.
TEST(TreeStore, ConcurrentWritersShareOneCommit) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the shared commit fails" : "the shared commit succeeds");
    auto *store = new CStoreDouble();
    CRegistryTree tree;
    size_t loaded = 0;
    ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
    ASSERT_EQ(kOk, tree.StoreWholeTree());
    const int before = store->Applies();
    store->Hold(true);
    constexpr int kWriters = 16;
    std::vector<int> results(kWriters, -1);
    std::vector<std::thread> writers;
    writers.emplace_back([&] { results[0] = tree.SetIntValue(Alice(), "/", "v0", 0, nullptr); });
    ASSERT_TRUE(store->WaitApplies(before + 1));  // the first write's commit is in progress
    for (int i = 1; i < kWriters; ++i) {
      writers.emplace_back(
          [&, i] { results[i] = tree.SetIntValue(Alice(), "/", "v" + std::to_string(i), i, nullptr); });
    }
    // Every write is in the tree (and queued) before any of their commits ends.
    shdtest::WaitUntil([&] { return tree.NodeCount() >= 1 + kWriters; });
    ASSERT_EQ(1u + kWriters, tree.NodeCount());
    if (fail) store->FailNext(1);
    store->Hold(false);
    for (auto &w : writers) w.join();
    // A failed commit also fails everything queued behind it, which is then never sent.
    EXPECT_EQ(before + (fail ? 1 : 2), store->Applies());
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(fail ? kStoreError : kOk, results[i]) << i;
    EXPECT_EQ(fail ? 1u : 1u + kWriters, tree.NodeCount());
    EXPECT_EQ(fail ? 1u : 1u + kWriters, store->Items().size());
  }
}

// Writer i's write on items of its own under /d, and whether it is in the tree.
int WriteOnItsItem(CRegistryTree &tree, int i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
      return tree.DeleteDirectory(Alice(), "/d", "del" + n, true, nullptr);
    case 1:
      return tree.RenameDir(Alice(), "/d", "ren" + n, "renamed" + n, nullptr);
    case 2:
      return tree.SetRights(Alice(), "/d/ren" + n, "bob", 0, "rw----", nullptr);
    default:
      return tree.SetStringValue(Alice(), "/d/ren" + n, "v", "w" + n, nullptr);
  }
}

bool WriteApplied(CRegistryTree &tree, int i) {
  const std::string n = std::to_string(i);
  bool exists = false;
  std::string xml;
  switch (i % 4) {
    case 0:
      return tree.DirExists(Admin(), "/d", "del" + n, &exists) == kOk && !exists;
    case 1:
      return tree.DirExists(Admin(), "/d", "renamed" + n, &exists) == kOk && exists;
    case 2:
      return tree.GetXMLDataTree(Admin(), "/d/ren" + n, true, &xml) == kOk &&
             xml.find("u:bob") != std::string::npos;
    default:
      return tree.ValueExists(Admin(), "/d/ren" + n, "v", &exists) == kOk && exists;
  }
}

// One thread's deferred writes on shared items: a value set again and again, a directory renamed
// twice, deleted, made again, replaced. Counts itself in `queued` once all are queued; the result
// of Wait (or minus the first refusal).
int WriteChain(CRegistryTree &tree, int base, std::atomic<int> *queued) {
  CRegistryTree::CDeferredWrites writes(tree);
  int rc = kOk;
  for (int k = 1; k <= 3 && rc == kOk; ++k) rc = tree.SetIntValue(Alice(), "/d", "shared", base + k, nullptr);
  if (rc == kOk) rc = tree.RenameDir(Alice(), "/d", "c", "c1", nullptr);
  if (rc == kOk) rc = tree.RenameDir(Alice(), "/d", "c1", "c2", nullptr);
  if (rc == kOk) rc = tree.DeleteDirectory(Alice(), "/d", "c2", true, nullptr);
  if (rc == kOk) rc = tree.CreateDirectory(Alice(), "/d", "c", "", nullptr);
  if (rc == kOk)
    rc = tree.SetXMLDataTree(Admin(), "/d/c",
                             "<directory name=\"/\" owner=\"erin\"><value name=\"n\" type=\"integer\">" +
                                 std::to_string(base) + "</value></directory>",
                             nullptr);
  ++*queued;
  return rc == kOk ? writes.Wait() : -rc;
}

// Many writers on their own items, and a chain of writes on shared ones (one thread's deferred
// writes: a value set again and again, a directory renamed twice, deleted, made again, replaced):
// a first write is kept, the group behind it is refused while more writes are made on top of it
// (a third group, never sent). Every write of the refused group and of the one on top answers
// kStoreError, and the tree is undone, without reading the store, to exactly the tree of the
// kept write: the same export and the same records. A later write then works.
TEST(TreeStore, WritesOnTopOfARefusedGroupAreUndoneWithIt) {
  auto *store = new CStoreDouble();
  std::atomic<int> loads{0};
  store->OnLoad([&] { ++loads; });
  CRegistryTree tree;
  size_t loaded = 0;
  ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
  ASSERT_EQ(kOk, tree.StoreWholeTree());
  const int loadsAtStart = loads;
  constexpr int kWriters = 24;  // 12 in the refused group, 12 on top of it
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "d", "", nullptr));
  ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/d", "shared", -1, nullptr));
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/d", "c", "", nullptr));
  ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/d/c", "in", "x", nullptr));
  for (int i = 1; i <= kWriters; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/d", "del" + n, "", nullptr));
    ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/d/del" + n, "s", "t" + n, nullptr));
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/d", "ren" + n, "", nullptr));
  }
  std::atomic<int> chainsQueued{0};
  auto write = [&](int i) { return WriteOnItsItem(tree, i); };
  auto applied = [&](int i) { return WriteApplied(tree, i); };
  auto chain = [&](int base) { return WriteChain(tree, base, &chainsQueued); };
  const int before = store->Applies();
  store->Hold(true);
  std::vector<int> results(kWriters + 1, -1);
  int chainResults[2] = {-1, -1};
  std::vector<std::thread> writers;
  writers.emplace_back([&] { results[0] = tree.SetIntValue(Alice(), "/d", "kept", 1, nullptr); });
  ASSERT_TRUE(store->WaitApplies(before + 1));  // the kept write's commit is in progress
  for (int i = 1; i <= kWriters / 2; ++i) writers.emplace_back([&, i] { results[i] = write(i); });
  writers.emplace_back([&] { chainResults[0] = chain(100); });
  auto groupInTree = [&](int from, int to, int chains) {
    return shdtest::WaitUntil([&] {
      if (chainsQueued.load() < chains) return false;
      for (int i = from; i <= to; ++i) {
        if (!applied(i)) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(groupInTree(1, kWriters / 2, 1));
  // The kept commit goes through; the next one (everything queued so far) is held, then refused.
  store->HoldApply(before + 2);
  store->FailApply(before + 2);
  store->Hold(false);
  ASSERT_TRUE(store->WaitApplies(before + 2));
  for (int i = kWriters / 2 + 1; i <= kWriters; ++i) writers.emplace_back([&, i] { results[i] = write(i); });
  writers.emplace_back([&] { chainResults[1] = chain(200); });
  ASSERT_TRUE(groupInTree(kWriters / 2 + 1, kWriters, 2));
  store->HoldApply(0);
  for (auto &w : writers) w.join();
  EXPECT_EQ(kOk, results[0]);
  for (int i = 1; i <= kWriters; ++i) EXPECT_EQ(kStoreError, results[i]) << i;
  EXPECT_EQ(kStoreError, chainResults[0]);
  EXPECT_EQ(kStoreError, chainResults[1]);
  // The third group was never sent, and nothing was read back from the store.
  EXPECT_EQ(before + 2, store->Applies());
  EXPECT_EQ(loadsAtStart, loads.load());
  for (int i = 1; i <= kWriters; ++i) EXPECT_FALSE(applied(i)) << i;
  int32_t value = 0;
  EXPECT_EQ(kOk, tree.GetIntValue(Alice(), "/d", "kept", &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(kOk, tree.GetIntValue(Alice(), "/d", "shared", &value));
  EXPECT_EQ(-1, value);
  // The tree is the store's: the same export and, written whole, the same records.
  auto sameAsStore = [&] {
    CRegistryTree copy;
    auto *mirror = new CStoreDouble();
    mirror->SetItems(store->Items());
    size_t items = 0;
    EXPECT_EQ(kOk, copy.AttachStore(std::unique_ptr<CTreeStore>(mirror), &items));
    EXPECT_TRUE(SameBytes(copy.SaveToText(), tree.SaveToText()));
  };
  sameAsStore();
  const auto stored = store->Items();
  ASSERT_EQ(kOk, tree.StoreWholeTree());
  ExpectSameRecords(stored, store->Items());
  EXPECT_EQ(kOk, write(kWriters));
  EXPECT_EQ(kOk, chain(300));
  sameAsStore();
}

// Inside CDeferredWrites a write returns once queued; Wait gives the store's verdict.
TEST(TreeStore, DeferredWritesGiveTheStoreResultOnWait) {
  auto *store = new CStoreDouble();
  CRegistryTree tree;
  size_t loaded = 0;
  ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
  ASSERT_EQ(kOk, tree.StoreWholeTree());
  {
    CRegistryTree::CDeferredWrites writes(tree);
    ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/", "kept", 1, nullptr));
    EXPECT_EQ(kOk, writes.Wait());
  }
  EXPECT_EQ(2u, store->Items().size());
  store->FailNext(1);
  {
    CRegistryTree::CDeferredWrites writes(tree);
    ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/", "lost", 1, nullptr));
    EXPECT_EQ(kStoreError, writes.Wait());
  }
  bool exists = true;
  EXPECT_EQ(kOk, tree.ValueExists(Alice(), "/", "lost", &exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(2u, store->Items().size());
}

// A write that changes nothing, made once a refused commit is decided, answers kOk: it stores
// nothing and the tree it read is the store's. (It used to take the refusal of the write before.)
TEST(TreeStore, AWriteThatChangesNothingAfterARefusalAnswersOk) {
  auto *store = new CStoreDouble();
  CRegistryTree tree;
  size_t loaded = 0;
  ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
  ASSERT_EQ(kOk, tree.StoreWholeTree());
  ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/", "v", 1, nullptr));
  store->FailNext(1);
  EXPECT_EQ(kStoreError, tree.SetIntValue(Alice(), "/", "v", 2, nullptr));
  const int applies = store->Applies();
  EXPECT_EQ(kOk, tree.SetIntValue(Alice(), "/", "v", 1, nullptr));
  EXPECT_EQ(kPathNotFound, tree.DeleteValue(Alice(), "/", "none", nullptr));
  EXPECT_EQ(applies, store->Applies());
  int32_t value = 0;
  EXPECT_EQ(kOk, tree.GetIntValue(Alice(), "/", "v", &value));
  EXPECT_EQ(1, value);
}

// Records what the tree hands its subscriber: the changes' names, in order, with the sequences.
class CHeard : public CRegistryTree::CChangeSubscriber {
 public:
  void OnChanges(int64_t sequence, std::vector<CTreeChange> *changes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sequence <= m_last) m_outOfOrder = true;
    m_last = sequence;
    for (const CTreeChange &change : *changes) m_names.push_back(change.name);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names;
  }
  bool Heard(const std::string &name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
  }
  bool OutOfOrder() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outOfOrder;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_names;
  int64_t m_last = 0;
  bool m_outOfOrder = false;
};

// The names of the root's values in creation order: the order the writes were made in.
std::vector<std::string> ValuesInOrder(CRegistryTree &tree) {
  std::vector<std::string> names;
  uint32_t count = 0;
  EXPECT_EQ(kOk, tree.GetNumberOfValues(Admin(), "/", &count));
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    ValueType type;
    EXPECT_EQ(kOk, tree.GetValueInfoByIndex(Admin(), "/", i, &name, &type));
    names.push_back(name);
  }
  return names;
}

// The changes of kept writes reach the subscriber in the order the writes were made, each before
// its writer's call returns, with growing sequences; those of a refused group never do, while
// those of the group before it still do. A write that changed nothing is heard in its place too.
TEST(TreeStore, KeptChangesReachTheSubscriberInOrderBeforeTheirWritersAnswer) {
  for (bool refuseSecond : {false, true}) {
    SCOPED_TRACE(refuseSecond ? "the second commit is refused" : "both commits are kept");
    auto *store = new CStoreDouble();
    CRegistryTree tree;
    CHeard heard;
    tree.Subscribe(&heard);
    size_t loaded = 0;
    ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
    ASSERT_EQ(kOk, tree.StoreWholeTree());
    const int before = store->Applies();
    if (refuseSecond) store->FailApply(before + 2);
    constexpr int kWriters = 8;
    std::vector<int> results(kWriters, -1);
    std::vector<char> heardOnAnswer(kWriters, 0);
    const auto write = [&](int i) {
      const std::string name = "v" + std::to_string(i);
      results[i] = tree.SetIntValue(Alice(), "/", name, i, nullptr);
      heardOnAnswer[i] = heard.Heard(name);
    };
    store->Hold(true);
    std::vector<std::thread> writers;
    writers.emplace_back(write, 0);
    ASSERT_TRUE(store->WaitApplies(before + 1));  // the first write's commit is in progress
    for (int i = 1; i < kWriters; ++i) writers.emplace_back(write, i);
    shdtest::WaitUntil([&] { return tree.NodeCount() >= 1 + kWriters; });
    ASSERT_EQ(1u + kWriters, tree.NodeCount());  // the other seven wait for the second commit
    const std::vector<std::string> made = ValuesInOrder(tree);
    store->Hold(false);
    for (auto &w : writers) w.join();
    ASSERT_EQ(static_cast<size_t>(kWriters), made.size());
    EXPECT_EQ("v0", made[0]);
    std::vector<std::string> expected(made.begin(), refuseSecond ? made.begin() + 1 : made.end());
    EXPECT_EQ(expected, heard.Names());
    for (int i = 0; i < kWriters; ++i) {
      const bool kept = i == 0 || !refuseSecond;
      EXPECT_EQ(kept ? kOk : kStoreError, results[i]) << i;
      EXPECT_EQ(kept, heardOnAnswer[i] != 0) << i;
    }
    EXPECT_EQ(refuseSecond ? 2u : 1u + kWriters, tree.NodeCount());
    // With every commit decided, a write alone is heard before it returns; so is one that
    // changed nothing (it stores nothing).
    ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/", "late", 1, nullptr));
    EXPECT_EQ("late", heard.Names().back());
    const size_t count = heard.Names().size();
    ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/", "late", 1, nullptr));
    EXPECT_EQ(count + 1, heard.Names().size());
    EXPECT_FALSE(heard.OutOfOrder());
    tree.Subscribe(nullptr);
  }
}

// Without a store, many writers' changes reach the subscriber once each, in the order the writes
// were made, before each writer's call returns; failed writes are heard by nobody.
TEST(TreeStore, WithoutAStoreManyWritersAreHeardInTheOrderOfTheirWrites) {
  CRegistryTree tree;
  CHeard heard;
  tree.Subscribe(&heard);
  constexpr int kWriters = 8, kWrites = 200;
  std::atomic<int> missing{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        if (tree.SetIntValue(Alice(), "/", name, i, nullptr) != kOk || !heard.Heard(name)) ++missing;
        EXPECT_EQ(kPathNotFound, tree.SetIntValue(Alice(), "/none", "x", i, nullptr));
      }
    });
  }
  for (auto &w : writers) w.join();
  EXPECT_EQ(0, missing.load());
  EXPECT_EQ(ValuesInOrder(tree), heard.Names());
  EXPECT_FALSE(heard.OutOfOrder());
  tree.Subscribe(nullptr);
}

}  // namespace
}  // namespace shd
