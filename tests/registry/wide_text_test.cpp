#include <gtest/gtest.h>

#include "registry/wide_text.h"

namespace {

struct FromCase {
  std::u16string in;
  std::wstring out;
};

TEST(WideText, FromUtf16CombinesPairsAndReplacesUnpairedSurrogates) {
  const FromCase cases[] = {
      {u"", L""},
      {u"a\u00E9\u20AC", L"a\u00E9\u20AC"},
      {{0xD83D, 0xDE00}, {wchar_t(0x1F600)}},
      {{0xD800, u'x'}, {wchar_t(0xFFFD), L'x'}},
      {{u'x', 0xD800}, {L'x', wchar_t(0xFFFD)}},
      {{0xDC00, 0xD800}, {wchar_t(0xFFFD), wchar_t(0xFFFD)}},
      {{0xDBFF, 0xDFFF}, {wchar_t(0x10FFFF)}},
  };
  for (const FromCase &c : cases) EXPECT_EQ(c.out, widetext::FromUtf16(c.in.c_str()));
  EXPECT_EQ(L"", widetext::FromUtf16(nullptr));
}

TEST(WideText, ToUtf16SplitsCharactersAboveTheBasicPlane) {
  const std::wstring in[] = {
      L"", L"a\u00E9", {wchar_t(0x1F600)}, {wchar_t(0x10FFFF)}, {wchar_t(0xD800)}, {wchar_t(0x110000)}};
  const std::u16string out[] = {u"", u"a\u00E9", {0xD83D, 0xDE00}, {0xDBFF, 0xDFFF}, {0xFFFD}, {0xFFFD}};
  for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
    EXPECT_EQ(out[i], widetext::ToUtf16(in[i].c_str())) << i;
  EXPECT_EQ(u"", widetext::ToUtf16(nullptr));
}

}  // namespace
