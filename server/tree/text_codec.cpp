/*
 * Converts between wide strings and UTF-8 bytes, one code point at a time and with no shared
 * state. Decoding validates each sequence strictly and falls back to single bytes, so it accepts
 * any input. The two directions are not exact inverses: a stray byte E9 decodes to U+00E9, which
 * encodes as C3 A9.
 */
#include "server/tree/text_codec.h"

namespace shd {

namespace {

// Length of the valid sequence at text[i] and its code point, or 0 when it is not valid.
size_t DecodeOne(const std::string &text, size_t i, unsigned long *cp) {
  const unsigned char b0 = static_cast<unsigned char>(text[i]);
  size_t len;
  unsigned long value, min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end of a sequence cut short.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms: C0 80 passes the bit tests but gives 0, below the two-byte minimum
  // 0x80.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

}  // namespace

std::string CTextCodec::WideToUtf8(const wchar_t *text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t *p = text; *p; ++p) {
    long long cp = static_cast<long long>(*p);
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    CTextCodec::AppendUtf8(&out, static_cast<unsigned long>(cp));
  }
  return out;
}

std::wstring CTextCodec::Utf8ToWide(const std::string &text) {
  std::wstring out;
  // Enough for any input, since each pass consumes at least one byte and appends one character.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned long cp = 0;
    size_t len = DecodeOne(text, i, &cp);
    if (len == 0) {
      // Consuming only one byte lets a valid sequence starting at the next byte still be decoded.
      cp = static_cast<unsigned char>(text[i]);
      len = 1;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

void CTextCodec::AppendUtf8(std::string *out, unsigned long cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For example, U+20AC gives E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace shd
