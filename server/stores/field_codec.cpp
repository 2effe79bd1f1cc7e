/*
 * Writes strings as length, colon and bytes, and reads them back in order by stepping a position
 * past each field, so "a:b" becomes "3:a:b" without escaping.
 */
#include "server/stores/field_codec.h"

namespace shd {

void CFieldWriter::Add(const std::string &field) {
  m_text += std::to_string(field.size());
  m_text += ':';
  m_text += field;
}

bool CFieldReader::Next(std::string *field) {
  size_t colon = m_text.find(':', m_pos);
  if (colon == std::string::npos || colon == m_pos || colon - m_pos > 20) return false;
  uint64_t length = 0;
  for (size_t i = m_pos; i < colon; ++i) {
    const char c = m_text[i];
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  if (length > m_text.size() - colon - 1) return false;
  field->assign(m_text, colon + 1, static_cast<size_t>(length));
  m_pos = colon + 1 + static_cast<size_t>(length);
  return true;
}

bool CFieldReader::Next(uint64_t *number) {
  std::string text;
  if (!Next(&text) || text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a last digit
    // 5 gives UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *number = value;
  return true;
}

}  // namespace shd
