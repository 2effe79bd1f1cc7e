// A registry server that drags out one phase of an exchange (never completes the TCP connect,
// accepts and stays silent, drips the TLS handshake, the headers or the body) holds the library's lock for at
// most the documented bound: max(1, CLI_RETRY) attempts of SRV_TO seconds each. A second thread measures how
// long a cheap call (SHDC_IsConnected) waits for the lock meanwhile. Every scripted peer drips for 30 s or
// longer, so without the bound the hold would be far above bound + 10 s. Answers flooded with
// attributes are refused with 4 instead of costing minutes of parsing under the lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/capture_server.h"
#include "fixtures/raw_peer.h"
#include "fixtures/shd_library.h"
#include "fixtures/stderr_capture.h"
#include "fixtures/test_pki.h"

namespace {

using shdtest::CannedResponse;
using shdtest::CCaptureServer;
using shdtest::CRawPeer;
using Clock = std::chrono::steady_clock;

constexpr int kServerTimeoutS = 2;    // SRV_TO of these tests
constexpr int kMarginS = 10;          // generous: only a hold without bound goes beyond it
constexpr int kDripIntervalMs = 100;  // far below SRV_TO, so no per-read time-out ever fires
constexpr size_t kDripBytes = 400;    // 40 s of dripping

const std::string kConnectBody =
    "<ns:ConnectResult><ns:m-uiCallerID>7</ns:m-uiCallerID><ns:m-iResult>0</ns:m-iResult></ns:ConnectResult>";

std::string Ini(uint16_t port, bool tls, int retry, const std::string &caFile) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nSRV_TO=" + std::to_string(kServerTimeoutS) + "\nCLI_RETRY=" + std::to_string(retry) +
         "\nWITH_SSL=" + (tls ? "1" : "0") +
         "\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=2000\nLOG=1\n"
         "SSL_KEY_PASSWORD=pw\nSSL_CA_FILE=" +
         caFile + "\n";
}

// Runs `call` on one thread while another keeps calling SHDC_IsConnected, and returns the longest
// time that one SHDC_IsConnected waited (the lock's longest hold as another thread sees it).
template <class Call>
Clock::duration LongestWait(CShdLibrary &lib, Call call) {
  std::atomic<bool> done{false};
  std::thread busy([&] {
    call();
    done = true;
  });
  Clock::duration longest{};
  while (!done) {
    Clock::time_point start = Clock::now();
    lib.IsConnected(1);
    longest = std::max(longest, Clock::now() - start);
  }
  busy.join();
  return longest;
}

CannedResponse DrippedHeaders() {
  std::string body = CCaptureServer::SoapEnvelope(kConnectBody);
  std::string head = "HTTP/1.1 200 OK\r\n";
  CannedResponse answer;
  answer.bytes = head + "X-Pad: " + std::string(kDripBytes, 'a') +
                 "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body;
  return CCaptureServer::Dripped(answer, head.size(), kDripIntervalMs, kDripBytes);
}

CannedResponse DrippedBody() {
  std::string body = std::string(kDripBytes, ' ') + CCaptureServer::SoapEnvelope(kConnectBody);
  CannedResponse answer;
  answer.bytes = CCaptureServer::HttpAnswer(200, body);
  return CCaptureServer::Dripped(answer, answer.bytes.size() - body.size(), kDripIntervalMs, kDripBytes);
}

CannedResponse Silent() {
  CannedResponse answer = CCaptureServer::SoapAnswer(kConnectBody);
  answer.delayMs = 60000;
  return answer;
}

enum class EPeer { eCapture, eHandshakeDrip, eNoAccept };

struct PhaseCase {
  const char *name;
  EPeer peer;
  bool tls;
  int retry;                   // CLI_RETRY
  CannedResponse (*answer)();  // for the capture server
  const char *logged;          // in the Connect error line
};

class HostileServer : public ::testing::TestWithParam<PhaseCase> {
 protected:
  static void SetUpTestSuite() {
    s_pki = new CTestPki();
    const std::string pem = s_pki->Issue("server", "IP:127.0.0.1,DNS:localhost", "pw");
    ASSERT_FALSE(pem.empty());
    ASSERT_TRUE(s_pki->InstallListenerKey(pem));
  }
  static void TearDownTestSuite() {
    delete s_pki;
    s_pki = nullptr;
  }
  static CTestPki *s_pki;
};
CTestPki *HostileServer::s_pki = nullptr;

