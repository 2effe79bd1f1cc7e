/*
 * Checks CXmlWellFormed, a checker that takes a document in blocks and tells whether it is still
 * well-formed. The helper WellFormed() feeds one text to two separate instances, whole and byte by
 * byte, and expects the same verdict from both. A table pairs documents with the expected verdict,
 * and a last test covers the state kept between calls. A true result means no error so far, not a
 * complete document.
 */
#include "support/xml_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each document is fed whole, then byte by byte (a block may end anywhere).
bool WellFormed(const std::string &xml) {
  CXmlWellFormed whole;
  const bool bWhole = whole.Feed(xml.data(), xml.size());
  CXmlWellFormed bytes;
  bool bBytes = true;
  // Feed() stands left of && so that every byte reaches the checker even after a refusal; the
  // other way round, the first false would end the feeding.
  for (char c : xml) bBytes = bytes.Feed(&c, 1) && bBytes;
  EXPECT_EQ(bWhole, bBytes) << xml;
  return bWhole;
}

TEST(XmlWellFormedTest, RefusesWhatIsNotWellFormedAndPassesTheRest) {
  const struct {
    const char *xml;
    bool ok;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x='1' y=\"2\"><b/><c>t&amp;&lt;&#65;&#x41;</c></a>",
       true},
      {"\xEF\xBB\xBF<a/>", true},
      {"  \r\n<!-- c --><!DOCTYPE a [<!ELEMENT a ANY>]><a><![CDATA[<x>&#0;]]></a>", true},
      {"<p:a xmlns:p=\"urn:x\"><p:b>\xE9\xFF</p:b></p:a>", true},  // bytes of any code page
      {"<a>&#x10FFFF;&#9;&#xD;&#xE000;</a>", true},
      {"<a></a>trailing <b> junk", true},  // after the root nothing is read
      {"<a><b></a>", false},
      {"<ns:i-sName>x</ns:i-sParentPath>", false},
      {"<ns:a></ns:A>", false},
      {"<ns:a></p:a>", false},
      {"<a></a ", true},  // incomplete, not wrong (the reader sees an early end)
      {"</a>", false},
      {"<a>&#0;</a>", false},
      {"<a>&#x0;</a>", false},
      {"<a>&#xD800;</a>", false},
      {"<a>&#xFFFE;</a>", false},
      {"<a>&#x110000;</a>", false},
      {"<a>&#99999999999999999999;</a>", false},
      {"<a>&#;</a>", false},
      {"<a>&#x;</a>", false},
      {"<a>&#12a;</a>", false},
      {"<a>&nbsp;</a>", false},
      {"<a>& b</a>", false},
      {"<a x=\"&#0;\"/>", false},
      {"<a>\x01</a>", false},
      {"<a x=\"1\"y=\"2\"/>", false},
      {"<a x/>", false},
      {"<a x=1/>", false},
      {"<a x=\"<\"/>", false},
      {"<a><!-- a -- b --></a>", false},
      {"<![CDATA[x]]><a/>", false},
      {"text<a/>", false},
      {"<1a/>", false},
      {"< a/>", false},
      {"<a/ >", false},
  };
  for (const auto &c : cases) EXPECT_EQ(WellFormed(c.xml), c.ok) << c.xml;
  // The length is given because a NUL would end a C string: 3 characters, the NUL and 4 more make
  // 8.
  EXPECT_FALSE(WellFormed(std::string("<a>\0</a>", 8)));  // a raw NUL
}

TEST(XmlWellFormedTest, ResetStartsANewDocumentAndAFailureStays) {
  CXmlWellFormed check;
  EXPECT_FALSE(check.Feed("<a></b>", 7));
  // This text is well-formed by itself; it is refused only because the failure before it lasts
  // until Reset().
  EXPECT_FALSE(check.Feed("<a/>", 4));
  EXPECT_TRUE(check.Failed());
  check.Reset();
  EXPECT_TRUE(check.Feed("<a/>", 4));
  EXPECT_TRUE(check.Done());
}

}  // namespace
