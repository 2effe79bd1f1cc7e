// The listener on the wire (driven by a raw HTTP client), its start and bind loop, its stop
// bounds, TLS, and the wake-up client.
#include "notify/notification_listener.h"

#include <arpa/inet.h>
#include <cerrno>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/loopback.h"
#include "fixtures/stderr_capture.h"
#include "fixtures/wait.h"
#include "notify/soap_notification_wrapper.h"
#include "support/log_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using shdtest::Gzip;
constexpr uint32_t kOpenCaller = 7;

// A socket that closes itself.
class Socket {
 public:
  explicit Socket(int fd = -1) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(Socket &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Socket &operator=(Socket &&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

Socket Connect(uint32_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.Fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return Socket();
  return s;
}

// A socket bound and listening on the port of the loopback... of all interfaces, like the listener.
Socket Occupy(uint32_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.Fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(s.Fd(), 4) != 0)
    return Socket();
  return s;
}

uint32_t LocalPort(const Socket &s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(s.Fd(), reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

// Sends the bytes and reads until the peer closes (or 20 s pass); the answer as read.
std::string Exchange(uint32_t port, const std::string &request) {
  Socket s = Connect(port);
  if (s.Fd() < 0) return "<no connection>";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(s.Fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may refuse before the whole request is sent
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{s.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(s.Fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

std::string Envelope(const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:SHDNotification\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string Post(const std::string &body, const std::string &headers = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

std::string NotificationBody(uint32_t caller, uint32_t request, const std::string &action,
                             const std::string &element = "ns:Notification", const std::string &tail = "") {
  return "<" + element + "><ns:i-uiCallerID>" + std::to_string(caller) +
         "</ns:i-uiCallerID><ns:i-uiRequestID>" + std::to_string(request) +
         "</ns:i-uiRequestID><ns:i-ActionType>" + action +
         "</ns:i-ActionType><ns:i-sParentPath>/a/b/</ns:i-sParentPath><ns:i-sName>key</ns:i-sName>" + tail +
         "</" + element + ">";
}

// ns:m-iResult of the answer, or -1 when it holds none.
int ResultOf(const std::string &answer) {
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex("<ns:m-iResult[^>]*>(-?[0-9]+)</ns:m-iResult>"))) return -1;
  return std::atoi(m[1].str().c_str());
}

bool IsFault(const std::string &answer) { return answer.find("SOAP-ENV:Fault>") != std::string::npos; }

CListenerOptions OpenCallerOptions() {
  CListenerOptions options;
  options.isCallerOpen = [](uint32_t id) { return id == kOpenCaller; };
  return options;
}

uint32_t PortOf(const std::string &url) {
  return static_cast<uint32_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
}

// Connections that the kernel holds for the IPv4 listening socket on the port and that nobody has
// accepted yet (a listening socket's receive queue in /proc/net/tcp); -1 without such a socket.
int PendingAccepts(uint32_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local.find(':') == std::string::npos || queues.find(':') == std::string::npos)
      continue;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

// Waits until nothing accepts connections on the port any more (the thread closed its socket).
bool WaitPortClosed(uint32_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (Connect(port).Fd() < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { m_pQueue = std::make_shared<CNotificationCmdPtrList>(); }
  void TearDown() override {
    m_listener.StopNotificationListening();
    m_listener.WaitNotificationListeningEnd(8000);
    CLogManager::GetInstance().Disable();
  }
  void Start(int32_t acceptTimeout = 1, uint32_t port = 0, CListenerOptions options = OpenCallerOptions(),
             int32_t ssl = 0, int32_t compression = 0) {
    ASSERT_TRUE(m_listener.StartNotificationListening("127.0.0.1", port, acceptTimeout, ssl, compression,
                                                      m_pQueue, std::move(options)));
    m_uiPort = PortOf(m_listener.GetURL());
    ASSERT_NE(m_uiPort, 0u);
  }
  std::string Send(const std::string &body, const std::string &headers = "") {
    return Exchange(m_uiPort, Post(Envelope(body), headers));
  }
  // Shows the listener still serving: a valid notification is queued and answered 0.
  void ExpectStillServing() {
    size_t before = m_pQueue->Size();
    EXPECT_EQ(ResultOf(Send(NotificationBody(kOpenCaller, 77, "eCreated"))), 0);
    EXPECT_EQ(m_pQueue->Size(), before + 1);
  }

  std::shared_ptr<CNotificationCmdPtrList> m_pQueue;
  CNotificationListener m_listener;
  uint32_t m_uiPort = 0;
};

struct WireCase {
  const char *label;
  std::string body;
  int iResult;  // expected ns:m-iResult, or -1 for a SOAP Fault
  const char *faultText;
  // What is queued (when iResult is 0).
  uint32_t uiRequestID;
  int32_t iAction;
  const char *path, *name, *data;
};

TEST_F(ListenerTest, RequestsOnTheWire) {
  const std::string reversed =
      "<ns:Notification><ns:i-sName>n2</ns:i-sName><ns:i-sParentPath>/r/</ns:i-sParentPath>"
      "<ns:i-ActionType>eDeleted</ns:i-ActionType><ns:i-uiRequestID>12</ns:i-uiRequestID>"
      "<ns:i-uiCallerID>7</ns:i-uiCallerID></ns:Notification>";
  const WireCase cases[] = {
      {"valid", NotificationBody(7, 42, "eReplaced"), 0, "", 42, 4, "/a/b/", "key", ""},
      {"number", NotificationBody(7, 43, "2"), 0, "", 43, 2, "/a/b/", "key", ""},
      {"unknown type", NotificationBody(7, 44, "eUnknownType"), 0, "", 44, 0, "/a/b/", "key", ""},
      {"five", NotificationBody(7, 1, "5"), -1, "", 0, 0, "", "", ""},
      {"minus one", NotificationBody(7, 1, "-1"), -1, "", 0, 0, "", "", ""},
      {"word", NotificationBody(7, 1, "eExploded"), -1, "", 0, 0, "", "", ""},
      {"reversed", reversed, 0, "", 12, 3, "/r/", "n2", ""},
      {"extra child", NotificationBody(7, 45, "eCreated", "ns:Notification", "<ns:i-Extra>x</ns:i-Extra>"), 0,
       "", 45, 1, "/a/b/", "key", ""},
      {"data in plain", NotificationBody(7, 46, "eCreated", "ns:Notification", "<ns:i-sData>d</ns:i-sData>"),
       0, "", 46, 1, "/a/b/", "key", ""},
      {"rich",
       NotificationBody(7, 47, "eModified", "ns:RichNotification", "<ns:i-sData>rich data</ns:i-sData>"), 0,
       "", 47, 2, "/a/b/", "key", "rich data"},
      {"absent texts",
       "<ns:RichNotification><ns:i-uiCallerID>7</ns:i-uiCallerID><ns:i-uiRequestID>48</ns:i-uiRequestID>"
       "</ns:RichNotification>",
       0, "", 48, 0, "", "", ""},
      {"unknown caller", NotificationBody(99, 1, "eCreated"), 107, "", 0, 0, "", "", ""},
      {"unknown method", NotificationBody(7, 1, "eCreated", "ns:Notify"), -1,
       "Method 'ns:Notify' not implemented: method name or namespace not recognized", 0, 0, "", "", ""},
      {"other namespace",
       "<x:Notification xmlns:x=\"urn:other\"><x:i-uiCallerID>7</x:i-uiCallerID></x:Notification>", -1,
       "Method 'x:Notification' not implemented: method name or namespace not recognized", 0, 0, "", "", ""},
  };
  Start();
  for (const WireCase &c : cases) {
    SCOPED_TRACE(c.label);
    std::string answer = Send(c.body);
    if (c.iResult < 0) {
      EXPECT_TRUE(IsFault(answer)) << answer;
      EXPECT_NE(answer.find(c.faultText), std::string::npos) << answer;
    } else {
      EXPECT_EQ(ResultOf(answer), c.iResult) << answer;
    }
    std::unique_ptr<CNotificationCommand> command = m_pQueue->PopFront(false);
    if (c.iResult != 0) {
      EXPECT_EQ(command, nullptr);
      continue;
    }
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->GetCallerID(), 7u);
    EXPECT_EQ(command->GetRequestID(), c.uiRequestID);
    EXPECT_EQ(command->GetActionType(), c.iAction);
    EXPECT_STREQ(command->GetParentPath(), c.path);
    EXPECT_STREQ(command->GetName(), c.name);
    EXPECT_STREQ(command->GetData(), c.data);
    EXPECT_EQ(m_pQueue->Size(), 0u);
  }
}

TEST_F(ListenerTest, UnknownCallerLogsOnlyTheInLine) {
  Start();
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  EXPECT_EQ(ResultOf(Send(NotificationBody(99, 5, "eCreated"))), 107);
  EXPECT_EQ(ResultOf(Send(NotificationBody(7, 6, "eCreated"))), 0);
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  EXPECT_NE(log.find("Listening() -> connection from 127.  0.  0.  1\nIN ns__Notification(99, 5)\n"
                     "Listening() -> connection from 127.  0.  0.  1\nIN ns__Notification(7, 6)\n"
                     "OUT ns__Notification()\n"),
            std::string::npos)
      << log;
}

TEST_F(ListenerTest, HostileRequestsAreRefusedAndTheListenerKeepsServing) {
  const std::string big =
      NotificationBody(7, 1, "eCreated", "ns:Notification",
                       "<ns:i-Extra>" + std::string((1u << 20) + 100, 'x') + "</ns:i-Extra>");
  const std::string bomb = Gzip(Envelope(big));
  struct Case {
    const char *label;
    std::string request;
  } cases[] = {
      {"GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"malformed XML", Post(Envelope("<ns:Notification><ns:i-uiCallerID>7</ns:i-uiCall"))},
      {"not XML", Post("hello there")},
      {"over 1 MiB", Post(Envelope(big))},
      {"gzip bomb", Post(bomb, "Content-Encoding: gzip\r\n")},
  };
  ASSERT_LT(bomb.size(), 64u * 1024);
  Start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string answer = Exchange(m_uiPort, c.request);
    EXPECT_EQ(ResultOf(answer), -1) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(m_pQueue->Size(), 0u);
    ExpectStillServing();
    m_pQueue->PopFront(false);
  }
}

// A compressed body's raw bytes can hold anything (here the gzip member's header comment looks
// like a start tag with 100 attributes); only the inflated XML is checked.
TEST_F(ListenerTest, CompressedRequestIsJudgedByItsInflatedText) {
  std::string flood = "<x";
  for (int i = 0; i < 100; ++i) flood += " a" + std::to_string(i);
  flood += ">";
  Start();
  const std::string packed = Gzip(Envelope(NotificationBody(7, 10, "eCreated")), flood);
  ASSERT_FALSE(packed.empty());
  std::string answer = Exchange(m_uiPort, Post(packed, "Content-Encoding: gzip\r\n"));
  EXPECT_EQ(ResultOf(answer), 0) << answer.substr(0, 300);
  EXPECT_EQ(m_pQueue->Size(), 1u);
}

TEST_F(ListenerTest, SilentPeerIsDroppedAfterItsTimeOut) {
  Start();
  Socket silent = Connect(m_uiPort);
  ASSERT_GE(silent.Fd(), 0);
  auto started = Clock::now();
  EXPECT_EQ(ResultOf(Send(NotificationBody(7, 8, "eCreated"))), 0);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));  // no hang
  EXPECT_EQ(m_pQueue->Size(), 1u);
}

TEST_F(ListenerTest, CompressedAnswerWhenTheLevelIsAboveZero) {
  Start(1, 0, OpenCallerOptions(), 0, 1);
  std::string answer = Send(NotificationBody(7, 9, "eCreated"));
  EXPECT_NE(answer.find("Content-Encoding: gzip"), std::string::npos) << answer.substr(0, 300);
  EXPECT_EQ(m_pQueue->Size(), 1u);
  // The wake-up client speaks compression too: its call is answered, so the stop is quick.
}

TEST_F(ListenerTest, PortTakenMeansTheNextFreePort) {
  Socket blocker = Occupy(0);
  ASSERT_GE(blocker.Fd(), 0);
  uint32_t taken = LocalPort(blocker);
  Start(1, taken);
  EXPECT_GT(m_uiPort, taken);
  EXPECT_LE(m_uiPort, taken + 49);
  EXPECT_EQ(m_listener.GetURL(), "http://127.0.0.1:" + std::to_string(m_uiPort));
  ExpectStillServing();
}

TEST_F(ListenerTest, AllFiftyPortsTakenFailsTheStart) {
  std::vector<Socket> blockers;
  uint32_t base = 0;
  for (int attempt = 0; attempt < 50 && blockers.size() < 50; ++attempt) {
    blockers.clear();
    base = 20000 + static_cast<uint32_t>(std::rand() % 30000);
    for (uint32_t p = base; p < base + 50; ++p) {
      Socket s = Occupy(p);
      if (s.Fd() < 0) break;
      blockers.push_back(std::move(s));
    }
  }
  ASSERT_EQ(blockers.size(), 50u);
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  EXPECT_FALSE(
      m_listener.StartNotificationListening("127.0.0.1", base, 1, 0, 0, m_pQueue, OpenCallerOptions()));
  CLogManager::GetInstance().Disable();
  EXPECT_FALSE(m_listener.IsListening());
  std::string log = capture.Stop();
  EXPECT_NE(log.find("Listening() -> Could not bind listening socket... server not listening\n"),
            std::string::npos);
  // The error number is the one the failed bind left (EADDRINUSE), not a stale one.
  EXPECT_NE(log.find("StartNotificationListening() -> Error (" + std::to_string(EADDRINUSE) +
                     ") creating listening thread...\nOUT StartNotificationListening()\n"),
            std::string::npos)
      << log;
}

TEST_F(ListenerTest, StartLogLinesAndMissingQueue) {
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  EXPECT_FALSE(m_listener.StartNotificationListening("127.0.0.1", 0, 1, 0, 0, nullptr, OpenCallerOptions()));
  Start();
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  std::string expected =
      "IN StartNotificationListening()\n"
      "StartNotificationListening() -> Server is starting...\n"
      "StartNotificationListening() -> Error missing notified object...\n"
      "OUT StartNotificationListening()\n"
      "IN StartNotificationListening()\n"
      "StartNotificationListening() -> Server is starting...\n"
      "Listening() -> Server listening on port " +
      std::to_string(m_uiPort) +
      "\n"
      "StartNotificationListening() -> Listening thread creation succeeded...\n"
      "OUT StartNotificationListening()\n";
  EXPECT_EQ(log, expected);
}

TEST_F(ListenerTest, StopIsBoundedWithASilentPeerConnected) {
  Start();
  Socket silent = Connect(m_uiPort);
  ASSERT_GE(silent.Fd(), 0);
  // Once the listener has accepted the connection, it reads from it.
  ASSERT_TRUE(shdtest::WaitUntil([&] { return PendingAccepts(m_uiPort) == 0; }));
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  auto started = Clock::now();
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(300);
  auto took = Clock::now() - started;
  CLogManager::GetInstance().Disable();
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_FALSE(m_listener.IsListening());
  EXPECT_NE(capture.Stop().find("WaitNotificationListeningEnd() -> Thread did not end in time, detached\n"),
            std::string::npos);
  // The detached thread ends by itself once the silent peer has timed out.
  EXPECT_TRUE(WaitPortClosed(m_uiPort));
}

// With compression on, the answer is gzip unless the notifier refuses it; a refused one is plain.
TEST_F(ListenerTest, AnswerCodingFollowsAcceptEncoding) {
  Start(1, 0, OpenCallerOptions(), 0, 1);
  const struct {
    const char *headers;
    bool gzip;
  } cases[] = {
      {"", true},
      {"Accept-Encoding: gzip\r\n", true},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: gzip;q=0\r\n", false},
      {"Accept-Encoding: gzip;q=0, identity\r\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string answer = Send(NotificationBody(kOpenCaller, 5, "eCreated"), c.headers);
    EXPECT_EQ(answer.find("Content-Encoding: gzip") != std::string::npos, c.gzip) << answer;
    if (!c.gzip) {
      EXPECT_EQ(ResultOf(answer), 0) << answer;
    }
    EXPECT_NE(m_pQueue->PopFront(false), nullptr);
  }
}

// A full queue (by count, or by bytes) refuses with 503 and queues nothing; the first refusal
// is logged, later ones at most once per second; once the queue has room, notifications are
// queued again.
TEST_F(ListenerTest, FullQueueAnswers503QueuesNothingAndLogsAtMostOncePerSecond) {
  const std::string big(600, 'd');
  struct Case {
    const char *label;
    size_t maxCount, maxBytes;
    std::string tail;  // of each notification (ns:i-sData of a rich one)
    const char *element;
  } cases[] = {
      {"count", 3, 0, "", "ns:Notification"},
      {"bytes", 0, 3 * (sizeof(CNotificationCommand) + 600 + 8) + 10, "<ns:i-sData>" + big + "</ns:i-sData>",
       "ns:RichNotification"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    m_pQueue = std::make_shared<CNotificationCmdPtrList>();
    m_pQueue->SetLimits(c.maxCount, c.maxBytes);
    CNotificationListener listener;
    ASSERT_TRUE(listener.StartNotificationListening("127.0.0.1", 0, 1, 0, 0, m_pQueue, OpenCallerOptions()));
    const uint32_t port = PortOf(listener.GetURL());
    auto send = [&](uint32_t request) {
      return ResultOf(Exchange(
          port, Post(Envelope(NotificationBody(kOpenCaller, request, "eCreated", c.element, c.tail)))));
    };
    CStderrCapture capture;
    CLogManager::GetInstance().Enable();
    const auto started = Clock::now();
    std::vector<int> results;
    for (uint32_t request = 1; request <= 12; ++request) results.push_back(send(request));
    const auto took = Clock::now() - started;
    CLogManager::GetInstance().Disable();
    const std::string log = capture.Stop();
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 503, 503, 503, 503, 503, 503, 503, 503, 503}));
    EXPECT_EQ(m_pQueue->Size(), 3u);
    EXPECT_EQ(m_pQueue->Refused(), 9u);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Notification refused: queue full (limits ", at)) != std::string::npos;
         ++at)
      ++lines;
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 1u + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()))
        << log;
    // Room again: queued.
    ASSERT_NE(m_pQueue->PopFront(false), nullptr);
    EXPECT_EQ(send(13), 0);
    EXPECT_EQ(m_pQueue->Size(), 3u);
    listener.StopNotificationListening();
    listener.WaitNotificationListeningEnd(8000);
  }
}

// The stop wakes the listener's poll through its wake channel: an accept without a time limit ends
// at once, nothing is sent to the listener, and nothing is logged but the end.
TEST_F(ListenerTest, AcceptWithoutTimeLimitStopsThroughTheWakeChannelAndLogsNoNotification) {
  Start(0);
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(8000);
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  EXPECT_EQ(log, "Listening() -> Server has stopped listening !\n");
  EXPECT_TRUE(WaitPortClosed(m_uiPort));
}

// A connection with caller ID 10000 and a request 10000 (IDs that a server may well hand out)
// gets nothing from the stop: no made-up notification is ever queued.
TEST_F(ListenerTest, StopQueuesNothingEvenForAnOpenCaller10000) {
  CListenerOptions options;
  options.isCallerOpen = [](uint32_t id) { return id == 10000; };
  Start(0, 0, std::move(options));
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(8000);
  EXPECT_FALSE(m_listener.IsListening());
  EXPECT_EQ(m_pQueue->PopFront(false), nullptr);
}

TEST_F(ListenerTest, WrapperOutcomesAndLogLines) {
  Start();
  uint32_t closedPort = 0;
  {
    Socket closed = Occupy(0);
    closedPort = LocalPort(closed);
  }
  std::string url = m_listener.GetURL();
  struct Case {
    const char *label;
    std::string endpoint;
    uint32_t caller;
    const char *data;
    int iInit, iResult;
    const char *logLine;
  } cases[] = {
      {"empty endpoint", "", 7, "", 1, 1, "Notification: invalid client endpoint rejected: ''\n"},
      {"no colon", "localhost", 7, "", 1, 1, "Notification: invalid client endpoint rejected: 'localhost'\n"},
      {"queued", url, 7, "", 0, 0, ""},
      {"queued rich", url, 7, "more", 0, 0, ""},
      {"unknown caller", url, 99, "", 0, 107, "Notification error: server error 107\n"},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort), 7, "", 0, 1,
       "Notification error: soap error '"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CStderrCapture capture;
    CLogManager::GetInstance().Enable();
    CSOAPNotificationWrapper wrapper;
    EXPECT_EQ(wrapper.Initialize(c.endpoint, 2, 2, false, 0, ""), c.iInit);
    int result = wrapper.Notification(c.caller, 31, 3, "/w/", "k", c.data);
    CLogManager::GetInstance().Disable();
    std::string log = capture.Stop();
    EXPECT_EQ(result, c.iResult);
    if (c.iInit != 0) {
      EXPECT_NE(log.find("Notification error: missing initialisation\n"), std::string::npos);
    }
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    std::unique_ptr<CNotificationCommand> command = m_pQueue->PopFront(false);
    EXPECT_EQ(command != nullptr, c.iResult == 0);
    if (command) {
      EXPECT_STREQ(command->GetData(), c.data);
    }
  }
}

// A throwaway PKI: a CA and a certificate for 127.0.0.1 whose encrypted key and certificate sit in
// one PEM, made with the openssl command line.
class TlsFiles {
 public:
  TlsFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shd-notify-tls-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) == nullptr) return;
    m_dir = pattern;
    const std::string d = m_dir;
    const std::string commands =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
        "-addext basicConstraints=critical,CA:TRUE && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf && "
        "openssl pkey -in server.key -aes256 -passout pass:" +
        std::string(kPassword) + " -out enc.key && cat enc.key server.pem > shd.pem";
    m_bValid = std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TlsFiles() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  bool IsValid() const { return m_bValid; }
  std::string Path(const char *name) const { return m_dir + "/" + name; }
  static constexpr const char *kPassword = "Pw4Test1";

