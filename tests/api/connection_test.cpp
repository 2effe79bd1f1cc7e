// The connection calls and the library's life: SHDC_Connect's checks and failures, SHDC_IsConnected,
// SHDC_Disconnect (also against a server that is gone), the SHDC_Init / SHDC_Close count and the
// release it leads to, and SHDC_GetVersions with and without a reachable server.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/capture_server.h"
#include "fixtures/capture_session.h"
#include "fixtures/shd_library.h"
#include "fixtures/stderr_capture.h"

namespace {

using shdtest::CCaptureServer;

using shdtest::CaptureIni;
using shdtest::ClosedPort;
using shdtest::ConnectAnswer;

// Answer body with result code 0. Each Rig installs it as the server's default, so a call that
// reaches the server unscripted comes back as 0.
const std::string kSimpleOk = shdtest::SimpleAnswer(0);

// A capture server and a fresh library copy that talks to it: a fresh client manager, so that
// counting and release start from nothing.
class Rig {
 public:
  // The server has to be listening before the library is built, because the library's
  // configuration text names its port. `extraIni` adds lines such as "LOG=1\n". A failed start
  // throws, as gtest's ASSERT macros cannot be used in a constructor.
  explicit Rig(const std::string &extraIni = "") {
    if (!server.Start()) throw std::runtime_error("capture server did not start");
    server.SetDefault(CCaptureServer::SoapAnswer(kSimpleOk));
    lib.reset(new CShdLibrary(CaptureIni(server.Port(), extraIni)));
  }
  // Connects with a scripted caller ID; returns the result and stores the ID.
  uint32_t Connect(uint32_t answeredId, uint32_t &id) {
    // The answer is queued first because the call below blocks until it has one. Tests that expect
    // Connect to send nothing call `lib->Connect` directly, otherwise this answer would stay
    // queued and go to a later request.
    server.Enqueue(CCaptureServer::SoapAnswer(ConnectAnswer(answeredId)));
    return lib->Connect("user", "secret", &id);
  }
  // One value call on `id` (answered by the default success): its result, and whether it reached
  // the server.
  std::pair<uint32_t, bool> Use(uint32_t id) {
    // Comparing the count before and after tells a refusal inside the library from an answer of
    // the server: {6, false} means the ID was turned down locally, {0, true} means exactly one
    // request went out and succeeded.
    size_t before = server.RequestCount();
    uint32_t result = lib->SetIntValue(id, "top", "v", 1);
    return {result, server.RequestCount() == before + 1};
  }

