// The library's own threads seen through the exported functions: where the listener binds and
// what SHDC_Connect tells the server, a start-up that finds no port, and releases that must end
// within their bounds whatever the peers and the callbacks do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/capture_server.h"
#include "fixtures/capture_session.h"
#include "fixtures/loopback.h"
#include "fixtures/shd_library.h"
#include "fixtures/stderr_capture.h"
#include "fixtures/wait.h"

namespace {

using shdtest::CCaptureServer;
using Clock = std::chrono::steady_clock;

const std::string kSimpleOk = shdtest::SimpleAnswer(0);

// A listening socket on 127.0.0.1 (port 0: any); closed on destruction.
class CHeldPort {
 public:
  explicit CHeldPort(unsigned port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0) {
      ::close(m_fd);
      m_fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
    m_uiPort = ntohs(a.sin_port);
  }
  ~CHeldPort() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  unsigned Port() const { return m_uiPort; }

 private:
  int m_fd = -1;
  unsigned m_uiPort = 0;
};

// Finds a run of `count` consecutive free ports and holds them all.
std::vector<std::unique_ptr<CHeldPort>> HoldRun(size_t count) {
  for (unsigned base = 20000; base < 60000; base += 97) {
    std::vector<std::unique_ptr<CHeldPort>> held;
    for (size_t i = 0; i < count; ++i) {
      auto p = std::make_unique<CHeldPort>(base + static_cast<unsigned>(i));
      if (!p->Ok()) break;
      held.push_back(std::move(p));
    }
    if (held.size() == count) return held;
  }
  return {};
}

std::string Ini(unsigned serverPort, const std::string &first) {
  // The first occurrence of a key wins: `first` overrides the defaults after it.
  return first + shdtest::CaptureIni(serverPort);
}

// The port of the caller address that SHDC_Connect sent, or 0.
unsigned CallerAddressPort(const CCaptureServer &server) {
  for (const auto &request : server.Requests()) {
    std::smatch m;
    static const std::regex address("<ns:i-sCallerAddress[^>]*>http://127\\.0\\.0\\.1:([0-9]+)</");
    if (std::regex_search(request.body, m, address)) return static_cast<unsigned>(std::stoul(m[1]));
  }
  return 0;
}

// The children of an ns:Notification for the caller and request, up to the name.
std::string NotificationFields(uint32_t caller, uint32_t request) {
  return "<ns:i-uiCallerID>" + std::to_string(caller) + "</ns:i-uiCallerID><ns:i-uiRequestID>" +
         std::to_string(request) +
         "</ns:i-uiRequestID><ns:i-ActionType>eModified</ns:i-ActionType><ns:i-sParentPath>/p</"
         "ns:i-sParentPath>";
}

std::string PostBody(unsigned port, const std::string &element);

// Posts one ns:Notification to the library's listener and returns the HTTP answer.
std::string PostNotification(unsigned port, uint32_t caller, uint32_t request) {
  return PostBody(port, "<ns:Notification>" + NotificationFields(caller, request) +
                            "<ns:i-sName>n</ns:i-sName></ns:Notification>");
}

// Posts the body element in an envelope to the library's listener and returns the HTTP answer.
std::string PostBody(unsigned port, const std::string &element) {
  int fd = shdtest::ConnectLoopback(port);
  if (fd < 0) return "";
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"urn:SHDNotification\">"
      "<SOAP-ENV:Body>" +
      element + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  std::string message =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
  }
  std::string answer;
  char buffer[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// The ns:m-iResult of a listener's answer, or -1 when there is none.
int ResultOf(const std::string &answer) {
  std::smatch m;
  static const std::regex result("<ns:m-iResult[^>]*>(-?[0-9]+)</ns:m-iResult>");
  return std::regex_search(answer, m, result) ? std::stoi(m[1]) : -1;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    server.SetDefault(CCaptureServer::SoapAnswer(kSimpleOk));
  }
  uint32_t Connect(CShdLibrary &lib, uint32_t answeredId) {
    server.Enqueue(CCaptureServer::SoapAnswer(shdtest::ConnectAnswer(answeredId)));
    uint32_t id = 0;
    EXPECT_EQ(lib.Connect("user", "secret", &id), 0u);
    return id;
  }
  // Adds a plain request answered with the given request ID.
  void AddRequest(CShdLibrary &lib, uint32_t caller, uint32_t requestId, NotificationCallback callback) {
    server.Enqueue(CCaptureServer::SoapAnswer("<ns:AddNotificationRequestResult><ns:m-uiRequestID>" +
                                              std::to_string(requestId) +
                                              "</ns:m-uiRequestID><ns:m-iResult>0</ns:m-iResult>"
                                              "</ns:AddNotificationRequestResult>"));
    uint32_t id = 0;
    ASSERT_EQ(lib.AddNotificationRequest(caller, "/p", callback, &id), 0u);
    ASSERT_EQ(id, requestId);
  }

  CCaptureServer server;
};

TEST_F(Lifecycle, ATakenListenerPortMovesToTheNextAndTheCallerAddressNamesIt) {
  std::vector<std::unique_ptr<CHeldPort>> held = HoldRun(1);
  ASSERT_EQ(held.size(), 1u);
  const unsigned taken = held[0]->Port();
  CShdLibrary lib(Ini(server.Port(), "CLI_PORT=" + std::to_string(taken) + "\n"));
  Connect(lib, 77);
  unsigned port = CallerAddressPort(server);
  EXPECT_GT(port, taken);
  EXPECT_LE(port, taken + 49);
  EXPECT_EQ(ResultOf(PostNotification(port, 12345, 1)), 107);
  lib.Close();
}

TEST_F(Lifecycle, NoFreePortAmongFiftyLeavesTheLibraryNotReady) {
  std::vector<std::unique_ptr<CHeldPort>> held = HoldRun(50);
  ASSERT_EQ(held.size(), 50u);
  CShdLibrary lib(Ini(server.Port(), "CLI_PORT=" + std::to_string(held[0]->Port()) + "\n"));
  EXPECT_EQ(lib.Init(), 0u);
  uint32_t id = 99;
  EXPECT_EQ(lib.Connect("user", "secret", &id), 5u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(server.RequestCount(), 0u);
  lib.Close();
}

std::atomic<bool> g_release{false};
std::atomic<int> g_entered{0};
std::atomic<int> g_left{0};

void SHDC_CALL BlockingCallback(uint32_t, int32_t, const char *, const char *) {
  ++g_entered;
  while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ++g_left;
}

TEST_F(Lifecycle, ReleaseEndsInTimeWhileACallbackNeverReturns) {
  g_release = false;
  g_entered = 0;
  g_left = 0;
  CShdLibrary lib(Ini(server.Port(), "THREAD_WAITEND_NB_MS_TIMEOUT=200\n"));
  lib.Init();
  uint32_t caller = Connect(lib, 77);
  AddRequest(lib, caller, 5, BlockingCallback);
  unsigned port = CallerAddressPort(server);
  ASSERT_EQ(ResultOf(PostNotification(port, 77, 5)), 0);
  ASSERT_TRUE(shdtest::WaitUntil([] { return g_entered > 0; }));
  ASSERT_EQ(g_entered, 1);
  auto start = Clock::now();
  EXPECT_EQ(lib.Close(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // no hang
  uint32_t id = 1;
  EXPECT_EQ(lib.Connect("user", "secret", &id), 5u);
  // Let the detached notifying thread finish its callback before the test ends.
  g_release = true;
  EXPECT_TRUE(shdtest::WaitUntil([] { return g_left == 1; }));
}

TEST_F(Lifecycle, ReleaseEndsInTimeWithASilentPeerAndWithoutAcceptTimeOut) {
  CShdLibrary lib(Ini(server.Port(), "CLI_TO=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=1000\n"));
  lib.Init();
  Connect(lib, 77);
  unsigned port = CallerAddressPort(server);
  ASSERT_NE(port, 0u);
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  EXPECT_EQ(lib.Close(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // no hang
  ::close(silent);
}

CShdLibrary *g_pClosingLibrary = nullptr;
std::atomic<bool> g_closeReturned{false};
std::atomic<uint32_t> g_closeResult{99};
std::atomic<long> g_callbackThread{0};  // the kernel's ID of the thread that ran the callback

void SHDC_CALL ClosingCallback(uint32_t, int32_t, const char *, const char *) {
  g_callbackThread = static_cast<long>(::syscall(SYS_gettid));
  g_closeResult = g_pClosingLibrary->Close();
  g_closeReturned = true;
}

// A release from a callback stops the library without waiting for the callback's own thread: the
// end wait is two minutes, so a wait for itself would far outlast the bound of the wait below.
TEST_F(Lifecycle, AReleaseFromACallbackDoesNotWaitForItsOwnThread) {
  g_closeReturned = false;
  g_closeResult = 99;
  CShdLibrary lib(Ini(server.Port(), "THREAD_WAITEND_NB_MS_TIMEOUT=120000\n"));
  g_pClosingLibrary = &lib;
  lib.Init();
  uint32_t caller = Connect(lib, 77);
  AddRequest(lib, caller, 5, ClosingCallback);
  ASSERT_EQ(ResultOf(PostNotification(CallerAddressPort(server), 77, 5)), 0);
  EXPECT_TRUE(shdtest::WaitUntil([] { return g_closeReturned.load(); }));
  EXPECT_EQ(g_closeResult, 0u);
  // Released: no new connection, and the caller is gone.
  uint32_t id = 1;
  EXPECT_EQ(lib.Connect("user", "secret", &id), 5u);
  EXPECT_EQ(lib.IsConnected(caller), 0);
  // The callback's thread ends once the callback has returned; the test waits for that, so that
  // the thread's last steps do not race the leak check at the test process's exit.
  const std::string task = "/proc/self/task/" + std::to_string(g_callbackThread.load());
  EXPECT_TRUE(shdtest::WaitUntil([&] { return ::access(task.c_str(), F_OK) != 0; }));
}

TEST_F(Lifecycle, AConnectAnsweredWithCallerIdZeroFailsAndRegistersNothing) {
  CShdLibrary lib(Ini(server.Port(), ""));
  server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>0</ns:m-uiCallerID><ns:m-iResult>0</"
                                 "ns:m-iResult></ns:ConnectResult>"));
  uint32_t id = 5;
  EXPECT_EQ(lib.Connect("user", "secret", &id), 4u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(lib.IsConnected(0), 0);
  lib.Close();
}

std::atomic<int> g_calls{0};
void SHDC_CALL CountingCallback(uint32_t, int32_t, const char *, const char *) { ++g_calls; }

TEST_F(Lifecycle, ANotificationForAnOpenCallerReachesItsCallback) {
  g_calls = 0;
  CShdLibrary lib(Ini(server.Port(), ""));
  uint32_t caller = Connect(lib, 77);
  AddRequest(lib, caller, 9, CountingCallback);
  unsigned port = CallerAddressPort(server);
  EXPECT_EQ(ResultOf(PostNotification(port, 77, 9)), 0);
  EXPECT_TRUE(shdtest::WaitUntil([] { return g_calls > 0; }));
  EXPECT_EQ(g_calls, 1);
  // After SHDC_Disconnect the caller is unknown to the listener and its requests are gone.
  server.Enqueue(CCaptureServer::SoapAnswer(kSimpleOk));
  ASSERT_EQ(lib.Disconnect(caller), 0u);
  EXPECT_EQ(ResultOf(PostNotification(port, 77, 9)), 107);
  lib.Close();
}

// A server that handed out caller ID 10000 and request ID 10000: the release at SHDC_Close calls
// no callback and, with the log on, logs no notification line.
TEST_F(Lifecycle, CloseCallsNoCallbackForCaller10000AndRequest10000) {
  g_calls = 0;
  CStderrCapture capture;
  CShdLibrary lib(Ini(server.Port(), "LOG=1\n"));
  lib.Init();
  uint32_t caller = Connect(lib, 10000);
  ASSERT_EQ(caller, 10000u);
  AddRequest(lib, caller, 10000, CountingCallback);
  lib.Close();
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Listening() -> Server has stopped listening !"), std::string::npos) << log;
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(log.find("ns__Notification"), std::string::npos) << log;
  EXPECT_EQ(log.find("Notification error"), std::string::npos) << log;
}

// QUEUE_MAX_NOTIFICATIONS bounds the queue behind a callback that does not return: the listener
// answers 503 above it, and SHDC_Close logs how many notifications were refused.
TEST_F(Lifecycle, AFullQueueAnswers503AndCloseLogsTheRefusals) {
  g_entered = 0;
  g_release = false;
  CStderrCapture capture;
  CShdLibrary lib(Ini(server.Port(), "LOG=1\nQUEUE_MAX_NOTIFICATIONS=1\n"));
  lib.Init();
  uint32_t caller = Connect(lib, 77);
  AddRequest(lib, caller, 9, BlockingCallback);
  const unsigned port = CallerAddressPort(server);
  EXPECT_EQ(ResultOf(PostNotification(port, 77, 9)), 0);
  ASSERT_TRUE(shdtest::WaitUntil([] { return g_entered == 1; }));  // held in the callback
  EXPECT_EQ(ResultOf(PostNotification(port, 77, 9)), 0);           // the one place in the queue
  EXPECT_EQ(ResultOf(PostNotification(port, 77, 9)), 503);
  EXPECT_EQ(ResultOf(PostNotification(port, 77, 9)), 503);
  g_release = true;
  lib.Close();
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Notification refused: queue full (limits 1 notifications, 67108864 bytes)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ReleaseAll() -> notifications dropped: 2 refused while the queue was full"),
            std::string::npos)
      << log;
}

// XML that is not well-formed reaches no callback through the listener (answered with a Client
// fault) and gives no result through an answer (4, the output untouched); the same document
// well-formed does both.
TEST_F(Lifecycle, MalformedXmlReachesNoCallbackAndNoAnswer) {
  g_calls = 0;
  CShdLibrary lib(Ini(server.Port(), ""));
  lib.Init();
  uint32_t caller = Connect(lib, 77);
  AddRequest(lib, caller, 9, CountingCallback);
  const unsigned port = CallerAddressPort(server);
  const std::string fields = NotificationFields(77, 9);
  const struct {
    const char *label;
    std::string notification;  // the body element posted to the listener
    std::string answer;        // the body element of the answer to GetIntValueByName
    bool wellFormed;
  } cases[] = {
      {"well-formed", "<ns:Notification>" + fields + "<ns:i-sName>x</ns:i-sName></ns:Notification>",
       "<ns:GetIntValueByNameResult><ns:m-iValue>5</ns:m-iValue><ns:m-iResult>0</ns:m-iResult>"
       "</ns:GetIntValueByNameResult>",
       true},
      {"end tag of another child",
       "<ns:Notification>" + fields + "<ns:i-sName>x</ns:i-sParentPath></ns:Notification>",
       "<ns:GetIntValueByNameResult><ns:m-iValue>5</ns:m-iResult><ns:m-iResult>0</ns:m-iResult>"
       "</ns:GetIntValueByNameResult>",
       false},
      {"end tag of another element",
       "<ns:Notification>" + fields + "<ns:i-sName>x</ns:i-sName></ns:RichNotification>",
       "<ns:GetIntValueByNameResult><ns:m-iValue>5</ns:m-iValue><ns:m-iResult>0</ns:m-iResult>"
       "</ns:SimpleResult>",
       false},
      {"mismatch inside a skipped child",
       "<ns:Notification>" + fields +
           "<ns:i-sName>x</ns:i-sName><ns:extra><a></b></ns:extra></ns:Notification>",
       "<ns:GetIntValueByNameResult><ns:extra><a></b></ns:extra><ns:m-iValue>5</ns:m-iValue>"
       "<ns:m-iResult>0</ns:m-iResult></ns:GetIntValueByNameResult>",
       false},
      {"character reference to NUL",
       "<ns:Notification>" + fields + "<ns:i-sName>x&#0;y</ns:i-sName></ns:Notification>",
       "<ns:GetIntValueByNameResult><ns:m-iValue>5&#0;</ns:m-iValue><ns:m-iResult>0</ns:m-iResult>"
       "</ns:GetIntValueByNameResult>",
       false},
      {"raw control character",
       "<ns:Notification>" + fields + "<ns:i-sName>x\x01</ns:i-sName></ns:Notification>",
       "<ns:GetIntValueByNameResult><ns:m-iValue>5\x01</ns:m-iValue><ns:m-iResult>0</ns:m-iResult>"
       "</ns:GetIntValueByNameResult>",
       false},
      {"unknown entity", "<ns:Notification>" + fields + "<ns:i-sName>&bogus;</ns:i-sName></ns:Notification>",
       "<ns:GetIntValueByNameResult><ns:m-iValue>5</ns:m-iValue><ns:m-iResult>&bogus;0</ns:m-iResult>"
       "</ns:GetIntValueByNameResult>",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const int before = g_calls;
    const std::string answer = PostBody(port, c.notification);
    if (c.wellFormed) {
      EXPECT_EQ(ResultOf(answer), 0) << answer;
      EXPECT_TRUE(shdtest::WaitUntil([&] { return g_calls == before + 1; }));
    } else {
      EXPECT_NE(answer.find("SOAP-ENV:Client</faultcode>"), std::string::npos) << answer;
      EXPECT_NE(answer.find("not well-formed"), std::string::npos) << answer;
    }
    server.Enqueue(CCaptureServer::SoapAnswer(c.answer));
    int32_t value = -1;
    EXPECT_EQ(lib.GetIntValueByName(caller, "/p", "v", &value), c.wellFormed ? 0u : 4u);
    EXPECT_EQ(value, c.wellFormed ? 5 : -1);
  }
  // A well-formed notification after all of them is still the only second callback: none of the
  // malformed ones was queued.
  EXPECT_EQ(ResultOf(PostNotification(port, 77, 9)), 0);
  EXPECT_TRUE(shdtest::WaitUntil([] { return g_calls == 2; }));
  lib.Close();
  EXPECT_EQ(g_calls, 2);
}

}  // namespace
