/*
 * Checks the ini reader by writing small files to a temporary folder, loading each into a CIniFile
 * and comparing what the lookups return. The parsing rules live in a table: Fixtures() pairs a
 * file's content with section and key lookups, and one test walks it, so a new rule needs just a
 * new entry. Absent keys must give back the caller's default, so two marker defaults run through
 * the table. Two further tests cover what Load leaves behind after success and failure, and how
 * GetString treats its default and a short buffer.
 */
#include "core/ini_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"

namespace {

class TempDir : public CTempDir {
 public:
  TempDir() : CTempDir("ini") {}
};

// Picks the getter for a lookup: kString goes through GetString, kInt through GetInt. The same key
// can be asked both ways: "flag" without an equals sign is "" as text and 0 as an integer.
enum class Kind { kString, kInt };

// Marks "not found" for text lookups. It must differ from the values in the table and from "",
// which means that the key exists with an empty value. It must also have no quotes or outer
// blanks, since GetString strips those from defaults too.
constexpr const char kDefaultText[] = "<default>";
constexpr int32_t kDefaultInt = -7;  // no parsed value is negative, so it marks the default

// One question to a loaded file. Section and key are passed on as they stand, so their case and
// blanks are part of what is tested.
struct Lookup {
  std::string section;
  std::string key;
  Kind kind;
  std::string expected;  // the text, or the decimal form of the integer
};

struct Fixture {
  const char *name;
  std::string content;
  std::vector<Lookup> lookups;
};

// Gives GetInt's results and the expected integers the same decimal form, so that one text field
// serves both kinds; kDefaultInt becomes "-7".
std::string Str(int64_t value) { return std::to_string(value); }

std::vector<Fixture> Fixtures() {
  // Longer than one piece of 4095 characters. The first piece has no equals sign, so it is a key
  // with an empty value; the remaining 4200 - 4095 = 105 letters, followed by "=v", form a second
  // key. The full name is not found.
  const std::string longKey(4200, 'A');
  // "k=" takes 2 characters of the first piece, which leaves 4095 - 2 = 4093 letters as the value
  // of k. The other 5000 - 4095 = 905 letters are read as a line of their own, a key with an empty
  // value.
  const std::string longValueLine = "k=" + std::string(4998, 'b');  // 5000 characters
  return {
      {"names ignore ASCII case",
       "[ShdCli]\nSrv_Addr=host\n",
       {{"SHDCLI", "SRV_ADDR", Kind::kString, "host"}, {"shdcli", "srv_addr", Kind::kString, "host"}}},
      {"blanks inside brackets belong to the name",
       "[ S ]\nk=v\n",
       {{"S", "k", Kind::kString, kDefaultText}, {" S ", "k", Kind::kString, "v"}}},
      {"remark lines",
       "[S]\n;a=1\n   ; b=2\n\t;c=3\nd=4\n",
       {{"S", "a", Kind::kString, kDefaultText},
        {"S", ";a", Kind::kString, kDefaultText},
        {"S", "b", Kind::kString, kDefaultText},
        {"S", "c", Kind::kString, kDefaultText},
        {"S", "d", Kind::kString, "4"}}},
      {"a header followed by a remark is a key line of the open section",
       "[A]\n[S] ; remark\nk=v\n",
       {{"S", "k", Kind::kString, kDefaultText},
        {"A", "k", Kind::kString, "v"},
        {"A", "[S] ; remark", Kind::kString, ""}}},
      {"a header followed by a remark before any section is skipped",
       "[S] ; remark\nk=v\n",
       {{"S", "k", Kind::kString, kDefaultText}, {"S] ; remark", "k", Kind::kString, kDefaultText}}},
      {"a remark after a value is part of it",
       "[S]\nk = abc ; remark\nn = 12 ; twelve\n",
       {{"S", "k", Kind::kString, "abc ; remark"}, {"S", "n", Kind::kInt, "12"}}},
      {"first key wins", "[S]\nk=1\nK=2\n", {{"S", "k", Kind::kString, "1"}, {"S", "K", Kind::kInt, "1"}}},
      {"first section wins",
       "[S]\na=1\n[s]\na=2\nb=3\n[T]\nb=4\n",
       {{"S", "a", Kind::kString, "1"},
        {"S", "b", Kind::kString, kDefaultText},
        {"T", "b", Kind::kString, "4"}}},
      {"blanks and tabs around names and values",
       "  [S]\t\n\t k \t=\t v w \t\n",
       {{"S", "k", Kind::kString, "v w"}}},
      {"the value is split at the first equals sign",
       "[S]\nk = a=b\n=c\n",
       {{"S", "k", Kind::kString, "a=b"}, {"S", "", Kind::kString, "c"}}},
      {"quotes",
       "[S]\nsingle=' x y '\ndouble=\"v\"\nmixed='v\"\ninner=a'b'\ntab=' \tv'\nquotedInt=\"7\"\n",
       {{"S", "single", Kind::kString, "x y"},
        {"S", "double", Kind::kString, "v"},
        {"S", "mixed", Kind::kString, "'v\""},
        {"S", "inner", Kind::kString, "a'b'"},
        {"S", "tab", Kind::kString, "\tv"},  // only spaces go after the quotes
        {"S", "quotedInt", Kind::kInt, "0"}}},
      {"a lone quote becomes empty",
       "[S]\nsq='\ndq=\"\nsqsq=''\n",
       {{"S", "sq", Kind::kString, ""}, {"S", "dq", Kind::kString, ""}, {"S", "sqsq", Kind::kString, ""}}},
      {"a key without equals sign has an empty value",
       "[S]\nflag\n  other flag  \n",
       {{"S", "flag", Kind::kString, ""},
        {"S", "flag", Kind::kInt, "0"},
        {"S", "other flag", Kind::kString, ""}}},
      {"lines before the first section are never found",
       "k=v\nflag\n[S]\n",
       {{"S", "k", Kind::kString, kDefaultText},
        {"", "k", Kind::kString, kDefaultText},
        {"S", "flag", Kind::kInt, Str(kDefaultInt)}}},
      {"an empty section header", "[]\nk=v\n", {{"", "k", Kind::kString, "v"}}},
      {"a line longer than 4095 characters arrives in pieces",
       "[S]\n" + longKey + "=v\n" + longValueLine + "\n",
       {{"S", longKey, Kind::kString, kDefaultText},
        {"S", std::string(4095, 'A'), Kind::kString, ""},
        {"S", std::string(105, 'A'), Kind::kString, "v"},
        {"S", "k", Kind::kString, std::string(4093, 'b')},
        {"S", std::string(905, 'b'), Kind::kString, ""}}},
      {"CRLF line ends",
       "[S]\r\nk = v \r\nn=5\r\n",
       {{"S", "k", Kind::kString, "v"}, {"S", "n", Kind::kInt, "5"}}},
      {"a last line without line end", "[S]\nk=v", {{"S", "k", Kind::kString, "v"}}},
      {"integers",
       "[S]\nneg=-5\nplus=+5\nquoted=\"7\"\nempty=\nsuffix=12abc\nletter=abc\nzero=000\nmax=2147483647\n"
       "above=2147483648\nhuge=99999999999\n",
       {{"S", "neg", Kind::kInt, "0"},
        {"S", "plus", Kind::kInt, "0"},
        {"S", "quoted", Kind::kInt, "0"},
        {"S", "empty", Kind::kInt, "0"},
        {"S", "suffix", Kind::kInt, "12"},
        {"S", "letter", Kind::kInt, "0"},
        {"S", "zero", Kind::kInt, "0"},
        {"S", "max", Kind::kInt, Str(INT32_MAX)},
        {"S", "above", Kind::kInt, Str(INT32_MAX)},
        {"S", "huge", Kind::kInt, Str(INT32_MAX)},
        {"S", "absent", Kind::kInt, Str(kDefaultInt)},
        {"T", "neg", Kind::kInt, Str(kDefaultInt)}}},
  };
}

TEST(IniFileTest, LookupsOverFixtures) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  int index = 0;
  for (const Fixture &fixture : Fixtures()) {
    SCOPED_TRACE(fixture.name);
    // A new object for each fixture, so no section of an earlier file can answer a later lookup.
    CIniFile ini;
    // The running index gives each fixture its own file. A failed load ends the whole test, as
    // lookups without a loaded file would just report defaults.
    ASSERT_TRUE(ini.Load(dir.Write("f" + std::to_string(index++) + ".ini", fixture.content).c_str()));
    for (const Lookup &lookup : fixture.lookups) {
      // Keys reach 4095 characters in this table, so the trace shows the first 40.
      SCOPED_TRACE("[" + lookup.section + "] " + lookup.key.substr(0, 40));
      if (lookup.kind == Kind::kInt) {
        EXPECT_EQ(Str(ini.GetInt(lookup.section.c_str(), lookup.key.c_str(), kDefaultInt)), lookup.expected);
      } else {
        // Larger than the longest expected text, so nothing is cut here. The fill has no zero
        // byte, so the text can end only where GetString put its terminator.
        std::vector<char> buffer(8192, 'X');
        int32_t written = ini.GetString(lookup.section.c_str(), lookup.key.c_str(), kDefaultText,
                                        buffer.data(), static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(std::string(buffer.data()), lookup.expected);
        // The count leaves out the terminating zero: "host" gives 4.
        EXPECT_EQ(written, static_cast<int32_t>(lookup.expected.size()));
      }
    }
  }
}

TEST(IniFileTest, LoadResults) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  std::string path = dir.Write("a.ini", "[S]\nk=1\n");

