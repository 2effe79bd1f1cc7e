// Rights: texts, evaluation, and refusals for a second, non-administrator user.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::Bob;

// alice owns /p, which nobody else may touch; it holds a directory and a value of each kind.
class PrivateTree : public ::testing::Test {
 protected:
  // "------" names no member and leaves everybody without rights, so alice gets through only as
  // the owner. The items below are created with no rights text and follow the list of /p, which is
  // why a later change to /p reaches them.
  void SetUp() override {
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "p", "------", nullptr));
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/p", "d", "", nullptr));
    ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/p", "i", 1, nullptr));
    ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/p", "s", "x", nullptr));
    ASSERT_EQ(kOk, tree.SetFloatValue(Alice(), "/p", "f", 1, nullptr));
    ASSERT_EQ(kOk, tree.SetBoolValue(Alice(), "/p", "b", true, nullptr));
  }
  CRegistryTree tree;
};

// Runs one table of operations three times: as bob, who must be refused everywhere, as an
// administrator for the reads, and as alice, the owner.
TEST_F(PrivateTree, EveryOperationRefusesTheSecondUser) {
  bool b = false;
  uint32_t n = 0;
  std::string s;
  int32_t i = 0;
  double f = 0;
  ValueType t;
  std::vector<CTreeChange> changes;
  // The lambdas hold the locals above by reference, so those must outlive the table. Row order
  // matters in the owner's pass, where the calls take effect: SetXMLDataTree hands the root an
  // empty "p" and so comes after the rows that use the items of /p. Two rows start from "/", which
  // bob may read: they must be refused because of /p below it.
  const std::vector<std::pair<const char *, std::function<int(const CUserInfo &)>>> ops = {
      {"CreateDirectory",
       [&](const CUserInfo &u) { return tree.CreateDirectory(u, "/p", "x", "", &changes); }},
      {"DirExists", [&](const CUserInfo &u) { return tree.DirExists(u, "/p", "d", &b); }},
      {"RenameDir", [&](const CUserInfo &u) { return tree.RenameDir(u, "/p", "d", "e", &changes); }},
      {"GetNumberOfSubdirs", [&](const CUserInfo &u) { return tree.GetNumberOfSubdirs(u, "/p", &n); }},
      {"GetSubdirByIndex", [&](const CUserInfo &u) { return tree.GetSubdirByIndex(u, "/p", 0, &s); }},
      {"DeleteDirectory",
       [&](const CUserInfo &u) { return tree.DeleteDirectory(u, "/p", "d", false, &changes); }},
      {"DeleteDirectory force",
       [&](const CUserInfo &u) { return tree.DeleteDirectory(u, "/", "p", true, &changes); }},
      {"GetNumberOfValues", [&](const CUserInfo &u) { return tree.GetNumberOfValues(u, "/p", &n); }},
      {"GetValueInfoByIndex",
       [&](const CUserInfo &u) { return tree.GetValueInfoByIndex(u, "/p", 0, &s, &t); }},
      {"CreateValue", [&](const CUserInfo &u) { return tree.CreateValue(u, "/p", "cv", 2, &changes); }},
      {"CreateValueEx",
       [&](const CUserInfo &u) { return tree.CreateValueEx(u, "/p", "cvx", 2, "", &changes); }},
      {"ValueExists", [&](const CUserInfo &u) { return tree.ValueExists(u, "/p", "i", &b); }},
      {"GetValueType", [&](const CUserInfo &u) { return tree.GetValueType(u, "/p", "i", &t); }},
      {"DeleteValue", [&](const CUserInfo &u) { return tree.DeleteValue(u, "/p", "i", &changes); }},
      {"SetIntValue", [&](const CUserInfo &u) { return tree.SetIntValue(u, "/p", "i", 2, &changes); }},
      {"SetIntValue new", [&](const CUserInfo &u) { return tree.SetIntValue(u, "/p", "new", 2, &changes); }},
      {"SetFloatValue", [&](const CUserInfo &u) { return tree.SetFloatValue(u, "/p", "f", 2, &changes); }},
      {"SetBoolValue", [&](const CUserInfo &u) { return tree.SetBoolValue(u, "/p", "b", false, &changes); }},
      {"SetStringValue",
       [&](const CUserInfo &u) { return tree.SetStringValue(u, "/p", "s", "y", &changes); }},
      {"SetValueAsString",
       [&](const CUserInfo &u) { return tree.SetValueAsString(u, "/p", "i", "3", 2, &changes); }},
      {"GetIntValue", [&](const CUserInfo &u) { return tree.GetIntValue(u, "/p", "i", &i); }},
      {"GetFloatValue", [&](const CUserInfo &u) { return tree.GetFloatValue(u, "/p", "f", &f); }},
      {"GetBoolValue", [&](const CUserInfo &u) { return tree.GetBoolValue(u, "/p", "b", &b); }},
      {"GetStringValue", [&](const CUserInfo &u) { return tree.GetStringValue(u, "/p", "s", &s); }},
      {"GetValueAsString", [&](const CUserInfo &u) { return tree.GetValueAsString(u, "/p", "s", &s, &t); }},
      {"SetRights",
       [&](const CUserInfo &u) { return tree.SetRights(u, "/p", "bob", 0, "rwcdna", &changes); }},
      {"SetRights value",
       [&](const CUserInfo &u) { return tree.SetRights(u, "/p/i", "bob", 0, "rwcdna", &changes); }},
      {"GetXMLDataTree", [&](const CUserInfo &u) { return tree.GetXMLDataTree(u, "/p", false, &s); }},
      {"GetXMLDataTreeEx", [&](const CUserInfo &u) { return tree.GetXMLDataTree(u, "/", true, &s); }},
      {"AddXMLDataTree",
       [&](const CUserInfo &u) { return tree.AddXMLDataTree(u, "/p", "<directory name='n'/>", &changes); }},
      {"SetXMLDataTree",
       [&](const CUserInfo &u) { return tree.SetXMLDataTree(u, "/", "<directory name='p'/>", &changes); }},
      {"CheckWatch", [&](const CUserInfo &u) { return tree.CheckWatch(u, "/p/i"); }},
  };
  const std::string before = tree.SaveToText();
  for (const auto &op : ops) {
    // Emptied for each row, so that a change reported by one operation is not blamed on the next.
    changes.clear();
    EXPECT_EQ(kAccessDenied, op.second(Bob())) << op.first;
    EXPECT_TRUE(changes.empty()) << op.first;
  }
  // One comparison covers all rows, since none of them may have altered anything.
  EXPECT_EQ(before, tree.SaveToText());
  // Administrators read everything; the owner may do everything.
  for (const auto &op : ops) {
    const std::string name = op.first;
    // find("Get") == 0 means that the name starts with "Get". The writing rows stay out of this
    // pass because they would alter the tree before the owner's turn.
    if (name == "CheckWatch" || name == "DirExists" || name.find("Get") == 0) {
      EXPECT_EQ(kOk, op.second(Admin())) << name;
    }
  }
  for (const auto &op : ops) {
    const std::string name = op.first;
    // These would take away what other rows rely on; the forced delete removes /p itself, and the
    // rows after it would find no path.
    if (name.find("Delete") != std::string::npos || name == "RenameDir") continue;
    EXPECT_EQ(kOk, op.second(Alice())) << name;
  }
}