  // Declared before `lib`, so it is destroyed after it: the library goes away while its server
  // still stands.
  CCaptureServer server;
  std::unique_ptr<CShdLibrary> lib;
};

// ---- Connect -----------------------------------------------------------------------------------

struct ConnectRefusal {
  // Also becomes the suffix of the generated test name, so it must be unique within the suite and
  // hold only letters, digits and underscores.
  std::string label;
  const char *login;
  const char *password;
  bool nullPointer;
};

// gtest finds this overload by argument-dependent lookup and prints the label in place of the
// struct's raw bytes.
void PrintTo(const ConnectRefusal &c, std::ostream *os) { *os << c.label; }

// The cases share one Rig. Since a refused call sends nothing, the server's request count stays 0
// through the whole suite, whatever order the cases run in.
class ConnectRefused : public ::testing::TestWithParam<ConnectRefusal> {
 protected:
  static void SetUpTestSuite() { s_rig = new Rig(); }
  static void TearDownTestSuite() {
    s_rig->lib->Close();
    delete s_rig;
  }
  static Rig *s_rig;
};
Rig *ConnectRefused::s_rig = nullptr;

TEST_P(ConnectRefused, ReturnsTwoSendsNothingAndLeavesTheVariable) {
  const ConnectRefusal &c = GetParam();
  // A nonzero pattern, because a Connect that fails later stores 0: only a value other than 0 can
  // show that an argument refusal leaves the variable alone.
  uint32_t id = 0x5A5A5A5Au;
  EXPECT_EQ(s_rig->lib->Connect(c.login, c.password, c.nullPointer ? nullptr : &id), 2u);
  EXPECT_EQ(id, 0x5A5A5A5Au);
  EXPECT_EQ(s_rig->server.RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ConnectRefused,
                         ::testing::Values(ConnectRefusal{"NullLogin", nullptr, "pw", false},
                                           ConnectRefusal{"EmptyLogin", "", "pw", false},
                                           ConnectRefusal{"NullPassword", "user", nullptr, false},
                                           ConnectRefusal{"EmptyPassword", "user", "", false},
                                           ConnectRefusal{"NullCallerIdPointer", "user", "pw", true}),
                         [](const ::testing::TestParamInfo<ConnectRefusal> &i) { return i.param.label; });

// `logLine` is searched for as a substring, so the soap cases can stop at the opening quote and
// leave the rest of the message open.
struct ConnectFailure {
  std::string label;
  shdtest::CannedResponse answer;
  uint32_t result;
  std::string logLine;
};

void PrintTo(const ConnectFailure &c, std::ostream *os) { *os << c.label; }

class ConnectFails : public ::testing::TestWithParam<ConnectFailure> {};

TEST_P(ConnectFails, ReturnsTheFailureStoresZeroAndRegistersNothing) {
  const ConnectFailure &c = GetParam();
  // The capture starts before the library is loaded, and Stop comes after Close, so the library's
  // whole life falls inside it.
  CStderrCapture log;
  Rig rig("LOG=1\n");
  rig.lib->Init();
  uint32_t id = 0x5A5A5A5Au;
  rig.server.Enqueue(c.answer);
  EXPECT_EQ(rig.lib->Connect("user", "secret", &id), c.result);
  // Once the arguments have passed, a failure overwrites the caller's variable with 0, even where
  // the answer carried the ID 55.
  EXPECT_EQ(id, 0u);
  // The ID the server named in its refusal is no connection: nothing is sent for it.
  EXPECT_EQ(rig.lib->IsConnected(55), 0);
  // Had 55 been registered, the default answer would have made this {0, true}.
  EXPECT_EQ(rig.Use(55), std::make_pair(6u, false));
  EXPECT_EQ(rig.lib->Disconnect(55), 6u);
  // The single request is the Connect itself; IsConnected, the value call and Disconnect for 55
  // added none.
  EXPECT_EQ(rig.server.RequestCount(), 1u);
  rig.lib->Close();
  EXPECT_NE(log.Stop().find(c.logLine), std::string::npos) << c.logLine;
}

// A result code inside a well-formed answer is handed through unchanged (5 gives 5, 1234 gives
// 1234), while an HTTP error and a dropped connection both become 4.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectFails,
    ::testing::Values(ConnectFailure{"ServerError5", CCaptureServer::SoapAnswer(ConnectAnswer(55, 5)), 5,
                                     "Connect error: server error 5\n"},
                      ConnectFailure{"ServerError1234", CCaptureServer::SoapAnswer(ConnectAnswer(55, 1234)),
                                     1234, "Connect error: server error 1234\n"},
                      ConnectFailure{"Http500",
                                     {CCaptureServer::HttpAnswer(500, "no", false, "text/plain")},
                                     4,
                                     "Connect error: soap error '"},
                      ConnectFailure{"Dropped", CCaptureServer::Dropped(), 4, "Connect error: soap error '"}),
    [](const ::testing::TestParamInfo<ConnectFailure> &i) { return i.param.label; });

// ---- IsConnected and Disconnect on one connected library -----------------------------------------

class Connection : public ::testing::Test {
 protected:
  // One Init for the suite takes the count to 1, and the Close in TearDownTestSuite brings it back
  // to 0. Connections made by one test stay registered for the next unless it disconnects them, so
  // the tests use different IDs.
  static void SetUpTestSuite() {
    s_rig = new Rig();
    s_rig->lib->Init();
  }
  static void TearDownTestSuite() {
    s_rig->lib->Close();
    delete s_rig;
  }
  CShdLibrary &Lib() { return *s_rig->lib; }
  CCaptureServer &Server() { return s_rig->server; }
  // DisconnectForgets inherits this pointer together with the static set-up and tear-down. gtest
  // runs those once for each suite, one suite after the other, so each gets its own Rig.
  static Rig *s_rig;
};
Rig *Connection::s_rig = nullptr;

TEST_F(Connection, IsConnectedIsOneOnlyForARegisteredConnectionAndSendsNothing) {
  uint32_t id = 0;
  ASSERT_EQ(s_rig->Connect(101, id), 0u);
  ASSERT_EQ(id, 101u);
  // Taken after the Connect, so that its request is not counted against the IsConnected calls.
  size_t before = Server().RequestCount();
  EXPECT_EQ(Lib().IsConnected(101), 1);
  EXPECT_EQ(Lib().IsConnected(0), 0);
  EXPECT_EQ(Lib().IsConnected(102), 0);
  EXPECT_EQ(Server().RequestCount(), before);
}

TEST_F(Connection, DisconnectRefusesZeroAndUnknownIdsWithoutSending) {
  size_t before = Server().RequestCount();
  // Zero is refused as an argument with 2; an ID that is merely not registered gives 6.
  EXPECT_EQ(Lib().Disconnect(0), 2u);
  EXPECT_EQ(Lib().Disconnect(4242), 6u);
  EXPECT_EQ(Server().RequestCount(), before);
}

struct DisconnectCase {
  std::string label;
  shdtest::CannedResponse answer;
  uint32_t result;
};

void PrintTo(const DisconnectCase &c, std::ostream *os) { *os << c.label; }

class DisconnectForgets : public Connection, public ::testing::WithParamInterface<DisconnectCase> {};

// The caller is dropped even when the server reports an error or never answers, so a failed
// Disconnect cannot be repeated: the second one finds no such ID and returns 6. Each case can
// therefore connect as 201 again.
TEST_P(DisconnectForgets, TheCallerWhateverTheAnswer) {
  uint32_t id = 0;
  ASSERT_EQ(s_rig->Connect(201, id), 0u);
  size_t before = Server().RequestCount();
  Server().Enqueue(GetParam().answer);
  EXPECT_EQ(Lib().Disconnect(id), GetParam().result);
  EXPECT_EQ(Server().RequestCount(), before + 1);
  EXPECT_EQ(Lib().Disconnect(id), 6u);
  EXPECT_EQ(Lib().IsConnected(id), 0);
  EXPECT_EQ(s_rig->Use(id), std::make_pair(6u, false));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DisconnectForgets,
    ::testing::Values(DisconnectCase{"Success", CCaptureServer::SoapAnswer(kSimpleOk), 0},
                      DisconnectCase{"ServerError3",
                                     CCaptureServer::SoapAnswer(
                                         "<ns:SimpleResult><ns:m-iResult>3</ns:m-iResult></ns:SimpleResult>"),
                                     3},
                      DisconnectCase{"ClosedWithoutAnswer", CCaptureServer::Dropped(), 4}),
    [](const ::testing::TestParamInfo<DisconnectCase> &i) { return i.param.label; });

TEST(DisconnectServerGone, ReturnsFourAndForgetsTheCaller) {
  Rig rig("CLI_RETRY=2\n");
  rig.lib->Init();
  uint32_t id = 0;
  ASSERT_EQ(rig.Connect(301, id), 0u);
  // Stopped only after the Connect, so the ID is registered but the request to end it has nowhere
  // to go.
  rig.server.Stop();
  EXPECT_EQ(rig.lib->Disconnect(id), 4u);
  EXPECT_EQ(rig.lib->Disconnect(id), 6u);
  EXPECT_EQ(rig.lib->IsConnected(id), 0);
  rig.lib->Close();
}

// ---- Init and Close counting ------------------------------------------------------------------------

TEST(InitCount, ConnectWithoutInitStartsTheLibrary) {
  Rig rig;
  uint32_t id = 0;
  EXPECT_EQ(rig.Connect(401, id), 0u);
  EXPECT_EQ(id, 401u);
  EXPECT_EQ(rig.Use(id), std::make_pair(0u, true));
  // The Connect did not raise the count. Without this Init the Close would take it from 0 to -1,
  // which releases nothing; with it the count goes 0, 1, 0 and the Close is a release.
  rig.lib->Init();
  rig.lib->Close();
}

TEST(InitCount, TwoInitsAndOneCloseKeepConnectionsUntilTheSecondClose) {
  Rig rig;
  EXPECT_EQ(rig.lib->Init(), 0u);
  EXPECT_EQ(rig.lib->Init(), 0u);
  uint32_t id = 0;
  ASSERT_EQ(rig.Connect(402, id), 0u);
  // The count goes from 2 to 1: existing connections keep working and new ones are still accepted.
  EXPECT_EQ(rig.lib->Close(), 0u);
  EXPECT_EQ(rig.lib->IsConnected(id), 1);
  EXPECT_EQ(rig.Use(id), std::make_pair(0u, true));
  uint32_t second = 0;
  EXPECT_EQ(rig.Connect(403, second), 0u);

  // The count reaches 0, and both connections are forgotten without a Disconnect.
  EXPECT_EQ(rig.lib->Close(), 0u);
  EXPECT_EQ(rig.lib->IsConnected(id), 0);
  EXPECT_EQ(rig.Use(id), std::make_pair(6u, false));
  EXPECT_EQ(rig.Use(second), std::make_pair(6u, false));
}

TEST(InitCount, CloseWithoutInitThenInitAndCloseReleaseNothing) {
  Rig rig;
  EXPECT_EQ(rig.lib->Close(), 0u);  // count -1
  uint32_t id = 0;
  ASSERT_EQ(rig.Connect(404, id), 0u);
  EXPECT_EQ(rig.lib->Init(), 0u);   // 0
  EXPECT_EQ(rig.lib->Close(), 0u);  // -1: not a release
  EXPECT_EQ(rig.lib->IsConnected(id), 1);
  EXPECT_EQ(rig.Use(id), std::make_pair(0u, true));
  // From -1 the two Inits lead to 0 and then 1. Reaching 0 by an Init releases nothing; it takes a
  // Close that lands there.
  rig.lib->Init();
  rig.lib->Init();
  rig.lib->Close();  // lands on 0: the release
  EXPECT_EQ(rig.Use(id), std::make_pair(6u, false));
}

TEST(InitCount, AfterTheReleaseConnectIsFiveAndInitChangesNothing) {
  Rig rig;
  rig.lib->Init();
  uint32_t old = 0;
  ASSERT_EQ(rig.Connect(405, old), 0u);
  rig.lib->Close();

  // The first round checks the state right after the release. The Init at the end of the body
  // makes the second round check the same things with the count raised again, which shows that the
  // release is final.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "released" : "released, then Init");
    size_t before = rig.server.RequestCount();
    uint32_t id = 0x5A5A5A5Au;
    // Unlike an argument refusal, this failure sets the variable to 0, though it too sends
    // nothing.
    EXPECT_EQ(rig.lib->Connect("user", "secret", &id), 5u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(rig.server.RequestCount(), before);
    EXPECT_EQ(rig.lib->Disconnect(old), 6u);
    EXPECT_EQ(rig.lib->IsConnected(old), 0);
    rig.lib->Init();
  }
}

// ---- GetVersions ---------------------------------------------------------------------------------

const std::string kVersionAnswer =
    "<ns:VersionResult><ns:m-sVersion>10.20.30</ns:m-sVersion></ns:VersionResult>";

// What a buffer still holds where nothing was written after the tests' memset with 0x5A.
std::string Filled(size_t n) { return std::string(n, '\x5A'); }

TEST(GetVersions, ReportsTheLibraryVersionAndTheServerTextBeforeAnyInit) {
  Rig rig;  // no Init, no Connect
  char lib[32], srv[32];
  std::memset(lib, 0x5A, sizeof lib);
  std::memset(srv, 0x5A, sizeof srv);
  rig.server.Enqueue(CCaptureServer::SoapAnswer(kVersionAnswer));
  EXPECT_EQ(rig.lib->GetVersions(lib, sizeof lib, srv, sizeof srv), 0u);
  EXPECT_TRUE(std::regex_match(lib, std::regex("^\\d+\\.\\d+\\.\\d+\\.\\d+$"))) << lib;
  // Compares all 32 bytes: the 8 characters of the text, then 24 zeros, so the rest of the buffer
  // is cleared and not just terminated.
  EXPECT_EQ(std::string(srv, sizeof srv), "10.20.30" + std::string(sizeof srv - 8, '\0'));
  EXPECT_EQ(rig.server.RequestCount(), 1u);
  rig.lib->Init();
  rig.lib->Close();
}

TEST(GetVersions, SizeOneGivesEmptyTexts) {
  Rig rig;
  char lib[4], srv[4];
  std::memset(lib, 0x5A, sizeof lib);
  std::memset(srv, 0x5A, sizeof srv);
  rig.server.Enqueue(CCaptureServer::SoapAnswer(kVersionAnswer));
  EXPECT_EQ(rig.lib->GetVersions(lib, 1, srv, 1), 0u);
  // Size 1 has room for the terminator alone. The explicit length keeps the "\0", which would
  // otherwise end the string and leave it empty.
  EXPECT_EQ(std::string(lib, 4), std::string("\0", 1) + Filled(3));
  EXPECT_EQ(std::string(srv, 4), std::string("\0", 1) + Filled(3));
}

TEST(GetVersions, CutsTheServerTextToItsBuffer) {
  Rig rig;
  char lib[32], srv[8];
  std::memset(srv, 0x5A, sizeof srv);
  rig.server.Enqueue(CCaptureServer::SoapAnswer(kVersionAnswer));
  // The size passed is 4 although the array has 8 bytes: three characters and a terminator fit,
  // and the last four bytes reveal any write past the stated size.
  EXPECT_EQ(rig.lib->GetVersions(lib, sizeof lib, srv, 4), 0u);
  EXPECT_EQ(std::string(srv, 8), std::string("10.\0", 4) + Filled(4));
}

TEST(GetVersions, RefusesMissingBuffersWithoutTouchingThem) {
  Rig rig;
  char lib[8], srv[8];
  std::memset(lib, 0x5A, sizeof lib);
  std::memset(srv, 0x5A, sizeof srv);
  EXPECT_EQ(rig.lib->GetVersions(nullptr, 8, srv, 8), 2u);
  EXPECT_EQ(rig.lib->GetVersions(lib, 0, srv, 8), 2u);
  EXPECT_EQ(rig.lib->GetVersions(lib, 8, nullptr, 8), 2u);
  EXPECT_EQ(rig.lib->GetVersions(lib, 8, srv, 0), 2u);
  // In each of the four calls one buffer was usable, yet it too stays unwritten.
  EXPECT_EQ(std::string(lib, 8), Filled(8));
  EXPECT_EQ(std::string(srv, 8), Filled(8));
  EXPECT_EQ(rig.server.RequestCount(), 0u);
}

TEST(GetVersions, WorksAfterTheRelease) {
  Rig rig;
  rig.lib->Init();
  rig.lib->Close();
  char lib[32], srv[32];
  rig.server.Enqueue(CCaptureServer::SoapAnswer(kVersionAnswer));
  // The release that makes Connect return 5 does not affect this call.
  EXPECT_EQ(rig.lib->GetVersions(lib, sizeof lib, srv, sizeof srv), 0u);
  EXPECT_STREQ(srv, "10.20.30");
}

struct UnusableServer {
  std::string label;
  // A function and not a string, so that ClosedPort picks its port when the test runs and not when
  // the cases are registered.
  std::function<std::string()> port;
  uint32_t result;
};

void PrintTo(const UnusableServer &c, std::ostream *os) { *os << c.label; }

class GetVersionsWithout : public ::testing::TestWithParam<UnusableServer> {};

TEST_P(GetVersionsWithout, FillsTheLibraryBufferAndLeavesTheServerBuffer) {
  CShdLibrary lib(CaptureIni(GetParam().port(), "CLI_RETRY=2\n"));
  char version[32], srv[16];
  std::memset(version, 0x5A, sizeof version);
  std::memset(srv, 0x5A, sizeof srv);
  // The library's own version is delivered although the call as a whole fails, so callers may read
  // the first buffer on 3 or 4.
  EXPECT_EQ(lib.GetVersions(version, sizeof version, srv, sizeof srv), GetParam().result);
  EXPECT_TRUE(std::regex_match(version, std::regex("^\\d+\\.\\d+\\.\\d+\\.\\d+$")))
      << std::string(version, 32);
  // Not even a terminator is written, hence the comparison by size.
  EXPECT_EQ(std::string(srv, sizeof srv), Filled(sizeof srv));
  lib.Init();
  lib.Close();
}

// 65536 is one above the highest TCP port. Both unusable numbers give 3, while a valid port with
// no listener gives 4.
INSTANTIATE_TEST_SUITE_P(
    Server, GetVersionsWithout,
    ::testing::Values(UnusableServer{"Unreachable", [] { return std::to_string(ClosedPort()); }, 4},
                      UnusableServer{"PortZero", [] { return std::string("0"); }, 3},
                      UnusableServer{"Port65536", [] { return std::string("65536"); }, 3}),
    [](const ::testing::TestParamInfo<UnusableServer> &i) { return i.param.label; });

}  // namespace
