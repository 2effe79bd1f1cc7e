/*
 * Scans raw bytes with state kept between calls, so a tag or quoted value may span blocks; a trip
 * lasts until Reset.
 */
#include "server/attribute_guard.h"

namespace shd {

bool CAttributeGuard::Feed(const char* data, size_t size) {
  if (m_tripped) return false;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (!m_inTag) {
      if (c == '<') {
        m_inTag = true;
        m_count = 0;
      }
    } else if (m_quote != '\0') {
      if (c == m_quote) m_quote = '\0';
    } else if (c == '"' || c == '\'') {
      m_quote = c;
    } else if (c == '>') {
      m_inTag = false;
    } else if (c == '=' && ++m_count > kMaxAttributes) {
      // With the limit at 64, the 64th '=' passes and the 65th trips.
      m_tripped = true;
      return false;
    }
  }
  return true;
}

void CAttributeGuard::Reset() { *this = CAttributeGuard(); }

}  // namespace shd
