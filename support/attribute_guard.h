// A cheap check on raw XML input before the SOAP runtime parses it. The runtime's reader spends
// time quadratic in the number of attributes (namespace declarations included) of one start tag,
// so a peer that sends a tag with very many of them could hold a thread for minutes; a tag with
// more than kMaxAttributes is refused before it is parsed. Used on the requests shd-server reads,
// on the requests the library's notification listener reads and on the answers the library reads.
#pragma once

#include <cstddef>

// A small state machine fed with every block read, so a tag split across reads is counted whole.
// It counts attribute names, with or without a value ("<x a b c>" counts 3), and skips quoted
// values, comments, CDATA sections, processing instructions, declarations and end tags. Where the
// reading of odd input is open (a quote that does not follow '=', a declaration with quotes), it
// takes the reading that counts more, so nothing can hide a start tag from the count.
// Not thread-safe: one per input stream.
class CAttributeGuard {
 public:
  static constexpr unsigned kMaxAttributes = 64;

  // Scans a block; false once a start tag has gone over the limit (and for every later block).
  bool Feed(const char *data, size_t size);
  // Back to the state before any input (at the start of each message).
  void Reset();
  bool Tripped() const { return m_tripped; }

 private:
  enum class EState {
    eText,         // character data
    eOpen,         // just after '<'
    eBang,         // after "<!": a comment, a CDATA section or a declaration follows
    eBangDash,     // after "<!-"
    eCDataOpen,    // inside "<![CDATA[" (m_matched characters of it matched)
    eComment,      // inside "<!-- ... -->"
    eCData,        // inside "<![CDATA[ ... ]]>"
    eDeclaration,  // inside "<!DOCTYPE ...>" and the like, up to its first '>'
                   // (ending early only ever counts more)
    ePi,           // inside "<? ... ?>"
    eEndTag,       // inside "</ ... >"
    eElementName,  // the element name of a start tag
    eBetween,      // between attributes of a start tag
    eAttrName,     // an attribute name
    eAfterEquals,  // after '=', before the value
    eQuoted,       // inside a quoted value (m_quote)
    eUnquoted,     // inside a value without quotes (not XML, but read leniently)
  };

  // One character in a state of markup other than a start tag (after '<', comments, CDATA
  // sections, processing instructions).
  void StepMarkup(char c);
  // One character inside a start tag; false when it goes over the limit.
  bool StepStartTag(char c);

  EState m_state = EState::eText;
  char m_quote = '\0';     // the quote of the attribute value being read
  unsigned m_count = 0;    // attribute names seen in the current start tag
  unsigned m_matched = 0;  // characters of the current opening or closing marker matched
  bool m_tripped = false;
};