  CIniFile ini;
  EXPECT_FALSE(ini.Load(nullptr));
  EXPECT_FALSE(ini.Load(""));
  EXPECT_FALSE(ini.Load((path + ".missing").c_str()));
  EXPECT_EQ(ini.FindSection("S"), nullptr);

  // An empty file is a successful load without sections; the return value alone tells it from a
  // missing file.
  EXPECT_TRUE(ini.Load(dir.Write("empty.ini", "").c_str()));
  EXPECT_EQ(ini.FindSection("S"), nullptr);

  // A second load replaces what the first one read, also when it fails.
  ASSERT_TRUE(ini.Load(path.c_str()));
  // Must be an ASSERT: the next line dereferences the result of the same lookup.
  ASSERT_NE(ini.FindSection("S"), nullptr);
  EXPECT_NE(ini.FindSection("S")->FindKey("K"), nullptr);
  EXPECT_FALSE(ini.Load((path + ".missing").c_str()));
  EXPECT_EQ(ini.FindSection("S"), nullptr);
  // The caller's 42 comes back, not the 1 that the previous load had read.
  EXPECT_EQ(ini.GetInt("S", "k", 42), 42);
}

TEST(IniFileTest, GetStringDefaultsAndBuffer) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  CIniFile ini;
  ASSERT_TRUE(ini.Load(dir.Write("a.ini", "[S]\nk=abcdef\n").c_str()));

  char buffer[8];
  // Defaults pass through the same quote and blank removal as values.
  EXPECT_EQ(ini.GetString("S", "missing", "' d '", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "d");
  // A null default counts as an empty text: the result is 0, but the terminator is written. The 0
  // further down, for sizes below 2, leaves the buffer untouched.
  EXPECT_EQ(ini.GetString("S", "missing", nullptr, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(ini.GetString(nullptr, "k", "dflt", buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "dflt");

  // Cut to size - 1 characters and terminated.
  std::memset(buffer, 'X', sizeof buffer);
  // Size 4 leaves room for "abc" and its terminator in buffer[3]; buffer[4] must keep its fill.
  EXPECT_EQ(ini.GetString("S", "k", nullptr, buffer, 4), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'X');
  EXPECT_EQ(ini.GetString("S", "k", nullptr, buffer, 2), 1);
  EXPECT_STREQ(buffer, "a");

  // Below 2 characters nothing is written at all.
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(ini.GetString("S", "k", nullptr, buffer, 1), 0);
  EXPECT_EQ(ini.GetString("S", "k", nullptr, buffer, 0), 0);
  EXPECT_EQ(ini.GetString("S", "k", nullptr, buffer, -1), 0);
  // Compared by length over all 8 bytes, since a buffer that was never written has no terminator
  // to stop at.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
  EXPECT_EQ(ini.GetString("S", "k", nullptr, nullptr, 8), 0);
}

}  // namespace
