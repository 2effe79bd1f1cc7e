/*
 * Runs a byte-driven state machine over XML: Feed passes each byte to Step, which calls the
 * function of the current state, and that function accepts or refuses the byte and sets the next
 * state. Nothing of the input is kept except the name or reference being read and the names of the
 * open elements, so a block may end at any byte. The nesting depth tells the prolog from element
 * content, since both use eText. Counters and the quote are shared between states, so whoever
 * enters a state sets the ones it reads.
 */
#include "support/xml_check.h"

#include <cstdlib>
#include <cstring>

namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Raw characters that XML does not allow anywhere.
bool IsForbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// The colon is not in the list, so a prefixed name such as ns:a is read as one name. Bytes from
// 0x80 up count as name characters.
bool IsNameChar(unsigned char c) {
  return !IsBlank(c) && c >= 0x20 && std::strchr("<>/=&\"'!?;", c) == nullptr;
}

bool IsNameStart(unsigned char c) { return IsNameChar(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.'; }

// Whether the code point is a character of XML 1.0.
bool IsXmlChar(unsigned long c) {
  // The gaps leave out the surrogates 0xD800 to 0xDFFF as well as 0xFFFE and 0xFFFF.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr size_t kMaxReference = 32;
constexpr char kCDataOpen[] = "CDATA[";
constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

}  // namespace

void CXmlWellFormed::Reset() {
  m_state = EState::eStart;
  m_refFrom = EState::eText;
  m_bFailed = false;
  m_quote = '\0';
  m_matched = m_dashes = m_brackets = 0;
  m_bomMatched = 0;
  m_name.clear();
  m_ref.clear();
  m_open.clear();
  // Must go back to 0 together with m_open, because PopName relies on one stored name per level.
  m_depth = 0;
}

bool CXmlWellFormed::Feed(const char *data, size_t size) {
  if (m_bFailed) return false;
  // Bytes after the root element's end are skipped and still give true. Input that merely stops
  // early also gives true, so only Done() tells that the document was complete.
  for (size_t i = 0; i < size && m_state != EState::eDone; ++i) {
    if (!Step(static_cast<unsigned char>(data[i]))) {
      m_state = EState::eFailed;
      // Sticky: every later block is refused until Reset.
      m_bFailed = true;
      return false;
    }
  }
  return true;
}

void CXmlWellFormed::PushName() {
  m_open += m_name;
  m_open += '\0';
  ++m_depth;
  m_name.clear();
}

bool CXmlWellFormed::PopName() {
  if (m_depth == 0) return false;
  const size_t end = m_open.size() - 1;  // the '\0' after the innermost name
  // With a and b open, m_open is "a\0b\0": end is 3, the search from 2 finds the '\0' at 1, and
  // start is 2, the "b". With only "a\0" nothing is found and start is 0. Stored names are never
  // empty, so end - 1 cannot wrap.
  const size_t start = m_open.rfind('\0', end - 1) == std::string::npos ? 0 : m_open.rfind('\0', end - 1) + 1;
  const bool same = m_open.compare(start, end - start, m_name) == 0;
  m_open.resize(start);
  --m_depth;
  m_name.clear();
  return same;
}

bool CXmlWellFormed::EndReference() {
  const std::string &r = m_ref;
  if (r.empty()) return false;
  if (r[0] == '#') {
    const bool hex = r.size() > 1 && r[1] == 'x';
    const size_t digits = hex ? 2 : 1;
    if (r.size() <= digits) return false;
    // Every digit is checked first because strtoull by itself would also take leading blanks, a
    // sign or a second "0x". "#x41" passes with digits at 2 and gives 0x41; "#X41" fails at the
    // 'X'.
    for (size_t i = digits; i < r.size(); ++i) {
      const char c = r[i];
      const bool ok = hex ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                          : (c >= '0' && c <= '9');
      if (!ok) return false;
    }
    // At most kMaxReference characters, so a value beyond the range saturates and is refused.
    const unsigned long long value = std::strtoull(r.c_str() + digits, nullptr, hex ? 16 : 10);
    // The range is tested before the cast: where unsigned long has 32 bits, 0x100000041 would
    // otherwise shrink to 0x41 and pass.
    return value <= 0x10FFFF && IsXmlChar(static_cast<unsigned long>(value));
  }
  return r == "lt" || r == "gt" || r == "amp" || r == "quot" || r == "apos";
}

bool CXmlWellFormed::Step(unsigned char c) {
  // Tested before the state is looked at, so comments, CDATA sections and quoted values are
  // covered too.
  if (IsForbiddenControl(c)) return false;
  switch (m_state) {
    case EState::eStart:
      return StepStart(c);
    case EState::eText:
      return StepText(c);
    case EState::eOpen:
      return StepOpen(c);
    case EState::eStartName:
      return StepStartName(c);
    case EState::eInTag:
      return StepInTag(c);
    case EState::eAttrName:
      return StepAttrName(c);
    case EState::eBeforeEq:
      return StepBeforeEq(c);
    case EState::eBeforeValue:
      return StepBeforeValue(c);
    case EState::eValue:
      return StepValue(c);
    case EState::eAfterValue:
      return StepAfterValue(c);
    case EState::eEmptyEnd:
      return StepEmptyEnd(c);
    case EState::eEndName:
      return StepEndName(c);
    case EState::eEndTail:
      return StepEndTail(c);
    case EState::eBang:
      return StepBang(c);
    case EState::eBangDash:
      return StepBangDash(c);
    case EState::eComment:
      return StepComment(c);
    case EState::eCDataOpen:
      return StepCDataOpen(c);
    case EState::eCData:
      return StepCData(c);
    case EState::eDeclaration:
      return StepDeclaration(c);
    case EState::ePi:
      return StepPi(c);
    case EState::eRef:
      return StepRef(c);
    case EState::eDone:
      return true;
    case EState::eFailed:
      return false;
  }
  return false;
}

bool CXmlWellFormed::StepStart(unsigned char c) {
  if (m_bomMatched < sizeof kBom && c == kBom[m_bomMatched]) {
    ++m_bomMatched;
    return true;
  }
  // A byte order mark that was begun must be completed: EF BB followed by '<' is refused.
  if (m_bomMatched != 0 && m_bomMatched < sizeof kBom) return false;
  // Marks the byte order mark as dealt with, so one that follows a blank is no longer accepted
  // here.
  m_bomMatched = sizeof kBom;
  if (IsBlank(c)) return true;
  m_state = EState::eText;
  // The byte belongs to the new state, so it is handed on instead of being consumed.
  return Step(c);
}

bool CXmlWellFormed::StepText(unsigned char c) {
  if (c == '<') {
    m_state = EState::eOpen;
  } else if (c == '&') {
    // In eText, depth 0 means before the root element, because the root's end leads to eDone.
    if (m_depth == 0) return false;
    m_ref.clear();
    m_refFrom = EState::eText;
    m_state = EState::eRef;
  } else if (m_depth == 0 && !IsBlank(c)) {
    return false;  // text outside the root element
  }
  return true;
}

bool CXmlWellFormed::StepOpen(unsigned char c) {
  if (c == '/') {
    m_name.clear();
    m_state = EState::eEndName;
  } else if (c == '!') {
    m_state = EState::eBang;
  } else if (c == '?') {
    m_matched = 0;
    m_state = EState::ePi;
  } else if (IsNameStart(c)) {
    m_name.assign(1, static_cast<char>(c));
    m_state = EState::eStartName;
  } else {
    return false;
  }
  return true;
}

bool CXmlWellFormed::StepStartName(unsigned char c) {
  if (IsNameChar(c)) {
    m_name += static_cast<char>(c);
  } else if (IsBlank(c)) {
    m_state = EState::eInTag;
  } else if (c == '/') {
    m_state = EState::eEmptyEnd;
  } else if (c == '>') {
    // The name is pushed only at '>', so an empty element never enters m_open.
    PushName();
    m_state = EState::eText;
  } else {
    return false;
  }
  return true;
}

bool CXmlWellFormed::StepInTag(unsigned char c) {
  if (IsBlank(c)) return true;
  if (c == '/') {
    m_state = EState::eEmptyEnd;
  } else if (c == '>') {
    PushName();
    m_state = EState::eText;
  } else if (IsNameStart(c)) {
    m_state = EState::eAttrName;
  } else {
    return false;
  }
  return true;
}

bool CXmlWellFormed::StepAttrName(unsigned char c) {
  if (IsNameChar(c)) return true;
  if (IsBlank(c)) {
    m_state = EState::eBeforeEq;
  } else if (c == '=') {
    m_state = EState::eBeforeValue;
  } else {
    return false;
  }
  return true;
}

bool CXmlWellFormed::StepBeforeEq(unsigned char c) {
  if (IsBlank(c)) return true;
  if (c != '=') return false;
  m_state = EState::eBeforeValue;
  return true;
}

bool CXmlWellFormed::StepBeforeValue(unsigned char c) {
  if (IsBlank(c)) return true;
  if (c != '"' && c != '\'') return false;
  m_quote = static_cast<char>(c);
  m_state = EState::eValue;
  return true;
}

bool CXmlWellFormed::StepValue(unsigned char c) {
  if (c == static_cast<unsigned char>(m_quote)) {
    // A separate state makes a blank necessary before the next attribute: a="1"b="2" fails at the
    // b.
    m_state = EState::eAfterValue;
  } else if (c == '<') {
    return false;
  } else if (c == '&') {
    m_ref.clear();
    // m_quote stays set during the reference, so the value goes on with the same closing quote.
    m_refFrom = EState::eValue;
    m_state = EState::eRef;
  }
  return true;
}

bool CXmlWellFormed::StepAfterValue(unsigned char c) {
  if (IsBlank(c)) {
    m_state = EState::eInTag;
  } else if (c == '/') {
    m_state = EState::eEmptyEnd;
  } else if (c == '>') {
    PushName();
    m_state = EState::eText;
  } else {
    return false;
  }
  return true;
}

bool CXmlWellFormed::StepEmptyEnd(unsigned char c) {
  if (c != '>') return false;
  m_name.clear();
  // At depth 0 the empty element was the root itself, as in "<a/>", so the document ends here.
  m_state = m_depth == 0 ? EState::eDone : EState::eText;
  return true;
}

bool CXmlWellFormed::StepEndName(unsigned char c) {
  if (IsNameChar(c)) {
    m_name += static_cast<char>(c);
    return true;
  }
  // Refuses "</>" and "</ a>".
  if (m_name.empty()) return false;
  if (IsBlank(c)) {
    m_state = EState::eEndTail;
    return true;
  }
  m_state = EState::eEndTail;
  return Step(c);
}

bool CXmlWellFormed::StepEndTail(unsigned char c) {
  if (IsBlank(c)) return true;
  // PopName runs only at '>', and lowers the depth before the next line tests it.
  if (c != '>' || !PopName()) return false;
  m_state = m_depth == 0 ? EState::eDone : EState::eText;
  return true;
}

bool CXmlWellFormed::StepBang(unsigned char c) {
  if (c == '-') {
    m_state = EState::eBangDash;
  } else if (c == '[') {
    if (m_depth == 0) return false;  // CDATA only inside the root element
    m_matched = 0;
    m_state = EState::eCDataOpen;
  } else if (c >= 'A' && c <= 'Z' && m_depth == 0) {
    m_brackets = 0;
    m_quote = '\0';
    m_state = EState::eDeclaration;
  } else {
    return false;
  }
  return true;
}

bool CXmlWellFormed::StepBangDash(unsigned char c) {
  if (c != '-') return false;
  m_dashes = 0;
  m_state = EState::eComment;
  return true;
}

bool CXmlWellFormed::StepComment(unsigned char c) {
  if (m_dashes == 2) {
    if (c != '>') return false;  // "--" only at the end of a comment
    m_state = EState::eText;
    return true;
  }
  // Two dashes in a row leave '>' as the only valid next byte, so "--->" is refused; a single dash
  // followed by another character counts from 0 again.
  m_dashes = c == '-' ? m_dashes + 1 : 0;
  return true;
}

bool CXmlWellFormed::StepCDataOpen(unsigned char c) {
  if (c != static_cast<unsigned char>(kCDataOpen[m_matched])) return false;
  // The size less one leaves out the terminating '\0': the sixth match, the '[', opens the
  // section.
  if (++m_matched == sizeof kCDataOpen - 1) {
    m_brackets = 0;
    m_state = EState::eCData;
  }
  return true;
}

bool CXmlWellFormed::StepCData(unsigned char c) {
  if (c == ']') {
    ++m_brackets;
  } else if (c == '>' && m_brackets >= 2) {
    m_state = EState::eText;
  } else {
    m_brackets = 0;
  }
  return true;
}

bool CXmlWellFormed::StepDeclaration(unsigned char c) {
  if (m_quote != '\0') {
    // Brackets and '>' inside a quoted literal do not count, so the declaration cannot end there.
    if (c == static_cast<unsigned char>(m_quote)) m_quote = '\0';
  } else if (c == '"' || c == '\'') {
    m_quote = static_cast<char>(c);
  } else if (c == '[') {
    ++m_brackets;
  } else if (c == ']') {
    if (m_brackets == 0) return false;
    --m_brackets;
  } else if (c == '>' && m_brackets == 0) {
    m_state = EState::eText;
  }
  return true;
}

bool CXmlWellFormed::StepPi(unsigned char c) {
  if (c == '>' && m_matched == 1) {
    m_state = EState::eText;
  } else {
    m_matched = c == '?' ? 1 : 0;
  }
  return true;
}

bool CXmlWellFormed::StepRef(unsigned char c) {
  if (c == ';') {
    if (!EndReference()) return false;
    m_state = m_refFrom;
    return true;
  }
  // The ';' is handled above, so a reference of exactly 32 characters can still end; a 33rd
  // character is refused, which bounds m_ref.
  if (m_ref.size() >= kMaxReference || IsBlank(c) || c == '<' || c == '&') return false;
  m_ref += static_cast<char>(c);
  return true;
}
