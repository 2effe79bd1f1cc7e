// SHDC_Dump and SHDC_Reload against the file system: a dump writes the fetched text with CR LF line
// ends and replaces the target only when it fully succeeded; a reload sends the file's lines, each
// followed by one LF, whatever their length; and a text survives the trip through a file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/capture_server.h"
#include "fixtures/capture_session.h"
#include "fixtures/shd_library.h"
#include "fixtures/soap_xml.h"

namespace {

using shdtest::CCaptureServer;

// The ID given to the session's scripted Connect. Tests use kCallerId + 1, which is 78, as an ID
// that was never handed out.
constexpr uint32_t kCallerId = 77;

// The connected session of this file; every request it does not script is answered with success.
struct Session : shdtest::CCaptureSession {
  // The base class has already connected when this body runs, so the default answer applies only
  // to what the tests send.
  Session() : CCaptureSession("user", "secret", kCallerId) {
    server.SetDefault(CCaptureServer::SoapAnswer(shdtest::SimpleAnswer(0)));
  }
};

// Built on first use and shared by the tests, so the server's request count keeps growing from
// test to test. That is why they compare it with a value taken beforehand and not with a fixed
// number.
Session &Files() {
  static Session session;
  return session;
}

// Works character by character, so text that is already escaped gains a second layer: "1&amp;2"
// becomes "1&amp;amp;2" and decodes back to "1&amp;2". A carriage return must travel as a
// reference, since an XML parser turns a literal one into a line feed. Quotes can stay, as the
// result is used only as element content.
std::string XmlEscape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The content of the first element `name` of a request body, character references and the five
// entities decoded.
std::string ElementText(const std::string &body, const std::string &name) {
  size_t start = body.find("<" + name);
  // A visible marker in place of "", so that a missing element cannot pass for an empty one.
  if (start == std::string::npos) return "<missing " + name + ">";
  size_t open = body.find('>', start);
  // A self-closing element has no end tag to search for.
  if (body[open - 1] == '/') return "";
  size_t close = body.find("</" + name + ">", open);
  return shdtest::DecodeEntities(body.substr(open + 1, close - open - 1));
}

// The tree travels as escaped text inside m-sBuffer, not as nested elements. A nonzero `result`
// can accompany a text, which lets a test check that the text is then not written.
std::string TreeAnswer(const std::string &xml, int result = 0) {
  return "<ns:GetXMLDataTreeResult><ns:m-sBuffer>" + XmlEscape(xml) + "</ns:m-sBuffer><ns:m-iResult>" +
         std::to_string(result) + "</ns:m-iResult></ns:GetXMLDataTreeResult>";
}

class DumpReload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here makes gtest skip the test body, so a broken session shows up as such
    // and not as a string of wrong results.
    ASSERT_EQ(Files().connectResult, 0u);
    ASSERT_EQ(Files().callerId, kCallerId);
    m_folder = MakeTempFolder("dump");
  }
  void TearDown() override {
    // unlink does not remove directories, so a test that creates a folder has to remove it itself,
    // or the rmdir below fails on a folder that is not empty.
    for (const std::string &name : Listing()) ::unlink((m_folder + "/" + name).c_str());
    ::rmdir(m_folder.c_str());
  }
  CShdLibrary &Lib() { return *Files().lib; }
  CCaptureServer &Server() { return Files().server; }

  std::string File(const std::string &name) const { return m_folder + "/" + name; }
  static void Write(const std::string &file, const std::string &bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the next call opens it.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Returns "" for a missing file as well as for an empty one; use Exists or Listing to tell them
  // apart. Binary mode keeps the CR LF pairs visible.
  static std::string Read(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static bool Exists(const std::string &file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0;
  }
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    if (DIR *dir = ::opendir(m_folder.c_str())) {
      while (dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Only the two directory entries are left out. Hidden names count, so a leftover temporary
        // file shows up whatever it is called.
        if (name != "." && name != "..") names.insert(name);
      }
      ::closedir(dir);
    }
    return names;
  }

  // Reloads `bytes` from a file (the server's default answer is success); returns the result and
  // the ns:i-sXMLData sent ("" when nothing was sent).
  std::pair<uint32_t, std::string> Reload(const std::string &bytes, uint32_t callerId = kCallerId) {
    Write(File("reload.xml"), bytes);
    size_t before = Server().RequestCount();
    uint32_t result = Lib().Reload(callerId, "top", File("reload.xml").c_str());
    // An unchanged count means the library refused by itself, and the last recorded request would
    // belong to an earlier call.
    if (Server().RequestCount() == before) return {result, ""};
    return {result, ElementText(Server().Requests().back().body, "ns:i-sXMLData")};
  }

  std::string m_folder;
};

