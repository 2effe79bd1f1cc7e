// The tree on a store: every write reaches the store before it returns, a reopened store gives
// the same tree, a refused commit leaves tree and store as they were, and concurrent writers
// share commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "server/stores/tree_store.h"
#include "tests/server/store_double.h"
#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::Bob;
using test::CStoreDouble;
using test::SameBytes;

std::unique_ptr<CTreeStore> Sqlite(const std::string &path) {
  std::string error;
  auto store = OpenSqliteStore(path, StoreSync::kFull, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

// The dump of a tree loaded from the store file, by a tree of its own.
std::string Reopened(const std::string &path) {
  CRegistryTree tree;
  size_t loaded = 0;
  EXPECT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
  return tree.SaveToText();
}

struct Step {
  const char *what;
  std::function<int(CRegistryTree &)> run;
};

const std::vector<Step> &EveryKindOfWrite() {
  static const std::vector<Step> steps = {
      {"create directories",
       [](CRegistryTree &t) {
         int rc = t.CreateDirectory(Alice(), "/", "a", "", nullptr);
         if (rc == kOk) rc = t.CreateDirectory(Alice(), "/a", "x", "g:*=r-----;u:bob=rw----", nullptr);
         if (rc == kOk) rc = t.CreateDirectory(Alice(), "/a", "y", "", nullptr);
         if (rc == kOk) rc = t.CreateDirectory(Alice(), "/a", "z", "", nullptr);
         return rc;
       }},
      {"create typed values",
       [](CRegistryTree &t) {
         int rc = t.CreateValueEx(Alice(), "/a", "cv", 4, "u:bob=r-----", nullptr);
         if (rc == kOk) rc = t.CreateValue(Bob(), "/a/y", "b", 3, nullptr);
         return rc;
       }},
      {"set every type",
       [](CRegistryTree &t) {
         std::string bytes;
         for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
         int rc = t.SetIntValue(Alice(), "/a", "i", -2147483647 - 1, nullptr);
         if (rc == kOk) rc = t.SetFloatValue(Alice(), "/a", "f", 0.1, nullptr);
         if (rc == kOk) rc = t.SetFloatValue(Alice(), "/a", "negzero", -0.0, nullptr);
         if (rc == kOk) rc = t.SetFloatValue(Alice(), "/a", "tiny", 4.9e-324, nullptr);
         if (rc == kOk) rc = t.SetValueAsString(Alice(), "/a", "nan", "nan", 4, nullptr);
         if (rc == kOk) rc = t.SetBoolValue(Alice(), "/a", "b", true, nullptr);
         if (rc == kOk) rc = t.SetStringValue(Alice(), "/a", "bytes", bytes, nullptr);
         if (rc == kOk) rc = t.SetStringValue(Alice(), "/a", "empty", "", nullptr);
         if (rc == kOk) rc = t.SetStringValue(Alice(), "/a", "big", std::string(1 << 20, 'q'), nullptr);
         return rc;
       }},
      {"modify and rewrite the same",
       [](CRegistryTree &t) {
         int rc = t.SetIntValue(Alice(), "/a", "i", 7, nullptr);
         if (rc == kOk) rc = t.SetIntValue(Alice(), "/a", "i", 7, nullptr);
         return rc;
       }},
      {"rename keeps the place",
       [](CRegistryTree &t) { return t.RenameDir(Alice(), "/a", "y", "w", nullptr); }},
      {"set rights",
       [](CRegistryTree &t) {
         int rc = t.SetRights(Alice(), "/a/w", "carol", 0, "rw----", nullptr);
         if (rc == kOk) rc = t.SetRights(Alice(), "/a/i", "staff", 1, "r-----", nullptr);
         if (rc == kOk) rc = t.SetRights(Admin(), "/", "*", 1, "rwcdna", nullptr);
         return rc;
       }},
      {"delete a value and a full directory",
       [](CRegistryTree &t) {
         int rc = t.DeleteValue(Alice(), "/a", "f", nullptr);
         if (rc == kOk) rc = t.CreateDirectory(Alice(), "/a/z", "deep", "", nullptr);
         if (rc == kOk) rc = t.SetIntValue(Alice(), "/a/z/deep", "v", 1, nullptr);
         if (rc == kOk) rc = t.DeleteDirectory(Alice(), "/a", "z", true, nullptr);
         return rc;
       }},
      {"add documents",
       [](CRegistryTree &t) {
         int rc =
             t.AddXMLDataTree(Alice(), "/a",
                              "<directory name=\"doc\"><value name=\"v\" type=\"integer\">5</value>"
                              "<directory name=\"in\"><value name=\"s\" type=\"string\">t</value></directory>"
                              "</directory>",
                              nullptr);
         if (rc == kOk)
           rc = t.AddXMLDataTree(
               Admin(), "/a",
               "<directory name=\"/\"><value name=\"r1\" type=\"boolean\" owner=\"dora\">1</value>"
               "<directory name=\"r2\" rights=\"g:*=rw----\"/></directory>",
               nullptr);
         return rc;
       }},
      {"replace a directory in its place",
       [](CRegistryTree &t) {
         return t.SetXMLDataTree(
             Alice(), "/a", "<directory name=\"x\"><value name=\"n\" type=\"float\">2.5</value></directory>",
             nullptr);
       }},
      {"replace a directory's content and rights",
       [](CRegistryTree &t) {
         return t.SetXMLDataTree(Admin(), "/a/doc",
                                 "<directory name=\"/\" rights=\"u:bob=rwcdna\"><value name=\"only\" "
                                 "type=\"integer\">9</value></directory>",
                                 nullptr);
       }},
      {"replace a directory's content and owner",
       [](CRegistryTree &t) {
         return t.SetXMLDataTree(Admin(), "/a/doc",
                                 "<directory name=\"/\" owner=\"erin\"><directory name=\"sub\"/>"
                                 "<value name=\"only\" type=\"integer\">9</value></directory>",
                                 nullptr);
       }},
      {"load a whole tree",
       [](CRegistryTree &t) {
         CRegistryTree other;
         other.CreateDirectory(Alice(), "/", "loaded", "", nullptr);
         other.SetIntValue(Bob(), "/loaded", "v", 3, nullptr);
         other.CreateDirectory(Alice(), "/", "second", "u:bob=r-----", nullptr);
         return t.LoadFromText(other.SaveToText(), nullptr);
       }},
      {"write after the load",
       [](CRegistryTree &t) { return t.SetIntValue(Alice(), "/loaded", "w", 4, nullptr); }},
      // Reset answers nothing: a reset the store refused leaves more than the root.
      {"reset",
       [](CRegistryTree &t) {
         t.Reset(nullptr);
         return t.NodeCount() == 1 ? kOk : kStoreError;
       }},
      {"write after the reset",
       [](CRegistryTree &t) { return t.SetIntValue(Alice(), "/", "after", 1, nullptr); }},
  };
  return steps;
}

TEST(TreeStore, EveryWriteIsInTheStoreWhenItReturns) {
  CTempDir dir("store");
  const std::string path = dir.Path() + "/registry.db";
  CRegistryTree tree;
  size_t loaded = 99;
  ASSERT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
  EXPECT_EQ(0u, loaded);
  ASSERT_EQ(kOk, tree.StoreWholeTree());
  EXPECT_TRUE(SameBytes(tree.SaveToText(), Reopened(path)));
  for (const Step &step : EveryKindOfWrite()) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(kOk, step.run(tree));
    EXPECT_TRUE(SameBytes(tree.SaveToText(), Reopened(path)));
  }
}

TEST(TreeStore, AReopenedStoreKeepsOrderAndTakesNewWrites) {
  CTempDir dir("store");
  const std::string path = dir.Path() + "/registry.db";
  {
    CRegistryTree tree;
    size_t loaded = 0;
    ASSERT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
    ASSERT_EQ(kOk, tree.StoreWholeTree());
    for (const char *name : {"m", "c", "x", "a"})
      ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", name, "", nullptr));
    ASSERT_EQ(kOk, tree.RenameDir(Alice(), "/", "c", "zz", nullptr));
  }
  CRegistryTree tree;
  size_t loaded = 0;
  ASSERT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
  EXPECT_EQ(5u, loaded);
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "b", "", nullptr));
  ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/m", "v", 1, nullptr));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 5; ++i) {
    std::string name;
    ASSERT_EQ(kOk, tree.GetSubdirByIndex(Alice(), "/", i, &name));
    names.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"m", "zz", "x", "a", "b"}), names);
  EXPECT_TRUE(SameBytes(tree.SaveToText(), Reopened(path)));
}

