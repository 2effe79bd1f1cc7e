#include "support/text_converter.h"

CTextConverter::CTextConverter(const std::locale &locale)
    : m_locale(locale),
      m_facet(std::use_facet<std::ctype<wchar_t>>(m_locale)),
      m_bClassic(m_locale == std::locale::classic()) {}

std::string CTextConverter::Narrow(const std::u16string &text) const {
  std::string result(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (m_bClassic) {
      // The classic locale is Latin-1 here: the C library's own "C" locale knows ASCII only.
      result[i] = unit <= 0xFF ? static_cast<char>(unit) : ' ';
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      result[i] = ' ';  // a surrogate half is no character of its own
    } else {
      result[i] = m_facet.narrow(static_cast<wchar_t>(unit), ' ');
    }
  }
  return result;
}

std::u16string CTextConverter::Widen(const std::string &text) const {
  std::u16string result(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    if (m_bClassic) {
      result[i] = static_cast<unsigned char>(text[i]);
      continue;
    }
    wchar_t wide = m_facet.widen(text[i]);
    // wchar_t is a signed 32-bit type on Linux and an unsigned 16-bit one on Windows.
    const long code = static_cast<long>(wide);
    if (wide == static_cast<wchar_t>(WEOF) || code < 0 || code > 0xFFFF) wide = 0xFFFF;
    result[i] = static_cast<char16_t>(wide);
  }
  return result;
}
