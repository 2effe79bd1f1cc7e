// One time limit per attempt of a registry call, whatever phase a hostile server drags out: a
// server that drips its headers or its body (plain or TLS), a TLS handshake that a record header
// announces and never completes, a server that accepts and never answers. The runtime's own
// per-read time-outs restart with every byte, so each of these would hold the call for the whole
// drip (30 s here) without the limit; with it the call ends with 4 and the time-out fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/capture_server.h"
#include "fixtures/raw_peer.h"
#include "fixtures/test_pki.h"
#include "registry/soap_client_wrapper.h"
#include "registry_test_support.h"

namespace {

using shdtest::CannedResponse;
using shdtest::CCaptureServer;
using shdtest::CRawPeer;

const std::string kVersionBody = "<ns:VersionResult><ns:m-sVersion>9.9</ns:m-sVersion></ns:VersionResult>";

// Far longer than any limit used here: a call that outlasts the limit would wait for all of it.
constexpr int kDripIntervalMs = 100;
constexpr size_t kDripBytes = 300;  // 30 s

// An answer whose header block carries a long header line, dripped from that line on.
CannedResponse DrippedHeaders(size_t bytes = kDripBytes, int intervalMs = kDripIntervalMs) {
  std::string body = CCaptureServer::SoapEnvelope(kVersionBody);
  std::string head = "HTTP/1.1 200 OK\r\n";
  CannedResponse answer;
  answer.bytes = head + "X-Pad: " + std::string(bytes, 'a') +
                 "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
  return CCaptureServer::Dripped(answer, head.size(), intervalMs, bytes);
}

// An answer whose body starts with white space, dripped from there on.
CannedResponse DrippedBody(size_t bytes = kDripBytes, int intervalMs = kDripIntervalMs) {
  std::string envelope = CCaptureServer::SoapEnvelope(kVersionBody);
  std::string body = std::string(bytes, ' ') + envelope;
  CannedResponse answer;
  answer.bytes = CCaptureServer::HttpAnswer(200, body);
  return CCaptureServer::Dripped(answer, answer.bytes.size() - body.size(), intervalMs, bytes);
}

::testing::AssertionResult HasLine(const std::vector<std::string> &lines, const std::string &part) {
  if (std::any_of(lines.begin(), lines.end(),
                  [&](const std::string &l) { return l.find(part) != std::string::npos; }))
    return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string &l : lines) all += "\n  " + l;
  return ::testing::AssertionFailure() << "no line with '" << part << "' among:" << all;
}

const std::string kTimeoutFault = "\"Timeout\" Detail : exchange not finished within 1 s";

class ExchangeDeadline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pki = new CTestPki();
    s_serverPem = s_pki->Issue("server", "IP:127.0.0.1,DNS:localhost", "pw");
    ASSERT_FALSE(s_serverPem.empty());
  }
  static void TearDownTestSuite() {
    delete s_pki;
    s_pki = nullptr;
  }
  static shdtest::TlsOptions Tls() {
    shdtest::TlsOptions options;
    options.certFile = s_pki->Folder() + "/server.crt";
    options.keyFile = s_pki->Folder() + "/server.key";
    return options;
  }
  static std::unique_ptr<CSOAPClientWrapper> Client(uint16_t port, int32_t timeout, bool tls,
                                                    int32_t retry = 1, int32_t keepAlive = 0) {
    auto client = std::make_unique<CSOAPClientWrapper>("u", "p");
    EXPECT_EQ(0u, client->Initialize("127.0.0.1", port, timeout, retry, keepAlive, tls ? 1 : 0, 0,
                                     tls ? s_pki->CAFile() : std::string()));
    return client;
  }

  static CTestPki *s_pki;
  static std::string s_serverPem;
};
CTestPki *ExchangeDeadline::s_pki = nullptr;
std::string ExchangeDeadline::s_serverPem;

struct DripCase {
  const char *name;
  bool tls;
  bool headers;  // drip the headers, else the body
};

class DrippedAnswer : public ExchangeDeadline, public ::testing::WithParamInterface<DripCase> {};

TEST_P(DrippedAnswer, EndsAtTheLimitWithTheTimeoutFault) {
  const DripCase &c = GetParam();
  CCaptureServer server;
  ASSERT_TRUE(c.tls ? server.Start(Tls()) : server.Start());
  server.Enqueue(c.headers ? DrippedHeaders() : DrippedBody());
  regtest::CLogCapture log;
  std::string version = "untouched";
  EXPECT_EQ(4u, Client(server.Port(), 1, c.tls)->GetServerVersion(version));
  EXPECT_EQ("untouched", version);
  EXPECT_TRUE(HasLine(log.Lines(),
                      "GetServerVersion error: soap error '-1' 'SOAP fault : SOAP-ENV:Server [no subcode] " +
                          kTimeoutFault + "'"));
  EXPECT_EQ(1u, server.RequestCount());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, DrippedAnswer,
    ::testing::Values(DripCase{"PlainHeaders", false, true}, DripCase{"PlainBody", false, false},
                      DripCase{"TlsHeaders", true, true}, DripCase{"TlsBody", true, false}),
    [](const ::testing::TestParamInfo<DripCase> &info) { return std::string(info.param.name); });

