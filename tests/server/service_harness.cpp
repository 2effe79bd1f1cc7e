/*
 * Builds SOAP requests as plain strings, sends them over loopback sockets and picks fields out of
 * the replies by text search, so a test sees the bytes the server really sent. PostSoap chains
 * Envelope, HttpPost and SendRaw; ReadMessage does the parsing for both directions, since the
 * notification listener reads requests with it too. Failures up to that point come back as values
 * (status 0, -1, empty string), while a server or listener that cannot start throws.
 * NotificationListener runs a thread of its own and shares its stop flag, caller filter and kept
 * bodies with the test under one mutex.
 */
#include "service_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "fixtures/loopback.h"
#include "server/sessions/password_hash.h"

namespace shd_test {

namespace {

bool ReadMessage(int fd, std::string *startLine, std::map<std::string, std::string> *headers,
                 std::string *body);

}  // namespace

int ConnectTo(unsigned port, int timeoutSeconds) { return shdtest::ConnectLoopback(port, timeoutSeconds); }

namespace {

bool SendAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // peer that has closed into an error return; otherwise SIGPIPE would end the whole test
    // process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Appends exactly n bytes from fd to out; false when the peer ends or times out first.
bool ReadExactly(int fd, size_t n, std::string *out) {
  char buffer[65536];
  while (n > 0) {
    // Asking for no more than n leaves the bytes of the next message in the socket.
    ssize_t got = recv(fd, buffer, std::min(n, sizeof buffer), 0);
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reads one HTTP message (request or answer) from fd and not a byte more, so that the answers to
// requests sent together are read one by one; false when it is incomplete.
bool ReadMessage(int fd, std::string *startLine, std::map<std::string, std::string> *headers,
                 std::string *body) {
  std::string data;
  char buffer[65536];
  size_t headerEnd = std::string::npos;
  // The header block: look at what has arrived, then take it up to the blank line only.
  while (headerEnd == std::string::npos) {
    // MSG_PEEK leaves the bytes queued, so the blank line can be looked for before deciding how
    // much to consume.
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (n <= 0) return false;
    // The search covers the bytes already taken as well, because the four-byte terminator may be
    // split between two arrivals.
    const std::string seen = data + std::string(buffer, static_cast<size_t>(n));
    headerEnd = seen.find("\r\n\r\n");
    // With 10 bytes already in data and the blank line found at offset 30, 24 bytes are taken,
    // which ends data at offset 34, right after the terminator. Without a blank line everything
    // peeked is taken, so the next peek waits for new bytes.
    const size_t take = headerEnd == std::string::npos ? static_cast<size_t>(n) : headerEnd + 4 - data.size();
    if (!ReadExactly(fd, take, &data)) return false;
  }
  std::string head = data.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  *startLine = head.substr(0, lineEnd);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a value that is empty or all spaces find_first_not_of gives npos, and the erase then
      // leaves an empty string.
      value.erase(0, value.find_first_not_of(' '));
      (*headers)[Lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  body->clear();
  // Content-Length is tried first, so it wins when a message carries both headers.
  if (headers->count("content-length"))
    return ReadExactly(fd, std::stoul((*headers)["content-length"]), body);
  if (Lower((*headers)["transfer-encoding"]).find("chunked") != std::string::npos) {
    for (;;) {
      std::string line;  // the chunk size line, read byte by byte (it is short)
      while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        if (!ReadExactly(fd, 1, &line)) return false;
      }
      // Base 16 parsing stops at the first character that is no hex digit, so "1a\r\n" gives 26
      // and a chunk extension is ignored.
      const size_t size = std::stoul(line, nullptr, 16);
      std::string chunk;
      // The two extra bytes are the line end after the chunk data. They are read for the final
      // chunk of size 0 as well, but never copied to body.
      if (!ReadExactly(fd, size + 2, &chunk)) return false;
      if (size == 0) return true;
      body->append(chunk, 0, size);
    }
  }
  // Neither: the body ends when the peer closes.
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    body->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

HttpAnswer ReadAnswer(int fd) {
  HttpAnswer answer;
  std::string startLine;
  // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11. A request line such as "POST /
  // HTTP/1.1" fails the prefix test, so status stays 0, yet headers and body are filled; that is
  // why a listener can read requests with this function.
  if (ReadMessage(fd, &startLine, &answer.headers, &answer.body) && startLine.compare(0, 5, "HTTP/") == 0 &&
      startLine.size() > 12) {
    answer.status = std::stoi(startLine.substr(9, 3));
  }
  return answer;
}

HttpAnswer SendRaw(unsigned port, const std::string &bytes, int timeoutSeconds) {
  HttpAnswer answer;
  int fd = ConnectTo(port, timeoutSeconds);
  if (fd < 0) return answer;
  std::string startLine;
  if (SendAll(fd, bytes) && ReadMessage(fd, &startLine, &answer.headers, &answer.body)) {
    if (startLine.compare(0, 5, "HTTP/") == 0 && startLine.size() > 12)
      answer.status = std::stoi(startLine.substr(9, 3));
  }
  close(fd);
  return answer;
}

// bodyElement goes in as it is, so any free text in it must have been escaped before, as Text
// does.
std::string Envelope(const std::string &bodyElement, const std::string &ns) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " xmlns:ns=\"" +
         ns + "\"><SOAP-ENV:Body>" + bodyElement + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Each line in extraHeaders must bring its own "\r\n", because the blank line that ends the header
// block follows directly.
std::string HttpPost(const std::string &body, const std::string &extraHeaders) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

HttpAnswer PostSoap(unsigned port, const std::string &bodyElement, const std::string &extraHeaders) {
  return SendRaw(port, HttpPost(Envelope(bodyElement), extraHeaders));
}

std::string Text(const std::string &name, const std::string &text) {
  std::string escaped;
  // Quotes stay as they are, since the result is used only as element content, never inside an
  // attribute. For example "a<b&c" becomes "a&lt;b&amp;c".
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return "<ns:" + name + ">" + escaped + "</ns:" + name + ">";
}

std::string Auth(unsigned callerId, const std::string &login, const std::string &password) {
  return "<ns:i-CallerID><ns:m-uiCallerID>" + std::to_string(callerId) + "</ns:m-uiCallerID>" +
         Text("m-sLogin", login) + Text("m-sPassword", password) + "</ns:i-CallerID>";
}

bool HasField(const std::string &xml, const std::string &name) {
  const std::string open = "<ns:" + name;
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    // The character after the name must end it, so a search for "m-i" does not stop at
    // "m-iResult". At the very end of xml the index equals its size, which std::string answers
    // with a null character.
    char next = xml[at + open.size()];
    if (next == '>' || next == ' ' || next == '/') return true;
  }
  return false;
}

std::string Field(const std::string &xml, const std::string &name) {
  const std::string open = "<ns:" + name;
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    char next = xml[at + open.size()];
    if (next != '>' && next != ' ' && next != '/') continue;
    size_t gt = xml.find('>', at);
    // A self-closing element has no content and gives the same empty string as a missing one;
    // HasField tells the two apart.
    if (gt == std::string::npos || xml[gt - 1] == '/') return std::string();
    size_t close = xml.find("</ns:" + name + ">", gt);
    if (close == std::string::npos) return std::string();
    // For "<ns:x>ab</ns:x>" gt is 5 and close is 8, so two characters are taken from offset 6.
    return xml.substr(gt + 1, close - gt - 1);
  }
  return std::string();
}

int ResultOf(const HttpAnswer &answer) {
  // Checked first because stoi throws on the empty string that Field returns for a missing
  // element.
  if (!HasField(answer.body, "m-iResult")) return -1;
  return std::stoi(Field(answer.body, "m-iResult"));
}

shd::CServerSettings TestSettings() {
  shd::CServerSettings settings;
  settings.listenAddress = "127.0.0.1";
  // Port 0 lets the system pick a free port, so servers of parallel tests do not collide; the real
  // one is read through ServerUnderTest::Port.
  settings.port = 0;
  settings.workerThreads = 4;
  settings.recvTimeout = 2;
  settings.sendTimeout = 2;
  settings.transferTimeout = 5;
  settings.maxRequestBytes = 64 * 1024;
  settings.notifyTimeout = 2;
  settings.notifyAttempts = 3;
  for (const char *name : {"alice", "bob", "root"}) {
    shd::ServerUser user;
    user.name = name;
    user.passwordHash =
        shd::CPasswordHash::Make(std::string(name) + "-pw", shd::CPasswordHash::kMinIterations);
    user.admin = std::string(name) == "root";
    if (user.name == "alice") user.groups = {"staff"};
    settings.users.push_back(user);
  }
  return settings;
}

ServerUnderTest::ServerUnderTest(const shd::CServerSettings &settings) {
  std::string error;
  if (!m_server.Start(settings, &error)) throw std::runtime_error("server did not start: " + error);
}

ServerUnderTest::~ServerUnderTest() { m_server.Stop(); }

unsigned ServerUnderTest::Connect(const std::string &login, const std::string &password, int *result,
                                  const std::string &callerAddress) {
  HttpAnswer answer =
      PostSoap(Port(), "<ns:Connect>" + Text("i-sCallerAddress", callerAddress) + Text("i-sLogin", login) +
                           Text("i-sPassword", password) + "</ns:Connect>");
  // Set before the early return, so a test of a refused login gets the result code along with
  // caller ID 0.
  if (result != nullptr) *result = ResultOf(answer);
  if (ResultOf(answer) != 0) return 0;
  return static_cast<unsigned>(std::stoul(Field(answer.body, "m-uiCallerID")));
}

NotificationListener::NotificationListener() {
  m_fd = shdtest::ListenLoopback(&m_port);
  if (m_fd < 0) throw std::runtime_error("notification listener cannot listen");
  // Started last, because Run uses m_fd as soon as it begins.
  m_thread = std::thread(&NotificationListener::Run, this);
}

NotificationListener::~NotificationListener() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  // The join must come before the close: Run may still be polling or accepting on m_fd. It sees
  // m_stop after its current poll of at most 50 ms, or once the client it is serving is done.
  m_thread.join();
  close(m_fd);
}

void NotificationListener::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
    }
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Limits each receive to 5 seconds, so a client that connects and stays silent cannot hold
    // this single thread, and with it the destructor, for good.
    struct timeval tv {
      5, 0
    };
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string startLine, body;
    std::map<std::string, std::string> headers;
    if (ReadMessage(client, &startLine, &headers, &body)) {
      const std::string answer = Envelope("<ns:SimpleResult><ns:m-iResult>0</ns:m-iResult></ns:SimpleResult>",
                                          "urn:SHDNotification");
      SendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                          std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
      // Taken only after the answer went out, so a slow send never blocks the test thread, and a
      // body seen by WaitFor belongs to a request whose answer was already attempted.
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_callerId == 0 || Field(body, "i-uiCallerID") == std::to_string(m_callerId)) {
        m_bodies.push_back(body);
        m_arrived.notify_all();
      }
    }
    close(client);
  }
}

std::vector<std::string> NotificationListener::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate also covers bodies that came before the call. On a time-out fewer than count are
  // returned, so callers must check the size.
  m_arrived.wait_for(lock, timeout, [&] { return m_bodies.size() >= count; });
  return m_bodies;
}

void NotificationListener::OnlyFor(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Bodies kept before this call stay in the list and still count for WaitFor.
  m_callerId = callerId;
}

std::vector<std::string> NotificationListener::Bodies() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bodies;
}

StalledListener::StalledListener() {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: addr has port 0 at bind, and getsockname then overwrites it with the port
  // the system chose. The backlog of 64 lets the kernel complete connections although accept is
  // never called.
  if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(m_fd, 64) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    throw std::runtime_error("stalled listener cannot listen");
  }
  m_port = ntohs(addr.sin_port);
}

StalledListener::~StalledListener() { close(m_fd); }

}  // namespace shd_test
