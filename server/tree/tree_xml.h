// The XML form of registry subtrees: a small, strict reader and a pretty-printing writer of the
// tree's own vocabulary, and nothing else (no DTD, no entities beyond the five predefined ones and
// numeric character references, no namespaces). server/tree/README.md describes the vocabulary.
//
// Two rules make any stored byte string travel through a document and back unchanged:
// - The writer produces printable ASCII only. A valid UTF-8 sequence of an XML character is written
//   as the character's reference (&#xE9; for C3 A9); any other byte B (a byte of an invalid UTF-8
//   sequence, or a control byte that XML cannot carry) is written as &#xDCBB; (U+DC00 + B, a code
//   point that XML never uses for text). The reader maps U+DC00..U+DCFF back to the single byte,
//   every other reference to the character's UTF-8 bytes, and keeps raw bytes as they are.
// - Raw line feeds and carriage returns are layout, never data, in text and in attribute values
//   alike: the reader drops them; the writer writes data line ends as &#10; / &#13;. So a document
//   survives CR LF line ends, and the writer may fold long lines (at most kFoldColumn bytes each).
//
// Thread safety: the functions and classes here keep no shared state; a writer belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shd {

// One element of a subtree document: <directory> or <value>, with its attributes as decoded bytes.
struct CTreeXmlNode {
  bool isValue = false;
  std::string name;
  bool hasName = false;
  std::string type;  // the type attribute of a value, as written ("integer", ...)
  bool hasType = false;
  std::string owner;
  bool hasOwner = false;
  std::string rights;
  bool hasRights = false;
  std::string text;                    // a value's content, decoded
  std::vector<CTreeXmlNode> children;  // a directory's items, in document order
};

// Results of ReadTreeXml.
enum TreeXmlResult : int {
  kXmlOk = 0,
  kXmlMalformed = 1,  // not well-formed, or outside the vocabulary
  kXmlTooLarge = 2,   // above the size or depth limits
};

struct CTreeXmlLimits {
  size_t maxDocumentBytes = 64u * 1024 * 1024;
  size_t maxDepth = 257;  // nesting of elements, the top directory counting 1
};

// Reads a whole document: an optional UTF-8 byte order mark, an optional XML declaration,
// comments and processing instructions, and exactly one top <directory> element. On failure
// `top` is unspecified and `error` (if not null) says what and where.
int ReadTreeXml(std::string_view document, const CTreeXmlLimits &limits, CTreeXmlNode *top,
                std::string *error);

// Receives the elements of a document as the reader meets them, so that a caller can build its
// own structure without the whole document tree beside it. Each call gets the element with its
// attributes (and, for a value, its text); `children` is always empty, and the element's strings
// may be moved out. `depth` is 1 for the top directory. A result other than 0 stops the calls:
// the reader still reads the rest of the document, so a document that is not well-formed gives
// its reading error whatever a receiver refused before, and the receiver keeps its own result.
class CTreeXmlSink {
 public:
  virtual ~CTreeXmlSink() = default;
  virtual int Directory(CTreeXmlNode &element, size_t depth) = 0;  // before its items
  virtual int EndDirectory(size_t depth) = 0;                      // after its items
  virtual int Value(CTreeXmlNode &element, size_t depth) = 0;
};

// As above, with the elements going to `sink` in document order.
int ReadTreeXml(std::string_view document, const CTreeXmlLimits &limits, CTreeXmlSink *sink,
                std::string *error);

// Writes a document element by element, one element per line, indented by two spaces per level.
class CTreeXmlWriter {
 public:
  static constexpr size_t kFoldColumn = 1000;  // longest line written (the indentation included)

  explicit CTreeXmlWriter(std::string *out) : m_out(out) {}

  void BeginDocument();  // the XML declaration line
  // <directory name=".." [owner=".."] [rights=".."]>; `owner` / `rights` are written when not null.
  // `empty` writes the self-closing form, and then no EndDirectory follows.
  void BeginDirectory(const std::string &name, const std::string *owner, const std::string *rights,
                      bool empty);
  void EndDirectory();
  void Value(const std::string &name, const char *type, const std::string &text, const std::string *owner,
             const std::string *rights);

 private:
  void Indent();
  void Raw(const char *text);
  void Attribute(const char *name, const std::string &value);
  void Escaped(const std::string &bytes, bool inAttribute);
  void Unit(const char *text, size_t length);
  void NewLine();

  std::string *m_out;
  size_t m_depth = 0;
  size_t m_column = 0;  // bytes written on the current line
};

}  // namespace shd
