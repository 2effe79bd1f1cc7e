// Shared fixtures of the registry tree tests: three users and a small populated tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tree/registry_tree.h"

namespace shd {
namespace test {

// Compares long byte strings without the quadratic diff that EXPECT_EQ prints on a mismatch.
inline ::testing::AssertionResult SameBytes(const std::string &a, const std::string &b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure()
         << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i << ": ..."
         << a.substr(i > 20 ? i - 20 : 0, 60) << "... vs ..." << b.substr(i > 20 ? i - 20 : 0, 60) << "...";
}

inline CUserInfo Admin() { return CUserInfo{"root", {"admins"}, true}; }
inline CUserInfo Alice() { return CUserInfo{"alice", {"staff"}, false}; }
inline CUserInfo Bob() { return CUserInfo{"bob", {"guests"}, false}; }

// /a (dir) holding /a/b (dir), /a/v (integer 42) and /a/s (string "x"), all created by alice.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "a", "", nullptr));
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/a", "b", "", nullptr));
    ASSERT_EQ(kOk, tree.SetIntValue(Alice(), "/a", "v", 42, nullptr));
    ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/a", "s", "x", nullptr));
  }

  std::string Dump() const { return tree.SaveToText(); }

  CRegistryTree tree;
};

}  // namespace test
}  // namespace shd
