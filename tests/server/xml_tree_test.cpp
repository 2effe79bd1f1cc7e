// Subtree documents on the tree: export forms, round trips, bytes, atomicity of Add and Set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server/tree/tree_xml.h"
#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::Bob;
using test::TreeTest;

// Text mode of the client's dump file: every LF written as CR LF; reading it back the client
// drops the CR before each LF and ends every line with one LF.
std::string ThroughClientDumpFile(const std::string &xml) {
  std::string file;
  for (char c : xml) {
    // A CR that was already in front of the LF is kept, so such a pair becomes CR CR LF in the
    // file.
    if (c == '\n') file += '\r';
    file += c;
  }
  std::string back;
  std::string line;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n') {
      // One CR is removed and no more, which undoes exactly what the writing added: "a" LF becomes
      // "a" CR LF and then "a" LF again.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      back += line + '\n';
      line.clear();
    } else {
      line += file[i];
    }
  }
  // A document that does not end in a line feed gains one here, so the reader must accept blanks
  // after the last end tag.
  if (!line.empty()) back += line + '\n';
  return back;
}

TEST_F(TreeTest, PlainAndDumpForms) {
  ASSERT_EQ(kOk, tree.SetFloatValue(Alice(), "/a/b", "f", 0.5, nullptr));
  ASSERT_EQ(kOk, tree.SetBoolValue(Alice(), "/a/b", "t", true, nullptr));
  // Setting one entry on /a/b gives it rights of its own. The dump then lists bob's entry next to
  // the one for g:*, while /a, whose rights were not set, shows no rights attribute.
  ASSERT_EQ(kOk, tree.SetRights(Alice(), "/a/b", "bob", kMemberUser, "r-----", nullptr));
  std::string plain, dump;
  // The plain form carries neither owners nor rights, even for /a/b, which has rights set. Values
  // come before sub-directories, in the order they were created.
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Bob(), "/a", false, &plain));
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<directory name=\"a\">\n"
      "  <value name=\"v\" type=\"integer\">42</value>\n"
      "  <value name=\"s\" type=\"string\">x</value>\n"
      "  <directory name=\"b\">\n"
      "    <value name=\"f\" type=\"float\">0.5</value>\n"
      "    <value name=\"t\" type=\"boolean\">true</value>\n"
      "  </directory>\n"
      "</directory>\n",
      plain);
  // A trailing slash in the path makes no difference: the top element is still named "a".
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Bob(), "/a/", true, &dump));
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<directory name=\"a\" owner=\"alice\">\n"
      "  <value name=\"v\" type=\"integer\" owner=\"alice\">42</value>\n"
      "  <value name=\"s\" type=\"string\" owner=\"alice\">x</value>\n"
      "  <directory name=\"b\" owner=\"alice\" rights=\"g:*=rwcdn-;u:bob=r-----\">\n"
      "    <value name=\"f\" type=\"float\" owner=\"alice\">0.5</value>\n"
      "    <value name=\"t\" type=\"boolean\" owner=\"alice\">true</value>\n"
      "  </directory>\n"
      "</directory>\n",
      dump);
  std::string root;
  // The root has no name, so its element is called "/". The import side reads that name as the
  // content of the parent directory.
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Bob(), "/", false, &root));
  EXPECT_EQ(0u, root.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<directory name=\"/\">\n"));
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "empty", "", nullptr));
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Bob(), "/empty", false, &root));
  // A directory without content is written as one self-closed element.
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<directory name=\"empty\"/>\n", root);
  EXPECT_EQ(kPathNotFound, tree.GetXMLDataTree(Bob(), "/nope", false, &root));
  // A path that leads to a value counts as not found, because an export starts at a directory; a
  // path without the leading slash is an invalid argument instead.
  EXPECT_EQ(kPathNotFound, tree.GetXMLDataTree(Bob(), "/a/v", false, &root));
  EXPECT_EQ(kInvalidArgument, tree.GetXMLDataTree(Bob(), "a", false, &root));
}

