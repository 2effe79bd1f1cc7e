// The tree on a store: every write reaches the store before it returns, a reopened store gives
// the same tree, a refused commit leaves tree and store as they were (tree_store_group_test.cpp:
// the writes of concurrent writers in groups).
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
using test::ExpectSameRecords;
using test::SameBytes;

// A failed open is recorded with the store's error text but does not end the test here; the
// caller's own check of AttachStore has to do that.
std::unique_ptr<CTreeStore> Sqlite(const std::string &path) {
  std::string error;
  auto store = OpenSqliteStore(path, StoreSync::kFull, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

// The dump of a tree loaded from the store file, by a tree of its own.
std::string Reopened(const std::string &path) {
  // This opens the file a second time, in one test while the tree under test is still attached to
  // it. The dump therefore shows what has reached the file, not what the other tree holds in
  // memory.
  CRegistryTree tree;
  size_t loaded = 0;
  EXPECT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
  return tree.SaveToText();
}

// One named group of writes. run stops at the first write that fails and returns its code, so a
// refused first write leaves nothing later in the step done.
struct Step {
  const char *what;
  std::function<int(CRegistryTree &)> run;
};

// The steps build on each other and must run in this order: "/a/y" is made first, then renamed to
// "/a/w", which is later given rights. Each step must also change something with its first commit,
// because the refusal test fails just that commit and then runs the same step again. A new step
// has to keep both rules.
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
         // Every byte value except zero, so control characters and bytes that are not valid UTF-8
         // have to survive the store and the dump.
         for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
         // The smallest 32-bit integer, written as a subtraction because 2147483648 does not fit
         // an int as a literal.
         int rc = t.SetIntValue(Alice(), "/a", "i", -2147483647 - 1, nullptr);
         if (rc == kOk) rc = t.SetFloatValue(Alice(), "/a", "f", 0.1, nullptr);
         // Negative zero compares equal to zero, so a lost sign shows only in the text of the
         // dump. The next value is the smallest positive double, which a format with too few
         // digits or a flush to zero would lose.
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
         // The value is already 7, so this write changes nothing and must still answer kOk.
         if (rc == kOk) rc = t.SetIntValue(Alice(), "/a", "i", 7, nullptr);
         return rc;
       }},
      {"rename keeps the place",
       [](CRegistryTree &t) { return t.RenameDir(Alice(), "/a", "y", "w", nullptr); }},
      {"set rights",
       [](CRegistryTree &t) {
         // Rights are set on a directory, on a value ("/a/i" is the integer set earlier) and on
         // the root, the last by Admin.
         int rc = t.SetRights(Alice(), "/a/w", "carol", 0, "rw----", nullptr);
         if (rc == kOk) rc = t.SetRights(Alice(), "/a/i", "staff", 1, "r-----", nullptr);
         if (rc == kOk) rc = t.SetRights(Admin(), "/", "*", 1, "rwcdna", nullptr);
         return rc;
       }},
      {"delete a value and a full directory",
       [](CRegistryTree &t) {
         int rc = t.DeleteValue(Alice(), "/a", "f", nullptr);
         // The directory is filled two levels deep first, so the delete has to take "z", "deep"
         // and "v" out of the store together.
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
         // The document's name "x" picks the child of "/a" to replace. The two steps after this
         // one name the document "/" and aim the path at the directory itself.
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
         // Differs from the step before in carrying an owner instead of rights, and a subdirectory
         // next to a value that has the same name and content as the one it replaces.
         return t.SetXMLDataTree(Admin(), "/a/doc",
                                 "<directory name=\"/\" owner=\"erin\"><directory name=\"sub\"/>"
                                 "<value name=\"only\" type=\"integer\">9</value></directory>",
                                 nullptr);
       }},
      {"load a whole tree",
       [](CRegistryTree &t) {
         // This tree has no store, so building it commits nothing to the store under test; the
         // load is the step's one write there.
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
         // Success is read from the node count, where the root counts as one. Before the reset the
         // tree also holds "loaded", "second" and the values "v" and "w", so a refused reset
         // leaves more than 1.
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
  // Starts at a value an empty store cannot give, so the 0 below shows that AttachStore set it.
  size_t loaded = 99;
  ASSERT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
  EXPECT_EQ(0u, loaded);
  // A new store holds no records, not even the root's; this writes the root before the first
  // comparison.
  ASSERT_EQ(kOk, tree.StoreWholeTree());
  EXPECT_TRUE(SameBytes(tree.SaveToText(), Reopened(path)));
  for (const Step &step : EveryKindOfWrite()) {
    SCOPED_TRACE(step.what);
    // A failed step ends the test, since the later ones need what it made.
    ASSERT_EQ(kOk, step.run(tree));
    EXPECT_TRUE(SameBytes(tree.SaveToText(), Reopened(path)));
  }
}

TEST(TreeStore, AReopenedStoreKeepsOrderAndTakesNewWrites) {
  CTempDir dir("store");
  const std::string path = dir.Path() + "/registry.db";
  {
    // The tree owns its store, so the end of this block closes the file before it is opened again
    // below.
    CRegistryTree tree;
    size_t loaded = 0;
    ASSERT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
    ASSERT_EQ(kOk, tree.StoreWholeTree());
    for (const char *name : {"m", "c", "x", "a"})
      ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", name, "", nullptr));
    // The new name would sort last, yet the directory must stay in second place.
    ASSERT_EQ(kOk, tree.RenameDir(Alice(), "/", "c", "zz", nullptr));
  }
  CRegistryTree tree;
  size_t loaded = 0;
  ASSERT_EQ(kOk, tree.AttachStore(Sqlite(path), &loaded));
  // The root and its four directories.
  EXPECT_EQ(5u, loaded);
  // New nodes must continue after the loaded ones: "b" has to come last, behind "a", though it was
  // made by another tree object than its siblings.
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

// A commit that fails changes nothing: the write answers kStoreError, the tree and the store stay
// as they were before it (the same nodes: written whole, the tree gives the store's records), and
// the next write goes through. The tree takes the write back in memory, without reading the
// store; where it reads the store back instead (the fallback) the outcome is the same.
TEST(TreeStore, ARefusedCommitLeavesTreeAndStoreAsTheyWere) {
  // Both ways of taking a write back go through the same steps and must end alike; they differ
  // only in how often the store is loaded.
  for (bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "undone in memory" : "read back from the store");
    // The tree takes ownership below; the bare pointer is kept to steer and inspect the double and
    // is valid only while the tree lives.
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
      // Fails the first commit of the step, and the step then stops, so the state to return to is
      // the one saved just above.
      store->FailNext(1);
      EXPECT_EQ(kStoreError, step.run(tree));
      // The count is taken afresh for each step, since attaching loads the store too. The fallback
      // costs exactly one load per refusal, the undo in memory none.
      EXPECT_EQ(undo ? loadsBefore : loadsBefore + 1, loads.load());
      EXPECT_TRUE(SameBytes(before, tree.SaveToText()));
      ExpectSameRecords(stored, store->Items());
      ASSERT_EQ(kOk, tree.StoreWholeTree());
      ExpectSameRecords(stored, store->Items());
      // The same step now has to go through, which also proves that the refusal left nothing in
      // its way and prepares the tree for the next step.
      ASSERT_EQ(kOk, step.run(tree));
      // What the double holds reads back as the tree.
      CRegistryTree copy;
      // A second double with the same records is loaded instead of the first, which belongs to the
      // tree under test and counts its loads.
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
  // With the undo in memory switched off, each refused write has to load the store.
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
  // Set only after attaching, so the first load is not counted. The callback runs as part of the
  // load and holds it up until the reader finishes one more read. If the tree shut readers out
  // while loading, no read could finish and the wait would run out.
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
    // The new value always differs from 7, so every write reaches a commit and is refused: 50
    // writes, 50 loads.
    store->FailNext(1);
    EXPECT_EQ(kStoreError, tree.SetIntValue(Admin(), "/", "v", 100 + i, nullptr)) << i;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(loadsWithReads, 50);
  int32_t value = 0;
  // After all refusals the value is the one stored before them, not one of 100 to 149.
  EXPECT_EQ(kOk, tree.GetIntValue(Admin(), "/", "v", &value));
  EXPECT_EQ(value, 7);
}

// Records that do not make a tree are refused; nothing is attached.
TEST(TreeStore, RecordsThatMakeNoTreeAreRefused) {
  // The order is taken from the id, so siblings stand in the order of their ids.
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
  // A valid root with id 1 and parent 0. Cases that include it fail because of the records added
  // to it.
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
    // The refused store must not stay attached in part: the write after this succeeds on the tree
    // alone.
    EXPECT_EQ(kStoreError, tree.AttachStore(std::unique_ptr<CTreeStore>(store), &loaded));
    EXPECT_EQ(kOk, tree.SetIntValue(Alice(), "/", "still", 1, nullptr));  // memory only, as before
  }
}

}  // namespace
}  // namespace shd
