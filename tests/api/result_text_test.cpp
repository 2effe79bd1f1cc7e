// The header's documentation constants: the version macros match the library's own version text,
// the result names have their values, and SHDC_ResultText names every one of them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "SHDCli.h"
#include "fixtures/shd_library.h"

// Pins down the public constants and texts: the numeric value of eight SHDC_ result names, the
// text for results with and without a name, and the version macros. The value and text tests need
// no library instance; the version test creates a CShdLibrary with its ports set to 0 and compares
// the start of the text it fills in. A function with C linkage gives a second verdict on the
// constants, with 1 expected.
extern "C" int shd_header_constants_in_c(void);

namespace {

struct NamedResult {
  uint32_t value;
  uint32_t expected;
};

TEST(ResultNames, HaveTheirValues) {
  const NamedResult library[] = {
      {SHDC_OK, 0},
      {SHDC_ERR_ALLOCATION, 1},
      {SHDC_ERR_INVALID_ARGUMENT, 2},
      {SHDC_ERR_NOT_INITIALISED, 3},
      {SHDC_ERR_COMMUNICATION, 4},
      {SHDC_ERR_NOT_AVAILABLE, 5},
      {SHDC_ERR_UNKNOWN_CALLER, 6},
      {SHDC_ERR_BUFFER_TOO_SMALL, 7},
  };
  for (const NamedResult &r : library) EXPECT_EQ(r.value, r.expected);
  EXPECT_EQ(shd_header_constants_in_c(), 1);
}

TEST(ResultText, NamesEveryKnownResultDistinctly) {
  // 107 is left out on purpose, since the next test expects it to have no name.
  const uint32_t known[] = {0,   1,   2,   3,   4,   5,   6,   7,   101, 102, 103, 104, 105,
                            106, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119};
  const std::string unknown = SHDC_ResultText(120);
  EXPECT_EQ(unknown, "unknown result");
  std::set<std::string> texts;
  for (uint32_t r : known) {
    SCOPED_TRACE(r);
    std::string text = SHDC_ResultText(r);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, unknown);
    texts.insert(text);
  }
  // A set drops duplicates, so two results sharing one text would leave fewer than the 26 entries
  // of the array.
  EXPECT_EQ(texts.size(), sizeof known / sizeof known[0]);
  EXPECT_EQ(std::string(SHDC_ResultText(SHDC_OK)), "success");
  EXPECT_EQ(std::string(SHDC_ResultText(SHDC_ERR_UNKNOWN_CALLER)), "unknown caller ID");
}

TEST(ResultText, GivesUnknownForValuesWithoutAName) {
  for (uint32_t r : {8u, 100u, 107u, 120u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(std::string(SHDC_ResultText(r)), "unknown result");
  }
}

TEST(VersionMacros, MatchTheLibrarysVersionText) {
  CShdLibrary lib("SRV_PORT=0\nWITH_SSL=0\nCLI_PORT=0\n");
  char version[64] = {0}, server[8] = {0};
  lib.GetVersions(version, sizeof version, server, sizeof server);  // 3: no server; the text is filled
  // The closing dot keeps 1.2.3 from matching a text that starts 1.2.30.
  const std::string prefix = std::to_string(SHDCLI_VERSION_MAJOR) + "." +
                             std::to_string(SHDCLI_VERSION_MINOR) + "." +
                             std::to_string(SHDCLI_VERSION_PATCH) + ".";
  EXPECT_EQ(std::string(version).compare(0, prefix.size(), prefix), 0) << version;
}

}  // namespace
