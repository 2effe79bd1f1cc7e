// How the registry client reads answers and maps failures: result codes, outputs, state and log
// lines, against scripted answers of the capture server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "fixtures/capture_server.h"
#include "registry/soap_client_wrapper.h"
#include "registry_test_support.h"

namespace {

using shdtest::CannedResponse;
using shdtest::CCaptureServer;

// Drives CSOAPClientWrapper over loopback connections: a test queues an answer at the capture
// server, makes the call that takes it, and then checks the result code, the outputs, the
// connection state and the log. An answer must be queued before its call, and the log capture is
// opened only after the calls whose lines do not matter. In these tests 2 stands for rejected
// parameters, 3 for a missing Initialize and 4 for an exchange that gave no usable answer; other
// codes are the server's own result passed on. The retry test needs no server and counts
// connection attempts in a replacement of the connect function.
class AnswerHandling : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no client is pointed at a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(m_server.Start()); }

  // Gives a client already initialised for the capture server's port, so the server must be
  // running first.
  std::unique_ptr<CSOAPClientWrapper> NewClient(int32_t retry = 3, int32_t keepAlive = 0,
                                                int32_t compression = 0) {
    auto client = std::make_unique<CSOAPClientWrapper>("user", "pw");
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(0u, client->Initialize("127.0.0.1", m_server.Port(), 5, retry, keepAlive, 0, compression));
    return client;
  }

  CCaptureServer m_server;
};

struct ConnectAnswerCase {
  const char *name;
  CannedResponse answer;
  uint32_t result;
  // 0 in the failing rows: a new client has no ID yet, and a failed Connect must not store the one
  // in the answer, such as the 21 of ServerError.
  uint32_t callerId;
  bool connected;
};

// Its code, string and detail come back in the log line that FaultTextOfAServerFault expects.
const std::string kSoapFault =
    "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>refused</faultstring>"
    "<detail>no such caller</detail></SOAP-ENV:Fault>";

// The order of the children does not matter, and a missing m-iResult counts as 0. In
// ExtraChildPassedOver the 9 sits inside an unknown child and must not be taken for the result.
// ServerError passes on the server's 5, while answers that are malformed, cut, dropped or a fault
// all give 4.
std::vector<ConnectAnswerCase> ConnectAnswers() {
  return {
      {"InOrder",
       CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>17</ns:m-uiCallerID>"
                                  "<ns:m-iResult>0</ns:m-iResult></ns:ConnectResult>"),
       0, 17, true},
      {"ReverseOrder",
       CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-iResult xsi:type=\"xsd:int\">0</ns:m-iResult>"
                                  "<ns:m-uiCallerID xsi:type=\"xsd:unsignedInt\">18</ns:m-uiCallerID>"
                                  "</ns:ConnectResult>"),
       0, 18, true},
      {"ExtraChildPassedOver",
       CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-extra><ns:m-iResult>9</ns:m-iResult></ns:m-extra>"
                                  "<ns:m-uiCallerID>19</ns:m-uiCallerID></ns:ConnectResult>"),
       0, 19, true},
      {"MissingResultIsSuccess",
       CCaptureServer::SoapAnswer(
           "<ns:ConnectResult><ns:m-uiCallerID>20</ns:m-uiCallerID></ns:ConnectResult>"),
       0, 20, true},
      {"ServerError",
       CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>21</ns:m-uiCallerID>"
                                  "<ns:m-iResult>5</ns:m-iResult></ns:ConnectResult>"),
       5, 0, false},
      {"TypeError",
       CCaptureServer::SoapAnswer(
           "<ns:ConnectResult><ns:m-uiCallerID>x</ns:m-uiCallerID></ns:ConnectResult>"),
       4, 0, false},
      {"WrongElement",
       CCaptureServer::SoapAnswer("<ns:SimpleResult><ns:m-iResult>0</ns:m-iResult></ns:SimpleResult>"), 4, 0,
       false},
      {"SoapFault", CCaptureServer::SoapAnswer(kSoapFault, 500), 4, 0, false},
      {"Http500WithoutEnvelope", CannedResponse{CCaptureServer::HttpAnswer(500, "oops", false, "text/plain")},
       4, 0, false},
      {"CutMidBody",
       CCaptureServer::Cut(
           CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>22</ns:m-uiCallerID>"
                                      "<ns:m-iResult>0</ns:m-iResult></ns:ConnectResult>"),
           300),
       4, 0, false},
      {"Dropped", CCaptureServer::Dropped(), 4, 0, false},
  };
}