TEST_F(PrivateTree, SetRightsGrantsPerMember) {
  int32_t i = 0;
  EXPECT_EQ(kOk, tree.SetRights(Alice(), "/p", "bob", kMemberUser, "r-----", nullptr));
  EXPECT_EQ(kOk, tree.GetIntValue(Bob(), "/p", "i", &i));  // inherited by the value
  EXPECT_EQ(kAccessDenied, tree.SetIntValue(Bob(), "/p", "i", 5, nullptr));
  // Being able to read does not let bob raise his own entry: that takes the last right, "a", or
  // ownership.
  EXPECT_EQ(kAccessDenied, tree.SetRights(Bob(), "/p", "bob", kMemberUser, "rwcdna", nullptr));

  // A group entry, and a user entry that overrides it.
  CUserInfo carol{"carol", {"staff"}, false};
  // carol is refused before her group has an entry, so the success two lines on is due to the
  // "staff" grant alone.
  EXPECT_EQ(kAccessDenied, tree.SetIntValue(carol, "/p", "i", 5, nullptr));
  EXPECT_EQ(kOk, tree.SetRights(Alice(), "/p", "staff", kMemberGroup, "rw----", nullptr));
  EXPECT_EQ(kOk, tree.SetIntValue(carol, "/p", "i", 5, nullptr));
  // Entries are not added up. The list of /p/i holds "rw----" for staff and "r-----" for carol; a
  // union would let her write, but her user entry decides alone and the next write is refused.
  EXPECT_EQ(kOk, tree.SetRights(Alice(), "/p/i", "carol", kMemberUser, "r-----", nullptr));
  EXPECT_EQ(kAccessDenied, tree.SetIntValue(carol, "/p", "i", 6, nullptr));
  // "s" has no list of its own and still follows /p, where staff may write. The refusal is thus
  // about the type and not about rights.
  EXPECT_EQ(kWrongType, tree.SetIntValue(carol, "/p", "s", 6, nullptr));

  // The value got a copy of the inherited list: it keeps bob's entry after /p drops it.
  EXPECT_EQ(kOk, tree.SetRights(Alice(), "/p", "bob", kMemberUser, "------", nullptr));
  // The copy was made by the SetRights call for carol on /p/i, when bob still had "r-----" on /p.
  // "s" never got a list, so it follows /p and is closed to bob at once.
  EXPECT_EQ(kOk, tree.GetIntValue(Bob(), "/p", "i", &i));
  std::string s;
  EXPECT_EQ(kAccessDenied, tree.GetStringValue(Bob(), "/p", "s", &s));

  // Administrators may; "a" lets a member change rights.
  EXPECT_EQ(kOk, tree.SetRights(Admin(), "/p", "bob", kMemberUser, "r----a", nullptr));
  EXPECT_EQ(kOk, tree.SetRights(Bob(), "/p", "guests", kMemberGroup, "r-----", nullptr));
}

