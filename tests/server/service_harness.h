// Test harness of the server's SOAP side: an in-process CRegistryServer on an ephemeral loopback
// port, raw HTTP posts of hand-written envelopes, and a tiny notification listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/service/registry_server.h"
#include "server/service/server_settings.h"

namespace shd_test {

struct HttpAnswer {
  int status = 0;                              // 0: no answer (connection failed or closed early)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends raw bytes to 127.0.0.1:port and reads one HTTP answer (Content-Length, chunked or until close).
HttpAnswer SendRaw(unsigned port, const std::string &bytes, int timeoutSeconds = 10);
// Reads one HTTP answer from a connected socket; status 0 when none came.
HttpAnswer ReadAnswer(int fd);
// A connected socket to 127.0.0.1:port with receive/send time-outs; -1 on failure.
int ConnectTo(unsigned port, int timeoutSeconds = 10);
// POST of a SOAP body (the element inside SOAP-ENV:Body) in a registry envelope.
HttpAnswer PostSoap(unsigned port, const std::string &bodyElement, const std::string &extraHeaders = "");
std::string Envelope(const std::string &bodyElement, const std::string &ns = "urn:SHDRegistry");
std::string HttpPost(const std::string &body, const std::string &extraHeaders = "");
// <ns:i-CallerID> with the three fields.
std::string Auth(unsigned callerId, const std::string &login, const std::string &password);
// <ns:name>text</ns:name> with text XML-escaped (byte by byte: the caller passes UTF-8 document bytes).
std::string Text(const std::string &name, const std::string &text);

// The raw (still escaped) content of the first element <ns:name ...>...</ns:name>; "" when missing.
std::string Field(const std::string &xml, const std::string &name);
bool HasField(const std::string &xml, const std::string &name);
int ResultOf(const HttpAnswer &answer);  // ns:m-iResult, -1 when the answer has none

// Settings of a test server: port 0, short time-outs, users "alice" (groups staff), "bob" and
// "root" (administrator), passwords "<name>-pw", hashed with few iterations.
shd::CServerSettings TestSettings();

// A running server for one test; stopped by the destructor.
class ServerUnderTest {
 public:
  explicit ServerUnderTest(const shd::CServerSettings &settings = TestSettings());
  ~ServerUnderTest();
  unsigned Port() const { return m_server.BoundPort(); }
  shd::CRegistryServer &Server() { return m_server; }
  // ns:Connect; returns the caller ID (0 on failure) and the result.
  unsigned Connect(const std::string &login, const std::string &password, int *result = nullptr,
                   const std::string &callerAddress = "");

 private:
  shd::CRegistryServer m_server;
};

// Accepts HTTP posts on 127.0.0.1:<ephemeral>, keeps each request body and answers an
// ns:SimpleResult with 0. Stops in its destructor.
class NotificationListener {
 public:
  NotificationListener();
  ~NotificationListener();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Waits until at least `count` requests arrived; returns all bodies received so far.
  std::vector<std::string> WaitFor(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<std::string> Bodies();
  // From now on keeps only the notifications for this caller ID (others are answered and
  // dropped): an ephemeral port may be one that a server of a test running beside this one
  // still sends a stale session's notifications to.
  void OnlyFor(uint32_t callerId);

 private:
  void Run();
  int m_fd = -1;
  unsigned m_port = 0;
  bool m_stop = false;      // guarded by m_mutex
  uint32_t m_callerId = 0;  // guarded by m_mutex; 0: every body is kept
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<std::string> m_bodies;  // guarded by m_mutex
  std::thread m_thread;
};

// A listening socket on 127.0.0.1:<ephemeral> that never accepts: connections complete in the
// backlog and then hear nothing, so a notification attempt to it waits for its time-outs.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

 private:
  int m_fd = -1;
  unsigned m_port = 0;
};

}  // namespace shd_test