// A tree with every type, edge values and awkward bytes, in names and in values.
void Populate(CRegistryTree *tree) {
  // ASSERT leaves just this function on failure, so a caller goes on with a partly filled tree and
  // fails at its own checks.
  const CUserInfo u = Alice();
  // Alice's group is staff, so the entry for g:staff covers the user who fills the directory
  // below. The rights also give the dump form something to carry.
  ASSERT_EQ(kOk, tree->CreateDirectory(u, "/", "t", "g:staff=rwcdn-;u:bob=r-----", nullptr));
  ASSERT_EQ(kOk, tree->CreateDirectory(u, "/t", "caf\xE9", "", nullptr));      // Latin-1 name
  ASSERT_EQ(kOk, tree->CreateDirectory(u, "/t", "caf\xC3\xA9", "", nullptr));  // UTF-8 name
  ASSERT_EQ(kOk, tree->CreateDirectory(u, "/t/caf\xE9", "<&>\"' x", "", nullptr));
  ASSERT_EQ(kOk, tree->SetIntValue(u, "/t", "min", INT32_MIN, nullptr));
  ASSERT_EQ(kOk, tree->SetIntValue(u, "/t", "max", INT32_MAX, nullptr));
  ASSERT_EQ(kOk, tree->SetFloatValue(u, "/t", "tenth", 0.1, nullptr));
  // Infinity and NaN go in as text under the type number, while the finite floats use the typed
  // setter.
  ASSERT_EQ(kOk, tree->SetValueAsString(u, "/t", "inf", "-inf", 4, nullptr));
  ASSERT_EQ(kOk, tree->SetValueAsString(u, "/t", "nan", "nan", 4, nullptr));
  ASSERT_EQ(kOk, tree->SetFloatValue(u, "/t", "negzero", -0.0, nullptr));
  ASSERT_EQ(kOk, tree->SetBoolValue(u, "/t", "yes", true, nullptr));
  ASSERT_EQ(kOk, tree->SetBoolValue(u, "/t", "no", false, nullptr));
  ASSERT_EQ(kOk, tree->SetStringValue(u, "/t", "latin1", "\xE9t\xE9", nullptr));
  ASSERT_EQ(
      kOk, tree->SetStringValue(u, "/t", "utf8", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", nullptr));
  // A CR LF pair, a lone LF and a lone CR have to stay distinct, although raw line ends in a
  // document are dropped and the dump file rewrites them. This works because the writer turns them
  // into references.
  ASSERT_EQ(kOk, tree->SetStringValue(u, "/t", "crlf", "line1\r\nline2\nline3\r<&>\"'\t", nullptr));
  ASSERT_EQ(kOk, tree->SetStringValue(u, "/t", "ctl", std::string("\x01\x1f\x7f \n", 5), nullptr));
  ASSERT_EQ(kOk, tree->SetStringValue(u, "/t", "empty", "", nullptr));
  ASSERT_EQ(kOk, tree->SetStringValue(u, "/t", "spaces", "  ", nullptr));
  // The reader refuses a raw "]]>" in a text, so the export has to escape it. The parent's name
  // holds markup characters as well.
  ASSERT_EQ(kOk, tree->SetStringValue(u, "/t/caf\xE9/<&>\"' x", "deep", "]]>", nullptr));
  // Rights on a value, not a directory, so the dump form has to write them on a value element too.
  ASSERT_EQ(kOk, tree->CreateValueEx(u, "/t/caf\xC3\xA9", "guarded", 2, "u:bob=------", nullptr));
  std::string big;
  // One mebibyte cycling through seven bytes, five of which need a reference, forces many folds
  // within a single value.
  for (size_t i = 0; i < 1024 * 1024; ++i) big.push_back(static_cast<char>("Az\xE9\r\n&<"[i % 7]));
  ASSERT_EQ(kOk, tree->SetStringValue(u, "/t", "big", big, nullptr));
}

bool AsciiLinesOnly(const std::string &xml, size_t maxLine) {
  size_t column = 0;
  for (char c : xml) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '\n') {
      column = 0;
      continue;
    }
    // The column grows just for bytes that passed the range test, so a line of exactly maxLine
    // characters is accepted and one more is refused.
    if (b < 0x20 || b > 0x7E || ++column > maxLine) return false;
  }
  return true;
}