TEST_F(PrivateTree, SetRightsArguments) {
  // alice owns /p, so none of the refusals here can come from missing rights. The member kind is 0
  // for a user or 1 for a group; the values just outside that range are refused.
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "bob", 2, "r-----", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "bob", -1, "r-----", nullptr));
  // A rights text has exactly six places, each with its own letter or "-". These have five, seven,
  // and an "x" where "c" belongs.
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "bob", 0, "r----", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "bob", 0, "r------", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "bob", 0, "rwxdna", nullptr));
  // A member name may not be empty, nor hold ";" or "=", which separate the parts of a text such
  // as "u:bob=------;g:*=rwcdn-".
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "", 0, "r-----", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "a;b", 0, "r-----", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "a=b", 1, "r-----", nullptr));
  // "*" is accepted as a group only; the same call with kind 1 succeeds at the end of this test.
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "/p", "*", 0, "r-----", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetRights(Alice(), "p", "bob", 0, "r-----", nullptr));
  // Three ways to miss: the last item, a directory on the way, and a path that goes on below /p/i,
  // which is a value.
  EXPECT_EQ(kPathNotFound, tree.SetRights(Alice(), "/p/none", "bob", 0, "r-----", nullptr));
  EXPECT_EQ(kPathNotFound, tree.SetRights(Alice(), "/q/none", "bob", 0, "r-----", nullptr));
  EXPECT_EQ(kPathNotFound, tree.SetRights(Alice(), "/p/i/x", "bob", 0, "r-----", nullptr));
  EXPECT_EQ(kOk, tree.SetRights(Alice(), "/p", "*", 1, "r-----", nullptr));
}

TEST(TreeRights, RootDefaults) {
  CRegistryTree tree;
  EXPECT_EQ(kOk, tree.CreateDirectory(Bob(), "/", "x", "", nullptr));
  EXPECT_EQ(kOk, tree.SetIntValue(Bob(), "/", "v", 1, nullptr));
  EXPECT_EQ(kOk, tree.SetIntValue(Alice(), "/", "v", 2, nullptr));  // everyone writes
  EXPECT_EQ(kOk, tree.CheckWatch(Bob(), "/"));
  // Watching a path that does not exist yet is allowed; the rights come from what exists above it,
  // here the root.
  EXPECT_EQ(kOk, tree.CheckWatch(Bob(), "/not/yet/there"));
  EXPECT_EQ(kInvalidArgument, tree.CheckWatch(Bob(), "not a path"));
  // The default root rights let everyone create and write, but not change rights.
  EXPECT_EQ(kAccessDenied, tree.SetRights(Bob(), "/", "bob", 0, "rwcdna", nullptr));
  // Takes writing and creating away from everyone. /x has no list of its own, so the change
  // reaches it as well, and only bob as its owner can still create there.
  EXPECT_EQ(kOk, tree.SetRights(Admin(), "/", "*", 1, "r---n-", nullptr));
  EXPECT_EQ(kAccessDenied, tree.CreateDirectory(Alice(), "/", "y", "", nullptr));
  EXPECT_EQ(kOk, tree.CreateDirectory(Bob(), "/x", "y", "", nullptr));  // bob owns /x
  EXPECT_EQ(kAccessDenied, tree.CreateDirectory(Alice(), "/x", "z", "", nullptr));
  std::string xml;
  EXPECT_EQ(kOk, tree.GetXMLDataTree(Admin(), "/", true, &xml));
  // The root shows a single entry: setting rights for a member that already has one replaces it
  // and adds no second.
  EXPECT_NE(std::string::npos, xml.find("<directory name=\"/\" rights=\"g:*=r---n-\">")) << xml;
}