// Every field of every record alike (ids, parents, orders, names, types, values, owners, rights).
void ExpectSameRecords(const std::map<uint64_t, CStoreItem> &a, const std::map<uint64_t, CStoreItem> &b) {
  ASSERT_EQ(a.size(), b.size());
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    const CStoreItem &p = x->second, &q = y->second;
    EXPECT_TRUE(p.id == q.id && p.parent == q.parent && p.order == q.order && p.name == q.name &&
                p.isValue == q.isValue && p.type == q.type && p.value == q.value && p.owner == q.owner &&
                p.hasRights == q.hasRights && p.rights == q.rights)
        << "record " << p.id << " (" << p.name << ") against " << q.id << " (" << q.name << ")";
  }
}

// A commit that fails changes nothing: the write answers kStoreError, the tree and the store stay
// as they were before it (the same nodes: written whole, the tree gives the store's records), and
// the next write goes through. The tree takes the write back in memory, without reading the
// store; where it reads the store back instead (the fallback) the outcome is the same.
TEST(TreeStore, ARefusedCommitLeavesTreeAndStoreAsTheyWere) {
  for (bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "undone in memory" : "read back from the store");
    auto *store = new CStoreDouble();
    std::atomic<int> loads{0};
    store->OnLoad([&] { ++loads; });
    CRegistryTree tree;
    tree.SetUndoRefusedWrites(undo);
    size_t loaded = 0;
    ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
    ASSERT_EQ(kOk, tree.StoreWholeTree());
    const std::vector<Step> &steps = EveryKindOfWrite();
    for (const Step &step : steps) {
      SCOPED_TRACE(step.what);
      const std::string before = tree.SaveToText();
      const auto stored = store->Items();
      const int loadsBefore = loads;
      store->FailNext(1);
      EXPECT_EQ(kStoreError, step.run(tree));
      EXPECT_EQ(undo ? loadsBefore : loadsBefore + 1, loads.load());
      EXPECT_TRUE(SameBytes(before, tree.SaveToText()));
      ExpectSameRecords(stored, store->Items());
      ASSERT_EQ(kOk, tree.StoreWholeTree());
      ExpectSameRecords(stored, store->Items());
      ASSERT_EQ(kOk, step.run(tree));
      // What the double holds reads back as the tree.
      CRegistryTree copy;
      auto *mirror = new CStoreDouble();
      mirror->SetItems(store->Items());
      ASSERT_EQ(kOk, copy.AttachStore(std::unique_ptr<CTreeStore>(mirror), &loaded));
      EXPECT_TRUE(SameBytes(tree.SaveToText(), copy.SaveToText()));
    }
  }
}

