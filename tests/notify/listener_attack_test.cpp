// The listener under hostile peers on loopback: slow and silent connections, attribute floods,
// bodies that are not envelopes, many connections from one address, TLS handshakes that never
// finish; each while a real notification goes through the listener to its callback. Attackers
// hold their connections for a long bounded time and are released once the real notification has
// arrived, so a delivery that had to wait for them would show as a failure, not as a slow pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/loopback.h"
#include "fixtures/stderr_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "notify/notification_listener.h"
#include "notify/notification_manager.h"
#include "notify/soap_notification_wrapper.h"
#include "support/log_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using shdtest::ConnectFrom;
using shdtest::Gzip;
constexpr uint32_t kCaller = 7;
constexpr uint32_t kRealRequest = 4242;
// How long attackers hold their connections at most; the real notification is awaited for less.
constexpr auto kAttackHold = std::chrono::seconds(60);
constexpr auto kDeliveryWait = std::chrono::seconds(30);

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the callbacks saw (callbacks are plain function pointers, so the record is global).
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> ids;
  std::vector<Clock::time_point> at;
};
Deliveries &D() {
  static Deliveries d;
  return d;
}
void Record(uint32_t requestId, int32_t, const char *, const char *) {
  std::lock_guard<std::mutex> lock(D().mutex);
  D().ids.push_back(requestId);
  D().at.push_back(Clock::now());
  D().changed.notify_all();
}