// ---- Dump --------------------------------------------------------------------------------------

TEST_F(DumpReload, DumpWritesTheTextWithCarriageReturnLineFeedsAndNothingElse) {
  Server().Enqueue(CCaptureServer::SoapAnswer(TreeAnswer("<a>\n<b x=\"1&amp;2\"/>\n</a>")));
  EXPECT_EQ(Lib().Dump(kCallerId, "top", File("d.xml").c_str()), 0u);
  // Both line feeds became CR LF and nothing was added after the last line, which had none. The
  // "&amp;" is still there because only the transport's escaping was removed.
  EXPECT_EQ(Read(File("d.xml")), "<a>\r\n<b x=\"1&amp;2\"/>\r\n</a>");
  EXPECT_EQ(Listing(), std::set<std::string>{"d.xml"});
}

TEST_F(DumpReload, DumpReplacesAnEarlierFileWhole) {
  // The old file has 5010 bytes and the new text 6, so any remains of the old content would show
  // up in the comparison.
  Write(File("d.xml"), std::string(5000, 'o') + "\nold tail\n");
  Server().Enqueue(CCaptureServer::SoapAnswer(TreeAnswer("<new/>")));
  EXPECT_EQ(Lib().Dump(kCallerId, "top", File("d.xml").c_str()), 0u);
  EXPECT_EQ(Read(File("d.xml")), "<new/>");
  EXPECT_EQ(Listing(), std::set<std::string>{"d.xml"});
}

TEST_F(DumpReload, DumpOfAnEmptyTreeLeavesAnEmptyFile) {
  Write(File("d.xml"), "old");
  Server().Enqueue(CCaptureServer::SoapAnswer(TreeAnswer("")));
  EXPECT_EQ(Lib().Dump(kCallerId, "top", File("d.xml").c_str()), 0u);
  // Needed beside the comparison below, which a missing file would satisfy too.
  EXPECT_TRUE(Exists(File("d.xml")));
  EXPECT_EQ(Read(File("d.xml")), "");
}

struct DumpFailure {
  std::string label;
  std::function<void(CCaptureServer &)> script;  // empty: nothing may be sent
  uint32_t callerId;
  uint32_t result;
};

void PrintTo(const DumpFailure &c, std::ostream *os) { *os << c.label; }

class DumpFails : public DumpReload, public ::testing::WithParamInterface<DumpFailure> {
 protected:
  // Runs one failure with or without an earlier file. A case without a script must send nothing,
  // and it queues nothing either, so no answer is left over in the shared server for the next
  // test.
  void Check(bool fileBefore) {
    const DumpFailure &c = GetParam();
    const std::string before = "<earlier>\r\nkept\r\n</earlier>\r\n";
    if (fileBefore) Write(File("d.xml"), before);
    size_t requests = Server().RequestCount();
    if (c.script) c.script(Server());
    EXPECT_EQ(Lib().Dump(c.callerId, "top", File("d.xml").c_str()), c.result);
    // One request if the case is scripted, none otherwise; this also shows that a failed fetch is
    // not sent a second time.
    EXPECT_EQ(Server().RequestCount(), requests + (c.script ? 1 : 0));
    if (fileBefore) {
      EXPECT_EQ(Read(File("d.xml")), before);
      EXPECT_EQ(Listing(), std::set<std::string>{"d.xml"});  // no temporary file left behind
    } else {
      EXPECT_EQ(Listing(), std::set<std::string>{});
    }
  }
};