// Takes WithParamInterface and not TestWithParam, which would bring in a second ::testing::Test
// base beside the one of the fixture.
class ConnectAnswerTable : public AnswerHandling, public ::testing::WithParamInterface<ConnectAnswerCase> {};

TEST_P(ConnectAnswerTable, ResultCallerIdAndState) {
  // The retry count is 3 here, so the single request counted below is not owed to retries being
  // switched off.
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  m_server.Enqueue(GetParam().answer);
  EXPECT_EQ(GetParam().result, client->Connect("http://127.0.0.1:1"));
  EXPECT_EQ(GetParam().callerId, client->GetCallerID());
  EXPECT_EQ(GetParam().connected, client->IsConnected());
  // Nothing is retried but a failed connection: one request, whatever the answer.
  EXPECT_EQ(1u, m_server.RequestCount());
}

INSTANTIATE_TEST_SUITE_P(Registry, ConnectAnswerTable, ::testing::ValuesIn(ConnectAnswers()),
                         [](const ::testing::TestParamInfo<ConnectAnswerCase> &info) {
                           // Becomes part of the test's name, so it must be unique and hold only
                           // letters, digits and underscores.
                           return info.param.name;
                         });

// A refused Connect on a connected client drops the flag but keeps the earlier ID: 7 stays,
// although the refused answer carries 8.
TEST_F(AnswerHandling, ServerErrorOnConnectIsLoggedAndKeepsCallerId) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>7</ns:m-uiCallerID><ns:m-iResult>0</"
                                 "ns:m-iResult></ns:ConnectResult>"));
  ASSERT_EQ(0u, client->Connect("http://127.0.0.1:1"));
  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>8</ns:m-uiCallerID><ns:m-iResult>5</"
                                 "ns:m-iResult></ns:ConnectResult>"));
  regtest::CLogCapture log;
  EXPECT_EQ(5u, client->Connect("http://127.0.0.1:1"));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(7u, client->GetCallerID());
  EXPECT_EQ(std::vector<std::string>{"Connect error: server error 5"}, log.Lines());
}

TEST_F(AnswerHandling, DisConnectClearsTheFlagOnAnyAnswerButNotOnAFailedExchange) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  m_server.Enqueue(CCaptureServer::SoapAnswer(
      "<ns:ConnectResult><ns:m-uiCallerID>3</ns:m-uiCallerID></ns:ConnectResult>"));
  ASSERT_EQ(0u, client->Connect("http://127.0.0.1:1"));
  // Without an answer the client cannot tell whether the server ended the session, so it still
  // counts as connected.
  m_server.Enqueue(CCaptureServer::Dropped());
  EXPECT_EQ(4u, client->DisConnect());
  EXPECT_TRUE(client->IsConnected());
  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:SimpleResult><ns:m-iResult>6</ns:m-iResult></ns:SimpleResult>"));
  // Opened after the dropped exchange, so only the line of the second DisConnect is captured.
  regtest::CLogCapture log;
  // The server did answer, so the flag goes even though the result is an error.
  EXPECT_EQ(6u, client->DisConnect());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(std::vector<std::string>{"DisConnect error: server error 6"}, log.Lines());
}

TEST_F(AnswerHandling, AdminCommandReportsARefusedCommand) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:SimpleResult><ns:m-iResult>12</ns:m-iResult></ns:SimpleResult>"));
  regtest::CLogCapture log;
  EXPECT_EQ(12u, client->AdminCommand(2, ""));
  EXPECT_EQ(std::vector<std::string>{"AdminCommand error: server error 12"}, log.Lines());
  // No answer is queued for this call: it gets the server's default one and shows that the refusal
  // before left nothing behind.
  EXPECT_EQ(0u, client->AdminCommand(2, ""));
}

TEST_F(AnswerHandling, TypeErrorsFailWithFourAndFlagsAreClearedFirst) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  m_server.Enqueue(CCaptureServer::SoapAnswer(
      "<ns:ValueExistsResult><ns:m-bExist>yes</ns:m-bExist></ns:ValueExistsResult>"));
  // Starts as true, so that the clearing shows although the "yes" in the answer is no boolean.
  bool exists = true;
  regtest::CLogCapture log;
  EXPECT_EQ(4u, client->ValueExists("/a", "v", exists));
  EXPECT_FALSE(exists);
  m_server.Enqueue(CCaptureServer::SoapAnswer(
      "<ns:GetValueTypeResult><ns:m-eType>7</ns:m-eType></ns:GetValueTypeResult>"));
  // Starts at 3 and must end at 0: the 7 in the answer is not accepted as a type.
  uint32_t type = 3;
  EXPECT_EQ(4u, client->GetValueType("/a", "v", type));
  EXPECT_EQ(0u, type);
  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:GetIntValueByNameResult><ns:m-iValue "
                                 "xsi:type=\"xsd:long\">1</ns:m-iValue></ns:GetIntValueByNameResult>"));
  // Unlike the flag and the type above, this output is not cleared: 99 survives the answer whose
  // declared type, long, does not fit.
  int32_t value = 99;
  EXPECT_EQ(4u, client->GetIntValueByName("/a", "v", value));
  EXPECT_EQ(99, value);
  std::vector<std::string> lines = log.Lines();
  // Fatal, because the checks below index three lines.
  ASSERT_EQ(3u, lines.size());
  // A find result of 0 means that the line begins with this text; the rest of the fault text is
  // left open.
  EXPECT_EQ(0u, lines[0].find("ValueExists error: soap error '4' 'SOAP fault : "));
  EXPECT_EQ(0u, lines[1].find("GetValueType error: soap error '4' '"));
  EXPECT_EQ(0u, lines[2].find("GetIntValueByName error: soap error '4' '"));
}

