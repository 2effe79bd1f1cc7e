// Rights texts and the rights a user has by a node's access (server/tree/tree_rights.h), on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tree/tree_rights.h"
#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::Bob;

// Each text that parses is formatted back, so a case checks both directions; for a refused text
// only the result code is compared.
TEST(TreeRightsText, ParseAndFormat) {
  struct Case {
    std::string text;
    int result;
    std::string canonical;
  };
  // A bare six-letter text stands for g:*, so "r-----" comes back as "g:*=r-----". A later entry
  // for the same name replaces the earlier one: "g:*=r-----;------" ends as "g:*=------". Each
  // letter has a fixed place, hence the refusal of "wr----". The overlong text is malformed too,
  // yet must answer kTooLarge, so length takes precedence over syntax.
  const std::vector<Case> cases = {
      {"", kOk, ""},
      {"r-----", kOk, "g:*=r-----"},
      {"rwcdna", kOk, "g:*=rwcdna"},
      {"u:bob=rw----;g:staff=rwcdn-", kOk, "u:bob=rw----;g:staff=rwcdn-"},
      {"u:bob=r-----;u:bob=rw----", kOk, "u:bob=rw----"},
      {"g:*=r-----;------", kOk, "g:*=------"},
      {"u:\xE9l\xE8ve=r-----", kOk, "u:\xE9l\xE8ve=r-----"},
      {"rwx---", kInvalidArgument, ""},
      {"RWCDNA", kInvalidArgument, ""},
      {"wr----", kInvalidArgument, ""},
      {"u:=rw----", kInvalidArgument, ""},
      {"x:bob=rw----", kInvalidArgument, ""},
      {"u:bob", kInvalidArgument, ""},
      {"u:bob=rw---", kInvalidArgument, ""},
      {"u:bob=rw-----", kInvalidArgument, ""},
      {"u:bob=rw----;", kInvalidArgument, ""},
      {";", kInvalidArgument, ""},
      {"u:*=r-----", kInvalidArgument, ""},
      {"u:a\tb=r-----", kInvalidArgument, ""},
      {std::string(kMaxRightsBytes + 1, 'x'), kTooLarge, ""},
  };
  for (const Case &c : cases) {
    std::vector<CRightsEntry> entries;
    EXPECT_EQ(c.result, ParseRights(c.text, &entries)) << c.text;
    if (c.result == kOk) {
      EXPECT_EQ(c.canonical, FormatRights(entries)) << c.text;
    }
  }
  unsigned bits = 0;
  EXPECT_EQ(kOk, ParseMemberRights("r-c-n-", &bits));
  EXPECT_EQ(kRightRead | kRightCreate | kRightNotify, bits);
  EXPECT_EQ("r-c-n-", FormatMemberRights(bits));
  EXPECT_EQ("------", FormatMemberRights(0));
  EXPECT_EQ("rwcdna", FormatMemberRights(kRightsAll));
}

TEST(TreeRightsText, EffectiveRights) {
  CNodeAccess access;
  access.owner = "alice";
  ASSERT_EQ(kOk, ParseRights("u:bob=r-----;g:guests=rw----;g:*=----n-", &access.entries));
  EXPECT_EQ(kRightsAll, EffectiveRights(Alice(), access));  // owner
  EXPECT_EQ(kRightsAll, EffectiveRights(Admin(), access));
  // The g:* entry would add notify, but bob has an entry of his own, so he gets read and nothing
  // from groups.
  EXPECT_EQ(kRightRead, EffectiveRights(Bob(), access));  // a user entry alone decides
  CUserInfo carol{"carol", {"guests", "other"}, false};
  // Without a user entry the group entries add up: guests gives read and write, * gives notify,
  // and "other" has no entry to add.
  EXPECT_EQ(kRightRead | kRightWrite | kRightNotify, EffectiveRights(carol, access));
  CUserInfo dave{"dave", {}, false};
  EXPECT_EQ(kRightNotify, EffectiveRights(dave, access));
  CUserInfo nameless{"", {}, false};
  // Owner and user name are now both empty, so a plain comparison of the two would grant
  // kRightsAll.
  access.owner.clear();
  EXPECT_EQ(kRightNotify, EffectiveRights(nameless, access));  // an empty owner is nobody
}

}  // namespace
}  // namespace shd
