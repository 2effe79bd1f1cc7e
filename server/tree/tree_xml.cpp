/*
 * Turns an XML text into a stream of directory and value elements, and writes such elements back
 * as folded ASCII lines. Reading runs in one pass: the parser walks the text by a single position,
 * recurses for nested directories and hands finished pieces to a sink. The form that returns a
 * whole tree is the same reader with a sink that attaches each element to its innermost open
 * directory. The writer sends its output through a column counter, so that lines break only where
 * the reader drops or skips line ends. Reader and writer must therefore change together.
 */
#include "server/tree/tree_xml.h"

#include "server/tree/text_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace shd {

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up pass undecoded, so a non-ASCII name is read as one piece and then refused as
// an unknown word.
bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-' || c >= 0x80;
}

// Bytes that XML 1.0 does not allow anywhere in a document.
bool IsForbiddenByte(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Length of the well-formed UTF-8 sequence of an XML character at `p` (at most `n` bytes there),
// with its code point; 0 when the bytes there are not one.
size_t DecodeUtf8(const unsigned char *p, size_t n, uint32_t *cp) {
  // Reads p[0] unconditionally, so the caller must have at least one byte left.
  unsigned char b = p[0];
  size_t len;
  uint32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII. The
  // narrower second-byte ranges below do the same for E0 and F0, and F4 with at most 8F ends at
  // U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    value = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    value = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so that a sequence cut off by the end of the data is never read
  // past it.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  // The writer then treats such a sequence as three separate bytes: EF BF BE goes out as
  // &#xDCEF;&#xDCBF;&#xDCBE; and comes back as the same bytes.
  if (value == 0xFFFE || value == 0xFFFF) return 0;  // not XML characters
  *cp = value;
  return len;
}

// A recursive descent parser. Each parsing method expects m_pos at the start of its construct and
// on success leaves it just behind. A result other than kXmlOk must be returned at once by the
// caller, because the message has already been set and the position is no longer meaningful for
// going on.
class CTreeXmlParser {
 public:
  CTreeXmlParser(std::string_view doc, const CTreeXmlLimits &limits, CTreeXmlSink *sink, std::string *error)
      : m_doc(doc), m_limits(limits), m_sink(sink), m_error(error) {}

  int Document() {
    if (m_doc.size() > m_limits.maxDocumentBytes) return TooLarge("document above the size limit");
    // Scanning the whole text first means that no later method has to look for control characters,
    // not even inside comments. m_pos is set only so that the message names the right byte.
    for (size_t i = 0; i < m_doc.size(); ++i) {
      if (IsForbiddenByte(static_cast<unsigned char>(m_doc[i]))) {
        m_pos = i;
        return Fail("control character");
      }
    }
    if (StartsWith("\xEF\xBB\xBF")) m_pos = 3;
    // The byte after the literal is checked so that a target which merely begins with xml, such as
    // <?xml-stylesheet, is left to Misc as a processing instruction.
    if (StartsWith("<?xml") && m_pos + 5 < m_doc.size() &&
        (IsSpace(static_cast<unsigned char>(m_doc[m_pos + 5])) || m_doc[m_pos + 5] == '?')) {
      size_t end = m_doc.find("?>", m_pos);
      if (end == std::string::npos) return Fail("unterminated XML declaration");
      m_pos = end + 2;
    }
    // The declaration is accepted only before this point; a later one reaches
    // ProcessingInstruction and is refused there.
    int rc = Misc();
    if (rc != kXmlOk) return rc;
    if (StartsWith("<!")) return Fail("document type declarations are not accepted");
    // This is only a prefix test that gives a clear message. Something like <directoryx> gets
    // through here and fails in Element, where the full tag name is compared.
    if (!StartsWith("<directory")) return Fail("the document must hold one <directory> element");
    CTreeXmlNode top;
    rc = Element(&top, 1);
    if (rc != kXmlOk) return rc;
    rc = Misc();
    if (rc != kXmlOk) return rc;
    if (m_pos != m_doc.size()) return Fail("content after the top element");
    return kXmlOk;
  }

 private:
  // The position is a zero-based byte offset into the caller's text, a byte order mark included.
  // Methods that search for an end mark fail before moving m_pos, so the message points at the
  // start of the unterminated construct.
  int Fail(const char *what) {
    if (m_error) *m_error = std::string(what) + " at byte " + std::to_string(m_pos);
    return kXmlMalformed;
  }
  int TooLarge(const char *what) {
    if (m_error) *m_error = std::string(what) + " at byte " + std::to_string(m_pos);
    return kXmlTooLarge;
  }
  bool AtEnd() const { return m_pos >= m_doc.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(m_doc[m_pos]); }
  bool StartsWith(const char *literal) const {
    return m_doc.compare(m_pos, std::strlen(literal), literal) == 0;
  }
  bool SkipSpace() {
    size_t start = m_pos;
    while (!AtEnd() && IsSpace(Peek())) ++m_pos;
    return m_pos != start;
  }

  // Whitespace, comments and processing instructions between elements.
  int Misc() {
    for (;;) {
      SkipSpace();
      int rc;
      if (StartsWith("<!--")) {
        rc = Comment();
      } else if (StartsWith("<?")) {
        rc = ProcessingInstruction();
      } else {
        return kXmlOk;
      }
      if (rc != kXmlOk) return rc;
    }
  }

  int Comment() {
    // The search starts behind the four opening bytes, so the dashes of <!--> cannot serve as the
    // end mark too.
    size_t end = m_doc.find("-->", m_pos + 4);
    if (end == std::string::npos) return Fail("unterminated comment");
    m_pos = end + 3;
    return kXmlOk;
  }

  int ProcessingInstruction() {
    size_t start = m_pos + 2;
    size_t end = m_doc.find("?>", start);
    if (end == std::string::npos) return Fail("unterminated processing instruction");
    size_t nameEnd = start;
    while (nameEnd < end && IsNameChar(static_cast<unsigned char>(m_doc[nameEnd]))) ++nameEnd;
    std::string target(m_doc.substr(start, nameEnd - start));
    if (target.empty()) return Fail("processing instruction without a target");
    // Setting bit 0x20 folds ASCII capitals to small letters, so XML and Xml are refused like xml.
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l')
      return Fail("misplaced XML declaration");
    m_pos = end + 2;
    return kXmlOk;
  }

  // Looser than XML, as a digit may come first. The callers compare the result with a fixed word
  // or with the start tag, so a name outside the vocabulary fails there.
  int Name(std::string *name) {
    size_t start = m_pos;
    while (!AtEnd() && IsNameChar(Peek())) ++m_pos;
    if (m_pos == start) return Fail("name expected");
    name->assign(m_doc, start, m_pos - start);
    return kXmlOk;
  }

  // At '&': one reference, appended as bytes.
  int Reference(std::string *out) {
    size_t semi = m_doc.find(';', m_pos);
    // The longest form accepted below is '&', "#x" and eight digits, which puts the semicolon at
    // offset 11. The limit also keeps a stray '&' from copying a long stretch of text.
    if (semi == std::string::npos || semi - m_pos > 12) return Fail("malformed reference");
    std::string ref(m_doc.substr(m_pos + 1, semi - m_pos - 1));
    if (ref == "amp") {
      out->push_back('&');
    } else if (ref == "lt") {
      out->push_back('<');
    } else if (ref == "gt") {
      out->push_back('>');
    } else if (ref == "quot") {
      out->push_back('"');
    } else if (ref == "apos") {
      out->push_back('\'');
    } else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      size_t i = hex ? 2 : 1;
      if (i >= ref.size() || ref.size() - i > 8) return Fail("malformed character reference");
      uint32_t cp = 0;
      for (; i < ref.size(); ++i) {
        char c = ref[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
          digit = static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
          return Fail("malformed character reference");
        }
        cp = cp * (hex ? 16 : 10) + digit;
        // Checking after every digit keeps cp at or below 0x10FFFF before the next multiplication,
        // so the 32-bit value cannot overflow.
        if (cp > 0x10FFFF) return Fail("character reference out of range");
      }
      // Example: &#xDCE9; gives the single byte E9, whereas &#xE9; gives the two bytes C3 A9. This
      // test must come before the surrogate test, whose range includes it.
      if (cp >= 0xDC01 && cp <= 0xDCFF) {
        out->push_back(static_cast<char>(cp - 0xDC00));  // a byte that is not text
      } else if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        // &#xDC00; would be a NUL byte, which no stored text can hold whole (the SOAP side ends
        // texts there), so it is refused like &#0;.
        return Fail("character reference to a non-character");
      } else {
        CTextCodec::AppendUtf8(out, cp);
      }
    } else {
      return Fail("unknown entity");
    }
    m_pos = semi + 1;
    return kXmlOk;
  }

  // Appends to the string and does not clear it; Attributes refuses a repeated attribute, so each
  // field is filled once.
  int AttributeValue(std::string *out) {
    if (AtEnd() || (Peek() != '"' && Peek() != '\'')) return Fail("quoted attribute value expected");
    char quote = m_doc[m_pos++];
    for (;;) {
      if (AtEnd()) return Fail("unterminated attribute value");
      char c = m_doc[m_pos];
      if (c == quote) {
        ++m_pos;
        return kXmlOk;
      }
      if (c == '<') return Fail("'<' in an attribute value");
      // Reference has already moved past the semicolon, hence the continue. A line end written as
      // &#10; is added there and so escapes the dropping of raw ones below.
      if (c == '&') {
        int rc = Reference(out);
        if (rc != kXmlOk) return rc;
        continue;
      }
      if (c != '\r' && c != '\n') out->push_back(c);  // raw line ends are layout
      ++m_pos;
    }
  }

  // Character data of a value up to the next markup, raw line ends dropped.
  int Text(std::string *out) {
    static const char kStops[] = "<&\r\n]";
    for (;;) {
      // The count leaves out the literal's terminating NUL, which would otherwise be a sixth stop
      // character.
      size_t stop = m_doc.find_first_of(kStops, m_pos, sizeof kStops - 1);
      if (stop == std::string::npos) stop = m_doc.size();
      out->append(m_doc, m_pos, stop - m_pos);
      m_pos = stop;
      if (AtEnd() || Peek() == '<') return kXmlOk;
      char c = m_doc[m_pos];
      if (c == '&') {
        int rc = Reference(out);
        if (rc != kXmlOk) return rc;
      } else if (c == ']') {
        // A lone ']' is ordinary data; XML forbids only the full "]]>" in text. Stopping at each
        // bracket is what makes this test possible.
        if (StartsWith("]]>")) return Fail("']]>' in text");
        out->push_back(']');
        ++m_pos;
      } else {
        ++m_pos;  // raw line end
      }
    }
  }

  int CData(std::string *out) {
    // Nine is the length of "<![CDATA[". References are not decoded in here, so &amp; stays five
    // bytes, but raw line ends are dropped as in Text.
    size_t start = m_pos + 9;
    size_t end = m_doc.find("]]>", start);
    if (end == std::string::npos) return Fail("unterminated CDATA section");
    for (size_t i = start; i < end; ++i) {
      if (m_doc[i] != '\r' && m_doc[i] != '\n') out->push_back(m_doc[i]);
    }
    m_pos = end + 3;
    return kXmlOk;
  }

  // The attributes of a start tag, up to its '>' or "/>" (`empty`).
  int Attributes(CTreeXmlNode *node, bool *empty) {
    int rc = kXmlOk;
    std::string attribute;
    for (;;) {
      // Space is required only before an attribute: name="a"/> is fine, while name="a"type="b" is
      // refused.
      bool spaced = SkipSpace();
      if (AtEnd()) return Fail("unterminated start tag");
      if (StartsWith("/>")) {
        m_pos += 2;
        *empty = true;
        break;
      }
      if (Peek() == '>') {
        ++m_pos;
        break;
      }
      if (!spaced) return Fail("space expected before an attribute");
      attribute.clear();
      rc = Name(&attribute);
      if (rc != kXmlOk) return rc;
      SkipSpace();
      if (AtEnd() || Peek() != '=') return Fail("'=' expected");
      ++m_pos;
      SkipSpace();
      std::string *value;
      bool *seen;
      if (attribute == "name") {
        value = &node->name;
        // On a directory, type falls through to the unknown attribute error. node->isValue must
        // therefore be set before the attributes are read.
        seen = &node->hasName;
      } else if (attribute == "type" && node->isValue) {
        value = &node->type;
        seen = &node->hasType;
      } else if (attribute == "owner") {
        value = &node->owner;
        seen = &node->hasOwner;
      } else if (attribute == "rights") {
        value = &node->rights;
        seen = &node->hasRights;
      } else {
        return Fail("unknown attribute");
      }
      if (*seen) return Fail("repeated attribute");
      *seen = true;
      rc = AttributeValue(value);
      if (rc != kXmlOk) return rc;
    }
    return kXmlOk;
  }

  // At '<' of a start tag.
  int Element(CTreeXmlNode *node, size_t depth) {
    // Checked before anything is consumed. Since Element calls itself for every nested element,
    // this limit also bounds the use of the stack.
    if (depth > m_limits.maxDepth) return TooLarge("elements nested above the depth limit");
    ++m_pos;
    std::string tag;
    int rc = Name(&tag);
    if (rc != kXmlOk) return rc;
    if (tag == "directory") {
      node->isValue = false;
    } else if (tag == "value") {
      node->isValue = true;
    } else {
      return Fail("unknown element");
    }
    bool empty = false;
    rc = Attributes(node, &empty);
    if (rc != kXmlOk) return rc;
    if (!node->hasName) return Fail("element without a name attribute");
    if (node->isValue && !node->hasType) return Fail("value without a type attribute");
    // The sink may move the strings out of the node here, so nothing below reads a directory's
    // name or owner again. The end tag is compared with the local tag, and isValue survives a
    // move.
    if (!node->isValue) Deliver(m_sink ? m_sink->Directory(*node, depth) : 0);
    if (empty) {
      if (node->isValue) {
        Deliver(m_sink ? m_sink->Value(*node, depth) : 0);
      } else {
        // The self-closing form still gets its end call, so a sink sees balanced Directory and
        // EndDirectory calls.
        Deliver(m_sink ? m_sink->EndDirectory(depth) : 0);
      }
      return kXmlOk;
    }

    for (;;) {
      // Space between a directory's items is layout, but in a value it is data and must reach
      // Text.
      if (!node->isValue) SkipSpace();
      if (AtEnd()) return Fail("unterminated element");
      // The order of these tests matters: the specific markup must be tried before the plain '<',
      // which stands for a child element. Text and CDATA pieces append to the same string, so
      // a<!-- x -->b reads as "ab".
      if (StartsWith("</")) break;
      if (StartsWith("<!--")) {
        rc = Comment();
      } else if (StartsWith("<?")) {
        rc = ProcessingInstruction();
      } else if (node->isValue && StartsWith("<![CDATA[")) {
        rc = CData(&node->text);
      } else if (Peek() == '<') {
        if (node->isValue) return Fail("element inside a value");
        if (StartsWith("<!")) return Fail("markup declaration inside a directory");
        // The child lives only for this turn of the loop, and node->children stays empty. Without
        // a sink that keeps the elements, the reader holds just the open ones.
        CTreeXmlNode child;
        rc = Element(&child, depth + 1);
      } else if (node->isValue) {
        rc = Text(&node->text);
      } else {
        return Fail("text inside a directory");
      }
      if (rc != kXmlOk) return rc;
    }
    m_pos += 2;
    std::string endTag;
    rc = Name(&endTag);
    if (rc != kXmlOk) return rc;
    if (endTag != tag) return Fail("end tag does not match");
    SkipSpace();
    if (AtEnd() || Peek() != '>') return Fail("'>' expected");
    ++m_pos;
    if (node->isValue) {
      // A value is delivered only now, when its text is complete and its end tag has matched.
      Deliver(m_sink ? m_sink->Value(*node, depth) : 0);
    } else {
      Deliver(m_sink ? m_sink->EndDirectory(depth) : 0);
    }
    return kXmlOk;
  }

  // A receiver that refused an element gets nothing more.
  void Deliver(int rc) {
    // Clearing the pointer is the whole mechanism: the call sites test it and pass 0 when it is
    // null, while parsing goes on to the end.
    if (rc != 0) m_sink = nullptr;
  }

  std::string_view m_doc;  // the caller's text, read in place
  // Held by reference, so the limits must outlive the parser, as must the text behind m_doc.
  const CTreeXmlLimits &m_limits;
  CTreeXmlSink *m_sink;
  std::string *m_error;
  // Must not pass m_doc.size(): StartsWith gives it to string_view::compare, which throws for a
  // position beyond the end.
  size_t m_pos = 0;
};

}  // namespace

