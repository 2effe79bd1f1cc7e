// A full disk under the store: the write that does not fit answers kStoreError (119) and is in
// neither the tree nor the store; every write acknowledged before it stays. The store sits on a
// small tmpfs mounted by the test; where mounting is not allowed, the same run goes through a
// store double that fails the commit at the same point (an injected I/O error).
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "server/tree/registry_tree.h"
#include "server/stores/tree_store.h"
#include "tests/server/store_double.h"

namespace {

const shd::CUserInfo kAlice{"alice", {}, false};

std::string Payload(int i) { return std::to_string(i) + std::string(8192, 'p'); }

class CSmallTmpfs {
 public:
  explicit CSmallTmpfs(const std::string &path) : m_path(path) {
    m_mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
  }
  ~CSmallTmpfs() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_mounted; }

 private:
  std::string m_path;
  bool m_mounted = false;
};

// Writes 8 KiB values until one is refused; returns the acknowledged ones and the refused one.
void FillUp(shd::CRegistryTree *tree, std::vector<int> *acknowledged, int *refused) {
  *refused = -1;
  for (int i = 0; i < 4000; ++i) {
    const int rc = tree->SetStringValue(kAlice, "/", "v" + std::to_string(i), Payload(i), nullptr);
    if (rc != shd::kOk) {
      EXPECT_EQ(shd::kStoreError, rc);
      *refused = i;
      return;
    }
    acknowledged->push_back(i);
  }
}

void ExpectContent(const shd::CRegistryTree &tree, const std::vector<int> &acknowledged, int refused) {
  for (int i : acknowledged) {
    std::string value;
    ASSERT_EQ(shd::kOk, tree.GetStringValue(kAlice, "/", "v" + std::to_string(i), &value)) << i;
    ASSERT_EQ(Payload(i), value) << i;
  }
  bool exists = true;
  EXPECT_EQ(shd::kOk, tree.ValueExists(kAlice, "/", "v" + std::to_string(refused), &exists));
  EXPECT_FALSE(exists);
}

TEST(DiskFull, TheWriteThatDoesNotFitIsRefusedAndNothingEarlierIsLost) {
  CTempDir dir("full");
  CSmallTmpfs tmpfs(dir.Path());
  std::vector<int> acknowledged;
  int refused = -1;
  if (tmpfs.Mounted()) {
    std::cout << "store on a 1 MiB tmpfs" << std::endl;
    const std::string path = dir.Path() + "/registry.db";
    std::string error;
    {
      shd::CRegistryTree tree;
      size_t loaded = 0;
      ASSERT_EQ(shd::kOk,
                tree.AttachStore(shd::OpenSqliteStore(path, shd::StoreSync::kFull, &error), &loaded))
          << error;
      ASSERT_EQ(shd::kOk, tree.StoreWholeTree());
      FillUp(&tree, &acknowledged, &refused);
      ASSERT_GE(refused, 0) << "the tmpfs never filled up";
      ASSERT_FALSE(acknowledged.empty());
      ExpectContent(tree, acknowledged, refused);
      // The disk is still full: the next large write is refused too, and the tree stays whole.
      EXPECT_EQ(shd::kStoreError,
                tree.SetStringValue(kAlice, "/", "again", Payload(0) + Payload(1), nullptr));
      ExpectContent(tree, acknowledged, refused);
    }
    shd::CRegistryTree reopened;
    size_t loaded = 0;
    ASSERT_EQ(shd::kOk,
              reopened.AttachStore(shd::OpenSqliteStore(path, shd::StoreSync::kFull, &error), &loaded))
        << error;
    EXPECT_EQ(acknowledged.size() + 1, loaded);
    ExpectContent(reopened, acknowledged, refused);
  } else {
    std::cout << "tmpfs cannot be mounted here: the commit fails through a store double" << std::endl;
    auto *store = new shd::test::CStoreDouble();
    std::map<uint64_t, shd::CStoreItem> kept;
    {
      shd::CRegistryTree tree;
      size_t loaded = 0;
      ASSERT_EQ(shd::kOk, tree.AttachStore(std::unique_ptr<shd::CTreeStore>(store), &loaded));
      ASSERT_EQ(shd::kOk, tree.StoreWholeTree());
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(shd::kOk, tree.SetStringValue(kAlice, "/", "v" + std::to_string(i), Payload(i), nullptr));
        acknowledged.push_back(i);
      }
      refused = 50;
      store->FailNext(1);
      EXPECT_EQ(shd::kStoreError, tree.SetStringValue(kAlice, "/", "v50", Payload(50), nullptr));
      ExpectContent(tree, acknowledged, refused);
      kept = store->Items();
    }
    auto *copy = new shd::test::CStoreDouble();
    copy->SetItems(kept);
    shd::CRegistryTree reopened;
    size_t loaded = 0;
    ASSERT_EQ(shd::kOk, reopened.AttachStore(std::unique_ptr<shd::CTreeStore>(copy), &loaded));
    ExpectContent(reopened, acknowledged, refused);
  }
}

}  // namespace
