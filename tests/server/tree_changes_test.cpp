// The change lists of mutating operations, and which watched sections they match.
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

// Each test runs operations on the fixture's tree and then checks how many CTreeChange records
// came out and what they say. Mutating calls append to the list they are given, so one list can
// gather several calls in order, and it is cleared before each new group. This function compares
// one record field by field and also needs a non-null access. The action and the changed flag are
// separate: writing the same content again still yields a record, but with changed false. Rejected
// calls must add nothing.
void ExpectChange(const CTreeChange &c, int action, const std::string &parent, const std::string &name,
                  bool isValue, ValueType type, const std::string &text, bool changed) {
  EXPECT_EQ(action, c.action);
  EXPECT_EQ(parent, c.parentPath);
  EXPECT_EQ(name, c.name);
  EXPECT_EQ(isValue, c.isValue);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(text, c.valueText);
  EXPECT_EQ(changed, c.changed);
  EXPECT_TRUE(c.access != nullptr);
}

// The fixture starts with /a holding directory b, integer v = 42 and string s = "x". The steps
// share one tree, so later ones rely on what earlier ones left behind.
TEST_F(TreeTest, CreatedModifiedDeleted) {
  std::vector<CTreeChange> ch;
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/a/b", "c", "", &ch));
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionCreated, "/a/b", "c", false, ValueType::kUnknown, "", true);

  ch.clear();
  // The trailing slash must not reach the record: "/a/b/" and "/a/b" both report the parent as
  // "/a/b".
  ASSERT_EQ(kOk, tree.SetFloatValue(Alice(), "/a/b/", "f", 0.1, &ch));
  ASSERT_EQ(kOk, tree.SetFloatValue(Alice(), "/a/b", "f", 0.1, &ch));
  ASSERT_EQ(kOk, tree.SetFloatValue(Alice(), "/a/b", "f", 0.2, &ch));
  ASSERT_EQ(3u, ch.size());
  // Float text carries 17 significant digits, enough to tell neighbouring doubles apart, so 0.1 is
  // reported as 0.10000000000000001.
  ExpectChange(ch[0], kActionCreated, "/a/b", "f", true, ValueType::kFloat, "0.10000000000000001", true);
  ExpectChange(ch[1], kActionModified, "/a/b", "f", true, ValueType::kFloat, "0.10000000000000001", false);
  ExpectChange(ch[2], kActionModified, "/a/b", "f", true, ValueType::kFloat, "0.20000000000000001", true);

  ch.clear();
  ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/a", "v", 42, &ch));
  // "+42" with type 2 (integer) parses to the stored 42. The comparison is on the parsed value,
  // not its spelling, so changed stays false.
  ASSERT_EQ(kOk, tree.SetValueAsString(Alice(), "/a", "v", "+42", 2, &ch));
  ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/a", "s", "x", &ch));
  ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/a", "s", "y", &ch));
  // t does not exist yet, so writing false creates it; the second write finds the same value.
  ASSERT_EQ(kOk, tree.SetBoolValue(Alice(), "/a", "t", false, &ch));
  ASSERT_EQ(kOk, tree.SetBoolValue(Alice(), "/a", "t", false, &ch));
  ASSERT_EQ(6u, ch.size());
  EXPECT_FALSE(ch[0].changed);
  EXPECT_FALSE(ch[1].changed);
  EXPECT_FALSE(ch[2].changed);
  EXPECT_TRUE(ch[3].changed);
  EXPECT_EQ("y", ch[3].valueText);
  EXPECT_EQ(kActionCreated, ch[4].action);
  EXPECT_EQ("false", ch[4].valueText);
  EXPECT_FALSE(ch[5].changed);

  ch.clear();
  // A value created without content starts at 0. Its deletion record keeps the type but leaves the
  // text empty.
  ASSERT_EQ(kOk, tree.CreateValue(Alice(), "/", "top", 2, &ch));
  ASSERT_EQ(kOk, tree.DeleteValue(Alice(), "/", "top", &ch));
  ASSERT_EQ(2u, ch.size());
  ExpectChange(ch[0], kActionCreated, "/", "top", true, ValueType::kInteger, "0", true);
  ExpectChange(ch[1], kActionDeleted, "/", "top", true, ValueType::kInteger, "", true);

  ch.clear();
  // A forced delete of a filled directory gives one record for its top, none for what lay below.
  ASSERT_EQ(kOk, tree.DeleteDirectory(Alice(), "/", "a", true, &ch));
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionDeleted, "/", "a", false, ValueType::kUnknown, "", true);
}

