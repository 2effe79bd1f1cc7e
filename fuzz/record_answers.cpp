// Records the seed corpus of fuzz_answer: runs every operation of answer_operations.h against a
// running shd-server and writes each answer, as the receive hook saw it, in the target's input
// format (operation byte, piece byte 0, answer bytes), in two passes: an administrator connected,
// and a wrong password (error answers). With COMPRESSION 1 the requests go out gzip and the
// answers come back gzip when the server has gzip on; files are named OPERATION-PASS-TAG.
//
// It also records the seeds of fuzz_listener: the notification requests the server posts to the
// caller address, taken by a loopback socket of its own (files Notification-N, without
// compression only: the server does not compress them).
//
// Use: record_answers PORT ANSWER_FOLDER TAG COMPRESSION LISTENER_FOLDER (fuzz/record_answers.sh
// starts the server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "answer_operations.h"

#include "stdsoap2.h"

namespace {

size_t (*g_runtimeRecv)(struct soap *, char *, size_t) = nullptr;
std::string *g_recording = nullptr;

size_t RecordingRecv(struct soap *soap, char *buffer, size_t size) {
  size_t n = g_runtimeRecv(soap, buffer, size);
  if (g_recording != nullptr) g_recording->append(buffer, n);
  return n;
}

struct Pass {
  const char *tag;
  const char *password;
};

// A loopback socket that takes the server's notification posts and answers each with success.
class NotificationCatcher {
 public:
  NotificationCatcher() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
      return;
    m_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~NotificationCatcher() {
    if (m_fd >= 0) ::close(m_fd);
  }
  NotificationCatcher(const NotificationCatcher &) = delete;
  NotificationCatcher &operator=(const NotificationCatcher &) = delete;

  const std::string &Url() const { return m_url; }

  // The bytes of the next posted request (headers and body); empty when none came within 20 s.
  std::string Take() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::string();
    int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return std::string();
    std::string request;
    char buffer[4096];
    while (!Complete(request)) {
      pollfd q{peer, POLLIN, 0};
      if (::poll(&q, 1, 20000) != 1) break;
      ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"urn:SHDNotification\">"
        "<SOAP-ENV:Body><ns:SimpleResult><ns:m-iResult>0</ns:m-iResult></ns:SimpleResult></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope>";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) request.clear();
    ::close(peer);
    return request;
  }

 private:
  // A whole request: the headers, then Content-Length bytes or a chunked body up to its last chunk.
  static bool Complete(const std::string &request) {
    size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string headers = request.substr(0, end);
    for (char &c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = headers.find("content-length:");
    if (length != std::string::npos)
      return request.size() >= end + 4 + std::strtoul(headers.c_str() + length + 15, nullptr, 10);
    return headers.find("chunked") == std::string::npos ||
           request.find("\r\n0\r\n\r\n", end) != std::string::npos;
  }

  int m_fd = -1;
  std::string m_url;
};

// The request with the caller ID changed to 7 (the caller fuzz_listener has open) and its
// Content-Length set to match; empty when the request does not have both.
std::string ForOpenCaller(const std::string &request) {
  const std::string open = "<ns:i-uiCallerID", close = "</ns:i-uiCallerID>", field = "Content-Length: ";
  size_t tag = request.find(open), end = request.find(close), header = request.find(field);
  if (tag == std::string::npos || end == std::string::npos || header == std::string::npos || header > tag)
    return std::string();
  size_t value = request.find('>', tag) + 1;
  std::string changed = request.substr(0, value) + "7" + request.substr(end);
  size_t lineEnd = changed.find("\r\n", header);
  size_t newBody = changed.find("\r\n\r\n") + 4;
  return changed.substr(0, header + field.size()) + std::to_string(changed.size() - newBody) +
         changed.substr(lineEnd);
}

// Notifications of every kind for the listener's seeds: plain and rich, created, changed, deleted;
// each as posted and again for the open caller.
bool RecordNotifications(CSOAPClientWrapper &client, NotificationCatcher &catcher,
                         const std::string &folder) {
  uint32_t plain = 0, rich = 0;
  if (client.AddNotificationEx("/seed", plain, 0) != 0 ||
      client.AddRichNotification("/seed", rich, 0, "value") != 0 ||
      client.SetIntValue("/seed", "n", 1) != 0 ||
      client.SetStringValue_utf8("/seed", "t", "x<&>\xC3\xA9") != 0 || client.DeleteValue("/seed", "n") != 0)
    return false;
  for (int i = 0; i < 6; ++i) {
    std::string request = catcher.Take();
    if (request.empty()) return false;
    const std::string name = folder + "/Notification-" + std::to_string(i);
    std::ofstream(name, std::ios::binary) << request;
    std::ofstream(name + "-open", std::ios::binary) << ForOpenCaller(request);
  }
  return client.RemoveAllNotifications() == 0;
}

bool Prepare(CSOAPClientWrapper &client, const std::string &callerAddress) {
  if (client.Connect(callerAddress.c_str()) != 0) return false;
  client.DeleteDirectory("/", "seed", true);
  return client.CreateDirectory("/", "seed", "") == 0 && client.CreateDirectory("/seed", "sub", "") == 0 &&
         client.SetIntValue("/seed", "i", -7) == 0 && client.SetFloatValue("/seed", "f", 2.5) == 0 &&
         client.SetBoolValue("/seed", "b", true) == 0 &&
         client.SetStringValue_utf8("/seed", "s", "a<b>&\"c' caf\xC3\xA9 \xF0\x9F\x98\x80") == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "use: %s PORT ANSWER_FOLDER TAG COMPRESSION LISTENER_FOLDER\n", argv[0]);
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string folder = argv[2];
  const std::string tag = argv[3];
  const int compression = std::atoi(argv[4]);
  const std::string listenerFolder = argv[5];
  NotificationCatcher catcher;
  if (catcher.Url().empty()) return 1;
  const Pass passes[] = {{"ok", "alice-pw"}, {"refused", "wrong"}};
  for (const Pass &pass : passes) {
    CSOAPClientWrapper client("alice", pass.password);
    if (client.Initialize("127.0.0.1", port, 10, 1, 0, 0, compression) != 0) return 1;
    struct soap *soap = answerfuzz::ContextOf(client);
    g_runtimeRecv = soap->frecv;
    soap->frecv = RecordingRecv;
    if (pass.password == std::string("alice-pw")) {
      if (!Prepare(client, catcher.Url())) {
        std::fprintf(stderr, "cannot prepare /seed on the server\n");
        return 1;
      }
      if (compression == 0 && !RecordNotifications(client, catcher, listenerFolder)) {
        std::fprintf(stderr, "cannot record the server's notifications\n");
        return 1;
      }
    }
    for (size_t i = 0; i < answerfuzz::kOperationCount; ++i) {
      std::string answer;
      g_recording = &answer;
      answerfuzz::kOperations[i].call(client);
      g_recording = nullptr;
      if (answer.empty()) {
        std::fprintf(stderr, "%s: no answer\n", answerfuzz::kOperations[i].name);
        return 1;
      }
      std::ofstream out(folder + "/" + answerfuzz::kOperations[i].name + "-" + pass.tag + "-" + tag,
                        std::ios::binary);
      out << static_cast<char>(i) << '\0' << answer;
      if (!out) return 1;
    }
  }
  return 0;
}