namespace {

// Builds the document tree of the whole document (the first form of ReadTreeXml).
class CDocumentTreeSink : public CTreeXmlSink {
 public:
  explicit CDocumentTreeSink(CTreeXmlNode *top) : m_top(top) {}
  int Directory(CTreeXmlNode &element, size_t) override {
    // Kept as a pointer to the placed node, because the element handed in is moved from and goes
    // away.
    m_open.push_back(Place(element));
    return 0;
  }
  int EndDirectory(size_t) override {
    m_open.pop_back();
    return 0;
  }
  int Value(CTreeXmlNode &element, size_t) override {
    // Not pushed, since a value has no items and gets no end call.
    Place(element);
    return 0;
  }

 private:
  // The open directories hold only ancestors of the element placed, so adding to the innermost
  // one's items moves none of them.
  CTreeXmlNode *Place(CTreeXmlNode &element) {
    // The stack is empty only for the top directory, as the parser accepts a single top element.
    if (m_open.empty()) {
      *m_top = std::move(element);
      return m_top;
    }
    m_open.back()->children.push_back(std::move(element));
    return &m_open.back()->children.back();
  }

  CTreeXmlNode *m_top;
  std::vector<CTreeXmlNode *> m_open;
};

}  // namespace

// With a null sink this only checks the document. A sink's refusal does not show in the result, so
// the caller must ask the sink as well.
int ReadTreeXml(std::string_view document, const CTreeXmlLimits &limits, CTreeXmlSink *sink,
                std::string *error) {
  CTreeXmlParser parser(document, limits, sink, error);
  return parser.Document();
}

