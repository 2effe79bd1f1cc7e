// A streaming well-formedness check of the XML that the SOAP runtime reads, fed with the bytes
// in the order the runtime parses them. The runtime's own reader is lenient: it does not match an
// end tag with its start tag, turns "&#0;" into a NUL that cuts a text, and skips over unknown
// content without looking at it. This check refuses, before the runtime sees them:
// - an end tag whose name differs from its start tag's (names compared as written, prefix
//   included), and an end tag without a start tag;
// - a character reference that names no XML character (&#0;, &#xD800;, &#xFFFE;, above 0x10FFFF)
//   or is not a number, and an entity reference other than lt, gt, amp, quot and apos;
// - a raw control character (below 0x20 other than tab, line feed and carriage return);
// - a start tag that is not one (an attribute without "=" and a quoted value, a "<" inside a value,
//   attributes not separated by blanks), a comment with "--" inside, a CDATA section outside the
//   root element, and text other than blanks before the root element.
// Once the root element has ended, the rest is not looked at (the runtime stops there too). Bytes
// from 0x80 up pass as they are: texts travel as bytes of the sender's code page.
// Not thread-safe: one per input stream.
#pragma once

#include <cstddef>
#include <string>

class CXmlWellFormed {
 public:
  // Back to the state before a document.
  void Reset();
  // Checks a block; false once the input is not well-formed (and for every later block).
  bool Feed(const char *data, size_t size);
  bool Failed() const { return m_bFailed; }
  // The root element has ended: nothing more is checked.
  bool Done() const { return m_state == EState::eDone; }

 private:
  enum class EState {
    eStart,        // nothing but blanks (and a byte order mark) yet
    eText,         // character data (or blanks outside the root element)
    eOpen,         // after '<'
    eStartName,    // the element name of a start tag
    eInTag,        // inside a start tag, where an attribute or the end may come
    eAttrName,     // an attribute name
    eBeforeEq,     // after an attribute name, before '='
    eBeforeValue,  // after '=', before the quote
    eValue,        // inside a quoted value (m_quote)
    eAfterValue,   // right after the closing quote
    eEmptyEnd,     // after '/' of "<x/>"
    eEndName,      // the name of an end tag
    eEndTail,      // blanks after the name of an end tag
    eBang,         // after "<!"
    eBangDash,     // after "<!-"
    eComment,      // inside a comment (m_dashes: '-' just read)
    eCDataOpen,    // inside "<![CDATA[" (m_matched characters of it)
    eCData,        // inside a CDATA section (m_brackets: ']' just read)
    eDeclaration,  // inside "<!DOCTYPE ...>" (m_brackets: '[' depth, m_quote)
    ePi,           // inside "<? ... ?>" (m_matched: '?' just read)
    eRef,          // after '&' (m_ref: what follows it), returns to m_refFrom
    eDone,         // the root element has ended
    eFailed,
  };

  // Takes the next byte: false when the input is not well-formed. Step hands it to the function of
  // the state it comes in.
  bool Step(unsigned char c);
  bool StepStart(unsigned char c);
  bool StepText(unsigned char c);
  bool StepOpen(unsigned char c);
  bool StepStartName(unsigned char c);
  bool StepInTag(unsigned char c);
  bool StepAttrName(unsigned char c);
  bool StepBeforeEq(unsigned char c);
  bool StepBeforeValue(unsigned char c);
  bool StepValue(unsigned char c);
  bool StepAfterValue(unsigned char c);
  bool StepEmptyEnd(unsigned char c);
  bool StepEndName(unsigned char c);
  bool StepEndTail(unsigned char c);
  bool StepBang(unsigned char c);
  bool StepBangDash(unsigned char c);
  bool StepComment(unsigned char c);
  bool StepCDataOpen(unsigned char c);
  bool StepCData(unsigned char c);
  bool StepDeclaration(unsigned char c);
  bool StepPi(unsigned char c);
  bool StepRef(unsigned char c);
  bool EndReference();
  void PushName();
  bool PopName();  // false when the end tag names another element than the open one

  EState m_state = EState::eStart;
  EState m_refFrom = EState::eText;
  bool m_bFailed = false;
  char m_quote = '\0';
  unsigned m_matched = 0;
  unsigned m_dashes = 0;
  unsigned m_brackets = 0;
  size_t m_bomMatched = 0;
  std::string m_name;  // the name being read
  std::string m_ref;   // the reference being read
  std::string m_open;  // names of the open elements, each followed by '\0'
  size_t m_depth = 0;
};
