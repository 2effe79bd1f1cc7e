#include "support/message_guard.h"

void CMessageGuard::Reset() {
  m_part = EPart::eStart;
  m_raw.Reset();
  m_inflated.Reset();
  m_xmlPart = EXmlPart::eUnknown;
  m_xml.Reset();
}

bool CMessageGuard::Received(const char *data, size_t size) {
  if (m_part == EPart::eStart) {
    // The runtime skips blanks (every byte up to a space), then reads a message that begins with
    // a letter as an HTTP request or status line, and anything else as the body itself.
    size_t at = 0;
    while (at < size && static_cast<unsigned char>(data[at]) <= ' ') ++at;
    if (at == size) return !Tripped();
    const char c = static_cast<char>(data[at] | 0x20);
    m_part = c >= 'a' && c <= 'z' ? EPart::eHeaders : EPart::eBody;
  }
  if (m_part != EPart::eBody) return !Tripped();
  return m_raw.Feed(data, size);
}

bool CMessageGuard::HeadersParsed(bool compressed, const char *body, size_t size) {
  m_part = compressed ? EPart::eCompressedBody : EPart::eBody;
  if (compressed || size == 0) return !Tripped();
  return m_raw.Feed(body, size);
}

bool CMessageGuard::Inflated(const char *data, size_t size) { return m_inflated.Feed(data, size); }

void CMessageGuard::BodyStarts() { m_xmlPart = EXmlPart::eBody; }

bool CMessageGuard::Prepared(const char *data, size_t size) {
  if (m_xmlPart == EXmlPart::eUnknown) {
    // As the runtime reads it: a message whose first byte after blanks is a letter has HTTP
    // headers first.
    size_t at = 0;
    while (at < size && static_cast<unsigned char>(data[at]) <= ' ') ++at;
    if (at == size) return !m_xml.Failed();
    const char c = static_cast<char>(data[at] | 0x20);
    m_xmlPart = c >= 'a' && c <= 'z' ? EXmlPart::eHeaders : EXmlPart::eBody;
  }
  if (m_xmlPart != EXmlPart::eBody) return !m_xml.Failed();
  return m_xml.Feed(data, size);
}