// Where a refused write cannot be undone in memory, the store's tree is put back while readers
// go on: each of 50 refused writes reads the store back only once a reader has made a read since
// it began.
TEST(TreeStore, ReadersGoOnWhileRefusedWritesReadTheStoreBack) {
  auto *store = new CStoreDouble();
  CRegistryTree tree;
  tree.SetUndoRefusedWrites(false);
  size_t loaded = 0;
  ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
  ASSERT_EQ(kOk, tree.StoreWholeTree());
  ASSERT_EQ(kOk, tree.SetIntValue(Admin(), "/", "v", 7, nullptr));
  std::atomic<long> reads{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      int32_t value = 0;
      if (tree.GetIntValue(Admin(), "/", "v", &value) == kOk) ++reads;
    }
  });
  int loadsWithReads = 0;
  bool gaveUp = false;
  store->OnLoad([&] {
    if (gaveUp) return;
    const long before = reads.load();
    if (shdtest::WaitUntil([&] { return reads.load() > before; })) {
      ++loadsWithReads;
    } else {
      gaveUp = true;  // the reader is stalled: the rest would only wait as long again
    }
  });
  for (int i = 0; i < 50; ++i) {
    store->FailNext(1);
    EXPECT_EQ(kStoreError, tree.SetIntValue(Admin(), "/", "v", 100 + i, nullptr)) << i;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(loadsWithReads, 50);
  int32_t value = 0;
  EXPECT_EQ(kOk, tree.GetIntValue(Admin(), "/", "v", &value));
  EXPECT_EQ(value, 7);
}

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
  // Writer i's write, and whether it is in the tree.
  auto write = [&](int i) -> int {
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
  };
  auto applied = [&](int i) -> bool {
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
  };
  std::atomic<int> chainsQueued{0};
  auto chain = [&](int base) -> int {
    CRegistryTree::CDeferredWrites writes(tree);
    int rc = kOk;
    for (int k = 1; k <= 3 && rc == kOk; ++k)
      rc = tree.SetIntValue(Alice(), "/d", "shared", base + k, nullptr);
    if (rc == kOk) rc = tree.RenameDir(Alice(), "/d", "c", "c1", nullptr);
    if (rc == kOk) rc = tree.RenameDir(Alice(), "/d", "c1", "c2", nullptr);
    if (rc == kOk) rc = tree.DeleteDirectory(Alice(), "/d", "c2", true, nullptr);
    if (rc == kOk) rc = tree.CreateDirectory(Alice(), "/d", "c", "", nullptr);
    if (rc == kOk)
      rc = tree.SetXMLDataTree(Admin(), "/d/c",
                               "<directory name=\"/\" owner=\"erin\"><value name=\"n\" type=\"integer\">" +
                                   std::to_string(base) + "</value></directory>",
                               nullptr);
    ++chainsQueued;
    return rc == kOk ? writes.Wait() : -rc;
  };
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

