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

#include "fixtures/loopback.h"
#include "fixtures/server_process.h"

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