TEST(TreeRights, ForceDeleteNeedsDeleteOnEverythingBelow) {
  CRegistryTree tree;
  ASSERT_EQ(kOk, tree.CreateDirectory(Bob(), "/", "x", "", nullptr));
  // Only this directory has a list of its own, and it grants bob no "d". He owns /x, but that does
  // not carry over to what others own inside it.
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/x", "locked", "r-----", nullptr));
  ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/x/locked", "v", 1, nullptr));
  const std::string before = tree.SaveToText();
  EXPECT_EQ(kAccessDenied, tree.DeleteDirectory(Bob(), "/", "x", true, nullptr));
  // The refusal must come before anything is removed; a delete that stopped halfway would show up
  // here.
  EXPECT_EQ(before, tree.SaveToText());
  // Owning the parent is not enough for a rename either: the directory itself must allow it.
  EXPECT_EQ(kAccessDenied, tree.RenameDir(Bob(), "/x", "locked", "mine", nullptr));
  EXPECT_EQ(kOk, tree.DeleteDirectory(Alice(), "/", "x", true, nullptr));  // alice owns all below, d on /x
}

TEST(TreeRights, RenameNeedsCreateOnTheParent) {
  CRegistryTree tree;
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "p", "r-----", nullptr));
  // bob gets every right but "a" on the directory itself and only "r" on its parent, so what he is
  // refused next is due to /p.
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/p", "bobs", "rwcdn-", nullptr));
  EXPECT_EQ(kAccessDenied, tree.RenameDir(Bob(), "/p", "bobs", "other", nullptr));
  // The delete succeeds with the same rights, so it asks for "d" on the item and nothing more on
  // the parent than bob has. It also shows that the rename was not refused for lack of "d".
  EXPECT_EQ(kOk, tree.DeleteDirectory(Bob(), "/p", "bobs", false, nullptr));
}

TEST(TreeRights, CheckWatchAndMayHear) {
  CRegistryTree tree;
  // Everyone may do all but change rights, except bob, whose user entry wins over the "*" group.
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "p", "u:bob=------;g:*=rwcdn-", nullptr));
  EXPECT_EQ(kAccessDenied, tree.CheckWatch(Bob(), "/p"));
  // Neither "future" nor "item" exists, so /p, the nearest directory that does, decides for both
  // users.
  EXPECT_EQ(kAccessDenied, tree.CheckWatch(Bob(), "/p/future/item"));
  EXPECT_EQ(kOk, tree.CheckWatch(Alice(), "/p/future/item"));
  CUserInfo carol{"carol", {}, false};
  EXPECT_EQ(kOk, tree.CheckWatch(carol, "/p"));

  std::vector<CTreeChange> changes;
  ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/p", "v", 1, &changes));
  ASSERT_EQ(1u, changes.size());
  // MayHearChange gets no tree, only the user and the change, so the change itself has to carry
  // the owner and rights it is judged by.
  EXPECT_FALSE(MayHearChange(Bob(), changes[0]));
  EXPECT_TRUE(MayHearChange(Alice(), changes[0]));
  EXPECT_TRUE(MayHearChange(carol, changes[0]));
  EXPECT_TRUE(MayHearChange(Admin(), changes[0]));

  // A delete is judged by the rights the item had.
  changes.clear();
  ASSERT_EQ(kOk, tree.DeleteValue(Alice(), "/p", "v", &changes));
  ASSERT_EQ(1u, changes.size());
  EXPECT_FALSE(MayHearChange(Bob(), changes[0]));
  EXPECT_TRUE(MayHearChange(carol, changes[0]));

  // A change that carries no rights is kept from ordinary users; only an administrator hears of
  // it.
  CTreeChange bare;
  EXPECT_FALSE(MayHearChange(carol, bare));
  EXPECT_TRUE(MayHearChange(Admin(), bare));
}

}  // namespace
}  // namespace shd
