// The listener tests' shared pieces (notification_listener_test.cpp,
// notification_listener_start_test.cpp): a raw HTTP client of the listener, the requests it
// sends, and the fixture that starts a listener on a free port.
#pragma once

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

namespace listenertest {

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

inline Socket Connect(uint32_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.Fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return Socket();
  return s;
}

// A socket bound and listening on the port of the loopback... of all interfaces, like the listener.
inline Socket Occupy(uint32_t port) {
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

inline uint32_t LocalPort(const Socket &s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(s.Fd(), reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

// Sends the bytes and reads until the peer closes (or 20 s pass); the answer as read.
inline std::string Exchange(uint32_t port, const std::string &request) {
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

inline std::string Envelope(const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:SHDNotification\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline std::string Post(const std::string &body, const std::string &headers = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

inline std::string NotificationBody(uint32_t caller, uint32_t request, const std::string &action,
                                    const std::string &element = "ns:Notification",
                                    const std::string &tail = "") {
  return "<" + element + "><ns:i-uiCallerID>" + std::to_string(caller) +
         "</ns:i-uiCallerID><ns:i-uiRequestID>" + std::to_string(request) +
         "</ns:i-uiRequestID><ns:i-ActionType>" + action +
         "</ns:i-ActionType><ns:i-sParentPath>/a/b/</ns:i-sParentPath><ns:i-sName>key</ns:i-sName>" + tail +
         "</" + element + ">";
}

// ns:m-iResult of the answer, or -1 when it holds none.
inline int ResultOf(const std::string &answer) {
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex("<ns:m-iResult[^>]*>(-?[0-9]+)</ns:m-iResult>"))) return -1;
  return std::atoi(m[1].str().c_str());
}

inline bool IsFault(const std::string &answer) { return answer.find("SOAP-ENV:Fault>") != std::string::npos; }

inline CListenerOptions OpenCallerOptions() {
  CListenerOptions options;
  options.isCallerOpen = [](uint32_t id) { return id == kOpenCaller; };
  return options;
}

inline uint32_t PortOf(const std::string &url) {
  return static_cast<uint32_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
}

// Connections that the kernel holds for the IPv4 listening socket on the port and that nobody has
// accepted yet (a listening socket's receive queue in /proc/net/tcp); -1 without such a socket.
inline int PendingAccepts(uint32_t port) {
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
inline bool WaitPortClosed(uint32_t port) {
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

}  // namespace listenertest