// Changes handed over under the caller's lock reach the stored-changes listener in the order they
// were made, each before its writer's Wait returns; those of a refused commit never do, while
// those of the commit before it still do.
TEST(TreeStore, HandedChangesReachTheListenerInOrderBeforeTheirWritersAnswer) {
  for (bool refuseSecond : {false, true}) {
    SCOPED_TRACE(refuseSecond ? "the second commit is refused" : "both commits are kept");
    auto *store = new CStoreDouble();
    CRegistryTree tree;
    std::mutex heardMutex;
    std::vector<std::string> heard;
    tree.SetStoredChangesListener([&](std::vector<CTreeChange> *changes) {
      std::lock_guard<std::mutex> lock(heardMutex);
      for (const CTreeChange &change : *changes) heard.push_back(change.name);
    });
    size_t loaded = 0;
    ASSERT_EQ(kOk, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
    ASSERT_EQ(kOk, tree.StoreWholeTree());
    const int before = store->Applies();
    if (refuseSecond) store->FailApply(before + 2);
    // The server's write: the change and its hand-over under one lock, the wait outside it.
    std::mutex publish;
    std::vector<std::string> made;  // guarded by publish
    constexpr int kWriters = 8;
    std::vector<int> results(kWriters, -1);
    std::vector<char> heardOnAnswer(kWriters, 0);
    const auto write = [&](int i) {
      const std::string name = "v" + std::to_string(i);
      CRegistryTree::CDeferredWrites writes(tree);
      std::vector<CTreeChange> changes;
      int rc;
      {
        std::lock_guard<std::mutex> lock(publish);
        rc = tree.SetIntValue(Alice(), "/", name, i, &changes);
        made.push_back(name);
        if (writes.HandOver(&changes)) {
          std::lock_guard<std::mutex> heardLock(heardMutex);
          for (const CTreeChange &change : changes) heard.push_back(change.name);
        }
      }
      const int stored = writes.Wait();
      results[i] = rc == kOk ? stored : rc;
      std::lock_guard<std::mutex> heardLock(heardMutex);
      heardOnAnswer[i] = std::find(heard.begin(), heard.end(), name) != heard.end();
    };
    store->Hold(true);
    std::vector<std::thread> writers;
    writers.emplace_back(write, 0);
    ASSERT_TRUE(store->WaitApplies(before + 1));  // the first write's commit is in progress
    for (int i = 1; i < kWriters; ++i) writers.emplace_back(write, i);
    shdtest::WaitUntil([&] { return tree.NodeCount() >= 1 + kWriters; });
    ASSERT_EQ(1u + kWriters, tree.NodeCount());  // the other seven wait for the second commit
    store->Hold(false);
    for (auto &w : writers) w.join();
    std::vector<std::string> expected(made.begin(), refuseSecond ? made.begin() + 1 : made.end());
    EXPECT_EQ(expected, heard);
    EXPECT_EQ(made[0], "v0");
    for (int i = 0; i < kWriters; ++i) {
      const bool kept = i == 0 || !refuseSecond;
      EXPECT_EQ(kept ? kOk : kStoreError, results[i]) << i;
      EXPECT_EQ(kept, heardOnAnswer[i] != 0) << i;
    }
    EXPECT_EQ(refuseSecond ? 2u : 1u + kWriters, tree.NodeCount());
    // With every commit decided, changes handed over are the caller's to pass on at once.
    CRegistryTree::CDeferredWrites writes(tree);
    std::vector<CTreeChange> changes;
    ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/", "late", 1, &changes));
    EXPECT_EQ(kOk, writes.Wait());
    ASSERT_FALSE(changes.empty());
    EXPECT_TRUE(writes.HandOver(&changes));
    EXPECT_EQ("late", changes.front().name);
  }
}

// Records that do not make a tree are refused; nothing is attached.
TEST(TreeStore, RecordsThatMakeNoTreeAreRefused) {
  auto item = [](uint64_t id, uint64_t parent, const char *name, bool isValue, int type, const char *value) {
    CStoreItem i;
    i.id = id;
    i.parent = parent;
    i.order = id;
    i.name = name;
    i.isValue = isValue;
    i.type = type;
    i.value = value;
    return i;
  };
  CStoreItem root = item(1, 0, "", false, 0, "");
  root.hasRights = true;
  root.rights = "g:*=rwcdn-";
  struct Case {
    const char *what;
    std::vector<CStoreItem> items;
  } cases[] = {
      {"no root", {item(2, 1, "a", false, 0, "")}},
      {"missing parent", {root, item(2, 7, "a", false, 0, "")}},
      {"value as parent", {root, item(2, 1, "v", true, 2, "1"), item(3, 2, "a", false, 0, "")}},
      {"name twice", {root, item(2, 1, "a", false, 0, ""), item(3, 1, "a", true, 2, "1")}},
      {"bad value text", {root, item(2, 1, "v", true, 2, "x")}},
      {"bad type", {root, item(2, 1, "v", true, 9, "")}},
      {"bad name", {root, item(2, 1, "a/b", false, 0, "")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::map<uint64_t, CStoreItem> items;
    for (const CStoreItem &i : c.items) items[i.id] = i;
    auto *store = new CStoreDouble();
    store->SetItems(items);
    CRegistryTree tree;
    size_t loaded = 0;
    EXPECT_EQ(kStoreError, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
    EXPECT_EQ(kOk, tree.SetIntValue(Alice(), "/", "still", 1, nullptr));  // memory only, as before
  }
}

}  // namespace
}  // namespace shd