void RaiseDescriptorLimit(rlim_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string Address(int a, int b, int c) {
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

void SendAll(int fd, const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads until the peer closes or `bound` passes; what was read.
std::string ReadAnswer(int fd, std::chrono::seconds bound) {
  std::string answer;
  auto deadline = Clock::now() + bound;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

// True when the peer has closed the connection (or reset it), waiting at most `bound`.
bool ClosedByPeer(int fd, std::chrono::seconds bound) {
  auto deadline = Clock::now() + bound;
  char buffer[256];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

std::string Post(const std::string &body, const std::string &headers = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

std::string Envelope(const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:SHDNotification\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A start tag with n distinct attributes (names in base 36, so 10^5 of them stay under the 1 MiB
// request limit), with or without values.
std::string FloodedTag(size_t n, bool withValues) {
  std::string tag = "<ns:Notification";
  for (size_t i = 0; i < n; ++i) {
    std::string name;
    for (size_t v = i; name.empty() || v > 0; v /= 36) name += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    tag += " a" + name + (withValues ? "=''" : "");
  }
  return tag + "/>";
}

bool IsClientFault(const std::string &answer) {
  return answer.rfind("HTTP/1.1 500", 0) == 0 && answer.find("<SOAP-ENV:Fault>") != std::string::npos &&
         answer.find(">SOAP-ENV:Client</faultcode>") != std::string::npos;
}

// Connections an attacker holds until released or kAttackHold has passed. A drip thread may send
// one byte of `drip` on each of them every `period`.
class CAttacker {
 public:
  ~CAttacker() { Release(); }
  void Add(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.push_back(fd);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fds.size();
  }
  void StartHolding(const std::string &drip = "",
                    std::chrono::milliseconds period = std::chrono::milliseconds(0)) {
    m_started = Clock::now();
    m_thread = std::thread([this, drip, period] {
      size_t position = 0;
      std::unique_lock<std::mutex> lock(m_mutex);
      while (!m_bReleased && Clock::now() - m_started < kAttackHold) {
        auto wait = period.count() > 0 ? period : std::chrono::milliseconds(200);
        m_cv.wait_for(lock, wait, [this] { return m_bReleased; });
        if (m_bReleased || period.count() == 0 || drip.empty()) continue;
        const char byte = drip[position++ % drip.size()];
        for (int fd : m_fds) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // errors ignored
      }
      m_bHoldRanOut = !m_bReleased;
    });
  }
  // True while the attacker still holds every connection (released neither by us nor by time).
  bool StillHolding() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_bReleased && Clock::now() - m_started < kAttackHold;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bReleased = true;
      m_cv.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_fds) ::close(fd);
    m_fds.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<int> m_fds;
  bool m_bReleased = false;
  bool m_bHoldRanOut = false;
  Clock::time_point m_started;
  std::thread m_thread;
};

class ListenerAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(D().mutex);
      D().ids.clear();
      D().at.clear();
    }
    m_pQueue = std::make_shared<CNotificationCmdPtrList>();
    ASSERT_TRUE(m_manager.StartNotifying(m_pQueue));
  }
  void TearDown() override {
    m_listener.StopNotificationListening();
    m_listener.WaitNotificationListeningEnd(8000);
    m_manager.StopNotifying();
    m_manager.WaitNotifyingEnd(8000);
    CLogManager::GetInstance().Disable();
  }
  void Start(int32_t ssl = 0, const std::string &keyFile = "", const std::string &password = "") {
    CListenerOptions options;
    options.isCallerOpen = [](uint32_t id) { return id == kCaller; };
    if (!keyFile.empty()) options.sKeyFile = keyFile;
    options.sKeyPassword = password;
    options.sCAFile = m_sCAFile;
    ASSERT_TRUE(
        m_listener.StartNotificationListening("127.0.0.1", 0, 1, ssl, 0, m_pQueue, std::move(options)));
    const std::string url = m_listener.GetURL();
    m_uiPort = static_cast<uint32_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  }
  // Sends one notification the way the registry server does and returns the wrapper's result.
  int SendReal(uint32_t requestId, bool tls = false) {
    CSOAPNotificationWrapper wrapper;
    if (wrapper.Initialize(m_listener.GetURL(), 5, 20, tls, 0, m_sCAFile) != 0) return -1;
    return wrapper.Notification(kCaller, requestId, 2, "/watched/", "key", "");
  }
  // Waits (bounded) until the callback has seen the request; its arrival time, or nothing.
  bool WaitDelivered(uint32_t requestId, Clock::time_point &at) {
    std::unique_lock<std::mutex> lock(D().mutex);
    auto found = [&] {
      for (size_t i = 0; i < D().ids.size(); ++i)
        if (D().ids[i] == requestId) {
          at = D().at[i];
          return true;
        }
      return false;
    };
    return D().changed.wait_for(lock, kDeliveryWait, found);
  }
  // The real notification while the attack runs: delivered to its callback while the attacker
  // still holds every connection. Prints the latency.
  void ExpectDeliveredDuringAttack(CAttacker &attacker, const char *label, bool tls = false) {
    m_manager.AddRequest(kCaller, kRealRequest, Record);
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(SendReal(kRealRequest, tls), 0) << label;
    Clock::time_point at{};
    ASSERT_TRUE(WaitDelivered(kRealRequest, at)) << label;
    EXPECT_TRUE(attacker.StillHolding()) << label << ": delivered only after the attack ended";
    std::printf(
        "[ latency  ] %s: notification delivered %.1f ms after it was sent, %zu attacking connections "
        "held\n",
        label, std::chrono::duration<double, std::milli>(at - sent).count(), attacker.Count());
    attacker.Release();
  }

  std::shared_ptr<CNotificationCmdPtrList> m_pQueue;
  CNotificationManager m_manager;
  CNotificationListener m_listener;
  uint32_t m_uiPort = 0;
  std::string m_sCAFile;
};

TEST_F(ListenerAttackTest, SlowlorisPeersDoNotHoldDelivery) {
  Start();
  // 30 peers, each from an address of its own and from the registry server's own address, start a
  // request and send one more byte every 3 s.
  CAttacker attacker;
  const std::string drip = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999\r\n";
  for (int i = 0; i < 30; ++i) {
    int fd = ConnectFrom(i < 5 ? "127.0.0.1" : Address(0, 10, i).c_str(), m_uiPort);
    ASSERT_GE(fd, 0);
    SendAll(fd, "P");
    attacker.Add(fd);
  }
  attacker.StartHolding(drip.substr(1), std::chrono::milliseconds(3000));
  ExpectDeliveredDuringAttack(attacker, "slowloris, 30 peers");
}

TEST_F(ListenerAttackTest, ThousandSilentConnectionsDoNotHoldDelivery) {
  RaiseDescriptorLimit(8192);
  Start();
  CAttacker attacker;
  // 1000 connections that never send anything, from 100 addresses (127.0.20.x), and 20 more from
  // the registry server's own address.
  for (int i = 0; i < 1020; ++i) {
    int fd = ConnectFrom(i < 20 ? "127.0.0.1" : Address(0, 20, 1 + i % 100).c_str(), m_uiPort);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    attacker.Add(fd);
  }
  attacker.StartHolding();
  ExpectDeliveredDuringAttack(attacker, "1,020 silent connections");
}

TEST_F(ListenerAttackTest, AttributeFloodsAreRefusedWithAFaultAndDoNotHoldDelivery) {
  struct Case {
    const char *label;
    std::string request;
  } cases[] = {
      {"10^5 attributes without values", Post(Envelope(FloodedTag(100000, false)))},
      {"10^5 attributes with values", Post(Envelope(FloodedTag(100000, true)))},
      {"10^5 attributes, gzip body",
       Post(Gzip(Envelope(FloodedTag(100000, true))), "Content-Encoding: gzip\r\n")},
  };
  Start();
  uint32_t request = kRealRequest;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CAttacker attacker;
    int fd = ConnectFrom(Address(0, 30, 1).c_str(), m_uiPort);
    ASSERT_GE(fd, 0);
    attacker.Add(fd);
    const Clock::time_point sent = Clock::now();
    std::thread flood([fd, &c] { SendAll(fd, c.request); });
    std::string answer = ReadAnswer(fd, std::chrono::seconds(20));
    const double faultMs = MsSince(sent);
    flood.join();
    EXPECT_LT(c.request.size(), 1u << 20);
    EXPECT_TRUE(IsClientFault(answer)) << answer.substr(0, 400);
    EXPECT_NE(answer.find("too many attributes"), std::string::npos) << answer.substr(0, 400);
    std::printf("[ fault    ] %s: answered after %.1f ms (%zu bytes sent)\n", c.label, faultMs,
                c.request.size());
    // The same flood again, held open, while the real notification goes through.
    int held = ConnectFrom(Address(0, 30, 2).c_str(), m_uiPort);
    ASSERT_GE(held, 0);
    attacker.Add(held);
    attacker.StartHolding();
    std::thread again([held, &c] { SendAll(held, c.request); });
    m_manager.AddRequest(kCaller, ++request, Record);
    const Clock::time_point realSent = Clock::now();
    EXPECT_EQ(SendReal(request), 0);
    Clock::time_point at{};
    ASSERT_TRUE(WaitDelivered(request, at));
    EXPECT_TRUE(attacker.StillHolding());
    std::printf("[ latency  ] %s: notification delivered %.1f ms after it was sent\n", c.label,
                std::chrono::duration<double, std::milli>(at - realSent).count());
    ::shutdown(held, SHUT_RDWR);  // ends the sender thread's send if it still blocks
    again.join();
    attacker.Release();
  }
}

TEST_F(ListenerAttackTest, BadRequestsGetAClientFaultAtOnce) {
  const std::string notEnvelope = "<ns:Notification xmlns:ns=\"urn:SHDNotification\"/>";
  struct Case {
    const char *label;
    std::string request;
  } cases[] = {
      {"hello world", Post("hello world")},
      {"<garbage", Post("<garbage")},
      {"not an Envelope", Post(notEnvelope)},
      {"Envelope of another namespace", Post("<e:Envelope xmlns:e=\"urn:other\"><e:Body/></e:Envelope>")},
      {"empty body", Post("")},
      {"cut-off envelope", Post(Envelope("<ns:Notification><ns:i-uiCallerID>7").substr(0, 150))},
      {"chunked, not XML",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
       "b\r\nhello world\r\n0\r\n\r\n"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\nhello world!"},
      {"too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n<a>"},
  };
  Start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    int fd = ConnectFrom("127.0.0.1", m_uiPort);
    ASSERT_GE(fd, 0);
    const Clock::time_point sent = Clock::now();
    SendAll(fd, c.request);  // the connection stays open for writing: the answer must not wait for more
    std::string answer = ReadAnswer(fd, std::chrono::seconds(20));
    const double ms = MsSince(sent);
    ::close(fd);
    EXPECT_TRUE(IsClientFault(answer)) << answer.substr(0, 600);
    std::printf("[ fault    ] %s: Client fault after %.1f ms\n", c.label, ms);
    EXPECT_EQ(m_pQueue->Size(), 0u);
  }
}

TEST_F(ListenerAttackTest, OneAddressHoldsAtMostSixteenConnections) {
  Start();
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  std::vector<int> first;
  for (int i = 0; i < 16; ++i) {
    int fd = ConnectFrom(Address(0, 40, 1).c_str(), m_uiPort);
    ASSERT_GE(fd, 0);
    first.push_back(fd);
  }
  int other = ConnectFrom(Address(0, 40, 2).c_str(), m_uiPort);
  ASSERT_GE(other, 0);
  // A notification behind them is served, so the listener has taken them all in.
  m_manager.AddRequest(kCaller, 1, Record);
  EXPECT_EQ(SendReal(1), 0);
  // 21 more from the same address drop its 16 oldest, then 5 of the new ones.
  std::vector<int> later;
  for (int i = 0; i < 21; ++i) {
    int fd = ConnectFrom(Address(0, 40, 1).c_str(), m_uiPort);
    ASSERT_GE(fd, 0);
    later.push_back(fd);
  }
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(ClosedByPeer(first[i], std::chrono::seconds(20))) << i;
  // The capped address is still served: its newest connection is never the one that goes.
  int fresh = ConnectFrom(Address(0, 40, 1).c_str(), m_uiPort);
  ASSERT_GE(fresh, 0);
  SendAll(fresh, Post(Envelope("<ns:Notification><ns:i-uiCallerID>7</ns:i-uiCallerID><ns:i-uiRequestID>2"
                               "</ns:i-uiRequestID><ns:i-ActionType>eCreated</ns:i-ActionType>"
                               "</ns:Notification>")));
  std::string answer = ReadAnswer(fresh, std::chrono::seconds(20));
  EXPECT_NE(answer.find(">0</ns:m-iResult>"), std::string::npos) << answer;
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  for (int fd : first) ::close(fd);
  for (int fd : later) ::close(fd);
  ::close(other);
  ::close(fresh);
  // One line for the burst of 22 drops, not 22; none for the other address.
  const std::string line =
      "Listening() -> 127.0.40.1 has 16 connections being read: its oldest one dropped\n";
  size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.40.2 has"), std::string::npos) << log;
}

TEST_F(ListenerAttackTest, SequentialNotificationsKeepTheirOrder) {
  Start();
  constexpr uint32_t kCount = 40;
  for (uint32_t id = 1; id <= kCount; ++id) m_manager.AddRequest(kCaller, id, Record);
  for (uint32_t id = 1; id <= kCount; ++id) ASSERT_EQ(SendReal(id), 0) << id;
  Clock::time_point at{};
  ASSERT_TRUE(WaitDelivered(kCount, at));
  std::vector<uint32_t> expected;
  for (uint32_t id = 1; id <= kCount; ++id) expected.push_back(id);
  std::lock_guard<std::mutex> lock(D().mutex);
  EXPECT_EQ(D().ids, expected);
}

TEST_F(ListenerAttackTest, TlsHandshakesThatNeverFinishDoNotHoldDelivery) {
  CTestPki pki;
  const std::string keyFile = pki.Issue("listener", "IP:127.0.0.1,DNS:localhost", "Pw4Test1");
  ASSERT_FALSE(keyFile.empty());
  m_sCAFile = pki.CAFile();
  Start(1, keyFile, "Pw4Test1");
  CAttacker attacker;
  // 30 connections that never start the handshake and 10 that send the first bytes of a
  // ClientHello (a record header announcing more than follows) and stop.
  for (int i = 0; i < 40; ++i) {
    int fd = ConnectFrom(Address(0, 50, 1 + i).c_str(), m_uiPort);
    ASSERT_GE(fd, 0);
    if (i >= 30) SendAll(fd, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    attacker.Add(fd);
  }
  attacker.StartHolding();
  ExpectDeliveredDuringAttack(attacker, "TLS, 40 unfinished handshakes", true);
}

TEST(ListenerKeyFileTest, MissingKeyFileIsNamedWithItsFolder) {
  CTempDir folder("keyfile");
  ASSERT_TRUE(folder.IsValid());
  // The current folder is the test's for the time of the test, and given back also on failure.
  struct CurrentFolder {
    std::filesystem::path saved = std::filesystem::current_path();
    ~CurrentFolder() { std::filesystem::current_path(saved); }
  } restore;
  ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string keyFile, expected;
  } cases[] = {
      {"shd.pem",
       "listener key file 'shd.pem' not found in " + cwd + ": WITH_SSL=1 needs it, or set WITH_SSL=0\n"},
      {folder.Path() + "/keys/other.pem", "listener key file 'other.pem' not found in " + folder.Path() +
                                              "/keys: WITH_SSL=1 needs it, or set WITH_SSL=0\n"},
  };
  for (const Case &c : cases) {
    for (bool log : {false, true}) {
      SCOPED_TRACE(c.keyFile + (log ? " (log on)" : " (log off)"));
      auto queue = std::make_shared<CNotificationCmdPtrList>();
      CNotificationListener listener;
      CListenerOptions options;
      options.isCallerOpen = [](uint32_t) { return true; };
      options.sKeyFile = c.keyFile;
      CStderrCapture capture;
      if (log) CLogManager::GetInstance().Enable();
      EXPECT_FALSE(listener.StartNotificationListening("127.0.0.1", 0, 1, 1, 0, queue, options));
      CLogManager::GetInstance().Disable();
      std::string text = capture.Stop();
      const size_t at = text.find(c.expected);
      EXPECT_NE(at, std::string::npos) << text;
      EXPECT_EQ(text.find(c.expected, at + 1), std::string::npos) << "written twice: " << text;
    }
  }
}

}  // namespace
