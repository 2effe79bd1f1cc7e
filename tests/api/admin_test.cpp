// The administration commands: what each returns for the server's answers and for an unusable
// server, the log line each failure leaves, and that they need neither SHDC_Init nor a connection
// and still work after the library was released.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "fixtures/capture_server.h"
#include "fixtures/capture_session.h"
#include "fixtures/shd_library.h"
#include "fixtures/stderr_capture.h"

namespace {

using shdtest::CCaptureServer;

using shdtest::ClosedPort;
using shdtest::SimpleAnswer;

// The log is on in every copy of these tests.
std::string Ini(const std::string &port, const std::string &extra = "") {
  return shdtest::CaptureIni(port, "LOG=1\n" + extra);
}

// Counts without overlap: the search goes on behind each match, so "aa" is found twice in "aaaa".
// `part` must not be empty, or the search would never move on.
size_t Occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The call takes the library as an argument, so one table serves the copy Admin shares and the
// copies other tests make for themselves.
struct Command {
  std::string label;
  std::function<uint32_t(CShdLibrary &)> call;
};

void PrintTo(const Command &c, std::ostream *os) { *os << c.label; }

const Command kCommands[] = {
    {"Restart", [](CShdLibrary &l) { return l.Adm_Restart("adm", "pw"); }},
    {"Close", [](CShdLibrary &l) { return l.Adm_Close("adm", "pw"); }},
    {"Dump", [](CShdLibrary &l) { return l.Adm_Dump("adm", "pw", "/srv/dump.xml"); }},
    {"Reload", [](CShdLibrary &l) { return l.Adm_Reload("adm", "pw", "/srv/dump.xml"); }},
};

// GoogleTest builds the test name from this text, so labels must be unique and hold only letters,
// digits and underscores.
std::string CommandName(const ::testing::TestParamInfo<Command> &i) { return i.param.label; }

// One library copy that never had SHDC_Init or SHDC_Connect, talking to a capture server.
class Admin : public ::testing::TestWithParam<Command> {
 protected:
  // Runs once for all four commands. The server starts first because its port is written into the
  // library's ini.
  static void SetUpTestSuite() {
    s_server = new CCaptureServer();
    if (!s_server->Start()) throw std::runtime_error("capture server did not start");
    s_lib = new CShdLibrary(Ini(std::to_string(s_server->Port())));
  }
  // Init comes only here, after the tests that must run without it, and Close follows it. The
  // library goes before the server it talks to.
  static void TearDownTestSuite() {
    s_lib->Init();
    s_lib->Close();
    delete s_lib;
    delete s_server;
  }
  // Runs the command against `answer`; returns its result and the log it wrote.
  std::pair<uint32_t, std::string> Run(shdtest::CannedResponse answer) {
    // The server outlives each test and its count keeps growing, so only the difference tells what
    // this command sent.
    size_t before = s_server->RequestCount();
    s_server->Enqueue(std::move(answer));
    CStderrCapture log;
    uint32_t result = GetParam().call(*s_lib);
    std::string text = log.Stop();
    // Exactly one request: a command sent again after an HTTP error or a dropped connection would
    // fail here.
    EXPECT_EQ(s_server->RequestCount(), before + 1);
    return {result, text};
  }
  static CCaptureServer *s_server;
  static CShdLibrary *s_lib;
};
CCaptureServer *Admin::s_server = nullptr;
CShdLibrary *Admin::s_lib = nullptr;

TEST_P(Admin, SucceedsWithoutInitOrConnectionAndLogsNothing) {
  std::pair<uint32_t, std::string> got = Run(CCaptureServer::SoapAnswer(SimpleAnswer(0)));
  EXPECT_EQ(got.first, 0u);
  EXPECT_EQ(got.second.find("AdminCommand"), std::string::npos) << got.second;
}

// The answer carries no result field here, and a missing one counts as 0.
TEST_P(Admin, AnEmptyAnswerElementIsSuccess) {
  EXPECT_EQ(Run(CCaptureServer::SoapAnswer("<ns:SimpleResult/>")).first, 0u);
}

TEST_P(Admin, ReturnsTheServerResultAndLogsIt) {
  // The server's 3 is also the library's own result for an unusable port; the log line tells the
  // two apart.
  std::pair<uint32_t, std::string> got = Run(CCaptureServer::SoapAnswer(SimpleAnswer(3)));
  EXPECT_EQ(got.first, 3u);
  EXPECT_EQ(Occurrences(got.second, "AdminCommand error: server error 3\n"), 1u) << got.second;
}

TEST_P(Admin, AnHttpErrorIsACommunicationFailure) {
  std::pair<uint32_t, std::string> got = Run({CCaptureServer::HttpAnswer(500, "no", false, "text/plain")});
  EXPECT_EQ(got.first, 4u);
  EXPECT_EQ(Occurrences(got.second, "AdminCommand error: soap error '"), 1u) << got.second;
}

TEST_P(Admin, AClosedConnectionIsACommunicationFailure) {
  std::pair<uint32_t, std::string> got = Run(CCaptureServer::Dropped());
  EXPECT_EQ(got.first, 4u);
  EXPECT_EQ(Occurrences(got.second, "AdminCommand error: soap error '"), 1u) << got.second;
}

INSTANTIATE_TEST_SUITE_P(Commands, Admin, ::testing::ValuesIn(kCommands), CommandName);

// A library copy whose server cannot be used.
struct Unusable {
  std::string label;
  // Called when the test runs, not when the table is built, so a closed port is looked up just
  // before its use.
  std::function<std::string()> port;
  std::string retry;
  uint32_t result;
  std::string logLine;  // must appear exactly once
};

void PrintTo(const Unusable &c, std::ostream *os) { *os << c.label; }

class AdminWithout : public ::testing::TestWithParam<Unusable> {};

TEST_P(AdminWithout, EveryCommandFailsWithOneLogLine) {
  const Unusable &u = GetParam();
  CShdLibrary lib(Ini(u.port(), "CLI_RETRY=" + u.retry + "\n"));
  for (const Command &c : kCommands) {
    SCOPED_TRACE(c.label);
    // A new capture for each command, so that the count of one below holds per command, even with
    // three retries configured.
    CStderrCapture log;
    EXPECT_EQ(c.call(lib), u.result);
    std::string text = log.Stop();
    EXPECT_EQ(Occurrences(text, u.logLine), 1u) << text;
  }
  lib.Init();
  lib.Close();
}

// 65536 is one above the highest TCP port and ends like port 0: result 3 for a missing
// initialisation, not 4 for a server that cannot be reached.
INSTANTIATE_TEST_SUITE_P(
    Server, AdminWithout,
    ::testing::Values(Unusable{"UnreachableRetryThree", [] { return std::to_string(ClosedPort()); }, "3", 4,
                               "AdminCommand error: soap error '28'"},
                      Unusable{"UnreachableRetryZero", [] { return std::to_string(ClosedPort()); }, "0", 4,
                               "AdminCommand error: soap error '28'"},
                      Unusable{"PortZero", [] { return std::string("0"); }, "3", 3,
                               "AdminCommand error: missing initialisation\n"},
                      Unusable{"Port65536", [] { return std::string("65536"); }, "3", 3,
                               "AdminCommand error: missing initialisation\n"}),
    [](const ::testing::TestParamInfo<Unusable> &i) { return i.param.label; });

TEST(AdminAfterRelease, CommandsStillGoOut) {
  CCaptureServer server;
  ASSERT_TRUE(server.Start());
  server.SetDefault(CCaptureServer::SoapAnswer(SimpleAnswer(0)));
  CShdLibrary lib(Ini(std::to_string(server.Port())));
  lib.Init();
  lib.Close();
  uint32_t id = 0x5A5A5A5Au;
  // The refused Connect must send nothing, because the count at the end leaves room for the
  // commands only.
  ASSERT_EQ(lib.Connect("user", "pw", &id), 5u);  // released indeed
  for (const Command &c : kCommands) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(lib), 0u);
  }
  // One request for each entry of kCommands; a command added there changes this number.
  EXPECT_EQ(server.RequestCount(), 4u);
}

}  // namespace
