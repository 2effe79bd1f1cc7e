// The attribute guard counts the attributes of each start tag, whatever the reading of odd input,
// and refuses a tag above the limit however the input is split into blocks.
#include "support/attribute_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Tag(unsigned attributes, const std::string &form) {
  std::string tag = "<x";
  for (unsigned i = 0; i < attributes; ++i) tag += " a" + std::to_string(i) + form;
  return tag + ">";
}

std::string Declarations(unsigned count) {
  std::string declarations;
  for (unsigned i = 0; i < count; ++i) {
    declarations += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  }
  return declarations;
}

bool FeedWhole(const std::string &input) {
  CAttributeGuard guard;
  return guard.Feed(input.data(), input.size());
}

bool FeedByteByByte(const std::string &input) {
  CAttributeGuard guard;
  for (char c : input) {
    if (!guard.Feed(&c, 1)) return false;
  }
  return true;
}

}  // namespace

TEST(AttributeGuard, CountsNamesWithAndWithoutValues) {
  constexpr unsigned kMax = CAttributeGuard::kMaxAttributes;
  struct Case {
    std::string input;
    bool accepted;
  } cases[] = {
      {Tag(kMax, "=\"v\""), true},
      {Tag(kMax + 1, "=\"v\""), false},
      {Tag(kMax, ""), true},
      {Tag(kMax + 1, ""), false},  // names without values count as well
      {Tag(kMax + 1, " = 'v'"), false},
      {Tag(kMax + 1, "=v"), false},
      {Tag(kMax + 1, "=\"\""), false},
      {"<x " + std::string(10000, ' ') + "a>", true},
      // Namespace declarations are attributes too.
      {"<e" + Declarations(kMax + 1) + "/>", false},
      {"<e" + Declarations(kMax) + "/>", true},
      // Each tag is counted on its own.
      {Tag(kMax, "=\"1\"") + Tag(kMax, "") + "</x></x>", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FeedWhole(c.input), c.accepted) << c.input.substr(0, 80);
    EXPECT_EQ(FeedByteByByte(c.input), c.accepted) << c.input.substr(0, 80);
  }
}

TEST(AttributeGuard, NothingOutsideStartTagsCountsAndNothingHidesATag) {
  const std::string flood = Tag(CAttributeGuard::kMaxAttributes + 1, "");
  const std::string quotedMarkup = "<x a=\"> b c d > e='\" f='>'>";
  struct Case {
    std::string input;
    bool accepted;
  } cases[] = {
      // Text, quoted values, comments, CDATA, instructions, declarations and end tags hold no
      // attributes, whatever words and '=' they contain.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string(1000, 'w') + "</x>", true},
      {"<x>" + std::string(5000, 'a') + " = b = c </x>", true},
      {"<!-- " + flood + " -->", true},
      {"<![CDATA[" + flood + "]]>", true},
      {"<?pi " + flood + "?>", true},
      {"</x " + flood.substr(2) + ">", true},
      {quotedMarkup, true},
      // ... but they end where the reader ends them, and the flood after them is counted.
      {"<!-- a -- b --->" + flood, false},
      {"<![CDATA[ ]] ]]>" + flood, false},
      {"<?pi a ? > ?>" + flood, false},
      {"<!DOCTYPE x \">\"" + flood, false},  // a declaration ends at its first '>'
      {"<x a=\"'\" " + flood.substr(3), false},
      {"<x \"" + flood.substr(2), false},  // a quote that follows no '=' opens nothing
      {quotedMarkup + flood, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FeedWhole(c.input), c.accepted) << c.input.substr(0, 80);
    EXPECT_EQ(FeedByteByByte(c.input), c.accepted) << c.input.substr(0, 80);
  }
}

TEST(AttributeGuard, StaysTrippedUntilReset) {
  CAttributeGuard guard;
  const std::string flood = Tag(CAttributeGuard::kMaxAttributes + 1, "");
  EXPECT_FALSE(guard.Feed(flood.data(), flood.size()));
  EXPECT_TRUE(guard.Tripped());
  EXPECT_FALSE(guard.Feed("<a/>", 4));
  guard.Reset();
  EXPECT_FALSE(guard.Tripped());
  EXPECT_TRUE(guard.Feed("<a/>", 4));
}