 private:
  std::string m_dir;
  bool m_bValid = false;
};

TEST_F(ListenerTest, TlsNotificationDeliveredAndPlainClientRefused) {
  TlsFiles files;
  ASSERT_TRUE(files.IsValid());
  CListenerOptions options = OpenCallerOptions();
  options.sKeyFile = files.Path("shd.pem");
  options.sKeyPassword = TlsFiles::kPassword;
  options.sCAFile = files.Path("ca.pem");
  Start(1, 0, std::move(options), 1, 0);
  EXPECT_EQ(m_listener.GetURL(), "https://127.0.0.1:" + std::to_string(m_uiPort));
  auto sendTls = [&](uint32_t request) {
    CSOAPNotificationWrapper wrapper;
    EXPECT_EQ(wrapper.Initialize(m_listener.GetURL(), 2, 2, true, 0, files.Path("ca.pem")), 0);
    return wrapper.Notification(kOpenCaller, request, 1, "/t/", "tls", "");
  };
  EXPECT_EQ(sendTls(1), 0);
  std::string plain = Send(NotificationBody(7, 2, "eCreated"));
  EXPECT_EQ(ResultOf(plain), -1);
  EXPECT_EQ(sendTls(3), 0);
  std::vector<uint32_t> ids;
  while (auto command = m_pQueue->PopFront(false)) ids.push_back(command->GetRequestID());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));
  // The stop of a TLS listener sends nothing either.
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(8000);
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  EXPECT_EQ(log.find("Notification"), std::string::npos) << log;
  EXPECT_NE(log.find("Listening() -> Server has stopped listening !\n"), std::string::npos) << log;
}

TEST_F(ListenerTest, TlsStartFailsWithAWrongPassword) {
  TlsFiles files;
  ASSERT_TRUE(files.IsValid());
  CListenerOptions options = OpenCallerOptions();
  options.sKeyFile = files.Path("shd.pem");
  options.sKeyPassword = "wrong";
  CStderrCapture capture;
  EXPECT_FALSE(m_listener.StartNotificationListening("127.0.0.1", 0, 1, 1, 0, m_pQueue, std::move(options)));
  EXPECT_FALSE(m_listener.IsListening());
  EXPECT_FALSE(capture.Stop().empty());  // the runtime's fault description, written with the log off
}

}  // namespace
