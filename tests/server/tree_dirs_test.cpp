// Directory operations: main paths and failure codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::Bob;
using test::TreeTest;

// These tests drive the directory operations through the tree's public calls and check result
// codes, outputs and resulting structure. Most start from the fixture's /a, which holds directory
// b and values such as v; the depth test builds its own tree. Directories and values share one set
// of names within a parent, yet a value never serves as a directory, so v blocks a new name but
// cannot be entered, renamed or deleted here. CreateCase holds the arguments of one creation and
// its expected code.
struct CreateCase {
  std::string parent;
  std::string name;
  std::string rights;
  int result;
};

// The cases run in order on one tree: the first creates /a/new, which is why the identical second
// one fails. The name x can be reused because each case with it is refused.
TEST_F(TreeTest, CreateDirectoryCodes) {
  const std::vector<CreateCase> cases = {
      {"/a", "new", "", kOk},
      {"/a", "new", "", kAlreadyExists},
      {"/a", "v", "", kAlreadyExists},  // a value holds the name
      {"/a", "b", "", kAlreadyExists},
      {"/nope", "x", "", kPathNotFound},
      {"/a/v", "x", "", kPathNotFound},  // a value is not a directory
      {"/a", "", "", kInvalidArgument},
      {"/a", "x/y", "", kInvalidArgument},
      {"/a", "..", "", kInvalidArgument},
      {"/a", "x", "zzz", kInvalidArgument},
      {"/a", "x", "u:bob=rw", kInvalidArgument},
      {"a", "x", "", kInvalidArgument},
      {"/a", std::string(kMaxNameBytes + 1, 'n'), "", kTooLarge},
      {"/a", "x", std::string(kMaxRightsBytes + 1, 'r'), kTooLarge},
      {"/a", "withrights", "u:bob=r-----;g:staff=rwcdn-", kOk},
  };
  // A fresh list for each case ties the records to the result: one on success, none on failure.
  for (const CreateCase &c : cases) {
    std::vector<CTreeChange> changes;
    EXPECT_EQ(c.result, tree.CreateDirectory(Alice(), c.parent, c.name, c.rights, &changes))
        << c.parent << " " << c.name << " " << c.rights;
    EXPECT_EQ(c.result == kOk ? 1u : 0u, changes.size());
  }
}

// After the loop, path names a directory exactly kMaxDepth levels down. Anything inside it would
// be one level too deep, and values count towards the limit just as directories do.
TEST(TreeDirs, DepthLimit) {
  CRegistryTree tree;
  std::string path = "/";
  for (size_t i = 0; i < kMaxDepth; ++i) {
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), path, "d", "", nullptr)) << i;
    // The root already ends in a slash, so the first step gives "/d" and the next "/d/d"; always
    // adding "/d" would start with "//d".
    path += path == "/" ? "d" : "/d";
  }
  EXPECT_EQ(kTooLarge, tree.CreateDirectory(Alice(), path, "d", "", nullptr));
  EXPECT_EQ(kTooLarge, tree.SetIntValue(Alice(), path, "v", 1, nullptr));
  EXPECT_EQ(kTooLarge, tree.CreateValue(Alice(), path, "v", 2, nullptr));
}

