// Conversions between the wide text of the "-utf8" operations and the byte text the tree stores.
#pragma once

#include <string>

namespace shd {

// Stateless, thread-safe.
class CTextCodec {
 public:
  // Each code point becomes its UTF-8 sequence. Code points that are not Unicode scalar values
  // (surrogates, above U+10FFFF, negative) become U+FFFD. NULL gives "".
  static std::string WideToUtf8(const wchar_t *text);

  // Decodes UTF-8. A byte that does not start a valid, shortest-form sequence of a scalar value is
  // taken as the Latin-1 character of the same value, so byte text that is not UTF-8 (stored
  // through the byte operations) still reads back with every byte visible.
  static std::wstring Utf8ToWide(const std::string &text);

  // Appends the UTF-8 sequence of a code point (the caller passes scalar values only).
  static void AppendUtf8(std::string *out, unsigned long cp);
};

}  // namespace shd
