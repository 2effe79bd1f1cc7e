/*
 * Scans XML as it arrives and stops at the first start tag with more than the allowed number of
 * attributes. Feed drives a state machine: it jumps through long runs with a memory search and
 * hands single characters to StepMarkup or, inside a start tag, to StepStartTag. State, counters
 * and the open quote live in the object, so a tag or comment may be split between blocks at any
 * byte. Blocks must therefore be fed in order, with a Reset before an unrelated document.
 */
#include "support/attribute_guard.h"

#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// For the states that only one character ends (character data, a quoted value, an end tag, a
// declaration): moves i to the next `end` in one search; false when the block has none.
bool SkipTo(char end, const char *data, size_t size, size_t &i) {
  const void *found = std::memchr(data + i, end, size - i);
  if (found == nullptr) return false;
  i = static_cast<size_t>(static_cast<const char *>(found) - data);
  return true;
}

constexpr char kCDataOpen[] = "[CDATA[";  // after "<!"

}  // namespace

bool CAttributeGuard::Feed(const char *data, size_t size) {
  // Once tripped, the guard refuses every further block until Reset, even an empty one.
  if (m_tripped) return false;
  for (size_t i = 0; i < size; ++i) {
    switch (m_state) {
      // The states that only one character ends skip to it in one search.
      case EState::eText:
        // When the block has no such character the state stays as it is, and the next block
        // carries on the search. When there is one, i rests on it and the loop's increment steps
        // past it.
        if (!SkipTo('<', data, size, i)) return true;
        m_state = EState::eOpen;
        break;
      case EState::eDeclaration:
      case EState::eEndTag:
        if (!SkipTo('>', data, size, i)) return true;
        m_state = EState::eText;
        break;
      case EState::eQuoted:
        // Only the quote that opened the value ends it, so a '>' or the other kind of quote inside
        // is plain data and cannot end the tag early.
        if (!SkipTo(m_quote, data, size, i)) return true;
        m_quote = '\0';
        m_state = EState::eBetween;
        break;
      case EState::eOpen:
      case EState::eBang:
      case EState::eBangDash:
      case EState::eCDataOpen:
      case EState::eComment:
      case EState::eCData:
      case EState::ePi:
        StepMarkup(data[i]);
        break;
      case EState::eElementName:
      case EState::eBetween:
      case EState::eAttrName:
      case EState::eAfterEquals:
      case EState::eUnquoted:
        if (!StepStartTag(data[i])) return false;
        break;
    }
  }
  return true;
}

void CAttributeGuard::StepMarkup(char c) {
  switch (m_state) {
    case EState::eOpen:
      // Each '<' starts a fresh count, so the limit holds per tag and not per document.
      m_count = 0;
      m_matched = 0;
      if (c == '!') {
        m_state = EState::eBang;
      } else if (c == '?') {
        m_state = EState::ePi;
      } else if (c == '/') {
        m_state = EState::eEndTag;
      } else if (c == '>') {
        m_state = EState::eText;
      } else if (c == '<') {
        m_state = EState::eOpen;
      } else {
        m_state = EState::eElementName;
      }
      break;
    case EState::eBang:
      if (c == '-') {
        m_state = EState::eBangDash;
      } else if (c == kCDataOpen[0]) {
        m_state = EState::eCDataOpen;
        // The bracket just read is the first of the seven characters of "[CDATA[", so matching
        // goes on at index 1.
        m_matched = 1;
      } else {
        m_state = c == '>' ? EState::eText : EState::eDeclaration;
      }
      break;
    case EState::eBangDash:
      if (c == '-') {
        m_state = EState::eComment;
        // The two opening dashes do not count towards the end: "<!-->" leaves the comment open.
        m_matched = 0;
      } else {
        m_state = c == '>' ? EState::eText : EState::eDeclaration;
      }
      break;
    case EState::eCDataOpen:
      if (c == kCDataOpen[m_matched]) {
        if (++m_matched == sizeof kCDataOpen - 1) {
          m_state = EState::eCData;
          // The count stands at 7 here; left so, a '>' as the first character of the section would
          // pass for its end.
          m_matched = 0;
        }
      } else {
        m_state = c == '>' ? EState::eText : EState::eDeclaration;
      }
      break;
    case EState::eComment:
      // Ends at "-->": m_matched counts the dashes just seen.
      if (c == '-') {
        ++m_matched;
      } else {
        if (c == '>' && m_matched >= 2) m_state = EState::eText;
        m_matched = 0;
      }
      break;
    case EState::eCData:
      // Ends at "]]>": m_matched counts the closing brackets just seen.
      if (c == ']') {
        ++m_matched;
      } else {
        if (c == '>' && m_matched >= 2) m_state = EState::eText;
        m_matched = 0;
      }
      break;
    case EState::ePi:
      if (c == '>' && m_matched > 0) {
        m_state = EState::eText;
      } else {
        m_matched = c == '?' ? 1 : 0;
      }
      break;
    default:
      break;
  }
}

bool CAttributeGuard::StepStartTag(char c) {
  switch (m_state) {
    case EState::eElementName:
      if (IsSpace(c)) {
        m_state = EState::eBetween;
      } else if (c == '>') {
        m_state = EState::eText;
      }
      break;
    case EState::eBetween:
      if (c == '>') {
        m_state = EState::eText;
      } else if (c == '=') {
        // Reached when space stands before the equals sign: in b = "1" the name was counted at b,
        // and the sign leads on to its value without a second count.
        m_state = EState::eAfterEquals;
      } else if (!IsSpace(c) && c != '/') {
        // An attribute is counted at the first character of its name: <a b="1" c="2"> gives 1 at b
        // and 2 at c. Exactly kMaxAttributes pass; the next one trips the guard before the rest of
        // its name is read. No space is needed after a quoted value, so b="1"c="2" also counts
        // two.
        if (++m_count > kMaxAttributes) {
          m_tripped = true;
          return false;
        }
        m_state = EState::eAttrName;
      }
      break;
    case EState::eAttrName:
      if (IsSpace(c) || c == '/') {
        m_state = EState::eBetween;
      } else if (c == '=') {
        m_state = EState::eAfterEquals;
      } else if (c == '>') {
        m_state = EState::eText;
      }
      break;
    case EState::eAfterEquals:
      if (c == '"' || c == '\'') {
        m_quote = c;
        m_state = EState::eQuoted;
      } else if (c == '>') {
        m_state = EState::eText;
      } else if (!IsSpace(c)) {
        // An unquoted value runs to a space or '>', so a '/' within it belongs to the value.
        m_state = EState::eUnquoted;
      }
      break;
    case EState::eUnquoted:
      if (IsSpace(c)) {
        m_state = EState::eBetween;
      } else if (c == '>') {
        m_state = EState::eText;
      }
      break;
    default:
      break;
  }
  return true;
}

// Assigning a fresh object restores every member's initial value, the tripped flag included.
void CAttributeGuard::Reset() { *this = CAttributeGuard(); }
