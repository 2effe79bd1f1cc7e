// Which failed notification attempts are repeated: only those whose request cannot have reached
// the listener (connect failed, or the request did not go out whole). A listener that answers late
// or answers with a fault has the request, and gets each notification exactly once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/loopback.h"
#include "fixtures/stderr_capture.h"
#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

// A notification listener that answers each request as its script says (kOk beyond the script).
class ScriptedListener {
 public:
  enum class Reply {
    kOk,           // ns:SimpleResult 0 at once
    kLate,         // reads the request, then answers only once the sender has given up and closed
    kDottedFault,  // a SOAP fault whose code has a dot in it ("SOAP-ENV:Client.Refused")
    kBusy,         // ns:SimpleResult 503: the listener's queue is full, nothing was queued
  };

  explicit ScriptedListener(std::vector<Reply> script) : m_script(std::move(script)) {
    m_fd = shdtest::ListenLoopback(&m_port);
    if (m_fd < 0) throw std::runtime_error("scripted listener cannot listen");
    m_thread = std::thread(&ScriptedListener::Run, this);
  }
  ~ScriptedListener() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_thread.join();
    close(m_fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Waits until at least `count` requests arrived (bounded); returns all bodies so far.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_arrived.wait_for(lock, std::chrono::seconds(30), [&] { return m_bodies.size() >= count; });
    return m_bodies;
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
  }
  // Waits (at most 30 s, or until the listener stops) until the peer closes the connection.
  void WaitForPeerClose(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Stopping() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (recv(fd, &c, 1, 0) <= 0) return;
    }
  }
  static void Answer(int fd, int status, const std::string &bodyElement) {
    const std::string body = Envelope(bodyElement, "urn:SHDNotification");
    const std::string bytes =
        "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
        "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    }
  }
  void Run() {
    while (!Stopping()) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      struct timeval tv {
        10, 0
      };
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string body = ReadAnswer(client).body;  // reads a request just as well
      if (body.find("</SOAP-ENV:Envelope>") == std::string::npos) {
        close(client);
        continue;
      }
      Reply reply = Reply::kOk;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bodies.size() < m_script.size()) reply = m_script[m_bodies.size()];
        m_bodies.push_back(body);
        m_arrived.notify_all();
      }
      switch (reply) {
        case Reply::kOk:
          Answer(client, 200, "<ns:SimpleResult><ns:m-iResult>0</ns:m-iResult></ns:SimpleResult>");
          break;
        case Reply::kLate:
          WaitForPeerClose(client);
          Answer(client, 200, "<ns:SimpleResult><ns:m-iResult>0</ns:m-iResult></ns:SimpleResult>");
          break;
        case Reply::kBusy:
          Answer(client, 200, "<ns:SimpleResult><ns:m-iResult>503</ns:m-iResult></ns:SimpleResult>");
          break;
        case Reply::kDottedFault:
          Answer(client, 500,
                 "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client.Refused</faultcode>"
                 "<faultstring>not now</faultstring></SOAP-ENV:Fault>");
          break;
      }
      close(client);
    }
  }

  const std::vector<Reply> m_script;
  int m_fd = -1;
  unsigned m_port = 0;
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  bool m_stop = false;                // guarded by m_mutex
  std::vector<std::string> m_bodies;  // guarded by m_mutex
  std::thread m_thread;
};

using Reply = ScriptedListener::Reply;

shd::CServerSettings RetrySettings() {
  shd::CServerSettings settings = TestSettings();
  settings.logLevel = shd::ELogLevel::eInfo;
  settings.notifyTimeout = 1;
  settings.notifyAttempts = 3;
  return settings;
}