TEST_P(DumpFails, LeavesAnEarlierFileByteForByte) { Check(true); }
TEST_P(DumpFails, CreatesNoFileWhereNoneStood) { Check(false); }

// An unknown caller gives 5 here, whereas Reload returns 6 for it. The server's 9 is passed on,
// and its "<partial/>" is not written.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpFails,
    ::testing::Values(
        DumpFailure{"CallerIdZero", nullptr, 0, 2}, DumpFailure{"UnknownCaller", nullptr, kCallerId + 1, 5},
        DumpFailure{
            "ServerError",
            [](CCaptureServer &s) { s.Enqueue(CCaptureServer::SoapAnswer(TreeAnswer("<partial/>", 9))); },
            kCallerId, 9},
        DumpFailure{"Http500",
                    [](CCaptureServer &s) {
                      s.Enqueue({CCaptureServer::HttpAnswer(500, "no", false, "text/plain")});
                    },
                    kCallerId, 4},
        DumpFailure{"Dropped", [](CCaptureServer &s) { s.Enqueue(CCaptureServer::Dropped()); }, kCallerId, 4},
        DumpFailure{"CutAnswer",
                    [](CCaptureServer &s) {
                      // The cut at 2000 falls short of the 4000 characters the text alone takes,
                      // so the answer begins properly but ends early.
                      s.Enqueue(CCaptureServer::Cut(
                          CCaptureServer::SoapAnswer(TreeAnswer(std::string(4000, 'x'))), 2000));
                    },
                    kCallerId, 4}),
    [](const ::testing::TestParamInfo<DumpFailure> &i) { return i.param.label; });

TEST_F(DumpReload, DumpWithoutAUsableFileNameIsFiveAndSendsNothing) {
  size_t before = Server().RequestCount();
  EXPECT_EQ(Lib().Dump(kCallerId, "top", nullptr), 5u);
  EXPECT_EQ(Lib().Dump(kCallerId, "top", ""), 5u);
  // The missing folder is noticed before the tree is fetched, so no request is spent on a dump
  // that could not be stored.
  EXPECT_EQ(Lib().Dump(kCallerId, "top", File("no-such-folder/d.xml").c_str()), 5u);
  EXPECT_EQ(Server().RequestCount(), before);
  EXPECT_EQ(Listing(), std::set<std::string>{});
}

// ---- Reload ------------------------------------------------------------------------------------

struct ReloadCase {
  std::string label;
  std::string file;
  std::string sent;
};

void PrintTo(const ReloadCase &c, std::ostream *os) { *os << c.label; }

class ReloadSends : public DumpReload, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadSends, EveryLineFollowedByOneLineFeed) {
  EXPECT_EQ(Reload(GetParam().file), std::make_pair(0u, GetParam().sent));
}

