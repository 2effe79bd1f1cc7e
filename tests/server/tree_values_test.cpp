// Value types, their text forms both ways, and the value operations.
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::Bob;
using test::TreeTest;

// SetValueAsString then GetValueAsString, per type.
struct AsStringCase {
  // Numeric type code as callers pass it: 1 string, 2 integer, 3 boolean, 4 float. Other numbers
  // are refused.
  int type;
  std::string in;
  // When this is not kOk, the test ignores out and checks instead that no value came into being.
  int result;
  std::string out;
};

TEST_F(TreeTest, SetAndGetValueAsString) {
  const std::vector<AsStringCase> cases = {
      {1, "hello", kOk, "hello"},
      {1, "", kOk, ""},
      {1, " 5 ", kOk, " 5 "},
      {2, "-2147483648", kOk, "-2147483648"},
      {2, "+17", kOk, "17"},
      {2, "12abc", kInvalidArgument, ""},
      {2, " 5", kInvalidArgument, ""},
      {2, "2147483648", kInvalidArgument, ""},
      {3, "TRUE", kOk, "true"},
      {3, "0", kOk, "false"},
      {3, "yes", kInvalidArgument, ""},
      {4, "0.1", kOk, "0.10000000000000001"},
      {4, "1e400", kInvalidArgument, ""},
      {4, "nan", kOk, "nan"},
      {4, "-INF", kOk, "-inf"},
      {0, "1", kInvalidArgument, ""},
      {5, "1", kInvalidArgument, ""},
      {-1, "1", kInvalidArgument, ""},
  };
  // Each row gets a fresh name, n0, n1 and so on. With a shared name, the first integer row would
  // meet the string left by an earlier row and fail with kWrongType.
  int n = 0;
  for (const AsStringCase &c : cases) {
    std::string name = "n" + std::to_string(n++);
    std::vector<CTreeChange> changes;
    EXPECT_EQ(c.result, tree.SetValueAsString(Alice(), "/a", name, c.in, c.type, &changes)) << c.in;
    if (c.result != kOk) {
      // A refused write must report no change, or watchers would hear of something that never
      // happened.
      EXPECT_TRUE(changes.empty());
      // Preset to true, so that the false expected below can only come from the call.
      bool exists = true;
      EXPECT_EQ(kOk, tree.ValueExists(Alice(), "/a", name, &exists));
      EXPECT_FALSE(exists) << c.in;
      continue;
    }
    std::string text;
    ValueType type = ValueType::kUnknown;
    // Bob reads what Alice wrote. The text comes back in normal form, not as typed: "+17" returns
    // as "17" and "TRUE" as "true".
    EXPECT_EQ(kOk, tree.GetValueAsString(Bob(), "/a", name, &text, &type));
    EXPECT_EQ(c.out, text);
    EXPECT_EQ(c.type, static_cast<int>(type));
  }
}

TEST_F(TreeTest, SetValueAsStringOnAnotherTypeIsWrongType) {
  // "x" is a valid string, so the only ground for refusal is that "v" already holds an integer.
  // Setting never changes the type of an existing value here.
  EXPECT_EQ(kWrongType, tree.SetValueAsString(Alice(), "/a", "v", "x", 1, nullptr));
  // With the matching type the same call overwrites: 42 from SetUp becomes 43.
  EXPECT_EQ(kOk, tree.SetValueAsString(Alice(), "/a", "v", "43", 2, nullptr));
  int32_t v = 0;
  EXPECT_EQ(kOk, tree.GetIntValue(Alice(), "/a", "v", &v));
  EXPECT_EQ(43, v);
}