TEST(XmlTree, RoundTripEveryTypeAndByte) {
  CRegistryTree tree;
  Populate(&tree);
  // Each pass exports afresh, so the dump pass works on the tree as the plain Set of the first
  // pass left it.
  for (bool dump : {false, true}) {
    std::string xml;
    ASSERT_EQ(kOk, tree.GetXMLDataTree(Admin(), "/t", dump, &xml));
    EXPECT_TRUE(AsciiLinesOnly(xml, CTreeXmlWriter::kFoldColumn));
    // The big value alone has to be folded over many lines; without folding, the count would stay
    // far below 1000.
    EXPECT_GT(std::count(xml.begin(), xml.end(), '\n'), 1000);

    // Into a fresh tree by Add, through the client's CR LF dump file, and by Set onto itself.
    CRegistryTree copy;
    // The document names its top "t", so adding it under "/" recreates /t. The fresh tree has no
    // such name to collide with.
    ASSERT_EQ(kOk, copy.AddXMLDataTree(Alice(), "/", ThroughClientDumpFile(xml), nullptr));
    std::string again;
    ASSERT_EQ(kOk, copy.GetXMLDataTree(Admin(), "/t", dump, &again));
    EXPECT_TRUE(test::SameBytes(xml, again));
    std::vector<CTreeChange> ch;
    // Replacing /t by its own export gives one change for the whole subtree, not one for each item
    // in it.
    ASSERT_EQ(kOk, tree.SetXMLDataTree(Alice(), "/", xml, &ch));
    ASSERT_EQ(1u, ch.size());
    EXPECT_EQ(kActionReplaced, ch[0].action);
    if (dump) {
      // A dump carries owners and rights as well as content, so setting it back alters nothing and
      // the flag is false. The plain form leaves those out, so the flag is not checked for it.
      EXPECT_FALSE(ch[0].changed);
    }

    // Every value reads back byte for byte.
    for (const char *name : {"latin1", "utf8", "crlf", "ctl", "empty", "spaces", "big"}) {
      std::string a, b;
      ASSERT_EQ(kOk, tree.GetStringValue(Admin(), "/t", name, &a)) << name;
      ASSERT_EQ(kOk, copy.GetStringValue(Admin(), "/t", name, &b)) << name;
      EXPECT_TRUE(test::SameBytes(a, b)) << name;
    }
    std::string latin1;
    ASSERT_EQ(kOk, copy.GetStringValue(Admin(), "/t", "latin1", &latin1));
    // Comparing the two trees would miss damage done to both, as the original was also rewritten
    // by the Set above. Fixed literals settle what the bytes must be.
    EXPECT_EQ("\xE9t\xE9", latin1);
    std::string crlf;
    ASSERT_EQ(kOk, copy.GetStringValue(Admin(), "/t", "crlf", &crlf));
    EXPECT_EQ("line1\r\nline2\nline3\r<&>\"'\t", crlf);
    int32_t min = 0;
    ASSERT_EQ(kOk, copy.GetIntValue(Admin(), "/t", "min", &min));
    EXPECT_EQ(INT32_MIN, min);
    double tenth = 0;
    ASSERT_EQ(kOk, copy.GetFloatValue(Admin(), "/t", "tenth", &tenth));
    // The float passed through text twice and still has to be the same double, not merely close.
    EXPECT_EQ(0.1, tenth);
    bool exists = false;
    // The Latin-1 and UTF-8 spellings of the name are different byte strings and must stay two
    // separate directories.
    ASSERT_EQ(kOk, copy.DirExists(Admin(), "/t/caf\xE9", "<&>\"' x", &exists));
    EXPECT_TRUE(exists);
    ASSERT_EQ(kOk, copy.DirExists(Admin(), "/t", "caf\xC3\xA9", &exists));
    EXPECT_TRUE(exists);
  }
}

