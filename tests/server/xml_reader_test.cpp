// The strict reader and the writer of the subtree vocabulary, on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/tree/tree_xml.h"
#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

// Tests the reader and the writer of subtree documents, first apart and then against each other.
// Read wraps ReadTreeXml for tests that need just the status and the node tree, and drops the
// error text; Refusals calls the reader directly because it checks that text. The reader tests go
// from accepted structure and texts to refusals, limits and large input. The writer tests compare
// exact output once, then feed written documents back through Read and expect the same bytes.
int Read(const std::string &doc, CTreeXmlNode *top, const CTreeXmlLimits &limits = CTreeXmlLimits()) {
  std::string error;
  return ReadTreeXml(doc, limits, top, &error);
}

// The text of the first value of the top directory.
std::string ValueText(const std::string &content) {
  CTreeXmlNode top;
  std::string doc = "<directory name='d'><value name='v' type='string'>" + content + "</value></directory>";
  // ASSERT would not compile here, since it returns without a value; EXPECT records the failure
  // and the next line guards the access to the first child.
  EXPECT_EQ(kXmlOk, Read(doc, &top)) << doc;
  if (top.children.empty()) return "<none>";
  return top.children[0].text;
}

TEST(XmlReader, Structure) {
  CTreeXmlNode top;
  // One document gathers what may surround and fill the elements: a byte order mark, a
  // declaration, comments, a processing instruction, both kinds of quotes and blanks before a
  // closing bracket.
  ASSERT_EQ(kXmlOk, Read("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<!-- a comment -->\n<?app data?>\n"
                         "<directory name=\"a\" owner='o' rights=\"r-----\">\n"
                         "  <value name=\"i\" type=\"integer\">42</value>\n"
                         "  <!-- inside -->\n"
                         "  <value name=\"e\" type=\"string\"/>\n"
                         "  <directory name=\"b\" ><directory name=\"c\"/></directory >\n"
                         "</directory>\n<!-- after -->\n",
                         &top));
  EXPECT_FALSE(top.isValue);
  EXPECT_EQ("a", top.name);
  EXPECT_TRUE(top.hasOwner);
  EXPECT_EQ("o", top.owner);
  EXPECT_TRUE(top.hasRights);
  EXPECT_EQ("r-----", top.rights);
  // Three children although the top also contains a comment and line breaks: layout between
  // elements produces no nodes.
  ASSERT_EQ(3u, top.children.size());
  EXPECT_TRUE(top.children[0].isValue);
  EXPECT_EQ("integer", top.children[0].type);
  EXPECT_EQ("42", top.children[0].text);
  EXPECT_EQ("", top.children[1].text);
  // An absent owner is told apart from an empty one by the flag, not by the string.
  EXPECT_FALSE(top.children[1].hasOwner);
  ASSERT_EQ(1u, top.children[2].children.size());
  EXPECT_EQ("c", top.children[2].children[0].name);
}

TEST(XmlReader, SingleLineDocument) {
  CTreeXmlNode top;
  ASSERT_EQ(kXmlOk, Read("<directory name=\"x\"><value name=\"i\" type=\"integer\">5</value><directory "
                         "name=\"y\"/></directory>",
                         &top));
  ASSERT_EQ(2u, top.children.size());
}

