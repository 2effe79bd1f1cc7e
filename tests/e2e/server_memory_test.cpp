// shd-server's memory after repeated dumps and reloads of a large tree comes back to what it was
// after the first load (within 10 %): nothing of the documents, the replaced trees or the
// requests is kept. Measured on the server process's resident size, in plain builds only (the
// sanitizers' allocators keep freed memory on purpose).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include "fixtures/loopback.h"
#include "fixtures/server_process.h"
#include "fixtures/wait.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHD_TEST_SANITIZED_ALLOCATOR 1
#endif

namespace {

[[maybe_unused]] long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ns:Command as alice (an administrator); the result, -1 without one.
[[maybe_unused]] int Command(unsigned port, const char *command, const std::string &param) {
  const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns=\"urn:SHDRegistry\"><SOAP-ENV:Body><ns:Command><ns:i-sLogin>alice</"
      "ns:i-sLogin><ns:i-sPassword>"
      "alice-pw</ns:i-sPassword><ns:i-Cmd>" +
      std::string(command) + "</ns:i-Cmd><ns:i-sParam1>" + param +
      "</ns:i-sParam1></ns:Command></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string in = shdtest::ExchangeOnce(static_cast<uint32_t>(port), request, 60);
  const size_t at = in.find("m-iResult>");
  return at == std::string::npos ? -1 : std::atoi(in.c_str() + at + 10);
}

[[maybe_unused]] std::string Envelope(const std::string &body) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:SHDRegistry\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

[[maybe_unused]] std::string Post(const std::string &body, const std::string &extraHeaders) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The content of the first <ns:name>...</ns:name> of an answer, empty without one.
[[maybe_unused]] std::string FieldOf(const std::string &answer, const std::string &name) {
  const std::string open = "<ns:" + name + ">";
  const size_t at = answer.find(open);
  if (at == std::string::npos) return "";
  const size_t end = answer.find("</ns:" + name + ">", at);
  return end == std::string::npos ? "" : answer.substr(at + open.size(), end - at - open.size());
}

// Sends `request` again and again on one connection and never reads, until the socket has not
// taken a byte for a while (the server stopped reading it), `limit` requests went out, or the
// server grew by more than `growthKiB`; returns the complete requests sent and the largest
// resident size seen.
[[maybe_unused]] int SendWithoutReading(int fd, pid_t server, const std::string &request, int limit,
                                        long startKiB, long growthKiB, long *peakKiB, bool *stalled) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  *stalled = false;
  int sent = 0;
  while (sent < limit && !*stalled) {
    size_t at = 0;
    while (at < request.size()) {
      const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return sent;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 3000) == 0) {
        *stalled = true;
        break;
      }
    }
    if (at == request.size()) ++sent;
    if (sent % 50 == 0 || *stalled) {
      *peakKiB = std::max(*peakKiB, ResidentKiB(server));
      if (*peakKiB > startKiB + growthKiB) break;
    }
  }
  return sent;
}

// Reads answers from `fd` until `count` answers of status 200 have come; the number that came.
[[maybe_unused]] int ReadAnswers(int fd, int count) {
  const std::string mark = "HTTP/1.1 200 OK";
  std::string tail;
  int seen = 0;
  shdtest::WaitUntil(
      [&] {
        char block[65536];
        for (;;) {
          const ssize_t n = recv(fd, block, sizeof block, MSG_DONTWAIT);
          if (n <= 0) return seen >= count || n == 0;
          std::string text = tail + std::string(block, static_cast<size_t>(n));
          for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++seen;
          tail = text.size() >= mark.size() ? text.substr(text.size() - mark.size() + 1) : text;
        }
      },
      std::chrono::seconds(120));
  return seen;
}