TEST(XmlTree, ByteTextAndWideTextDocumentsMeanTheSame) {
  // A UTF-8 document (what the SOAP side makes of a wide text) with raw characters, and the same
  // tree written with character references, give identical stored bytes.
  CRegistryTree a, b;
  ASSERT_EQ(
      kOk, a.AddXMLDataTree(Alice(), "/",
                            "<directory name='caf\xC3\xA9'><value name='v' type='string'>\xC3\xA9\xE2\x82\xAC"
                            "</value></directory>",
                            nullptr));
  ASSERT_EQ(kOk, b.AddXMLDataTree(Alice(), "/",
                                  "<directory name='caf&#xE9;'><value name='v' type='string'>&#xE9;&#x20AC;"
                                  "</value></directory>",
                                  nullptr));
  // The saved text holds the whole tree, so this compares names as well as values: the raw C3 A9
  // and the reference &#xE9; must store the same two bytes.
  EXPECT_EQ(a.SaveToText(), b.SaveToText());
  std::string v;
  ASSERT_EQ(kOk, b.GetStringValue(Alice(), "/caf\xC3\xA9", "v", &v));
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", v);
}

TEST(XmlTree, ImportedNumbersMayBeSurroundedByBlanks) {
  CRegistryTree tree;
  ASSERT_EQ(kOk, tree.AddXMLDataTree(Alice(), "/",
                                     "<directory name='n'>\n"
                                     "  <value name='i' type='integer'>\n    42\n  </value>\n"
                                     "  <value name='b' type='boolean'> TRUE </value>\n"
                                     "  <value name='f' type='float'>\t1.5 </value>\n"
                                     "  <value name='s' type='string'>\n  kept  \n</value>\n"
                                     "</directory>",
                                     nullptr));
  // The blanks around integer, boolean and float texts are removed by the import. ParseInt itself
  // refuses " 5", so this leniency belongs to the documents and not to the text form.
  int32_t i = 0;
  EXPECT_EQ(kOk, tree.GetIntValue(Alice(), "/n", "i", &i));
  EXPECT_EQ(42, i);
  std::string s;
  EXPECT_EQ(kOk, tree.GetStringValue(Alice(), "/n", "s", &s));
  EXPECT_EQ("  kept  ", s);  // the line feeds are layout, the blanks are data
}