TEST(XmlReader, Texts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&#65;&#x42;&#x0043;", "ABC"},
      {"&#xE9;", "\xC3\xA9"},  // a character: its UTF-8 bytes
      {"&#233;", "\xC3\xA9"},
      {"&#x20AC;&#x1F600;", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"&#xDCE9;", "\xE9"},  // a lone byte
      {"&#xDC01;&#xDCFF;", std::string("\x01\xFF", 2)},
      {"&#10;&#13;&#9;", "\n\r\t"},
      {"a\nb\r\nc", "abc"},  // raw line ends are layout
      {"  spaced\t", "  spaced\t"},
      {"<![CDATA[<&>]]>", "<&>"},
      {"<![CDATA[a\r\nb]]>", "ab"},
      {"x<!-- c -->y", "xy"},
      {"\xC3\xA9 raw", "\xC3\xA9 raw"},
      {"\xE9 raw", "\xE9 raw"},  // raw bytes stay as they are
      {"a > b ] c", "a > b ] c"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, ValueText(c.first)) << c.first;
  CTreeXmlNode top;
  // Attributes follow the same line-end rule as texts: the raw LF after the reference and the raw
  // CR LF in the rights vanish, while the LF written as &#10; stays in the name.
  ASSERT_EQ(kXmlOk, Read("<directory name='a&#10;&#xDCE9;\nb&quot;&apos;' rights=\"x\r\ny\"/>", &top));
  EXPECT_EQ(
      "a\n\xE9"
      "b\"'",
      top.name);
  EXPECT_EQ("xy", top.rights);
}

TEST(XmlReader, Refusals) {
  // Each entry must give the same status, whether the XML itself is broken or the vocabulary is.
  // The character reference &#56320; is the decimal form of &#xDC00;, so both spellings of the NUL
  // byte are covered. The entry with a raw NUL passes its length, 22, because a string built from
  // the bare literal would end at that NUL.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "<directory name='a'>",
      "<directory name='a'></value>",
      "<directory name='a'></directory",
      "<dir name='a'/>",
      "<value name='v' type='string'/>",  // the top must be a directory
      "<directory name='a'/><directory name='b'/>",
      "<directory name='a'/>text",
      "<directory/>",
      "<directory name='a'><value name='v'/></directory>",
      "<directory name='a' type='string'/>",
      "<directory name='a' name='b'/>",
      "<directory name='a' other='b'/>",
      "<directory name='a'name2='b'/>",
      "<directory name=a/>",
      "<directory name='a/>",
      "<directory name='<'/>",
      "<directory name='a'>text</directory>",
      "<directory name='a'><value name='v' type='string'><x/></value></directory>",
      "<directory name='a'><value name='v' type='string'>&foo;</value></directory>",
      "<directory name='a'><value name='v' type='string'>&amp</value></directory>",
      "<directory name='a'><value name='v' type='string'>a & b</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#0;</value></directory>",
      // A NUL byte, in a value and in an attribute: nothing stored may hold one.
      "<directory name='a'><value name='v' type='string'>a&#xDC00;b</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#xdc00;</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#56320;</value></directory>",
      "<directory name='a' owner='x&#xDC00;'/>",
      "<directory name='a'><value name='v' type='string'>&#xD800;</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#xDBFF;</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#x110000;</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#x;</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#12a;</value></directory>",
      "<directory name='a'><value name='v' type='string'>&#x000000041;</value></directory>",
      "<directory name='a'><value name='v' type='string'>]]></value></directory>",
      "<directory name='a'><value name='v' type='string'><![CDATA[x</value></directory>",
      "<directory name='a'><!-- open </directory>",
      "<directory name='a'><![CDATA[x]]></directory>",
      "<!DOCTYPE directory [<!ENTITY a 'b'>]><directory name='&a;'/>",
      "<!DOCTYPE directory><directory name='a'/>",
      "<directory name='a'><!ENTITY x 'y'></directory>",
      "<directory name='a'/><?xml version='1.0'?>",
      "<directory name='a'>\x01</directory>",
      std::string("<directory name='a\0'/>", 22),
      "<directory name='a'><value name='v' type='string'>\x1b</value></directory>",
      "<ns:directory name='a'/>",
      "<directory name='a'></directory extra>",
  };
  for (const std::string &doc : bad) {
    CTreeXmlNode top;
    std::string error;
    EXPECT_EQ(kXmlMalformed, ReadTreeXml(doc, CTreeXmlLimits(), &top, &error)) << doc;
    // A refusal has to come with a message; its wording is left open.
    EXPECT_FALSE(error.empty()) << doc;
  }
}