// A missing directory, even under a missing parent, is an answer and not an error: the call
// returns kOk with false. Only bad syntax in the path or name fails.
TEST_F(TreeTest, DirExists) {
  bool exists = false;
  EXPECT_EQ(kOk, tree.DirExists(Bob(), "/", "a", &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(kOk, tree.DirExists(Bob(), "/a", "b", &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(kOk, tree.DirExists(Bob(), "/a", "v", &exists));
  EXPECT_FALSE(exists);
  // Set to true again so that the false below must have been written by the call.
  exists = true;
  EXPECT_EQ(kOk, tree.DirExists(Bob(), "/a", "zz", &exists));
  EXPECT_FALSE(exists);
  exists = true;
  EXPECT_EQ(kOk, tree.DirExists(Bob(), "/x/y", "zz", &exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(kInvalidArgument, tree.DirExists(Bob(), "/a", "", &exists));
  EXPECT_EQ(kInvalidArgument, tree.DirExists(Bob(), "", "a", &exists));
}

// Indexes count from 0 in creation order, not by name: b comes from the fixture, then z, c and m.
// The values in /a are not counted among the four.
TEST_F(TreeTest, SubdirsInCreationOrder) {
  for (const char *n : {"z", "c", "m"}) ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/a", n, "", nullptr));
  uint32_t count = 0;
  EXPECT_EQ(kOk, tree.GetNumberOfSubdirs(Bob(), "/a", &count));
  EXPECT_EQ(4u, count);
  const std::vector<std::string> expected = {"b", "z", "c", "m"};
  for (uint32_t i = 0; i < expected.size(); ++i) {
    std::string name;
    EXPECT_EQ(kOk, tree.GetSubdirByIndex(Bob(), "/a", i, &name));
    EXPECT_EQ(expected[i], name);
  }
  std::string name = "kept";
  // With four subdirectories the last index is 3, so 4 is the first one refused, and a failed call
  // leaves the output as it was.
  EXPECT_EQ(kIndexOutOfRange, tree.GetSubdirByIndex(Bob(), "/a", 4, &name));
  EXPECT_EQ("kept", name);
  EXPECT_EQ(kIndexOutOfRange, tree.GetSubdirByIndex(Bob(), "/a/b", 0, &name));
  EXPECT_EQ(kPathNotFound, tree.GetSubdirByIndex(Bob(), "/nope", 0, &name));
  EXPECT_EQ(kPathNotFound, tree.GetNumberOfSubdirs(Bob(), "/a/v", &count));
  EXPECT_EQ(kOk, tree.GetNumberOfSubdirs(Bob(), "/", &count));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(kOk, tree.GetNumberOfValues(Bob(), "/a/b", &count));
  EXPECT_EQ(0u, count);
}

// c is created after b so that the index check can show the renamed directory staying first; inner
// shows that the contents move with it.
TEST_F(TreeTest, RenameDir) {
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/a", "c", "", nullptr));
  ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/a/b", "inner", 5, nullptr));
  std::vector<CTreeChange> changes;
  EXPECT_EQ(kOk, tree.RenameDir(Alice(), "/a", "b", "renamed", &changes));
  std::string name;
  EXPECT_EQ(kOk, tree.GetSubdirByIndex(Alice(), "/a", 0, &name));
  EXPECT_EQ("renamed", name);  // keeps its place
  int32_t inner = 0;
  EXPECT_EQ(kOk, tree.GetIntValue(Alice(), "/a/renamed", "inner", &inner));
  EXPECT_EQ(5, inner);
  bool exists = true;
  EXPECT_EQ(kOk, tree.DirExists(Alice(), "/a", "b", &exists));
  EXPECT_FALSE(exists);

  // From here each call up to the emptiness check must fail, so the list, cleared once, has to
  // stay empty throughout.
  changes.clear();
  // The new name is taken by a directory in one call and by a value in the next; both block it.
  EXPECT_EQ(kAlreadyExists, tree.RenameDir(Alice(), "/a", "renamed", "c", &changes));
  EXPECT_EQ(kAlreadyExists, tree.RenameDir(Alice(), "/a", "renamed", "v", &changes));
  EXPECT_EQ(kPathNotFound, tree.RenameDir(Alice(), "/a", "gone", "x", &changes));
  EXPECT_EQ(kPathNotFound, tree.RenameDir(Alice(), "/a", "v", "x", &changes));  // a value
  EXPECT_EQ(kPathNotFound, tree.RenameDir(Alice(), "/zz", "b", "x", &changes));
  EXPECT_EQ(kInvalidArgument, tree.RenameDir(Alice(), "/a", "renamed", "x/y", &changes));
  EXPECT_EQ(kInvalidArgument, tree.RenameDir(Alice(), "/a", "renamed", "", &changes));
  EXPECT_EQ(kTooLarge,
            tree.RenameDir(Alice(), "/a", "renamed", std::string(kMaxNameBytes + 1, 'n'), &changes));
  EXPECT_TRUE(changes.empty());
  // Renaming to the same name succeeds instead of colliding with itself, and records no change.
  EXPECT_EQ(kOk, tree.RenameDir(Alice(), "/a", "renamed", "renamed", &changes));
  EXPECT_TRUE(changes.empty());
}

// Without force only an empty directory can go. Force lifts that rule alone: a value, a missing
// parent or an empty name is still refused.
TEST_F(TreeTest, DeleteDirectoryForceAndNot) {
  EXPECT_EQ(kNotEmpty, tree.DeleteDirectory(Alice(), "/", "a", false, nullptr));
  EXPECT_EQ(kOk, tree.DeleteDirectory(Alice(), "/a", "b", false, nullptr));  // empty
  EXPECT_EQ(kPathNotFound, tree.DeleteDirectory(Alice(), "/a", "b", false, nullptr));
  EXPECT_EQ(kPathNotFound, tree.DeleteDirectory(Alice(), "/a", "v", true, nullptr));  // a value
  EXPECT_EQ(kPathNotFound, tree.DeleteDirectory(Alice(), "/q", "a", true, nullptr));
  EXPECT_EQ(kInvalidArgument, tree.DeleteDirectory(Alice(), "/", "", true, nullptr));  // the root stays
  // b was deleted above, so it is rebuilt with a child to make the forced delete reach more than
  // one level down.
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/a", "b", "", nullptr));
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/a/b", "c", "", nullptr));
  std::vector<CTreeChange> changes;
  EXPECT_EQ(kOk, tree.DeleteDirectory(Alice(), "/", "a", true, &changes));
  ASSERT_EQ(1u, changes.size());
  EXPECT_EQ(kActionDeleted, changes[0].action);
  // NodeCount includes the root, so 1 means that nothing below it survived.
  EXPECT_EQ(1u, tree.NodeCount());
}

}  // namespace
}  // namespace shd