TEST_F(TreeTest, DocumentsThatBreakTheVocabulary) {
  // Well-formed XML with a bad number, type, name or rights text gives the same code as broken
  // XML. An overlong name is the exception: one byte above kMaxNameBytes reports kTooLarge.
  const std::vector<std::pair<std::string, int>> cases = {
      {"<directory name='n'><value name='i' type='integer'>12abc</value></directory>", kMalformedXml},
      {"<directory name='n'><value name='i' type='integer'>2147483648</value></directory>", kMalformedXml},
      {"<directory name='n'><value name='f' type='float'>1e400</value></directory>", kMalformedXml},
      {"<directory name='n'><value name='b' type='boolean'>yes</value></directory>", kMalformedXml},
      {"<directory name='n'><value name='x' type='eString'>a</value></directory>", kMalformedXml},
      {"<directory name='n'><value name='x' type=''>a</value></directory>", kMalformedXml},
      {"<directory name='n'><directory name='d'/><value name='d' type='string'/></directory>", kMalformedXml},
      {"<directory name='n'><directory name='d'/><directory name='d'/></directory>", kMalformedXml},
      {"<directory name='n/m'/>", kMalformedXml},
      {"<directory name=''/>", kMalformedXml},
      {"<directory name='..'/>", kMalformedXml},
      {"<directory name='n'><directory name='a&#10;b'/></directory>", kMalformedXml},
      {"<directory name='n' rights='bad'/>", kMalformedXml},
      {"<directory name='n'><value name='v' type='string' rights='u:=r-----'/></directory>", kMalformedXml},
      {"<directory name='" + std::string(kMaxNameBytes + 1, 'n') + "'/>", kTooLarge},
      {"<directory name='n'>", kMalformedXml},
      {"", kMalformedXml},
      {"not xml at all", kMalformedXml},
      // A reading error anywhere wins over an element refused before it, and a name twice is
      // found only after the second item's own content was checked.
      {"<directory name='n'><directory name='" + std::string(kMaxNameBytes + 1, 'n') +
           "'/><bad/></directory>",
       kMalformedXml},
      {"<directory name='n'><directory name='" + std::string(kMaxNameBytes + 1, 'n') + "'/></directory>x",
       kMalformedXml},
      {"<directory name='n'><directory name='d'/><directory name='d'><directory name='" +
           std::string(kMaxNameBytes + 1, 'n') + "'/></directory></directory>",
       kTooLarge},
  };
  const std::string before = Dump();
  for (const auto &c : cases) {
    std::vector<CTreeChange> ch;
    // Add and Set must give the same code for a document, so both run on it. The valid target /a
    // leaves the document as the sole reason to refuse.
    EXPECT_EQ(c.second, tree.AddXMLDataTree(Alice(), "/a", c.first, &ch)) << c.first;
    EXPECT_EQ(c.second, tree.SetXMLDataTree(Alice(), "/a", c.first, &ch)) << c.first;
    // The list is shared by both calls, so neither may report a change for a refused document.
    EXPECT_TRUE(ch.empty());
  }
  // One comparison after the loop is enough: a trace left by any of the cases would still show in
  // the saved text.
  EXPECT_EQ(before, Dump());
}

TEST_F(TreeTest, AddIsAllOrNothing) {
  const std::string before = Dump();
  // A malformed element at the very end: nothing of the valid part may appear.
  std::string doc =
      "<directory name='new'><directory name='x'/><value name='v' type='integer'>1</value>"
      "<value name='w' type='integer'>bad</value></directory>";
  EXPECT_EQ(kMalformedXml, tree.AddXMLDataTree(Alice(), "/", doc, nullptr));
  // Add does not merge into a directory of the same name, and the next case shows that a value of
  // that name blocks it too.
  EXPECT_EQ(kAlreadyExists, tree.AddXMLDataTree(Alice(), "/", "<directory name='a'/>", nullptr));
  EXPECT_EQ(kAlreadyExists, tree.AddXMLDataTree(Alice(), "/a", "<directory name='v'/>", nullptr));
  // The top name "/" adds the children straight into /a. "fresh" would fit, but "s" exists there
  // already, so neither may appear.
  EXPECT_EQ(kAlreadyExists, tree.AddXMLDataTree(Alice(), "/a",
                                                "<directory name='/'><directory name='fresh'/>"
                                                "<value name='s' type='string'/></directory>",
                                                nullptr));
  EXPECT_EQ(kPathNotFound, tree.AddXMLDataTree(Alice(), "/zz", "<directory name='n'/>", nullptr));
  EXPECT_EQ(kInvalidArgument, tree.AddXMLDataTree(Alice(), "zz", "<directory name='n'/>", nullptr));
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "ro", "r-----", nullptr));
  // A second snapshot is needed because the directory "ro" is now part of the tree; the first one
  // serves again after it is deleted.
  const std::string withRo = Dump();
  // The rights of "ro" grant reading alone, so bob may not create anything in it.
  EXPECT_EQ(kAccessDenied, tree.AddXMLDataTree(Bob(), "/ro", "<directory name='n'/>", nullptr));
  EXPECT_EQ(withRo, Dump());
  EXPECT_EQ(kOk, tree.DeleteDirectory(Alice(), "/", "ro", false, nullptr));
  EXPECT_EQ(before, Dump());

  // "fresh" can be added now, which also shows that the refused document above did not leave it
  // behind.
  EXPECT_EQ(kOk, tree.AddXMLDataTree(Alice(), "/a",
                                     "<directory name='/'><directory name='fresh'/></directory>", nullptr));
  bool exists = false;
  EXPECT_EQ(kOk, tree.DirExists(Alice(), "/a", "fresh", &exists));
  EXPECT_TRUE(exists);
}