TEST_F(TreeTest, TypedSettersAndGetters) {
  EXPECT_EQ(kOk, tree.SetIntValue(Alice(), "/a", "i", INT32_MIN, nullptr));
  EXPECT_EQ(kOk, tree.SetFloatValue(Alice(), "/a", "f", 0.1, nullptr));
  EXPECT_EQ(kOk, tree.SetBoolValue(Alice(), "/a", "t", true, nullptr));
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a" and be accepted. Both ways of setting a string must refuse a NUL.
  EXPECT_EQ(kInvalidArgument, tree.SetStringValue(Alice(), "/a", "z", std::string("a\0b", 3), nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetValueAsString(Alice(), "/a", "z", std::string("a\0b", 3), 1, nullptr));
  // A hex escape takes every hex digit that follows, so this literal is two bytes, 'a' and 0x1B.
  // Control bytes other than NUL are thus allowed in a value.
  EXPECT_EQ(kOk, tree.SetStringValue(Alice(), "/a", "z", "a\x01b", nullptr));
  int32_t i = 0;
  double f = 0;
  bool t = false;
  std::string z;
  EXPECT_EQ(kOk, tree.GetIntValue(Bob(), "/a", "i", &i));
  EXPECT_EQ(INT32_MIN, i);
  EXPECT_EQ(kOk, tree.GetFloatValue(Bob(), "/a", "f", &f));
  EXPECT_EQ(0.1, f);
  EXPECT_EQ(kOk, tree.GetBoolValue(Bob(), "/a", "t", &t));
  EXPECT_TRUE(t);
  EXPECT_EQ(kOk, tree.GetStringValue(Bob(), "/a", "z", &z));
  EXPECT_EQ("a\x01b", z);

  // Each getter on a value of another type, and each setter on one.
  EXPECT_EQ(kWrongType, tree.GetIntValue(Bob(), "/a", "f", &i));
  EXPECT_EQ(kWrongType, tree.GetFloatValue(Bob(), "/a", "i", &f));
  EXPECT_EQ(kWrongType, tree.GetBoolValue(Bob(), "/a", "z", &t));
  EXPECT_EQ(kWrongType, tree.GetStringValue(Bob(), "/a", "t", &z));
  // The setters do not convert either: 1 would fit an integer and a float alike, yet the stored
  // type decides.
  EXPECT_EQ(kWrongType, tree.SetIntValue(Alice(), "/a", "f", 1, nullptr));
  EXPECT_EQ(kWrongType, tree.SetFloatValue(Alice(), "/a", "i", 1, nullptr));
  EXPECT_EQ(kWrongType, tree.SetBoolValue(Alice(), "/a", "z", true, nullptr));
  EXPECT_EQ(kWrongType, tree.SetStringValue(Alice(), "/a", "t", "x", nullptr));
  EXPECT_EQ(INT32_MIN, i);  // untouched by the failures

  // Missing values, directories in the way, missing parents.
  EXPECT_EQ(kPathNotFound, tree.GetIntValue(Bob(), "/a", "none", &i));
  // "b" is a directory. Reading it as a value reports it as not found, while writing to it below
  // reports that the name is taken, since directories and values share one set of names.
  EXPECT_EQ(kPathNotFound, tree.GetIntValue(Bob(), "/a", "b", &i));
  EXPECT_EQ(kPathNotFound, tree.GetIntValue(Bob(), "/nope", "v", &i));
  EXPECT_EQ(kAlreadyExists, tree.SetIntValue(Alice(), "/a", "b", 1, nullptr));
  EXPECT_EQ(kPathNotFound, tree.SetIntValue(Alice(), "/nope", "v", 1, nullptr));
  // The parent path names a value, which cannot hold children, so it counts as a missing
  // directory.
  EXPECT_EQ(kPathNotFound, tree.SetIntValue(Alice(), "/a/v", "w", 1, nullptr));
  EXPECT_EQ(kInvalidArgument, tree.SetIntValue(Alice(), "/a", "", 1, nullptr));
}

TEST_F(TreeTest, StringBytesAreStoredAsGiven) {
  // Several of these are not valid UTF-8: a lone 0xE9, the byte 0xFF, and an encoded surrogate (ED
  // A0 80). The tree must neither validate nor repair text, and must keep CR LF as it is.
  const std::vector<std::string> texts = {"\xE9",         "\xC3\xA9",         "a\r\nb<&>\"'",
                                          "\x01\x7f\xff", "\xF0\x9F\x98\x80", "\xED\xA0\x80"};
  for (size_t k = 0; k < texts.size(); ++k) {
    std::string name = "t" + std::to_string(k);
    ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/a", name, texts[k], nullptr));
    std::string back;
    ASSERT_EQ(kOk, tree.GetStringValue(Alice(), "/a", name, &back));
    EXPECT_EQ(texts[k], back);
  }
}

TEST_F(TreeTest, LargeValues) {
  std::string mb(1024 * 1024, 'q');
  EXPECT_EQ(kOk, tree.SetStringValue(Alice(), "/a", "big", mb, nullptr));
  std::string back;
  EXPECT_EQ(kOk, tree.GetStringValue(Alice(), "/a", "big", &back));
  EXPECT_TRUE(test::SameBytes(mb, back));
  // Exactly kMaxValueBytes is still accepted. One byte more is refused, both when replacing an
  // existing value and when the write would create a new one.
  std::string max(kMaxValueBytes, 'm');
  EXPECT_EQ(kOk, tree.SetStringValue(Alice(), "/a", "max", max, nullptr));
  max.push_back('m');
  EXPECT_EQ(kTooLarge, tree.SetStringValue(Alice(), "/a", "max", max, nullptr));
  EXPECT_EQ(kTooLarge, tree.SetValueAsString(Alice(), "/a", "max2", max, 1, nullptr));
}

TEST_F(TreeTest, CreateValueTypesAndZeroValues) {
  // Valid type codes run from 1 to 4; the list tries both neighbours of that range as well as
  // values far from it.
  for (int bad : {0, 5, -1, 100})
    EXPECT_EQ(kInvalidArgument, tree.CreateValue(Alice(), "/a", "x", bad, nullptr));
  EXPECT_EQ(kOk, tree.CreateValue(Alice(), "/a", "cs", 1, nullptr));
  EXPECT_EQ(kOk, tree.CreateValue(Alice(), "/a", "ci", 2, nullptr));
  EXPECT_EQ(kOk, tree.CreateValue(Alice(), "/a", "cb", 3, nullptr));
  EXPECT_EQ(kOk, tree.CreateValueEx(Alice(), "/a", "cf", 4, "r-----", nullptr));
  const std::vector<std::pair<std::string, std::string>> zero = {
      {"cs", ""}, {"ci", "0"}, {"cb", "false"}, {"cf", "0"}};
  for (const auto &z : zero) {
    // The marker matters for "cs", whose expected text is empty: an untouched variable would
    // otherwise pass.
    std::string text = "?";
    ValueType type;
    EXPECT_EQ(kOk, tree.GetValueAsString(Alice(), "/a", z.first, &text, &type));
    EXPECT_EQ(z.second, text) << z.first;
  }
  EXPECT_EQ(kAlreadyExists, tree.CreateValue(Alice(), "/a", "v", 2, nullptr));
  // "b" is a directory, and its name blocks a value of the same name.
  EXPECT_EQ(kAlreadyExists, tree.CreateValue(Alice(), "/a", "b", 2, nullptr));
  EXPECT_EQ(kPathNotFound, tree.CreateValue(Alice(), "/zz", "x", 2, nullptr));
  EXPECT_EQ(kInvalidArgument, tree.CreateValueEx(Alice(), "/a", "x", 2, "rights", nullptr));
  // One byte over the name limit. The type and the parent are valid, so the length alone causes
  // the refusal.
  EXPECT_EQ(kTooLarge, tree.CreateValue(Alice(), "/a", std::string(kMaxNameBytes + 1, 'n'), 2, nullptr));
}

TEST_F(TreeTest, ValueExistsTypeIndexDelete) {
  bool exists = false;
  EXPECT_EQ(kOk, tree.ValueExists(Bob(), "/a", "v", &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(kOk, tree.ValueExists(Bob(), "/a", "b", &exists));  // a directory
  EXPECT_FALSE(exists);
  // The previous call left false here, so the variable is set back to true to make the next result
  // meaningful.
  exists = true;
  // A missing parent is no error for this question: the answer is kOk with false. GetValueType and
  // the getters return kPathNotFound instead.
  EXPECT_EQ(kOk, tree.ValueExists(Bob(), "/missing/deeper", "v", &exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(kInvalidArgument, tree.ValueExists(Bob(), "/a", "", &exists));

  ValueType type = ValueType::kUnknown;
  EXPECT_EQ(kOk, tree.GetValueType(Bob(), "/a", "s", &type));
  EXPECT_EQ(ValueType::kString, type);
  EXPECT_EQ(kPathNotFound, tree.GetValueType(Bob(), "/a", "b", &type));
  EXPECT_EQ(kPathNotFound, tree.GetValueType(Bob(), "/a", "none", &type));

  uint32_t count = 0;
  EXPECT_EQ(kOk, tree.GetNumberOfValues(Bob(), "/a", &count));
  // SetUp put three entries under /a, but the directory "b" is not counted.
  EXPECT_EQ(2u, count);
  std::string name;
  EXPECT_EQ(kOk, tree.GetValueInfoByIndex(Bob(), "/a", 0, &name, &type));
  // Indexes cover values only, in order of creation: "v" is 0 and "s" is 1, although "b" was
  // created before both.
  EXPECT_EQ("v", name);
  EXPECT_EQ(ValueType::kInteger, type);
  EXPECT_EQ(kOk, tree.GetValueInfoByIndex(Bob(), "/a", 1, &name, &type));
  EXPECT_EQ("s", name);
  // A marker to show that an index out of range leaves the output name alone.
  name = "kept";
  EXPECT_EQ(kIndexOutOfRange, tree.GetValueInfoByIndex(Bob(), "/a", 2, &name, &type));
  EXPECT_EQ("kept", name);
  // The largest index guards against arithmetic such as index + 1, which would wrap to 0 and pass
  // a bounds check.
  EXPECT_EQ(kIndexOutOfRange, tree.GetValueInfoByIndex(Bob(), "/a", UINT32_MAX, &name, &type));
  EXPECT_EQ(kPathNotFound, tree.GetValueInfoByIndex(Bob(), "/zz", 0, &name, &type));

  EXPECT_EQ(kOk, tree.DeleteValue(Alice(), "/a", "v", nullptr));
  EXPECT_EQ(kPathNotFound, tree.DeleteValue(Alice(), "/a", "v", nullptr));
  EXPECT_EQ(kPathNotFound, tree.DeleteValue(Alice(), "/a", "b", nullptr));  // a directory
  // "s" was at index 1 before the deletion. Code that deletes while walking by index has to allow
  // for this shift.
  EXPECT_EQ(kOk, tree.GetValueInfoByIndex(Bob(), "/a", 0, &name, &type));
  EXPECT_EQ("s", name);  // the others move up, in order
}

TEST_F(TreeTest, SetCreatesAMissingValueOwnedByTheCaller) {
  // The directory belongs to Alice, yet the new value must belong to Bob, who made the call. The
  // owner is read back from the XML export below.
  EXPECT_EQ(kOk, tree.SetIntValue(Bob(), "/a", "bobs", 1, nullptr));
  std::string xml;
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Admin(), "/a", true, &xml));
  EXPECT_NE(std::string::npos, xml.find("<value name=\"bobs\" type=\"integer\" owner=\"bob\">1</value>"))
      << xml;
}

}  // namespace
}  // namespace shd
