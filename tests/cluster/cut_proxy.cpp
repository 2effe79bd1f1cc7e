/*
 * One thread accepts clients on a loopback port, and each accepted client gets a thread of its own
 * that connects upstream and copies bytes both ways. A cut sets a flag and shuts down the
 * registered sockets, which wakes their relay threads; these then close the descriptors
 * themselves. The mutex covers the socket set and the thread list, while stop and cut reach the
 * threads through atomics.
 */
#include "tests/cluster/cut_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace shd_test {

namespace {

int ConnectLoopback(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CCutProxy::CCutProxy(const std::string &upstreamUrl) {
  m_upstreamPort = static_cast<unsigned>(std::stoul(upstreamUrl.substr(upstreamUrl.rfind(':') + 1)));
  m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero at bind, so the kernel picks a free one and getsockname reads it back.
  if (bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(m_listenFd, 64) != 0 || getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    throw std::runtime_error("proxy cannot listen");
  m_port = ntohs(addr.sin_port);
  m_acceptor = std::thread(&CCutProxy::AcceptLoop, this);
}

CCutProxy::~CCutProxy() {
  m_stop = true;
  Cut();
  shutdown(m_listenFd, SHUT_RDWR);
  // Joined before m_relays is taken, because the acceptor is what adds to it.
  m_acceptor.join();
  close(m_listenFd);
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapped out so that the joins run without the mutex, which a relay needs to unregister its
    // sockets before it ends.
    relays.swap(m_relays);
  }
  for (std::thread &t : relays) t.join();
}

void CCutProxy::Cut() {
  m_cut = true;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Shut down, not closed: the relay still uses these descriptor numbers.
  for (int fd : m_open) shutdown(fd, SHUT_RDWR);
}

void CCutProxy::Mend() { m_cut = false; }

void CCutProxy::AcceptLoop() {
  while (!m_stop.load()) {
    pollfd p{m_listenFd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (m_cut.load()) {
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_relays.emplace_back(&CCutProxy::Relay, this, client);
  }
}

void CCutProxy::Relay(int client) {
  int upstream = ConnectLoopback(m_upstreamPort);
  if (upstream < 0) {
    close(client);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(client);
    m_open.insert(upstream);
  }
  // A cut made before the insert above found nothing to shut down here, so the flag is looked at
  // once more.
  if (m_cut.load()) {
    shutdown(client, SHUT_RDWR);
    shutdown(upstream, SHUT_RDWR);
  }
  char buffer[65536];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open = true;
  while (open && !m_stop.load()) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0 || m_cut.load()) {
        open = false;
        break;
      }
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        sent += w;
      }
    }
  }
  {
    // Unregistered before closing, or Cut could shut down a number already reused for another
    // socket.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(client);
    m_open.erase(upstream);
  }
  close(client);
  close(upstream);
}

}  // namespace shd_test
