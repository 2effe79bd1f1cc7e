// haproxy started by a test from the shipped dist/cluster/haproxy.cfg: the file's own settings,
// with its frontend bound to a free loopback port and its server lines pointing at the test's
// shd-server instances. Stopped by its process ID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"

namespace shd_test {

class CHaproxy {
 public:
  // Starts haproxy in front of the instances on 127.0.0.1:<serverPorts> and waits (30 s at most)
  // until it has every instance up; throws when it cannot.
  explicit CHaproxy(const std::vector<unsigned> &serverPorts);
  ~CHaproxy();
  CHaproxy(const CHaproxy &) = delete;
  CHaproxy &operator=(const CHaproxy &) = delete;

  unsigned Port() const { return m_port; }
  // The configuration as written for this run.
  const std::string &Config() const { return m_config; }

 private:
  // True when haproxy's statistics list `count` servers of the backend, each of them up.
  bool ServersUp(size_t count) const;

  CTempDir m_dir{"haproxy"};
  std::string m_config;
  unsigned m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace shd_test
