// One-unit-per-byte conversions between 8-bit text and UTF-16 through a locale's ctype facet.
// Neither is a UTF-8 codec: in the classic locale they map Latin-1 both ways, and narrowing turns
// every unit the locale cannot give as one byte into a blank. The classic locale is taken as
// Latin-1, whatever the C library's own "C" locale says of bytes above 0x7F. A converter is a cheap value
// made where it is needed, usually from the current global locale (std::locale()).
#pragma once

#include <locale>
#include <string>

class CTextConverter {
 public:
  explicit CTextConverter(const std::locale &locale);

  // One byte per 16-bit unit; a unit without a one-byte form becomes ' '.
  std::string Narrow(const std::u16string &text) const;
  // One 16-bit unit per byte; a byte the locale cannot widen alone becomes U+FFFF.
  std::u16string Widen(const std::string &text) const;

 private:
  std::locale m_locale;
  const std::ctype<wchar_t> &m_facet;
  bool m_bClassic;
};
