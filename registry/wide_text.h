// Conversions between the library's UTF-16 texts and the runtime's 32-bit wchar_t texts. Surrogate
// pairs become the one character they encode, an unpaired surrogate becomes U+FFFD; characters
// above U+FFFF come back as pairs.
#pragma once

#include <string>

namespace widetext {

std::wstring FromUtf16(const char16_t *text);
std::u16string ToUtf16(const wchar_t *text);

}  // namespace widetext