TEST_F(TreeTest, SetIsAllOrNothing) {
  // A directory of bob's with no rights for others sits two levels down, so a check of just the
  // replaced directory would miss it.
  ASSERT_EQ(kOk, tree.CreateDirectory(Bob(), "/a/b", "bobs", "------", nullptr));
  const std::string before = Dump();
  // alice may create in /a and delete her own items, but not bob's private directory inside /a/b.
  EXPECT_EQ(kAccessDenied, tree.SetXMLDataTree(Alice(), "/a", "<directory name='b'/>", nullptr));
  // The root form on "/" would empty the whole tree, which includes bob's directory, and is
  // refused for the same reason.
  EXPECT_EQ(kAccessDenied, tree.SetXMLDataTree(Alice(), "/", "<directory name='/'/>", nullptr));
  EXPECT_EQ(kMalformedXml,
            tree.SetXMLDataTree(Alice(), "/a", "<directory name='b'><oops/></directory>", nullptr));
  EXPECT_EQ(kAlreadyExists, tree.SetXMLDataTree(Alice(), "/a", "<directory name='v'/>", nullptr));  // a value
  EXPECT_EQ(kPathNotFound, tree.SetXMLDataTree(Alice(), "/a/zz", "<directory name='b'/>", nullptr));
  EXPECT_EQ(before, Dump());

  // Replacing keeps the place among the sub-directories.
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/a", "c", "", nullptr));
  // Bob makes this call because "bobs" is his own: the removal that was denied to alice succeeds
  // for him.
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Bob(), "/a", "<directory name='b'><directory name='new'/></directory>",
                                     nullptr));
  std::string first;
  ASSERT_EQ(kOk, tree.GetSubdirByIndex(Alice(), "/a", 0, &first));
  // "c" was created after "b", so a delete followed by an append would leave "c" at index 0.
  EXPECT_EQ("b", first);
  bool exists = true;
  ASSERT_EQ(kOk, tree.DirExists(Alice(), "/a/b", "bobs", &exists));
  EXPECT_FALSE(exists);
  ASSERT_EQ(kOk, tree.DirExists(Alice(), "/a/b", "new", &exists));
  EXPECT_TRUE(exists);
}

