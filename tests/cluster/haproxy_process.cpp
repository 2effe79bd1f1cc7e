#include "tests/cluster/haproxy_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fixtures/loopback.h"
#include "fixtures/wait.h"
#include "tests/server/service_harness.h"

namespace shd_test {

CHaproxy::CHaproxy(const std::vector<unsigned> &serverPorts) {
  if (!m_dir.IsValid()) throw std::runtime_error("no temporary folder for haproxy");
  std::ifstream shipped(std::string(SHD_SOURCE_DIR) + "/dist/cluster/haproxy.cfg");
  if (!shipped) throw std::runtime_error("dist/cluster/haproxy.cfg cannot be read");
  m_port = shdtest::FreeLoopbackPort();
  // The shipped file as it is, but for the frontend's address and the servers' addresses.
  std::string text;
  size_t server = 0;
  for (std::string line; std::getline(shipped, line);) {
    const size_t start = line.find_first_not_of(' ');
    const std::string body = start == std::string::npos ? "" : line.substr(start);
    if (body.rfind("bind ", 0) == 0) {
      line = "    bind 127.0.0.1:" + std::to_string(m_port);
    } else if (body.rfind("server ", 0) == 0) {
      if (server >= serverPorts.size()) continue;
      std::istringstream words(body);
      std::string keyword, name, address, rest, word;
      words >> keyword >> name >> address;
      while (words >> word) rest += " " + word;
      line = "    server " + name + " 127.0.0.1:" + std::to_string(serverPorts[server++]) + rest;
    }
    text += line + "\n";
  }
  if (server != serverPorts.size())
    throw std::runtime_error("the shipped haproxy.cfg has too few server lines");
  m_config = text;
  const std::string file = m_dir.Write("haproxy.cfg", text);
  const std::string log = m_dir.Path() + "/haproxy.log";
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // -db: in the foreground, not as a daemon, so that the process ID is haproxy's own.
    execlp("haproxy", "haproxy", "-db", "-f", file.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  const bool up = shdtest::WaitUntil([&] {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return true;
    }
    const int fd = ConnectTo(m_port, 5);
    if (fd < 0) return false;
    close(fd);
    return true;
  });
  if (!up || m_pid < 0) {
    std::ifstream in(log);
    std::stringstream said;
    said << in.rdbuf();
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    throw std::runtime_error("haproxy did not start: " + said.str());
  }
}

CHaproxy::~CHaproxy() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  const bool ended =
      shdtest::WaitUntil([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, std::chrono::seconds(10));
  if (!ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

}  // namespace shd_test
