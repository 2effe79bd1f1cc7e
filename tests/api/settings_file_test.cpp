// Which settings file a library instance reads: SHDCli.ini beside the library file, or the file
// that the environment variable SHDCLI_INI names when it is set and not empty. The variable is
// read once, when the instance starts (its first exported call).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "fixtures/capture_server.h"
#include "fixtures/shd_library.h"
#include "fixtures/scoped_variable.h"
#include "fixtures/temp_dir.h"

namespace {

using shdtest::CCaptureServer;

std::string IniBody(uint16_t port) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nSRV_TO=5\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=2000\n";
}

// Sets (or, for nullptr, removes) SHDCLI_INI for one scope and puts back what was there.
struct ScopedIniVariable : shdtest::CScopedVariable {
  explicit ScopedIniVariable(const char *value) : CScopedVariable("SHDCLI_INI", value) {}
};

enum class Reached { Beside, Named, Neither };

struct IniChoice {
  const char *label;
  enum { Unset, Empty, NamedFile, MissingFile } variable;
  Reached expected;
};

class SettingsFileChoice : public ::testing::TestWithParam<IniChoice> {};

// Server "beside" is named by SHDCli.ini beside the library copy, server "named" by a file in
// another folder. One version query shows which file the instance read.
TEST_P(SettingsFileChoice, TheVersionQueryGoesWhereTheChosenFileSays) {
  const IniChoice &c = GetParam();
  CCaptureServer beside, named;
  ASSERT_TRUE(beside.Start());
  ASSERT_TRUE(named.Start());
  CTempDir elsewhere("ini");
  ASSERT_TRUE(elsewhere.IsValid());
  const std::string namedFile = elsewhere.Write("chosen.ini", "[SHDCli]\n" + IniBody(named.Port()));

  std::string value;
  if (c.variable == IniChoice::NamedFile) value = namedFile;
  if (c.variable == IniChoice::MissingFile) value = elsewhere.Path() + "/no-such-folder/SHDCli.ini";
  ScopedIniVariable variable(c.variable == IniChoice::Unset ? nullptr : value.c_str());
  CShdLibrary lib(IniBody(beside.Port()));

  char libVersion[32], srvVersion[32];
  uint32_t result = lib.GetVersions(libVersion, sizeof libVersion, srvVersion, sizeof srvVersion);
  EXPECT_EQ(beside.RequestCount(), c.expected == Reached::Beside ? 1u : 0u);
  EXPECT_EQ(named.RequestCount(), c.expected == Reached::Named ? 1u : 0u);
  if (c.expected != Reached::Neither) {
    EXPECT_EQ(result, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(SHDCLI_INI, SettingsFileChoice,
                         ::testing::Values(IniChoice{"unset", IniChoice::Unset, Reached::Beside},
                                           IniChoice{"empty", IniChoice::Empty, Reached::Beside},
                                           IniChoice{"set", IniChoice::NamedFile, Reached::Named},
                                           IniChoice{"missing", IniChoice::MissingFile, Reached::Neither}),
                         [](const ::testing::TestParamInfo<IniChoice> &info) {
                           return std::string(info.param.label);
                         });

// A named file that does not exist gives the defaults, exactly as a library without any settings
// file: the file beside the library is not consulted instead.
TEST(SettingsFileChoiceDefaults, AMissingNamedFileBehavesLikeNoFileAtAll) {
  CCaptureServer beside;
  ASSERT_TRUE(beside.Start());
  CTempDir elsewhere("ini");
  ASSERT_TRUE(elsewhere.IsValid());
  uint32_t withoutFile[2], withMissingNamed[2];
  {
    ScopedIniVariable variable(nullptr);
    CShdLibrary lib("", false);
    char a[32], b[32];
    uint32_t id = 0;
    withoutFile[0] = lib.GetVersions(a, sizeof a, b, sizeof b);
    withoutFile[1] = lib.Connect("user", "secret", &id);
  }
  {
    const std::string missing = elsewhere.Path() + "/absent.ini";
    ScopedIniVariable variable(missing.c_str());
    CShdLibrary lib(IniBody(beside.Port()));
    char a[32], b[32];
    uint32_t id = 0;
    withMissingNamed[0] = lib.GetVersions(a, sizeof a, b, sizeof b);
    withMissingNamed[1] = lib.Connect("user", "secret", &id);
  }
  EXPECT_EQ(beside.RequestCount(), 0u);
  EXPECT_EQ(withMissingNamed[0], withoutFile[0]);
  EXPECT_EQ(withMissingNamed[1], withoutFile[1]);
}

}  // namespace