TEST(XmlReader, Limits) {
  CTreeXmlLimits limits;
  // The limit counts nested elements and is inclusive: ten directories inside one another pass,
  // and wrapping them in one more makes eleven and fails.
  limits.maxDepth = 10;
  std::string deep;
  for (int i = 0; i < 10; ++i) deep += "<directory name='d'>";
  for (int i = 0; i < 10; ++i) deep += "</directory>";
  CTreeXmlNode top;
  EXPECT_EQ(kXmlOk, Read(deep, &top, limits));
  EXPECT_EQ(kXmlTooLarge, Read("<directory name='d'>" + deep + "</directory>", &top, limits));

  // Nesting far past the limit is refused without going deeper (no stack exhaustion).
  std::string abyss;
  // No end tags are added, so the document is malformed as well. kXmlTooLarge shows that depth is
  // checked while reading, before the missing ends are noticed.
  for (int i = 0; i < 200000; ++i) abyss += "<directory name='d'>";
  EXPECT_EQ(kXmlTooLarge, Read(abyss, &top));

  limits = CTreeXmlLimits();
  // The size limit is inclusive too. The first document is 17 bytes up to the quote, 10 of name
  // and 3 to close, exactly 30; the second has a name of 17 and comes to 37.
  limits.maxDocumentBytes = 30;
  EXPECT_EQ(kXmlOk, Read("<directory name='abcdefghij'/>", &top, limits));
  EXPECT_EQ(kXmlTooLarge, Read("<directory name='abcdefghijklmnopq'/>", &top, limits));
}

TEST(XmlReader, ManyAttributesAndLongTextsStayLinear) {
  std::string doc = "<directory name='a'";
  // The repeated attribute makes the document invalid at its second occurrence, so the other
  // repetitions need not be collected or compared.
  for (int i = 0; i < 100000; ++i) doc += " rights='x'";
  doc += "/>";
  CTreeXmlNode top;
  EXPECT_EQ(kXmlMalformed, Read(doc, &top));  // refused at the first repetition
  std::string big = "<directory name='a'><value name='v' type='string'>";
  // One round yields two bytes of text, "&" and "x"; the line feed is layout and the empty comment
  // adds nothing. 200000 rounds therefore give the 400000 expected below, joined from many small
  // pieces.
  for (int i = 0; i < 200000; ++i) big += "&amp;x\n<!---->";
  big += "</value></directory>";
  EXPECT_EQ(kXmlOk, Read(big, &top));
  EXPECT_EQ(400000u, top.children[0].text.size());
  std::string wide = "<directory name='a'>";
  // Distinct names on one level test the width of a directory, where the depth limit gives no
  // protection.
  for (int i = 0; i < 100000; ++i) wide += "<directory name='d" + std::to_string(i) + "'/>";
  wide += "</directory>";
  EXPECT_EQ(kXmlOk, Read(wide, &top));
  EXPECT_EQ(100000u, top.children.size());
}

TEST(XmlWriter, OneElementPerLineAsciiOnly) {
  std::string out;
  CTreeXmlWriter w(&out);
  w.BeginDocument();
  std::string owner = "o\xE9";
  std::string rights = "u:b=r-----";
  w.BeginDirectory("top", &owner, &rights, false);
  // The length of 21 is explicit and covers bytes that are not valid UTF-8. E9 before C3 is a lone
  // byte and becomes &#xDCE9;, while C3 A9 is a character and becomes &#xE9;. ED A0 80 would
  // encode a surrogate, which UTF-8 forbids, so its three bytes are written one by one.
  w.Value("v", "string", std::string("a\r\n<&>\"'\t\x01\x7f\xE9\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80", 21),
          nullptr, nullptr);
  w.Value("e", "string", "", nullptr, nullptr);
  // The last argument true writes a self-closed element that takes no EndDirectory; the single
  // call below closes "top".
  w.BeginDirectory("\"q\"", nullptr, nullptr, true);
  w.EndDirectory();
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<directory name=\"top\" owner=\"o&#xDCE9;\" rights=\"u:b=r-----\">\n"
      "  <value name=\"v\" "
      "type=\"string\">a&#13;&#10;&lt;&amp;&gt;\"'&#9;&#xDC01;&#x7F;&#xDCE9;&#xE9;&#x1F600;"
      "&#xDCED;&#xDCA0;&#xDC80;</value>\n"
      "  <value name=\"e\" type=\"string\"/>\n"
      "  <directory name=\"&quot;q&quot;\"/>\n"
      "</directory>\n",
      out);
}