TEST_F(TreeTest, RenameAndRightsChanges) {
  std::vector<CTreeChange> ch;
  ASSERT_EQ(kOk, tree.RenameDir(Alice(), "/a", "b", "c", &ch));
  ASSERT_EQ(2u, ch.size());
  ExpectChange(ch[0], kActionDeleted, "/a", "b", false, ValueType::kUnknown, "", true);
  ExpectChange(ch[1], kActionCreated, "/a", "c", false, ValueType::kUnknown, "", true);

  ch.clear();
  ASSERT_EQ(kOk, tree.SetRights(Alice(), "/a/v", "bob", kMemberUser, "r-----", &ch));
  ASSERT_EQ(kOk, tree.SetRights(Alice(), "/a/v", "bob", kMemberUser, "r-----", &ch));
  ASSERT_EQ(2u, ch.size());
  ExpectChange(ch[0], kActionModified, "/a", "v", true, ValueType::kInteger, "42", true);
  ExpectChange(ch[1], kActionModified, "/a", "v", true, ValueType::kInteger, "42", false);

  ch.clear();
  ASSERT_EQ(kOk, tree.SetRights(Admin(), "/", "bob", kMemberUser, "r-----", &ch));
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionModified, "/", "", false, ValueType::kUnknown, "", true);
  EXPECT_EQ("/", ChangeItemPath(ch[0]));
}

TEST_F(TreeTest, XmlChanges) {
  std::vector<CTreeChange> ch;
  std::string xml;
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Alice(), "/a", false, &xml));
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Alice(), "/", xml, &ch));  // same content, owner alice again
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionReplaced, "/", "a", false, ValueType::kUnknown, "", false);

  ch.clear();
  // The new a is empty, so the old children are lost; a single Replaced record stands for that.
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Alice(), "/", "<directory name='a'/>", &ch));
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionReplaced, "/", "a", false, ValueType::kUnknown, "", true);

  ch.clear();
  // The action depends on whether the name was taken: /a has no n, so the same call now reports
  // Created.
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Alice(), "/a", "<directory name='n'/>", &ch));
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionCreated, "/a", "n", false, ValueType::kUnknown, "", true);

  ch.clear();
  // A directory named "/" stands for the target itself, so its children go straight into /a, with
  // one record per child in document order.
  ASSERT_EQ(kOk, tree.AddXMLDataTree(Alice(), "/a",
                                     "<directory name='/'><value name='x' type='integer'>1</value>"
                                     "<directory name='y'/></directory>",
                                     &ch));
  ASSERT_EQ(2u, ch.size());
  ExpectChange(ch[0], kActionCreated, "/a", "x", true, ValueType::kInteger, "1", true);
  ExpectChange(ch[1], kActionCreated, "/a", "y", false, ValueType::kUnknown, "", true);

  ch.clear();
  // Set at "/", the name "/" means the root, so the whole tree is replaced and only the root node
  // is left to count.
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Admin(), "/", "<directory name='/'/>", &ch));
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionReplaced, "/", "", false, ValueType::kUnknown, "", true);
  EXPECT_EQ(1u, tree.NodeCount());

  ch.clear();
  // The tree is already down to its bare root, so Reset still reports a replacement but with
  // changed false.
  tree.Reset(&ch);
  ASSERT_EQ(1u, ch.size());
  ExpectChange(ch[0], kActionReplaced, "/", "", false, ValueType::kUnknown, "", false);
}

TEST_F(TreeTest, FailuresReportNothing) {
  // The list is never cleared between the calls, so the single check at the end catches a record
  // left by any of them.
  std::vector<CTreeChange> ch;
  EXPECT_EQ(kAlreadyExists, tree.CreateDirectory(Alice(), "/", "a", "", &ch));
  EXPECT_EQ(kWrongType, tree.SetStringValue(Alice(), "/a", "v", "x", &ch));
  EXPECT_EQ(kNotEmpty, tree.DeleteDirectory(Alice(), "/", "a", false, &ch));
  EXPECT_EQ(kMalformedXml, tree.SetXMLDataTree(Alice(), "/", "<directory name='a'>", &ch));
  EXPECT_EQ(kAccessDenied, tree.SetRights(Bob(), "/a", "bob", 0, "rwcdna", &ch));
  EXPECT_TRUE(ch.empty());
  EXPECT_EQ(kOk, tree.SetIntValue(Alice(), "/a", "v", 1, nullptr));  // null change list is fine
}

}  // namespace
}  // namespace shd