TEST(ServerMemory, PipeliningClientThatNeverReadsHoldsTheServerWithinABound) {
#ifdef SHD_TEST_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#else
  // A long send time-out: the server must hold the stalled connection, not drop it.
  CServerProcess server(CServerProcess::DefaultUsers(), "store = memory\nsend_timeout = 600\n");
  const uint32_t port = static_cast<uint32_t>(server.Port());
  const std::string connect = shdtest::ExchangeOnce(
      port,
      Post(Envelope("<ns:Connect><ns:i-sCallerAddress></ns:i-sCallerAddress><ns:i-sLogin>alice</ns:i-sLogin>"
                    "<ns:i-sPassword>alice-pw</ns:i-sPassword></ns:Connect>"),
           "Connection: close\r\n"),
      60);
  const std::string caller = FieldOf(connect, "m-uiCallerID");
  ASSERT_FALSE(caller.empty()) << connect;
  const std::string auth = "<ns:i-CallerID><ns:m-uiCallerID>" + caller +
                           "</ns:m-uiCallerID><ns:m-sLogin>alice</ns:m-sLogin><ns:m-sPassword>alice-pw</"
                           "ns:m-sPassword></ns:i-CallerID>";
  const std::string set = shdtest::ExchangeOnce(
      port,
      Post(Envelope("<ns:SetStringValue>" + auth +
                    "<ns:i-sParentPath>/</ns:i-sParentPath><ns:i-sName>big</ns:i-sName><ns:i-sValue>" +
                    std::string(64 << 10, 'v') + "</ns:i-sValue></ns:SetStringValue>"),
           "Connection: close\r\n"),
      60);
  ASSERT_EQ(FieldOf(set, "m-iResult"), "0") << set;
  // Each request is padded so that the kernel's socket buffers hold only a few thousand of them.
  const std::string pad = "X-Pad: " + std::string(4000, 'p') + "\r\n";
  const struct {
    const char *label;
    std::string request;
  } cases[] = {
      {"the WSDL, before any login", "GET /?wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\n" + pad + "\r\n"},
      {"a 64 KiB value, logged in", Post(Envelope("<ns:GetStringValueByName>" + auth +
                                                  "<ns:i-sParentPath>/</ns:i-sParentPath><ns:i-sName>big</"
                                                  "ns:i-sName></ns:GetStringValueByName>"),
                                         pad)},
  };
  const long growthKiB = 64 << 10;
  for (const auto &c : cases) {
    const long start = ResidentKiB(server.Pid());
    ASSERT_GT(start, 0);
    const int fd = shdtest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    long peak = start;
    bool stalled = false;
    const int sent =
        SendWithoutReading(fd, server.Pid(), c.request, 20000, start, growthKiB, &peak, &stalled);
    std::printf("[ info ] %s: %d requests sent, resident %ld KiB at the start, at most %ld KiB\n", c.label,
                sent, start, peak);
    EXPECT_LE(peak - start, growthKiB) << c.label;
    EXPECT_TRUE(stalled) << c.label << ": the server read every request";
    // Another client is served meanwhile, and the stalled one gets every answer once it reads.
    EXPECT_NE(shdtest::ExchangeOnce(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 60)
                  .find("\"status\":\"ok\""),
              std::string::npos)
        << c.label;
    EXPECT_EQ(ReadAnswers(fd, sent), sent) << c.label;
    close(fd);
  }
#endif
}

TEST(ServerMemory, RepeatedDumpAndReloadComeBackToTheFirstLoad) {
#ifdef SHD_TEST_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#else
  CServerProcess server(CServerProcess::DefaultUsers(), "store = memory\n");
  // 10^5 values in 100 directories.
  {
    std::ofstream tree(server.Folder() + "/tree.xml");
    tree << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<directory name=\"/\">\n";
    for (int d = 0; d < 100; ++d) {
      tree << "<directory name=\"d" << d << "\" owner=\"alice\">\n";
      for (int v = 0; v < 1000; ++v) {
        tree << "<value name=\"v" << v << "\" type=\"string\" owner=\"alice\">value text " << v << " of " << d
             << "</value>\n";
      }
      tree << "</directory>\n";
    }
    tree << "</directory>\n";
  }
  ASSERT_EQ(Command(server.Port(), "eCMDReload", "tree.xml"), 0);
  const long first = ResidentKiB(server.Pid());
  ASSERT_GT(first, 0);
  long last = 0;
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_EQ(Command(server.Port(), "eCMDDump", "dump.xml"), 0);
    ASSERT_EQ(Command(server.Port(), "eCMDReload", "dump.xml"), 0);
    last = ResidentKiB(server.Pid());
    std::printf("[ info ] resident after the first load %ld KiB, after cycle %d %ld KiB\n", first, cycle,
                last);
  }
  EXPECT_LE(last, first + first / 10);
#endif
}

}  // namespace