TEST_F(AnswerHandling, OutputsAreCopiedOnSuccessOnly) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  m_server.Enqueue(CCaptureServer::SoapAnswer(
      "<ns:GetValueByNameAsStringResult-utf8><ns:m-sValue>\xE2\x82\xAC\xF0\x9F\x98\x80</ns:m-sValue>"
      "<ns:m-eType>eFloat</ns:m-eType></ns:GetValueByNameAsStringResult-utf8>"));
  uint32_t type = 9;
  std::u16string wide;
  ASSERT_EQ(0u, client->GetValueByNameAsString_W(u"/a", u"v", type, wide));
  // The name eFloat in the answer becomes the number 4.
  EXPECT_EQ(4u, type);
  // The first three bytes are U+20AC, one UTF-16 unit; the other four are U+1F600, which needs the
  // surrogate pair D83D DE00.
  EXPECT_EQ((std::u16string{0x20AC, 0xD83D, 0xDE00}), wide);

  m_server.Enqueue(CCaptureServer::SoapAnswer(
      "<ns:GetStringValueByNameResult><ns:m-sValue>\xC3\x83\xC2\xA9\xE2\x82\xAC</ns:m-sValue>"
      "</ns:GetStringValueByNameResult>"));
  std::string bytes;
  ASSERT_EQ(0u, client->GetStringValueByName_utf8("/a", "v", bytes));
  // The answer holds three characters, U+00C3, U+00A9 and U+20AC, and each is cut to its low byte:
  // C3, A9 and AC. The first two bytes together are again valid UTF-8, the last has lost its upper
  // half.
  EXPECT_EQ("\xC3\xA9\xAC", bytes);

  m_server.Enqueue(CCaptureServer::SoapAnswer(
      "<ns:GetFloatValueByNameResult><ns:m-fValue>2.5</ns:m-fValue><ns:m-iResult>3</ns:m-iResult>"
      "</ns:GetFloatValueByNameResult>"));
  // Must stay -1: the answer does carry 2.5, but its result 3 makes the call a failure.
  double number = -1;
  EXPECT_EQ(3u, client->GetFloatValueByName("/a", "v", number));
  EXPECT_EQ(-1, number);

  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:VersionResult><ns:m-sVersion>2.1</ns:m-sVersion></ns:VersionResult>"));
  std::string version;
  ASSERT_EQ(0u, client->GetServerVersion(version));
  EXPECT_EQ("2.1", version);

  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:GetBoolValueByNameResult><ns:m-bValue>1</ns:m-bValue>"
                                 "</ns:GetBoolValueByNameResult>"));
  bool flag = false;
  ASSERT_EQ(0u, client->GetBoolValueByName("/a", "v", flag));
  EXPECT_TRUE(flag);
}