TEST_P(HostileServer, HoldsTheLockNoLongerThanTheBound) {
  const PhaseCase &c = GetParam();
  CCaptureServer server;
  CRawPeer peer;
  uint16_t port;
  if (c.peer == EPeer::eCapture) {
    shdtest::TlsOptions tls;
    if (c.tls) {
      tls.certFile = s_pki->Folder() + "/server.crt";
      tls.keyFile = s_pki->Folder() + "/server.key";
    }
    ASSERT_TRUE(server.Start(tls));
    server.SetDefault(c.answer());
    port = server.Port();
  } else if (c.peer == EPeer::eNoAccept) {
    CRawPeer::Script script;
    script.neverAccept = true;
    ASSERT_TRUE(peer.Start(script));
    port = peer.Port();
  } else {
    CRawPeer::Script script;
    script.prefix = std::string("\x16\x03\x03\x40\x00", 5);  // a 16 KiB handshake record, dripped
    script.filler = 'x';
    script.intervalMs = kDripIntervalMs;
    script.maxFillers = static_cast<int>(kDripBytes);
    ASSERT_TRUE(peer.Start(script));
    port = peer.Port();
  }
  CShdLibrary lib(Ini(port, c.tls, c.retry, s_pki->CAFile()));
  lib.Init();  // the start-up (listener and threads) is not part of what is measured
  CStderrCapture log;
  uint32_t result = 99;
  uint32_t id = 5;
  Clock::duration longest = LongestWait(lib, [&] { result = lib.Connect("user", "secret", &id); });
  std::string text = log.Stop();
  EXPECT_EQ(4u, result);
  EXPECT_EQ(0u, id);
  const auto bound = std::chrono::seconds(std::max(1, c.retry) * kServerTimeoutS);
  EXPECT_LT(longest, bound + std::chrono::seconds(kMarginS))
      << "longest wait " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_NE(std::string::npos, text.find(std::string("Connect error: soap error ") + c.logged)) << text;
  if (c.peer == EPeer::eHandshakeDrip) {
    EXPECT_EQ(static_cast<size_t>(std::max(1, c.retry)), peer.ConnectionCount());
  }
  lib.Close();
}

// The time-out fault after the connection was made (-1) and before (28).
const char kTimeout[] =
    "'-1' 'SOAP fault : SOAP-ENV:Server [no subcode] \"Timeout\" Detail : exchange not finished within 2 s'";
const char kConnectTimeout[] =
    "'28' 'SOAP fault : SOAP-ENV:Server [no subcode] \"Timeout\" Detail : exchange not finished within 2 s'";

INSTANTIATE_TEST_SUITE_P(
    Phases, HostileServer,
    ::testing::Values(
        // Request accepted, never answered: the runtime's read time-out and the limit end it alike.
        PhaseCase{"SilentAfterTheRequest", EPeer::eCapture, false, 1, &Silent, "'-1'"},
        PhaseCase{"SilentAfterTheTlsRequest", EPeer::eCapture, true, 1, &Silent, "'-1'"},
        // Not connected yet: retried like any connection that could not be made.
        PhaseCase{"ConnectNeverCompleted", EPeer::eNoAccept, false, 2, nullptr, "'28'"},
        PhaseCase{"TlsConnectNeverCompleted", EPeer::eNoAccept, true, 1, nullptr, "'28'"},
        PhaseCase{"DrippedTlsHandshake", EPeer::eHandshakeDrip, true, 2, nullptr, kConnectTimeout},
        PhaseCase{"DrippedHeaders", EPeer::eCapture, false, 3, &DrippedHeaders, kTimeout},
        PhaseCase{"DrippedTlsHeaders", EPeer::eCapture, true, 1, &DrippedHeaders, kTimeout},
        PhaseCase{"DrippedBody", EPeer::eCapture, false, 1, &DrippedBody, kTimeout},
        PhaseCase{"DrippedTlsBody", EPeer::eCapture, true, 1, &DrippedBody, kTimeout}),
    [](const ::testing::TestParamInfo<PhaseCase> &info) { return std::string(info.param.name); });

// ---- Attribute floods ---------------------------------------------------------------------------

struct FloodCase {
  const char *name;
  bool values;
};

class FloodedAnswer : public ::testing::TestWithParam<FloodCase> {};

// 150,000 attributes on one start tag: unguarded, the runtime needs tens of seconds of CPU for it
// (about 20 s without values, 30 s with them, plain build); refused, it costs a few milliseconds.
TEST_P(FloodedAnswer, IsRefusedWithFourAndOneLine) {
  CCaptureServer server;
  ASSERT_TRUE(server.Start());
  CShdLibrary lib(Ini(server.Port(), false, 1, ""));
  server.Enqueue(CCaptureServer::SoapAnswer(kConnectBody));
  uint32_t id = 0;
  ASSERT_EQ(0u, lib.Connect("user", "secret", &id));
  std::string attributes;
  for (int i = 0; i < 150000; ++i)
    attributes += GetParam().values ? " a" + std::to_string(i) + "=\"1\"" : " a" + std::to_string(i);
  server.Enqueue(CCaptureServer::SoapAnswer("<ns:GetIntValueByNameResult" + attributes +
                                            "><ns:m-iValue>5</ns:m-iValue><ns:m-iResult>0</ns:m-iResult>"
                                            "</ns:GetIntValueByNameResult>"));
  CStderrCapture log;
  int32_t value = -3;
  EXPECT_EQ(4u, lib.GetIntValueByName(id, "/p", "v", &value));
  EXPECT_EQ(-3, value);
  std::string text = log.Stop();
  EXPECT_EQ(
      "GetIntValueByName error: soap error '45' 'SOAP fault : SOAP-ENV:Server [no subcode] \"Answer "
      "refused\" "
      "Detail : a start tag has more than 64 attributes'\n",
      text);
  lib.Close();
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodedAnswer,
                         ::testing::Values(FloodCase{"WithValues", true}, FloodCase{"WithoutValues", false}),
                         [](const ::testing::TestParamInfo<FloodCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
