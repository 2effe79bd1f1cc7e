#include "tests/cluster/haproxy_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fixtures/loopback.h"
#include "fixtures/wait.h"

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
    if (body == "global") {
      // haproxy's own view of its servers, read by ServersUp below.
      text += line + "\n    stats socket " + m_dir.Path() + "/admin.sock level user\n";
      continue;
    }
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
  // Up means every server is up in haproxy's view, not only that the frontend accepts. A server
  // starts on probation: one failed health check (an instance slow to answer its first GET
  // /health on a loaded machine) marks it down, which closes the client connections it holds, and
  // it is back only two checks later.
  const bool up = shdtest::WaitUntil([&] {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return true;
    }
    return ServersUp(serverPorts.size());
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

bool CHaproxy::ServersUp(size_t count) const {
  const std::string path = m_dir.Path() + "/admin.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string said;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      send(fd, "show stat\n", 10, MSG_NOSIGNAL) == 10) {
    char block[4096];
    for (ssize_t n; (n = recv(fd, block, sizeof block, 0)) > 0;) said.append(block, static_cast<size_t>(n));
  }
  close(fd);
  // CSV, one line per frontend, server and backend: proxy name, server name, ..., the 18th field
  // is the status ("UP", "DOWN", "UP 1/2" while a server is on its way down, ...).
  size_t up = 0;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (fields.size() > 17 && fields[0] == "shd_servers" && fields[1] != "BACKEND" && fields[17] == "UP")
      ++up;
  }
  return up == count;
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