// Each call is turned away with 3 before anything is sent. AddNotification still clears its
// output, so the 5 becomes 0.
TEST_F(AnswerHandling, MissingInitialisation) {
  CSOAPClientWrapper client("user", "pw");
  regtest::CLogCapture log;
  uint32_t id = 5;
  EXPECT_EQ(3u, client.AddNotification("/a", id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(3u, client.RemoveNotification(1));
  EXPECT_EQ(3u, client.RemoveAllNotifications());
  std::u16string xml;
  EXPECT_EQ(3u, client.GetXMLDataTree_W(u"/", xml));
  EXPECT_EQ(3u, client.SetValueAsString_utf8("/", "n", "1", 2));
  // Compared word for word: the lines of the two Remove calls lack the word "error", and the
  // suffixes _W and _utf8 do not appear.
  EXPECT_EQ(
      (std::vector<std::string>{
          "AddNotification error: missing initialisation", "RemoveNotification: missing initialisation",
          "RemoveAllNotifications: missing initialisation", "GetXMLDataTree error: missing initialisation",
          "SetValueAsString error: missing initialisation"}),
      log.Lines());
  EXPECT_EQ(0u, m_server.RequestCount());
}

TEST_F(AnswerHandling, InitializeOnceAndItsLogLinesInOrder) {
  struct Case {
    int32_t keepAlive, ssl, compression;
    std::vector<std::string> lines;
  };
  // Keep-alive 2 succeeds without an activation line. With all three on, the lines come as
  // compression, SSL, keep-alive, the reverse of the argument order.
  const Case cases[] = {
      {0, 0, 0, {}},
      {2, 0, 0, {}},
      {1,
       1,
       1,
       {"SOAPClient Initialize: Compression activated", "SOAPClient Initialize: SSL activated",
        "SOAPClient Initialize: Keep alive activated"}},
  };
  for (const Case &c : cases) {
    CSOAPClientWrapper client("u", "p");
    regtest::CLogCapture log;
    // The test starts nothing on port 4000: Initialize must succeed without a server to talk to.
    EXPECT_EQ(0u, client.Initialize("127.0.0.1", 4000, 1, 1, c.keepAlive, c.ssl, c.compression));
    EXPECT_EQ(c.lines, log.Lines());
  }
  CSOAPClientWrapper client("u", "p");
  regtest::CLogCapture log;
  // A rejected call does not use up the one initialisation: after an empty host and a port of 0,
  // the valid call still takes effect.
  EXPECT_EQ(2u, client.Initialize("", 4000, 1, 1, 0, 0, 0));
  EXPECT_EQ(2u, client.Initialize("127.0.0.1", 0, 1, 1, 0, 0, 0));
  EXPECT_EQ(0u, client.Initialize("127.0.0.1", 4000, 1, 1, 0, 0, 0));
  // Reports success but changes nothing: the endpoint stays the first one, and no activation line
  // appears although all three options are 1.
  EXPECT_EQ(0u, client.Initialize("10.0.0.1", 4001, 1, 1, 1, 1, 1));
  EXPECT_EQ("http://127.0.0.1:4000", client.GetEndpoint());
  EXPECT_EQ((std::vector<std::string>{"SOAPClient Initialize error: invalid server params rejected",
                                      "SOAPClient Initialize error: invalid server params rejected"}),
            log.Lines());
}

TEST_F(AnswerHandling, CompressedRequestsAreGzipAndChunked) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient(1, 0, 9);
  ASSERT_EQ(0u, client->SetStringValue_utf8("/a", "v", std::string(2000, 'x').c_str()));
  std::vector<shdtest::CapturedRequest> requests = m_server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("gzip", requests[0].Header("Content-Encoding"));
  EXPECT_EQ("chunked", requests[0].Header("Transfer-Encoding"));
  EXPECT_FALSE(requests[0].decodeFailed);
  // 2000 equal characters shrink far below 1000 bytes on the wire, while the decoded body below
  // must still hold them all.
  EXPECT_LT(requests[0].rawBody.size(), 1000u);
  EXPECT_NE(std::string::npos, requests[0].body.find(std::string(2000, 'x')));
}

TEST_F(AnswerHandling, KeepAliveReusesOneConnection) {
  const std::string answer = "<ns:SimpleResult><ns:m-iResult>0</ns:m-iResult></ns:SimpleResult>";
  m_server.SetDefault(CCaptureServer::SoapAnswer(answer, 200, true));
  std::unique_ptr<CSOAPClientWrapper> client = NewClient(1, 1, 0);
  ASSERT_EQ(0u, client->DeleteValue("/a", "v"));
  ASSERT_EQ(0u, client->DeleteValue("/a", "w"));
  // Two requests over one connection: the second call used the first one's socket again.
  EXPECT_EQ(2u, m_server.RequestCount());
  EXPECT_EQ(1u, m_server.ConnectionCount());
  EXPECT_EQ("keep-alive", m_server.Requests()[0].Header("Connection"));
  // The capture server serves one connection at a time: end the kept-alive one first.
  client.reset();

  // The server's default answer is still the one set above, so the new connection for each call is
  // due to this client's keep-alive setting of 0.
  std::unique_ptr<CSOAPClientWrapper> plain = NewClient(1, 0, 0);
  ASSERT_EQ(0u, plain->DeleteValue("/a", "v"));
  ASSERT_EQ(0u, plain->DeleteValue("/a", "w"));
  // One from the kept-alive client and one for each of the two plain calls.
  EXPECT_EQ(3u, m_server.ConnectionCount());
}

TEST_F(AnswerHandling, AnswerAboveTheLimitIsRefused) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  // The version text alone has 8192 characters, twice this limit.
  client->SetMaxAnswerBytes(4096);
  const std::string big =
      "<ns:VersionResult><ns:m-sVersion>" + std::string(8192, 'v') + "</ns:m-sVersion></ns:VersionResult>";
  m_server.Enqueue(CCaptureServer::SoapAnswer(big));
  std::string version = "old";
  EXPECT_EQ(4u, client->GetServerVersion(version));
  EXPECT_EQ("old", version);
  // The limit can be raised on a client already in use; the same answer then fits into 1048576
  // bytes.
  client->SetMaxAnswerBytes(1 << 20);
  m_server.Enqueue(CCaptureServer::SoapAnswer(big));
  EXPECT_EQ(0u, client->GetServerVersion(version));
  EXPECT_EQ(8192u, version.size());
}