TEST_F(TreeTest, RootFormReplacesTheParentsContent) {
  std::vector<CTreeChange> ch;
  // The parent path is /a and the top name is "/", so the document describes the content of /a
  // itself and creates no child.
  ASSERT_EQ(kOk, tree.SetXMLDataTree(
                     Alice(), "/a",
                     "<directory name='/'><value name='only' type='boolean'>1</value></directory>", &ch));
  ASSERT_EQ(1u, ch.size());
  EXPECT_EQ(kActionReplaced, ch[0].action);
  // The change names the directory whose content was replaced, as "a" under "/", and not the
  // literal "/" of the document.
  EXPECT_EQ("/", ch[0].parentPath);
  EXPECT_EQ("a", ch[0].name);
  uint32_t n = 9;
  ASSERT_EQ(kOk, tree.GetNumberOfSubdirs(Alice(), "/a", &n));
  // Both "b" and the values "v" and "s" are gone; 9 was put in so that a count that is not written
  // shows up.
  EXPECT_EQ(0u, n);
  ASSERT_EQ(kOk, tree.GetNumberOfValues(Alice(), "/a", &n));
  EXPECT_EQ(1u, n);
  // Rights of the top apply to the parent itself, and need "a" there.
  EXPECT_EQ(kAccessDenied,
            tree.SetXMLDataTree(Bob(), "/a", "<directory name='/' rights='rwcdna'/>", nullptr));
  EXPECT_EQ(kOk, tree.SetXMLDataTree(Alice(), "/a", "<directory name='/' rights='r-----'/>", nullptr));
  // Proves that the new rights took effect on /a: with r----- bob has lost the right to create
  // there.
  EXPECT_EQ(kAccessDenied, tree.CreateDirectory(Bob(), "/a", "x", "", nullptr));
}

TEST(XmlTree, OwnersComeFromTheDocumentOnlyForAdministrators) {
  const std::string doc =
      "<directory name='d' owner='mallory'><value name='v' type='integer' owner='eve'>1</value>"
      "</directory>";
  CRegistryTree tree;
  // Bob's Add creates the directory first, so a "mallory" found afterwards can come just from the
  // administrator's Set.
  ASSERT_EQ(kOk, tree.AddXMLDataTree(Bob(), "/", doc, nullptr));
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Admin(), "/", doc, nullptr));
  std::string xml;
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Admin(), "/d", true, &xml));
  EXPECT_NE(std::string::npos, xml.find("owner=\"mallory\"")) << xml;
  // A second tree shows bob's import on its own, untouched by the administrator's document.
  CRegistryTree other;
  ASSERT_EQ(kOk, other.AddXMLDataTree(Bob(), "/", doc, nullptr));
  ASSERT_EQ(kOk, other.GetXMLDataTree(Admin(), "/d", true, &xml));
  EXPECT_EQ(std::string::npos, xml.find("mallory")) << xml;
  // The value names "eve" in the document but belongs to bob, the user who imported it.
  EXPECT_NE(std::string::npos, xml.find("<value name=\"v\" type=\"integer\" owner=\"bob\">1</value>")) << xml;
}

TEST(XmlTree, DepthOfImportsIsLimited) {
  CRegistryTree tree;
  std::string path = "/";
  // Two levels are left free below the last directory. In the first document x, y and the value
  // need three and fail; in the second x and the value need two and fit exactly, so a value counts
  // as a level.
  for (size_t i = 0; i < kMaxDepth - 2; ++i) {
    ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), path, "d", "", nullptr));
    // The root already ends in a slash, so the first step gives "/d" and the next "/d/d".
    path += path == "/" ? "d" : "/d";
  }
  EXPECT_EQ(kTooLarge,
            tree.AddXMLDataTree(Alice(), path,
                                "<directory name='x'><directory name='y'><value name='v' type='string'/>"
                                "</directory></directory>",
                                nullptr));
  EXPECT_EQ(kOk,
            tree.AddXMLDataTree(Alice(), path,
                                "<directory name='x'><value name='v' type='string'/></directory>", nullptr));
  std::string tooDeep;
  // The loop includes its upper bound and nests kMaxDepth + 1 directories, so the document is too
  // deep wherever it is added.
  for (size_t i = 0; i <= kMaxDepth; ++i) tooDeep += "<directory name='d'>";
  for (size_t i = 0; i <= kMaxDepth; ++i) tooDeep += "</directory>";
  EXPECT_EQ(kTooLarge, tree.AddXMLDataTree(Alice(), "/", tooDeep, nullptr));
  // A document of blanks is malformed, so kTooLarge here means that the size is checked before the
  // content is read.
  EXPECT_EQ(kTooLarge, tree.AddXMLDataTree(Alice(), "/", std::string(kMaxDocumentBytes + 1, ' '), nullptr));
}

