// The LOG setting switches the library's log (standard error) on for any value but 0, and the
// log is off without the key.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/shd_library.h"
#include "fixtures/stderr_capture.h"

namespace {

struct LogCase {
  const char *label;
  const char *line;  // the LOG line of SHDCli.ini, empty for none
  bool logs;
};

class LogSwitch : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogSwitch, AFailingCallLeavesItsLinesOnlyWhenTheLogIsOn) {
  // SRV_PORT=0 makes every connection refuse its set-up: a failure that needs no server.
  CShdLibrary lib(std::string(GetParam().line) + "SRV_PORT=0\nWITH_SSL=0\nCLI_PORT=0\n");
  CStderrCapture capture;
  char libVersion[32], srvVersion[32];
  EXPECT_EQ(lib.GetVersions(libVersion, sizeof libVersion, srvVersion, sizeof srvVersion), 3u);
  const std::string log = capture.Stop();
  const std::string expected =
      "SOAPClient Initialize error: invalid server params rejected\nGetServerVersion error: missing "
      "initialisation\n";
  if (GetParam().logs)
    EXPECT_NE(log.find(expected), std::string::npos) << log;
  else
    EXPECT_EQ(log, "");
  lib.Close();
}

INSTANTIATE_TEST_SUITE_P(Values, LogSwitch,
                         ::testing::Values(LogCase{"Absent", "", false}, LogCase{"Zero", "LOG=0\n", false},
                                           LogCase{"One", "LOG=1\n", true}, LogCase{"Two", "LOG=2\n", true},
                                           LogCase{"Word", "LOG=yes\n", false}),
                         [](const ::testing::TestParamInfo<LogCase> &info) { return info.param.label; });

}  // namespace
