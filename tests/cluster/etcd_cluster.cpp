/*
 * Runs a throwaway etcd cluster as child processes and hands out server settings that point at it.
 * The constructor has StartAll pick ports, fork one etcd per member and poll until a read
 * succeeds; after a failure StopAll clears the ground for the next attempt. A member is known by
 * its index, which the URL lists and m_pids share. In m_pids a positive value is a child still to
 * be reaped, while 0 or -1 marks one already reaped, and killing relies on that difference.
 */
#include "tests/cluster/etcd_cluster.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <thread>

#include "fixtures/loopback.h"
#include "fixtures/wait.h"
#include "server/stores/etcd_client.h"
#include "tests/server/service_harness.h"

namespace shd_test {

namespace {

// Limits the members start with; the settings below tell the store the same.
constexpr unsigned long kMaxTxnOps = 100000;
// 32 * 2^20 = 33554432, the same number failover_test.cpp writes out in its server lines.
constexpr unsigned long kMaxRequestBytes = 32ul << 20;

// The key need not exist: an empty result still counts as answered. The read is linearizable by
// default, so it succeeds only while a majority of members has a leader.
bool Answers(const std::vector<std::string> &endpoints, const std::string &tls) {
  shd::CEtcdOptions options;
  options.endpoints = endpoints;
  if (!tls.empty()) {
    options.caFile = tls + "/ca.pem";
    options.certFile = tls + "/client.crt";
    options.keyFile = tls + "/client.key";
  }
  options.requestTimeoutMs = 1000;
  shd::CEtcdClient client(options);
  nlohmann::json answer;
  std::string error;
  return client.Post("/v3/kv/range", {{"key", shd::Base64Encode("health")}}, &answer, &error) ==
         shd::CEtcdClient::kAnswered;
}

}  // namespace

CEtcdCluster::CEtcdCluster(int members) : CEtcdCluster(members, std::string()) {}

CEtcdCluster::CEtcdCluster(int members, const std::string &tlsFolder)
    : CEtcdCluster(members, tlsFolder, kMaxTxnOps) {}

CEtcdCluster::CEtcdCluster(int members, const std::string &tlsFolder, unsigned long maxTxnOps)
    : m_count(members), m_tls(tlsFolder), m_maxTxnOps(maxTxnOps) {
  if (!m_dir.IsValid()) throw std::runtime_error("no temporary folder for etcd");
  std::string error;
  // A free port found here may be taken by another test before etcd binds it: start again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartAll(&error)) return;
    // Needed after the last attempt too: a constructor that throws gets no destructor call, so the
    // children would be left running.
    StopAll();
  }
  throw std::runtime_error("etcd cluster did not start: " + error);
}

CEtcdCluster::~CEtcdCluster() { StopAll(); }