// A carriage return is dropped only directly before a line feed: "a\rb\r\n" gives "a\rb\n". At the
// end of the file it stays and the missing line feed follows it, so "a\r" gives "a\r\n".
// "\n\r\n\n" is three empty lines and gives three line feeds. Line lengths 2047, 2048 and 70000
// show that a long line is not split by extra line feeds.
INSTANTIATE_TEST_SUITE_P(
    Files, ReloadSends,
    ::testing::Values(ReloadCase{"CarriageReturnLineFeeds", "<a>\r\n<b/>\r\n</a>\r\n", "<a>\n<b/>\n</a>\n"},
                      ReloadCase{"LastLineWithoutLineFeed", "<a>\r\n</a>", "<a>\n</a>\n"},
                      ReloadCase{"ThreeLines", "l1\nl2\nl3\n", "l1\nl2\nl3\n"},
                      ReloadCase{"SingleLineWithoutLineFeed", "<a/>", "<a/>\n"},
                      ReloadCase{"EmptyLinesKept", "\n\r\n\n", "\n\n\n"},
                      ReloadCase{"CarriageReturnNotBeforeLineFeedKept", "a\rb\r\n", "a\rb\n"},
                      ReloadCase{"CarriageReturnAtEndOfFileKept", "a\r", "a\r\n"},
                      ReloadCase{"Line2047", std::string(2047, 'x') + "\n", std::string(2047, 'x') + "\n"},
                      ReloadCase{"Line2048", std::string(2048, 'y') + "\r\n", std::string(2048, 'y') + "\n"},
                      ReloadCase{"LinesLongerThanAnyBuffer",
                                 std::string(70000, 'z') + "\n" + std::string(5000, 'w'),
                                 std::string(70000, 'z') + "\n" + std::string(5000, 'w') + "\n"}),
    [](const ::testing::TestParamInfo<ReloadCase> &i) { return i.param.label; });

TEST_F(DumpReload, ReloadOfAnEmptyFileIsTwoAndSendsNothing) {
  // An empty file has no line, so not even a lone line feed is sent.
  EXPECT_EQ(Reload(""), std::make_pair(2u, std::string()));
}

TEST_F(DumpReload, ReloadOfAMissingFileIsFiveEvenForCallerIdZero) {
  size_t before = Server().RequestCount();
  // With a readable file caller ID 0 gives 2, so the 5 here shows that the file is dealt with
  // first.
  EXPECT_EQ(Lib().Reload(0, "top", File("missing.xml").c_str()), 5u);
  EXPECT_EQ(Lib().Reload(0, "", File("missing.xml").c_str()), 5u);
  EXPECT_EQ(Lib().Reload(kCallerId, "top", File("missing.xml").c_str()), 5u);
  EXPECT_EQ(Lib().Reload(kCallerId, "top", nullptr), 5u);
  EXPECT_EQ(Lib().Reload(kCallerId, "top", ""), 5u);
  EXPECT_EQ(Server().RequestCount(), before);
}

TEST_F(DumpReload, ReloadOfAFolderIsFiveAndSendsNothing) {
  ASSERT_EQ(::mkdir(File("folder").c_str(), 0755), 0);
  size_t before = Server().RequestCount();
  EXPECT_EQ(Lib().Reload(kCallerId, "top", File("folder").c_str()), 5u);
  EXPECT_EQ(Server().RequestCount(), before);
  ::rmdir(File("folder").c_str());
}