// A caller at `address` watching /w; Change(name) sets an integer value there.
class Watcher {
 public:
  Watcher(ServerUnderTest &server, const std::string &address) : m_server(server) {
    m_id = server.Connect("alice", "alice-pw", nullptr, address);
    if (m_id == 0) throw std::runtime_error("connect failed");
    Expect(Send("<ns:CreateDirectory>" + AuthOf() + Text("i-sParentPath", "/") + Text("i-sDirName", "w") +
                Text("i-sRights", "") + "</ns:CreateDirectory>"));
    Expect(Send("<ns:AddNotificationRequest>" + AuthOf() + Text("i-sNamespaceSection", "/w") +
                "</ns:AddNotificationRequest>"));
  }
  void Change(const std::string &name) {
    Expect(Send("<ns:SetIntValue>" + AuthOf() + Text("i-sParentPath", "/w") + Text("i-sName", name) +
                "<ns:i-iValue>1</ns:i-iValue></ns:SetIntValue>"));
  }

 private:
  std::string AuthOf() const { return Auth(m_id, "alice", "alice-pw"); }
  int Send(const std::string &body) { return ResultOf(PostSoap(m_server.Port(), body)); }
  static void Expect(int result) { EXPECT_EQ(result, shd::kOk); }
  ServerUnderTest &m_server;
  unsigned m_id = 0;
};

// Waits (bounded) until the captured log holds `text`.
bool LogShows(CStderrCapture &capture, const std::string &text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (capture.Text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The first notification is answered late (after the sender's time-out) or with a fault; the
// second is answered at once. Notifications of one caller go out in order, so once the second
// has arrived the first is finished with: each must have arrived exactly once.
TEST(ServiceNotificationRetry, AnsweredLateOrWithAFaultArrivesExactlyOnce) {
  const struct {
    const char *label;
    Reply first;
    const char *logged;
  } cases[] = {
      {"late answer", Reply::kLate, "sent, answer not received"},
      {"fault with a dotted code", Reply::kDottedFault, "answered with a SOAP fault (12)"},
  };
  for (const auto &c : cases) {
    CStderrCapture capture;
    ScriptedListener listener({c.first, Reply::kOk});
    {
      ServerUnderTest server(RetrySettings());
      Watcher watcher(server, listener.Url());
      watcher.Change("first");
      watcher.Change("second");
      const std::vector<std::string> bodies = listener.WaitFor(2);
      ASSERT_GE(bodies.size(), 2u) << c.label;
      EXPECT_EQ(Field(bodies[0], "i-sName"), "first") << c.label;
      EXPECT_EQ(Field(bodies[1], "i-sName"), "second") << c.label;
      EXPECT_TRUE(LogShows(capture, c.logged)) << c.label << "\n" << capture.Text();
    }
    const std::string log = capture.Stop();
    EXPECT_EQ(log.find("dropped"), std::string::npos) << c.label << "\n" << log;
  }
}

// A listener that cannot be reached never had the request: every attempt is made, then the
// notification is dropped with a log line.
TEST(ServiceNotificationRetry, ConnectFailuresAreRepeated) {
  CStderrCapture capture;
  std::string closedAddress;
  {
    ScriptedListener gone({});
    closedAddress = gone.Url();
  }
  ServerUnderTest server(RetrySettings());
  Watcher watcher(server, closedAddress);
  watcher.Change("v");
  EXPECT_TRUE(LogShows(capture, "dropped after 3 attempts")) << capture.Text();
}

// A listener whose queue is full answers 503 and queued nothing: the sender sends the same
// notification again later, more often than its attempt limit (a busy answer is no failed
// attempt and no sign of a dead listener), and nothing is dropped.
TEST(ServiceNotificationRetry, ABusyListenerGetsTheNotificationAgainLater) {
  CStderrCapture capture;
  ScriptedListener listener({Reply::kBusy, Reply::kBusy, Reply::kBusy, Reply::kBusy, Reply::kOk});
  {
    ServerUnderTest server(RetrySettings());
    Watcher watcher(server, listener.Url());
    watcher.Change("first");
    watcher.Change("second");
    const std::vector<std::string> bodies = listener.WaitFor(6);
    ASSERT_GE(bodies.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Field(bodies[i], "i-sName"), "first") << i;
    EXPECT_EQ(Field(bodies[5], "i-sName"), "second");
    EXPECT_TRUE(LogShows(capture, "is busy (its queue is full)")) << capture.Text();
  }
  const std::string log = capture.Stop();
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused by the listener"), std::string::npos) << log;
}

}  // namespace
}  // namespace shd_test
