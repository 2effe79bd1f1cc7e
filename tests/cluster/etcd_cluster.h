// A 3-member etcd cluster on loopback for one test: free ports, a temporary data folder per
// member, started as child processes and stopped by their process IDs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "server/service/server_settings.h"

namespace shd_test {

class CEtcdCluster {
 public:
  // Starts the members and waits (30 s at most) until the cluster answers; throws when it cannot.
  explicit CEtcdCluster(int members = 3);
  // The same with TLS for clients: https:// endpoints, the members' certificate and key in
  // `folder`/member.crt and member.key, client certificates required and checked against
  // `folder`/ca.pem (the test connects with `folder`/client.crt and client.key).
  CEtcdCluster(int members, const std::string &tlsFolder);
  // Members started with --max-txn-ops `maxTxnOps` (EtcdSettings still gives the servers the
  // usual, larger number: the members' refusal is what answers).
  CEtcdCluster(int members, const std::string &tlsFolder, unsigned long maxTxnOps);
  ~CEtcdCluster();
  CEtcdCluster(const CEtcdCluster &) = delete;
  CEtcdCluster &operator=(const CEtcdCluster &) = delete;

  // The members' client URLs, "http://127.0.0.1:<port>".
  const std::vector<std::string> &Endpoints() const { return m_clientUrls; }
  // SIGKILLs member `index` and reaps it.
  void Kill(int index);
  // Whether the remaining members answer a linearizable read (a quorum with a leader).
  bool Healthy() const;
  // Compacts the history up to the current revision.
  bool Compact() const;

 private:
  bool StartAll(std::string *error);
  void StopAll();

  int m_count;
  std::string m_tls;  // the folder of the certificates; empty: plain http
  unsigned long m_maxTxnOps;
  CTempDir m_dir{"etcd"};
  std::vector<std::string> m_clientUrls, m_peerUrls;
  std::vector<pid_t> m_pids;
};

// Test settings (service_harness's TestSettings) on the etcd store of `cluster` under `prefix`,
// with etcd's limits as the cluster starts it.
shd::CServerSettings EtcdSettings(const CEtcdCluster &cluster, const std::string &prefix);

}  // namespace shd_test
