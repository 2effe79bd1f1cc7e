#include "registry/wide_text.h"

#include <cstdint>

namespace widetext {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// The runtime's wide texts are UTF-32 where wchar_t has 32 bits (Linux) and UTF-16 where it has
// 16 (Windows); it writes and reads surrogate pairs of 16-bit wchar_t texts itself.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The character at *p, from one unit or a surrogate pair (p moves past it); an unpaired surrogate
// gives U+FFFD. Unit is char16_t, or wchar_t when it holds UTF-16.
template <class Unit>
char32_t NextOfUtf16(const Unit *&p) {
  const char32_t unit = static_cast<char16_t>(*p++);
  if (IsHighSurrogate(unit) && IsLowSurrogate(static_cast<char16_t>(*p)))
    return 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(*p++) - 0xDC00);
  return IsHighSurrogate(unit) || IsLowSurrogate(unit) ? kReplacement : unit;
}

// Appends `c` in UTF-16 units (a pair above U+FFFF).
template <class Text>
void AppendUtf16(Text &out, char32_t c) {
  using Unit = typename Text::value_type;
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<Unit>(0xD800 + (c >> 10)));
    out.push_back(static_cast<Unit>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<Unit>(c));
  }
}

}  // namespace

std::wstring FromUtf16(const char16_t *text) {
  std::wstring out;
  if (text == nullptr) return out;
  // The runtime writes each wide character as one UTF-8 sequence without checking it, so a lone
  // surrogate would put an ill-formed sequence into the document: it goes as U+FFFD.
  for (const char16_t *p = text; *p != 0;) {
    const char32_t c = NextOfUtf16(p);
    if (kWideIsUtf16)
      AppendUtf16(out, c);
    else
      out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::u16string ToUtf16(const wchar_t *text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (const wchar_t *p = text; *p != 0;) {
    char32_t c = 0;
    if (kWideIsUtf16) {
      c = NextOfUtf16(p);
    } else {
      // wchar_t is signed on Linux; a value outside Unicode cannot come from a well-formed
      // document, but it must not turn into something else than the replacement character either.
      const uint32_t cp = static_cast<uint32_t>(*p++);
      c = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? kReplacement : cp;
    }
    AppendUtf16(out, c);
  }
  return out;
}

}  // namespace widetext