// The line is put together from the fault's code, string and detail, with "[no subcode]" where the
// fault has none. One request despite a retry count of 3: a fault is an answer, not a failed
// connection.
TEST_F(AnswerHandling, FaultTextOfAServerFault) {
  std::unique_ptr<CSOAPClientWrapper> client = NewClient();
  m_server.Enqueue(CCaptureServer::SoapAnswer(kSoapFault, 500));
  regtest::CLogCapture log;
  EXPECT_EQ(4u, client->DeleteValue("/a", "v"));
  EXPECT_EQ(
      std::vector<std::string>{"DeleteValue error: soap error '2' 'SOAP fault : SOAP-ENV:Server [no subcode] "
                               "\"refused\" Detail : no such caller'"},
      log.Lines());
  EXPECT_EQ(1u, m_server.RequestCount());
}

// Connect attempts to one port, counted at the system call: the client's retries on a refused
// connection are seen without touching the library's code.
std::atomic<int> g_watchedPort{0};
// Set to 0 before each case, and raised only for connects to the port in g_watchedPort.
std::atomic<int> g_attempts{0};

}  // namespace

// Defined in the test program, this name is found before the C library's connect when calls are
// resolved at load time. That needs C linkage and a place outside the unnamed namespace, which is
// therefore closed before it and opened again after it.
extern "C" int connect(int fd, const struct sockaddr *address, socklen_t length) {
  using Connect = int (*)(int, const struct sockaddr *, socklen_t);
  // RTLD_NEXT finds the next definition after this one, the real function; a plain lookup could
  // find this one again and recurse. The static keeps the result, so the lookup runs once.
  static Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  // The family must be checked before the cast, since only an IPv4 address has its port at this
  // place. The port is in network byte order.
  if (address != nullptr && address->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port) == g_watchedPort.load()) {
    ++g_attempts;
  }
  // Counting changes nothing for the caller: every connect is passed on, whatever its address.
  return real(fd, address, length);
}

namespace {

// A port that refuses connections: bound, never listening, held for the test.
class CRefusingPort {
 public:
  CRefusingPort() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // Reads the chosen port back into the same structure; after bind alone it would still say 0.
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  // The port stays taken until here, so no other program can begin to listen on it during the
  // test.
  ~CRefusingPort() { close(m_fd); }
  uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

TEST(RegistryRetry, RefusedConnectionIsTriedRetryTimesWithAPauseAfterEach) {
  struct Case {
    int32_t retry;
    int attempts;
  };
  for (const Case &c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{-2, 1}}) {
    CRefusingPort port;
    CSOAPClientWrapper client("u", "p");
    ASSERT_EQ(0u, client.Initialize("127.0.0.1", port.Port(), 5, c.retry, 0, 0, 0));
    g_attempts = 0;
    g_watchedPort = port.Port();
    regtest::CLogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(4u, client.SetIntValue("/a", "i", 1)) << c.retry;
    auto elapsed = std::chrono::steady_clock::now() - start;
    g_watchedPort = 0;
    EXPECT_EQ(c.attempts, g_attempts.load()) << c.retry;
    // Every failed attempt, the last one included, is followed by the 10 ms pause.
    EXPECT_GE(elapsed, std::chrono::milliseconds(10 * c.attempts)) << c.retry;
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(
        0u, lines[0].find("SetIntValue error: soap error '28' 'SOAP fault : SOAP-ENV:Server [no subcode] \""))
        << lines[0];
    // It names the server it could not reach, after the system's reason.
    EXPECT_NE(lines[0].find("Connection refused"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(server 127.0.0.1:" + std::to_string(port.Port()) + ")"), std::string::npos)
        << lines[0];
  }
}

}  // namespace
