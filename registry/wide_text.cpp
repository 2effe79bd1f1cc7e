#include "registry/wide_text.h"

#include <cstdint>

namespace widetext {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::wstring FromUtf16(const char16_t *text) {
  std::wstring out;
  if (text == nullptr) return out;
  for (const char16_t *p = text; *p != 0; ++p) {
    char32_t unit = *p;
    if (IsHighSurrogate(unit) && IsLowSurrogate(p[1])) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00)));
      ++p;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      // The runtime writes each wchar_t as one UTF-8 sequence without checking it, so a lone
      // surrogate would put an ill-formed sequence into the document.
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else {
      out.push_back(static_cast<wchar_t>(unit));
    }
  }
  return out;
}

std::u16string ToUtf16(const wchar_t *text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (const wchar_t *p = text; *p != 0; ++p) {
    // wchar_t is signed on Linux; a value outside Unicode cannot come from a well-formed document,
    // but it must not turn into something else than the replacement character either.
    uint32_t cp = static_cast<uint32_t>(*p);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(static_cast<char16_t>(kReplacement));
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace widetext