TEST_F(ExchangeDeadline, ADrippedTlsHandshakeEndsAtTheLimitAndIsRetriedLikeAFailedConnect) {
  CRawPeer peer;
  CRawPeer::Script script;
  script.prefix = std::string("\x16\x03\x03\x40\x00", 5);  // a handshake record of 16 KiB...
  script.filler = 'x';                                     // ...that comes one byte at a time
  script.intervalMs = kDripIntervalMs;
  script.maxFillers = static_cast<int>(kDripBytes);
  ASSERT_TRUE(peer.Start(script));
  regtest::CLogCapture log;
  std::string version;
  EXPECT_EQ(4u, Client(peer.Port(), 1, true, 2)->GetServerVersion(version));
  // Two attempts, as for any connection that could not be made.
  EXPECT_EQ(2u, peer.ConnectionCount());
  EXPECT_TRUE(HasLine(log.Lines(),
                      "GetServerVersion error: soap error '28' 'SOAP fault : SOAP-ENV:Server [no subcode] " +
                          kTimeoutFault + "'"));
}

struct SilentCase {
  const char *name;
  bool tls;
  int error;  // the runtime's error number in the log line
};

class SilentPeer : public ExchangeDeadline, public ::testing::WithParamInterface<SilentCase> {};

// A peer that accepts and never writes a byte: the runtime's own time-outs and the limit both end
// the call at about the same moment, so only the outcome is checked.
TEST_P(SilentPeer, EndsTheCallWithFour) {
  CRawPeer peer;
  ASSERT_TRUE(peer.Start(CRawPeer::Script()));
  regtest::CLogCapture log;
  std::string version;
  EXPECT_EQ(4u, Client(peer.Port(), 1, GetParam().tls)->GetServerVersion(version));
  EXPECT_TRUE(
      HasLine(log.Lines(), "GetServerVersion error: soap error '" + std::to_string(GetParam().error) + "'"));
}

INSTANTIATE_TEST_SUITE_P(Phases, SilentPeer,
                         ::testing::Values(SilentCase{"NoAnswer", false, -1},
                                           SilentCase{"NoHandshake", true, 28}),
                         [](const ::testing::TestParamInfo<SilentCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(ExchangeDeadline, AKeptAliveConnectionIsWatchedFromTheStartOfTheCall) {
  CCaptureServer server;
  ASSERT_TRUE(server.Start());
  server.Enqueue(CCaptureServer::SoapAnswer(kVersionBody, 200, true));
  CannedResponse dripped = DrippedBody();
  dripped.closeAfter = true;
  server.Enqueue(dripped);
  auto client = Client(server.Port(), 1, false, 1, 1);
  std::string version;
  ASSERT_EQ(0u, client->GetServerVersion(version));
  regtest::CLogCapture log;
  EXPECT_EQ(4u, client->GetServerVersion(version));
  EXPECT_TRUE(HasLine(log.Lines(), kTimeoutFault));
  EXPECT_EQ(1u, server.ConnectionCount());  // the second call went out on the kept-alive connection
  // The connection the limit ended is replaced by the next call.
  server.Enqueue(CCaptureServer::SoapAnswer(kVersionBody));
  EXPECT_EQ(0u, client->GetServerVersion(version));
  EXPECT_EQ("9.9", version);
  EXPECT_EQ(2u, server.ConnectionCount());
}

struct SlowCase {
  const char *name;
  int32_t timeout;
  bool tls;
};

class SlowButWithinTheLimit : public ExchangeDeadline, public ::testing::WithParamInterface<SlowCase> {};

// An answer that trickles in over about a second is read whole when the limit is longer (5 s) or
// when there is none (0).
TEST_P(SlowButWithinTheLimit, IsReadWhole) {
  CCaptureServer server;
  ASSERT_TRUE(GetParam().tls ? server.Start(Tls()) : server.Start());
  server.Enqueue(DrippedBody(10, 100));
  std::string version;
  EXPECT_EQ(0u, Client(server.Port(), GetParam().timeout, GetParam().tls)->GetServerVersion(version));
  EXPECT_EQ("9.9", version);
}

INSTANTIATE_TEST_SUITE_P(Limits, SlowButWithinTheLimit,
                         ::testing::Values(SlowCase{"Plain5s", 5, false}, SlowCase{"PlainNone", 0, false},
                                           SlowCase{"Tls5s", 5, true}),
                         [](const ::testing::TestParamInfo<SlowCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