bool CEtcdCluster::StartAll(std::string *error) {
  m_clientUrls.clear();
  m_peerUrls.clear();
  std::string initial;
  // Two ports a member, all different (ports taken one by one may come back the same).
  const std::vector<unsigned> ports = shdtest::FreeLoopbackPorts(2 * static_cast<size_t>(m_count));
  if (ports.empty()) {
    *error = "no free loopback ports";
    return false;
  }
  for (int i = 0; i < m_count; ++i) {
    // Member i takes ports 2i and 2i+1: with 3 members, m1 uses ports[2] for clients and ports[3]
    // for peers.
    m_clientUrls.push_back((m_tls.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
                           std::to_string(ports[2 * i]));
    // Peer traffic stays plain http even with m_tls set; the certificates cover the client URLs
    // only.
    m_peerUrls.push_back("http://127.0.0.1:" + std::to_string(ports[2 * i + 1]));
    initial += (i ? "," : "") + ("m" + std::to_string(i)) + "=" + m_peerUrls.back();
  }
  static int s_run = 0;
  // The counter gives each attempt its own token and data folders, so a retry never meets the
  // membership a failed attempt stored with other ports.
  const std::string token = "shd-test-" + std::to_string(getpid()) + "-" + std::to_string(++s_run);
  for (int i = 0; i < m_count; ++i) {
    const std::string name = "m" + std::to_string(i);
    const std::string data = m_dir.Path() + "/" + token + "-" + name;
    std::vector<std::string> args = {"etcd",
                                     "--name=" + name,
                                     "--data-dir=" + data,
                                     "--listen-client-urls=" + m_clientUrls[i],
                                     "--advertise-client-urls=" + m_clientUrls[i],
                                     "--listen-peer-urls=" + m_peerUrls[i],
                                     "--initial-advertise-peer-urls=" + m_peerUrls[i],
                                     "--initial-cluster=" + initial,
                                     "--initial-cluster-token=" + token,
                                     "--initial-cluster-state=new",
                                     "--heartbeat-interval=50",
                                     "--election-timeout=500",
                                     "--max-txn-ops=" + std::to_string(m_maxTxnOps),
                                     "--max-request-bytes=" + std::to_string(kMaxRequestBytes)};
    if (!m_tls.empty()) {
      args.push_back("--cert-file=" + m_tls + "/member.crt");
      args.push_back("--key-file=" + m_tls + "/member.key");
      args.push_back("--client-cert-auth");
      args.push_back("--trusted-ca-file=" + m_tls + "/ca.pem");
    }
    const std::string log = m_dir.Path() + "/" + token + "-" + name + ".log";
    pid_t pid = fork();
    if (pid < 0) {
      *error = "fork failed";
      return false;
    }
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      // The pointers lead into the strings of args, which must stay unchanged until execvp; the
      // list has to end with a null pointer.
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execvp("etcd", argv.data());
      // Reached only when etcd could not be executed. _exit skips the exit handlers and stdio
      // buffers copied from the test process, and the parent's poll sees the child as exited.
      _exit(127);
    }
    m_pids.push_back(pid);
  }
  bool exited = false;
  const bool up = shdtest::WaitUntil(
      [&] {
        for (pid_t &pid : m_pids) {
          int status = 0;
          if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;  // reaped
            exited = true;
          }
        }
        return exited || Answers(m_clientUrls, m_tls);  // one exited (its port was taken): give up
      },
      std::chrono::seconds(30));
  // Checked before `up`, because the wait also returns true when a member exited.
  if (exited) {
    *error = "a member exited (logs in " + m_dir.Path() + ")";
    return false;
  }
  if (!up || !Answers(m_clientUrls, m_tls)) {
    *error = "members did not answer (logs in " + m_dir.Path() + ")";
    return false;
  }
  return true;
}

void CEtcdCluster::StopAll() {
  for (pid_t &pid : m_pids) {
    // Not just a shortcut: kill(-1) would signal every process the test may signal, and kill(0)
    // its own process group.
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
  // The next StartAll appends from index 0 again, so m_pids[i] stays member i.
  m_pids.clear();
}

// An index out of range throws from at(); killing the same member twice does nothing the second
// time.
void CEtcdCluster::Kill(int index) {
  pid_t &pid = m_pids.at(static_cast<size_t>(index));
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

// Killed members stay in the endpoint list. With 3 members, one loss leaves a majority of 2; after
// two losses this returns false.
bool CEtcdCluster::Healthy() const { return Answers(m_clientUrls, m_tls); }

bool CEtcdCluster::Compact() const {
  shd::CEtcdOptions options;
  options.endpoints = m_clientUrls;
  shd::CEtcdClient client(options);
  nlohmann::json answer;
  std::string error;
  if (client.Post("/v3/kv/range", {{"key", shd::Base64Encode("health")}}, &answer, &error) !=
      shd::CEtcdClient::kAnswered)
    return false;
  // Every etcd answer carries the store's current revision in its header, so the read serves only
  // to learn it.
  const int64_t revision = shd::JsonInt(answer["header"]["revision"]);
  return client.Post("/v3/kv/compaction", {{"revision", std::to_string(revision)}, {"physical", true}},
                     &answer, &error) == shd::CEtcdClient::kAnswered;
}

shd::CServerSettings EtcdSettings(const CEtcdCluster &cluster, const std::string &prefix) {
  shd::CServerSettings settings = TestSettings();
  settings.store = "etcd";
  settings.etcdEndpoints = cluster.Endpoints();
  settings.etcdPrefix = prefix;
  settings.etcdMaxTxnOps = kMaxTxnOps;
  settings.etcdMaxRequestBytes = kMaxRequestBytes;
  settings.etcdTimeoutMs = 2000;
  // Being set is enough, even to an empty value.
  if (getenv("SHD_TEST_DEBUG")) settings.logLevel = shd::ELogLevel::eDebug;
  return settings;
}

}  // namespace shd_test
