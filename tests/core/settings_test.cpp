/*
 * Checks how CClientSettings finds its ini file and turns the keys of section SHDCli into fields.
 * The path comes from ConfigPathFor, which works from the module's path, or from ChooseConfigPath,
 * which lets the environment variable SHDCLI_INI go first; Read then loads that path and falls
 * back to defaults for whatever it doesn't find. Most tests write a small file, read it and
 * compare fields, while ParsePort and the path functions are driven directly from tables.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/scoped_variable.h"
#include "fixtures/temp_dir.h"

namespace {

// Numbered settings files in one temporary folder.
class TempDir : public CTempDir {
 public:
  TempDir() : CTempDir("settings") {}
  // Returns the path of the new file, ready for Read. The names run SHDCli0.ini, SHDCli1.ini and
  // so on, so several files in one test don't overwrite each other; a test that needs the plain
  // name SHDCli.ini writes it itself.
  std::string WriteIni(const std::string &content) {
    return Write("SHDCli" + std::to_string(m_iCount++) + ".ini", content);
  }

 private:
  int m_iCount = 0;
};

// The values are spelled out here, so a changed default in the code fails until this list is
// changed too. Failures point into this helper, so callers with several cases set a trace first.
void ExpectDefaults(const CClientSettings &s) {
  EXPECT_EQ(s.sServerAddress, "127.0.0.1");
  EXPECT_EQ(s.uiServerPort, 55000u);
  EXPECT_EQ(s.iServerTimeout, 500);
  EXPECT_EQ(s.iRetryCount, 0);
  EXPECT_EQ(s.iKeepAlive, 1);
  EXPECT_EQ(s.iThreadWaitEndTimeout, 5000);
  EXPECT_EQ(s.iLog, 0);
  EXPECT_EQ(s.sListenerAddress, "127.0.0.1");
  EXPECT_EQ(s.uiListenerPort, 55001u);
  EXPECT_EQ(s.iWithSSL, 1);
  EXPECT_EQ(s.iCompressionLevel, 1);
  EXPECT_EQ(s.iListenerTimeout, 1);
  EXPECT_EQ(s.sKeyPassword, "");
  EXPECT_EQ(s.sCAFile, "");
}

TEST(ClientSettingsTest, DefaultsWithoutFileOrSection) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  {
    SCOPED_TRACE("no file");
    ExpectDefaults(CClientSettings::Read(dir.Path() + "/SHDCli.ini"));
  }
  {
    SCOPED_TRACE("empty path");
    ExpectDefaults(CClientSettings::Read(""));
  }
  {
    SCOPED_TRACE("keys outside section SHDCli");
    // Neither the lines before the first header nor those under [Other] may count. If they did,
    // the port would be 1 or 2 and SSL would be off.
    ExpectDefaults(CClientSettings::Read(
        dir.WriteIni("SRV_PORT=1\nLOG=1\n[Other]\nSRV_ADDR=elsewhere\nSRV_PORT=2\nWITH_SSL=0\n")));
  }
}

// Each value in the file differs from its default, so a key that is not read, or is read under a
// wrong name, shows up. The lower-case header also checks that the section name ignores case.
TEST(ClientSettingsTest, ReadsEveryKey) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  CClientSettings s =
      CClientSettings::Read(dir.WriteIni("[shdcli]\n"
                                         "SRV_ADDR = registry.example\n"
                                         "SRV_PORT = 1234\n"
                                         "SRV_TO = 7\n"
                                         "CLI_RETRY = 3\n"
                                         "CLI_KEEP_ALIVE = 2\n"
                                         "THREAD_WAITEND_NB_MS_TIMEOUT = 0\n"
                                         "LOG = 2\n"
                                         "CLI_ADDR = \"10.0.0.5\"\n"
                                         "CLI_PORT = 4321\n"
                                         "WITH_SSL = 0\n"
                                         "COMPRESSION_LEVEL = 9\n"
                                         "CLI_TO = 4\n"
                                         "SSL_KEY_PASSWORD = ' se;cret '\n"
                                         "SSL_CA_FILE = /etc/shd/ca.pem\n"));
  EXPECT_EQ(s.sServerAddress, "registry.example");
  EXPECT_EQ(s.uiServerPort, 1234u);
  EXPECT_EQ(s.iServerTimeout, 7);
  EXPECT_EQ(s.iRetryCount, 3);
  EXPECT_EQ(s.iKeepAlive, 2);  // kept as read: only exactly 1 switches keep-alive on
  EXPECT_EQ(s.iThreadWaitEndTimeout, 0);
  EXPECT_EQ(s.iLog, 2);
  EXPECT_EQ(s.sListenerAddress, "10.0.0.5");
  EXPECT_EQ(s.uiListenerPort, 4321u);
  EXPECT_EQ(s.iWithSSL, 0);
  EXPECT_EQ(s.iCompressionLevel, 9);
  EXPECT_EQ(s.iListenerTimeout, 4);
  // The quotes go first, then the spaces inside them. The semicolon stays, because it starts a
  // remark only at the beginning of a line.
  EXPECT_EQ(s.sKeyPassword, "se;cret");
  EXPECT_EQ(s.sCAFile, "/etc/shd/ca.pem");
}

// The rules: leading white space is skipped, one sign may follow, and digits count up to the first
// other character. Without a digit right there the result is 0, so "- 1" gives 0. Nothing limits
// the result to the port range.
TEST(ClientSettingsTest, ParsePortFollowsUnsignedScanRules) {
  struct Case {
    const char *text;
    uint32_t expected;
  };
  // Results wrap modulo 4294967296: "-80" gives 4294967296 - 80 = 4294967216, and "4294967297"
  // gives 1.
  const Case cases[] = {
      {"8080", 8080u},
      {" 8080", 8080u},
      {"\t\n8080", 8080u},
      {"+8080", 8080u},
      {"80x", 80u},
      {"8 0", 8u},
      {"x80", 0u},
      {"", 0u},
      {"+", 0u},
      {"- 1", 0u},
      {"'80'", 0u},
      {"0", 0u},
      {"65535", 65535u},
      {"65536", 65536u},
      {"-1", 4294967295u},
      {"-80", 4294967216u},
      {"4294967295", 4294967295u},
      {"4294967296", 0u},
      {"4294967297", 1u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(CClientSettings::ParsePort(c.text), c.expected);
  }
  // Kept out of the table because the trace builds a std::string from the text, which a null
  // pointer does not allow.
  EXPECT_EQ(CClientSettings::ParsePort(nullptr), 0u);
}

TEST(ClientSettingsTest, PortsFromTheFile) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  struct Case {
    const char *value;
    uint32_t expected;
  };
  // The texts go through the text lookup first: quotes and outer blanks are gone before the
  // conversion. A text that does not start with a number gives 0, not the default.
  const Case cases[] = {
      {" 8080", 8080u}, {"\" 8080 \"", 8080u}, {"+8080", 8080u},    {"80x", 80u}, {"x80", 0u},
      {"", 0u},         {"65536", 65536u},     {"-1", 4294967295u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    // The same text goes under both port keys, so one file checks that both fields convert alike.
    CClientSettings s = CClientSettings::Read(
        dir.WriteIni(std::string("[SHDCli]\nSRV_PORT=") + c.value + "\nCLI_PORT=" + c.value + "\n"));
    EXPECT_EQ(s.uiServerPort, c.expected);
    EXPECT_EQ(s.uiListenerPort, c.expected);  // 0 lets the listener take any free port
  }
}

TEST(ClientSettingsTest, IntegerAndTextRulesOfTheKeys) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  {
    SCOPED_TRACE("WITH_SSL starting with a letter");
    // A present key without leading digits reads as 0, which is not the default of 1: such a text
    // switches SSL off.
    EXPECT_EQ(CClientSettings::Read(dir.WriteIni("[SHDCli]\nWITH_SSL=abc\n")).iWithSSL, 0);
  }
  {
    SCOPED_TRACE("WITH_SSL empty");
    EXPECT_EQ(CClientSettings::Read(dir.WriteIni("[SHDCli]\nWITH_SSL=\n")).iWithSSL, 0);
  }
  {
    SCOPED_TRACE("WITH_SSL absent");
    // LOG is there to make the section exist, so that just the key is absent; then the default of
    // 1 applies.
    EXPECT_EQ(CClientSettings::Read(dir.WriteIni("[SHDCli]\nLOG=1\n")).iWithSSL, 1);
  }
  {
    SCOPED_TRACE("negative time-out");
    // Digits are expected at once, so the minus sign gives 0, neither -5 nor the default of 500.
    EXPECT_EQ(CClientSettings::Read(dir.WriteIni("[SHDCli]\nSRV_TO=-5\n")).iServerTimeout, 0);
  }
  {
    SCOPED_TRACE("present but empty address");
    // The default replaces an absent key only; an empty value is kept.
    EXPECT_EQ(CClientSettings::Read(dir.WriteIni("[SHDCli]\nSRV_ADDR=\n")).sServerAddress, "");
  }
  {
    SCOPED_TRACE("long texts");
    std::string longText(300, 'h');
    CClientSettings s = CClientSettings::Read(
        dir.WriteIni("[SHDCli]\nSRV_ADDR=" + longText + "\nCLI_ADDR=" + longText + "\nSSL_CA_FILE=/" +
                     longText + "\nSSL_KEY_PASSWORD=" + longText + "\n"));
    // The two addresses are cut to 254 characters, so 46 of the 300 are lost without an error. The
    // file name, 301 characters with its slash, and the password come through whole.
    EXPECT_EQ(s.sServerAddress, std::string(254, 'h'));
    EXPECT_EQ(s.sListenerAddress, std::string(254, 'h'));
    EXPECT_EQ(s.sCAFile, "/" + longText);
    EXPECT_EQ(s.sKeyPassword, longText);
  }
}

TEST(ClientSettingsTest, ConfigPathFor) {
  struct Case {
    const char *modulePath;
    const char *expected;
  };
  // Whatever follows the last slash is replaced by SHDCli.ini. A folder that looks like a library
  // name, plugins.dll, stays as it is, and a path without a slash gives the bare file name.
  const Case cases[] = {
      {"/opt/shd/lib/libSHDCli.so.1", "/opt/shd/lib/SHDCli.ini"},
      {"/opt/plugins.dll/libSHDCli.so", "/opt/plugins.dll/SHDCli.ini"},
      {"/srv/x/SHDCli.DLL", "/srv/x/SHDCli.ini"},
      {"/libSHDCli.so", "/SHDCli.ini"},
      {"lib/libSHDCli.so", "lib/SHDCli.ini"},
      {"libSHDCli.so", "SHDCli.ini"},
      {"", "SHDCli.ini"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.modulePath);
    EXPECT_EQ(CClientSettings::ConfigPathFor(c.modulePath), c.expected);
  }
}

TEST(ClientSettingsTest, ReadsTheFileBesideTheModule) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  // The temporary stream closes at the end of this statement, so the text is on disk before Read
  // opens it. The module itself is never created: its path is used just as text.
  std::ofstream(dir.Path() + "/SHDCli.ini") << "[SHDCli]\nSRV_PORT=6000\n";
  std::string path = CClientSettings::ConfigPathFor(dir.Path() + "/libSHDCli.so.1");
  EXPECT_EQ(CClientSettings::Read(path).uiServerPort, 6000u);
}

}  // namespace

namespace {

// Sets (or, for nullptr, removes) SHDCLI_INI for one scope and puts back what was there.
struct ScopedIniVariable : shdtest::CScopedVariable {
  explicit ScopedIniVariable(const char *value) : CScopedVariable("SHDCLI_INI", value) {}
};

TEST(ClientSettingsTest, ChooseConfigPathPrefersANonEmptySHDCLI_INI) {
  struct Case {
    const char *label;
    const char *variable;  // nullptr: not set
    const char *expected;
  };
  const Case cases[] = {
      {"not set", nullptr, "/opt/shd/lib/SHDCli.ini"},
      {"empty", "", "/opt/shd/lib/SHDCli.ini"},
      {"absolute file", "/etc/shd/app.ini", "/etc/shd/app.ini"},
      {"relative file", "conf/app.ini", "conf/app.ini"},
      {"file that does not exist", "/nonexistent/folder/x.ini", "/nonexistent/folder/x.ini"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Lives for one pass of the loop, so each case starts from the original environment. A null
    // value removes the variable, so one set outside the test run can't change the "not set" case.
    ScopedIniVariable variable(c.variable);
    // The file is not looked for at this point: a path that doesn't exist is still chosen.
    EXPECT_EQ(CClientSettings::ChooseConfigPath("/opt/shd/lib/libSHDCli.so.1"), c.expected);
  }
}

TEST(ClientSettingsTest, AMissingFileNamedBySHDCLI_INIGivesTheDefaults) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  // A decoy beside the module: if Read fell back to it when the named file is missing, the port
  // would be 6000 instead of 55000.
  std::ofstream(dir.Path() + "/SHDCli.ini") << "[SHDCli]\nSRV_PORT=6000\n";
  ScopedIniVariable variable((dir.Path() + "/absent/SHDCli.ini").c_str());
  ExpectDefaults(CClientSettings::Read(CClientSettings::ChooseConfigPath(dir.Path() + "/libSHDCli.so.1")));
}

}  // namespace