TEST(XmlWriter, EveryByteRoundTrips) {
  std::string all;
  // The loop starts at 1 because the reader refuses a NUL byte in any spelling.
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));  // every byte a value may hold
  // Valid characters next to near misses: C0 80 and E0 80 AF are overlong forms and F4 90 80 80
  // lies above U+10FFFF. They must come back as the same bytes, neither repaired nor replaced.
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xEF\xBF\xBD\xC0\x80\xF4\x90\x80\x80\xE0\x80\xAF";
  std::string out;
  CTreeXmlWriter w(&out);
  w.BeginDocument();
  w.BeginDirectory(all, nullptr, &all, false);
  // The string serves as name, text and owner at once, and as the rights of the directory, so
  // attribute and text escaping are both covered.
  w.Value(all, "string", all, &all, nullptr);
  w.EndDirectory();
  for (char c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Besides LF, the output may hold printable ASCII alone, so a change of character set on the
    // way cannot alter it.
    EXPECT_TRUE(u == '\n' || (u >= 0x20 && u < 0x7F)) << static_cast<int>(u);
  }
  CTreeXmlNode top;
  ASSERT_EQ(kXmlOk, Read(out, &top));
  EXPECT_EQ(all, top.name);
  EXPECT_EQ(all, top.rights);
  ASSERT_EQ(1u, top.children.size());
  EXPECT_EQ(all, top.children[0].name);
  EXPECT_EQ(all, top.children[0].owner);
  EXPECT_EQ(all, top.children[0].text);
}

TEST(XmlWriter, FoldsLongLinesLosslessly) {
  std::string text;
  // The five bytes repeat out of step with the line width, so folds fall next to plain letters, a
  // lone byte, an ampersand and a line feed, some of which take several columns as references.
  for (int i = 0; i < 300000; ++i) text += static_cast<char>("ab\xE9&\n"[i % 5]);
  std::string out;
  CTreeXmlWriter w(&out);
  w.BeginDocument();
  // A name of 1024 plain letters offers no blank or reference to break at, so the fold has to fall
  // inside the attribute value.
  w.BeginDirectory(std::string(1024, 'n'), nullptr, nullptr, false);
  // A byte 01 is written as &#xDC01;, eight columns, so this name alone takes 8000 and has to fold
  // between references and not within one.
  w.Value(std::string(1000, '\x01'), "string", text, nullptr, nullptr);
  w.EndDirectory();
  size_t lineStart = 0, lines = 0;
  // The loop runs one step past the end so that a last line without a line feed is measured as
  // well.
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == '\n') {
      // The difference is the line's length without its line feed, so a line of exactly
      // kFoldColumn is allowed.
      EXPECT_LE(i - lineStart, CTreeXmlWriter::kFoldColumn);
      lineStart = i + 1;
      ++lines;
    }
  }
  // Guards the check above against passing for want of folds: the text is long enough for more
  // than 1000 lines.
  EXPECT_GT(lines, 1000u);
  CTreeXmlNode top;
  ASSERT_EQ(kXmlOk, Read(out, &top));
  EXPECT_EQ(std::string(1024, 'n'), top.name);
  EXPECT_EQ(std::string(1000, '\x01'), top.children[0].name);
  // On a mismatch SameBytes prints a short window around the first difference in place of 300000
  // bytes.
  EXPECT_TRUE(test::SameBytes(text, top.children[0].text));
}

}  // namespace
}  // namespace shd