int ReadTreeXml(std::string_view document, const CTreeXmlLimits &limits, CTreeXmlNode *top,
                std::string *error) {
  *top = CTreeXmlNode();
  // The sink fills *top while the document is being read, so a failure midway leaves a partial
  // tree there.
  CDocumentTreeSink sink(top);
  return ReadTreeXml(document, limits, &sink, error);
}

void CTreeXmlWriter::BeginDocument() {
  Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  NewLine();
}

void CTreeXmlWriter::BeginDirectory(const std::string &name, const std::string *owner,
                                    const std::string *rights, bool empty) {
  Indent();
  Raw("<directory");
  Attribute("name", name);
  if (owner) Attribute("owner", *owner);
  if (rights) Attribute("rights", *rights);
  Raw(empty ? "/>" : ">");
  NewLine();
  // The self-closing form leaves the depth alone, because no EndDirectory call will lower it
  // again.
  if (!empty) ++m_depth;
}

void CTreeXmlWriter::EndDirectory() {
  // Lowered before indenting, so that the end tag lines up with its start tag.
  if (m_depth > 0) --m_depth;
  Indent();
  Raw("</directory>");
  NewLine();
}

void CTreeXmlWriter::Value(const std::string &name, const char *type, const std::string &text,
                           const std::string *owner, const std::string *rights) {
  Indent();
  Raw("<value");
  Attribute("name", name);
  Attribute("type", type);
  if (owner) Attribute("owner", *owner);
  if (rights) Attribute("rights", *rights);
  if (text.empty()) {
    Raw("/>");
  } else {
    // No indentation or space may be written between the tags and the text, because the reader
    // would take it as part of the value.
    Raw(">");
    Escaped(text, false);
    Raw("</value>");
  }
  NewLine();
}

