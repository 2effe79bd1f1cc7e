// Conversions between the library's UTF-16 texts and the runtime's wchar_t texts: 32-bit units on
// Linux, where surrogate pairs become the one character they encode and characters above U+FFFF
// come back as pairs; 16-bit UTF-16 units on Windows, where pairs pass as they are. Either way an
// unpaired surrogate becomes U+FFFD.
#pragma once

#include <string>

namespace widetext {

std::wstring FromUtf16(const char16_t *text);
std::u16string ToUtf16(const wchar_t *text);

}  // namespace widetext