TEST(XmlTree, ExportNeedsReadOnEverything) {
  CRegistryTree tree;
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "d", "", nullptr));
  // Bob may read the directory but not this value, so a check on the directory alone would let the
  // export through.
  ASSERT_EQ(kOk, tree.CreateValueEx(Alice(), "/d", "secret", 1, "------", nullptr));
  std::string xml = "kept";
  EXPECT_EQ(kAccessDenied, tree.GetXMLDataTree(Bob(), "/d", false, &xml));
  EXPECT_EQ(kAccessDenied, tree.GetXMLDataTree(Bob(), "/", true, &xml));
  // A denied export leaves the caller's string as it was and does not hand over the part that was
  // readable.
  EXPECT_EQ("kept", xml);
  // The owner can still export, although the rights text grants nothing.
  EXPECT_EQ(kOk, tree.GetXMLDataTree(Alice(), "/d", false, &xml));
}

// 10^5 values and 10^4 directories in one directory go in, out and back whole. (How fast: the
// store_writes benchmark loads a tree of that size.)
TEST(XmlTree, WideDirectoriesRoundTrip) {
  std::string doc = "<directory name='wide'>\n";
  for (int i = 0; i < 100000; ++i) {
    doc += "<value name='v" + std::to_string(i) + "' type='integer'>" + std::to_string(i) + "</value>\n";
    // Every tenth round adds a directory between the values, 10000 in all; the last one is made at
    // 99990, which the search below relies on.
    if (i % 10 == 0) doc += "<directory name='d" + std::to_string(i) + "'/>\n";
  }
  doc += "</directory>\n";
  CRegistryTree tree;
  ASSERT_EQ(kOk, tree.AddXMLDataTree(Alice(), "/", doc, nullptr));
  std::string xml;
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Alice(), "/wide", false, &xml));
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Alice(), "/", xml, nullptr));
  std::string again;
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Alice(), "/wide", false, &again));
  // The two exports are compared with each other and not with the input, whose quotes and layout
  // differ from the writer's.
  EXPECT_EQ(xml, again);
  // Equal exports could both have lost the same tail, so the last value and the last directory are
  // looked up by name.
  EXPECT_NE(xml.find("name=\"v99999\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"d99990\""), std::string::npos);
  // The directory is not empty, so the deletion has to be recursive.
  ASSERT_EQ(kOk, tree.DeleteDirectory(Alice(), "/", "wide", true, nullptr));
  EXPECT_EQ(kPathNotFound, tree.GetXMLDataTree(Alice(), "/wide", false, &again));
}

TEST(XmlTree, DumpThenRestoreUnderTheParent) {
  CRegistryTree tree;
  Populate(&tree);
  std::string dump;
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Admin(), "/t", true, &dump));
  // The tree now differs from the dump in two ways, a changed value and an added directory, so a
  // restore has to overwrite one and remove the other.
  ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/t", "latin1", "changed", nullptr));
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/t", "extra", "", nullptr));
  std::vector<CTreeChange> ch;
  // The administrator restores because owners in a document are honoured for administrators alone,
  // and the target is "/", the parent of the dumped directory.
  ASSERT_EQ(kOk, tree.SetXMLDataTree(Admin(), "/", ThroughClientDumpFile(dump), &ch));
  ASSERT_EQ(1u, ch.size());
  // The content differed from the document this time, so the flag is true, unlike in the round
  // trip where a dump is set onto itself.
  EXPECT_TRUE(ch[0].changed);
  std::string again;
  ASSERT_EQ(kOk, tree.GetXMLDataTree(Admin(), "/t", true, &again));
  // An identical second dump covers owners, rights and order besides the values, and shows that
  // "extra" is gone.
  EXPECT_TRUE(test::SameBytes(dump, again));
}

}  // namespace
}  // namespace shd