TEST_F(DumpReload, DumpOntoAFolderIsFiveAndLeavesIt) {
  ASSERT_EQ(::mkdir(File("folder").c_str(), 0755), 0);
  size_t before = Server().RequestCount();
  EXPECT_EQ(Lib().Dump(kCallerId, "top", File("folder").c_str()), 5u);
  // The target is found unusable before anything is fetched.
  EXPECT_EQ(Server().RequestCount(), before);
  struct stat st;
  EXPECT_TRUE(::stat(File("folder").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_EQ(Listing(), std::set<std::string>{"folder"});
  ::rmdir(File("folder").c_str());
}

TEST_F(DumpReload, DumpThroughASymbolicLinkReplacesTheFileItNames) {
  Write(File("real.xml"), "old");
  ASSERT_EQ(::symlink(File("real.xml").c_str(), File("link.xml").c_str()), 0);
  Server().Enqueue(CCaptureServer::SoapAnswer(TreeAnswer("<new/>")));
  EXPECT_EQ(Lib().Dump(kCallerId, "top", File("link.xml").c_str()), 0u);
  struct stat st;
  // lstat looks at the link itself where stat would follow it. Renaming a new file onto the link's
  // own path would have turned the link into a regular file.
  ASSERT_EQ(::lstat(File("link.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(File("real.xml")), "<new/>");
  EXPECT_EQ(Listing(), (std::set<std::string>{"link.xml", "real.xml"}));
}

// A device must not be replaced by a new file as a regular target is. The result is all there is
// to check, since /dev/null discards what it receives.
TEST_F(DumpReload, DumpToADeviceWritesInPlace) {
  Server().Enqueue(CCaptureServer::SoapAnswer(TreeAnswer("<a/>")));
  EXPECT_EQ(Lib().Dump(kCallerId, "top", "/dev/null"), 0u);
}

TEST_F(DumpReload, ReloadOfAPipeOrAnOversizedFileIsFiveAndSendsNothing) {
  // Opening a pipe for reading normally blocks until a writer appears, so a reload that simply
  // opened it would hang the test.
  ASSERT_EQ(::mkfifo(File("pipe").c_str(), 0600), 0);
  { std::ofstream big(File("big.xml")); }
  // truncate extends the file to 268435457 bytes, one more than 256 MiB, without writing them.
  ASSERT_EQ(::truncate(File("big.xml").c_str(), (static_cast<off_t>(256) << 20) + 1), 0);  // sparse
  size_t before = Server().RequestCount();
  EXPECT_EQ(Lib().Reload(kCallerId, "top", File("pipe").c_str()), 5u);  // returns at once, no writer needed
  EXPECT_EQ(Lib().Reload(kCallerId, "top", File("big.xml").c_str()), 5u);
  EXPECT_EQ(Server().RequestCount(), before);
}

TEST_F(DumpReload, ReloadChecksTheCallerAfterReadingTheFile) {
  // The file is readable in both calls, so the caller's own refusals come through: 2 for zero, 6
  // for the unknown 78.
  EXPECT_EQ(Reload("<a/>\n", 0), std::make_pair(2u, std::string()));
  EXPECT_EQ(Reload("<a/>\n", kCallerId + 1), std::make_pair(6u, std::string()));
}

// ---- Through a file and back ---------------------------------------------------------------------

TEST_F(DumpReload, AHundredKilobyteSingleLineTextRoundTrips) {
  std::string xml = "<root>";
  // Adds elements until the text has at least 102400 bytes. Each carries its own number, so a
  // lost, repeated or swapped piece would break the comparison.
  for (int i = 0; xml.size() < 100 * 1024; ++i)
    xml += "<v n=\"" + std::to_string(i) + "\">a&amp;b &lt;c&gt;</v>";
  xml += "</root>";
  Server().Enqueue(CCaptureServer::SoapAnswer(TreeAnswer(xml)));
  ASSERT_EQ(Lib().Dump(kCallerId, "top", File("big.xml").c_str()), 0u);
  // Without a line feed in the text there is nothing to convert, so the file equals it byte for
  // byte.
  ASSERT_EQ(Read(File("big.xml")), xml);
  // The one line comes back whole; the reload ends it with its line feed.
  ASSERT_EQ(Lib().Reload(kCallerId, "top", File("big.xml").c_str()), 0u);
  EXPECT_EQ(ElementText(Server().Requests().back().body, "ns:i-sXMLData"), xml + "\n");
}

TEST_F(DumpReload, AMultiLineTextEndingInALineFeedRoundTripsExactly) {
  const std::string xml = "<root>\n  <d n=\"x\">\n    <v/>\n  </d>\n</root>\n";
  Server().Enqueue(CCaptureServer::SoapAnswer(TreeAnswer(xml)));
  ASSERT_EQ(Lib().Dump(kCallerId, "top", File("tree.xml").c_str()), 0u);
  ASSERT_EQ(Lib().Reload(kCallerId, "top", File("tree.xml").c_str()), 0u);
  // Dump turned each line feed into CR LF and Reload turned each pair back. The text already ends
  // in a line feed, so none is added, unlike in the single-line case.
  EXPECT_EQ(ElementText(Server().Requests().back().body, "ns:i-sXMLData"), xml);
}

}  // namespace
