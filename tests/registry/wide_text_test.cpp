// The conversions between UTF-16 and the runtime's wide texts, on both widths of wchar_t: this
// file is built for Linux (32-bit wchar_t) and for the Windows DLL (16-bit).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "registry/wide_text.h"

namespace {

// The runtime's wide form of these characters: one unit each with a 32-bit wchar_t, surrogate
// pairs above U+FFFF with a 16-bit one.
std::wstring Wide(std::initializer_list<char32_t> characters) {
  std::wstring out;
  for (char32_t c : characters) {
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

struct FromCase {
  std::u16string in;
  std::wstring out;
};

TEST(WideText, FromUtf16CombinesPairsAndReplacesUnpairedSurrogates) {
  const FromCase cases[] = {
      {u"", L""},
      {u"a\u00E9\u20AC", L"a\u00E9\u20AC"},
      {{0xD83D, 0xDE00}, Wide({0x1F600})},
      {{0xD800, u'x'}, Wide({0xFFFD, 'x'})},
      {{u'x', 0xD800}, Wide({'x', 0xFFFD})},
      {{0xDC00, 0xD800}, Wide({0xFFFD, 0xFFFD})},
      {{0xDBFF, 0xDFFF}, Wide({0x10FFFF})},
      {{u'a', 0xD83D, 0xDE00, u'b'}, Wide({'a', 0x1F600, 'b'})},
  };
  for (const FromCase &c : cases) EXPECT_EQ(c.out, widetext::FromUtf16(c.in.c_str()));
  EXPECT_EQ(L"", widetext::FromUtf16(nullptr));
}

TEST(WideText, ToUtf16SplitsCharactersAboveTheBasicPlane) {
  std::vector<std::wstring> in = {
      L"", L"a\u00E9", Wide({0x1F600}), Wide({0x10FFFF}), Wide({0xD800}), Wide({0xDC00, 'x'})};
  std::vector<std::u16string> out = {u"",      u"a\u00E9",    {0xD83D, 0xDE00}, {0xDBFF, 0xDFFF},
                                     {0xFFFD}, {0xFFFD, u'x'}};
  if (sizeof(wchar_t) == 4) {  // a value beyond Unicode fits only a 32-bit unit
    in.push_back({static_cast<wchar_t>(0x110000)});
    out.push_back({0xFFFD});
  }
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], widetext::ToUtf16(in[i].c_str())) << i;
  EXPECT_EQ(u"", widetext::ToUtf16(nullptr));
}

}  // namespace
