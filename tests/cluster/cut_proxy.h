// A TCP relay on loopback between a server and one etcd member that a test can cut (every
// connection through it is closed, new ones are closed at once) and mend again.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace shd_test {

class CCutProxy {
 public:
  // Relays 127.0.0.1:<Port()> to the member at `upstreamUrl` ("http://127.0.0.1:<port>").
  explicit CCutProxy(const std::string &upstreamUrl);
  ~CCutProxy();
  CCutProxy(const CCutProxy &) = delete;
  CCutProxy &operator=(const CCutProxy &) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  void Cut();
  void Mend();

 private:
  void AcceptLoop();
  void Relay(int client);

  unsigned m_upstreamPort = 0;
  unsigned m_port = 0;
  int m_listenFd = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_cut{false};
  std::mutex m_mutex;    // guards m_open and m_relays
  std::set<int> m_open;  // sockets of the connections being relayed
  std::vector<std::thread> m_relays;
  std::thread m_acceptor;
};

}  // namespace shd_test
