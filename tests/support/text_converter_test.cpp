#include "support/text_converter.h"

#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>
#include <string>

namespace {

TEST(TextConverterTest, EmptyTextStaysEmpty) {
  CTextConverter converter{std::locale::classic()};
  EXPECT_EQ(converter.Narrow(u""), "");
  EXPECT_EQ(converter.Widen(""), u"");
}

TEST(TextConverterTest, ClassicLocaleIsLatin1BothWays) {
  std::string bytes;
  std::u16string units;
  for (int b = 0; b < 256; ++b) {
    bytes += static_cast<char>(b);
    units += static_cast<char16_t>(b);
  }
  CTextConverter converter{std::locale::classic()};
  EXPECT_EQ(converter.Widen(bytes), units);
  EXPECT_EQ(converter.Narrow(units), bytes);
  EXPECT_EQ(converter.Narrow(converter.Widen(bytes)), bytes);
}

TEST(TextConverterTest, ClassicLocaleNarrowsWhatLatin1CannotHoldToBlanks) {
  CTextConverter converter{std::locale::classic()};
  EXPECT_EQ(converter.Narrow(u"a\u0100b"), "a b");
  // Each half of a surrogate pair (U+1F600) becomes a blank: one byte per unit.
  const std::u16string pair = {u'x', char16_t(0xD83D), char16_t(0xDE00), u'y'};
  EXPECT_EQ(converter.Narrow(pair), "x  y");
  EXPECT_EQ(converter.Narrow(std::u16string(1, char16_t(0xFFFF))), " ");
}

TEST(TextConverterTest, WideningNeverCombinesUtf8Sequences) {
  CTextConverter converter{std::locale::classic()};
  EXPECT_EQ(converter.Widen("\xC3\xA9"), (std::u16string{char16_t(0xC3), char16_t(0xA9)}));
  EXPECT_EQ(converter.Widen("\xE9"), u"\u00E9");
}

TEST(TextConverterTest, GlobalLocaleByDefaultIsClassic) {
  // What the library's own users construct the converter from, unless the application changed it.
  CTextConverter converter{std::locale()};
  EXPECT_EQ(converter.Widen("\xE9"), u"\u00E9");
  EXPECT_EQ(converter.Narrow(u"\u00E9"), "\xE9");
}

// mingw's C runtime has no C.UTF-8 locale (and a failed lookup there has made wine's process
// crash at its exit), so this case runs on POSIX systems only.
#ifndef _WIN32
TEST(TextConverterTest, MultiByteLocaleConvertsSingleBytesOnly) {
  std::locale utf8;
  try {
    utf8 = std::locale("C.UTF-8");
  } catch (const std::runtime_error &) {
    GTEST_SKIP() << "no C.UTF-8 locale on this system";
  }
  CTextConverter converter{utf8};
  // ASCII converts as itself; a byte that starts or continues a sequence has no form on its own,
  // and a unit that needs two bytes has no one-byte form.
  EXPECT_EQ(converter.Widen("a\xC3\xA9"), (std::u16string{u'a', char16_t(0xFFFF), char16_t(0xFFFF)}));
  EXPECT_EQ(converter.Narrow(u"a\u00E9"), "a ");
  const std::u16string pair = {char16_t(0xD83D), char16_t(0xDE00)};
  EXPECT_EQ(converter.Narrow(pair), "  ");
}
#endif

}  // namespace
