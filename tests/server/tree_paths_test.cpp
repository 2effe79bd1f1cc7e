// Paths as the tree operations take them: a trailing "/" accepted, bad paths refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tree/registry_tree.h"

namespace shd {
namespace {

// Runs tree operations with well and badly formed paths on a tree where /a exists, so that the
// refusals below come from the form of the path or name.
TEST(TreePaths, OperationsTakeTrailingSlashAndRefuseBadPaths) {
  CRegistryTree tree;
  CUserInfo user{"alice", {}, false};
  EXPECT_EQ(kOk, tree.CreateDirectory(user, "/", "a", "", nullptr));
  EXPECT_EQ(kOk, tree.CreateDirectory(user, "/a/", "b", "", nullptr));
  bool exists = false;
  EXPECT_EQ(kOk, tree.DirExists(user, "/a/", "b", &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(kInvalidArgument, tree.CreateDirectory(user, "a", "c", "", nullptr));
  // Only one trailing "/" is dropped; the second leaves an empty component.
  EXPECT_EQ(kInvalidArgument, tree.CreateDirectory(user, "/a//", "c", "", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.CreateDirectory(user, "/a", "c/d", "", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetIntValue(user, "", "v", 1, nullptr));
  // The odd start value shows that a refused call leaves its output alone.
  uint32_t count = 7;
  EXPECT_EQ(kInvalidArgument, tree.GetNumberOfSubdirs(user, "", &count));
  EXPECT_EQ(7u, count);
}

}  // namespace
}  // namespace shd