void CTreeXmlWriter::Indent() {
  for (size_t i = 0; i < m_depth; ++i) Unit("  ", 2);
}

void CTreeXmlWriter::Raw(const char *text) { Unit(text, std::strlen(text)); }

void CTreeXmlWriter::Attribute(const char *name, const std::string &value) {
  std::string head = " ";
  head += name;
  head += "=\"";
  // The name, '=' and opening quote go out as one unit beginning with a space. A fold before it
  // falls between attributes, and one before the closing quote falls inside the value, where the
  // reader drops it.
  Unit(head.data(), head.size());
  Escaped(value, true);
  Unit("\"", 1);
}

void CTreeXmlWriter::Unit(const char *text, size_t length) {
  // Writes the text unbroken, starting a new line first if it does not fit. Tag names and
  // references must come through here, because a line feed within them would make them unreadable.
  // At column 0 a break would only add an empty line.
  if (m_column > 0 && m_column + length > kFoldColumn) NewLine();
  m_out->append(text, length);
  m_column += length;
}

void CTreeXmlWriter::NewLine() {
  m_out->push_back('\n');
  m_column = 0;
}

void CTreeXmlWriter::Escaped(const std::string &bytes, bool inAttribute) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  char ref[16];
  while (i < n) {
    // A run of characters written as they are, cut into pieces that fit the line.
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '&' && p[run] != '<' && p[run] != '>' &&
           !(inAttribute && p[run] == '"'))
      ++run;
    while (i < run) {
      // Plain characters may be split anywhere. With 990 bytes on the line, a run of 30 puts 10
      // here and 20 on the next. Breaking at the limit first leaves room for at least one byte, so
      // the loop always advances.
      if (m_column >= kFoldColumn) NewLine();
      size_t take = run - i;
      if (take > kFoldColumn - m_column) take = kFoldColumn - m_column;
      m_out->append(reinterpret_cast<const char *>(p + i), take);
      m_column += take;
      i += take;
    }
    if (i >= n) break;
    unsigned char b = p[i];
    switch (b) {
      case '&':
        Unit("&amp;", 5);
        ++i;
        continue;
      case '<':
        Unit("&lt;", 4);
        ++i;
        continue;
      case '>':
        Unit("&gt;", 4);
        ++i;
        continue;
      // Reached only in attributes, since in text a quote belongs to the plain run above.
      case '"':
        Unit("&quot;", 6);
        ++i;
        continue;
      // XML readers turn a raw tab in an attribute into a space, so it is written as a reference.
      case '\t':
        Unit("&#9;", 4);
        ++i;
        continue;
      case '\n':
        Unit("&#10;", 5);
        ++i;
        continue;
      case '\r':
        Unit("&#13;", 5);
        ++i;
        continue;
      default:
        break;
    }
    uint32_t cp = 0;
    size_t len = 0;
    // DEL is a valid XML character but not printable ASCII, so it is written as &#x7F;.
    if (b == 0x7F) {
      cp = 0x7F;
      len = 1;
    } else if (b >= 0x80) {
      len = DecodeUtf8(p + i, n - i, &cp);
    }
    int written;
    if (len > 0) {
      written = std::snprintf(ref, sizeof ref, "&#x%02X;", static_cast<unsigned>(cp));
      i += len;
    } else {
      // Only one byte is consumed, so decoding starts afresh at the next one and a valid sequence
      // behind a broken byte is still recognised. Byte FF becomes &#xDCFF;.
      written = std::snprintf(ref, sizeof ref, "&#x%X;", 0xDC00u + b);
      ++i;
    }
    Unit(ref, static_cast<size_t>(written));
  }
}

}  // namespace shd
