// A server of a cluster killed in the middle of writing: three instances behind the shipped
// haproxy configuration, sixteen library clients writing through it, a watcher on each instance.
// Every write answered 0 is in the tree afterwards, and every watcher hears every change after
// its request exactly once and in the order of the writes, also the dead instance's watcher,
// whose session another instance takes over: the changes made while it was being taken over and
// the notifications the dead one still had queued come from the server that took it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/loopback.h"
#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/wait.h"
#include "server/sessions/etcd_session_records.h"
#include "server/stores/etcd_client.h"
#include "tests/cluster/etcd_cluster.h"
#include "tests/cluster/haproxy_process.h"
#include "tests/server/service_harness.h"

namespace {

using namespace shd_test;

// A notification listener that can be closed for a while: it then answers every notification
// "my queue is full" (503, which a server takes as not delivered and sends again later) and
// keeps nothing. What it answered 0 is kept in arrival order as (name, value).
class GatedListener {
 public:
  GatedListener() {
    m_fd = shdtest::ListenLoopback(&m_port, 64);
    if (m_fd < 0) throw std::runtime_error("listener cannot listen");
    m_thread = std::thread(&GatedListener::Run, this);
  }
  ~GatedListener() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  void SetClosed(bool closed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = closed;
  }
  using Heard = std::vector<std::pair<std::string, std::string>>;
  Heard Taken() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
  }
  size_t Refused() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
  }
  // Waits until a notification of `name` was taken.
  bool WaitHeard(const std::string &name) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto &h : m_heard) {
        if (h.first == name) return true;
      }
      return false;
    });
  }

 private:
  static bool ReadRequest(int fd, std::string *body) {
    std::string data;
    char buffer[16384];
    size_t end = std::string::npos, length = std::string::npos;
    for (;;) {
      if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, end);
        for (char &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("content-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
      }
      if (end != std::string::npos && length != std::string::npos && data.size() >= end + 4 + length) {
        *body = data.substr(end + 4, length);
        return true;
      }
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
    }
  }
  void Run() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      struct timeval tv {
        10, 0
      };
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string body;
      if (ReadRequest(client, &body)) {
        bool closed;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          closed = m_closed;
        }
        const std::string answer =
            Envelope("<ns:SimpleResult><ns:m-iResult>" + std::string(closed ? "503" : "0") +
                         "</ns:m-iResult></ns:SimpleResult>",
                     "urn:SHDNotification");
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
        // Kept once the whole answer is out: what the server may count as delivered.
        if (send(client, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) {
          std::lock_guard<std::mutex> lock(m_mutex);
          if (closed)
            ++m_refused;
          else
            m_heard.emplace_back(Field(body, "i-sName"), Field(body, "i-sData"));
          m_wake.notify_all();
        }
      }
      close(client);
    }
  }

  int m_fd = -1;
  unsigned m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_closed = false;  // guarded by m_mutex
  size_t m_refused = 0;   // guarded by m_mutex
  Heard m_heard;          // guarded by m_mutex
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The notified mark the owner of `callerId` keeps in etcd; false when there is none.
bool StoredMark(const CEtcdCluster &etcd, const std::string &prefix, unsigned callerId,
                shd::CNotifiedMark *mark) {
  shd::CEtcdOptions options;
  options.endpoints = etcd.Endpoints();
  shd::CEtcdClient client(options);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", callerId);
  nlohmann::json answer;
  std::string error, value;
  if (client.Post("/v3/kv/range", {{"key", shd::Base64Encode(prefix + "session/n/" + hex)}}, &answer,
                  &error) != shd::CEtcdClient::kAnswered ||
      !answer.contains("kvs") || answer["kvs"].empty())
    return false;
  return shd::Base64Decode(answer["kvs"][0].value("value", ""), &value) &&
         shd::session_records::DecodeNotified(value, mark);
}

// A watcher of /w on one instance (a caller that makes no request after its Add).
unsigned Watch(unsigned port, const std::string &url) {
  HttpAnswer connected =
      PostSoap(port, "<ns:Connect>" + Text("i-sCallerAddress", url) + Text("i-sLogin", "bob") +
                         Text("i-sPassword", "bob-pw") + "</ns:Connect>");
  if (ResultOf(connected) != 0) return 0;
  const unsigned id = static_cast<unsigned>(std::stoul(Field(connected.body, "m-uiCallerID")));
  HttpAnswer added =
      PostSoap(port, "<ns:AddRichNotificationRequest>" + Auth(id, "bob", "bob-pw") +
                         Text("i-sNamespaceSection", "/w") + "<ns:i-When>eAlways</ns:i-When>" +
                         Text("i-sRequestedData", "value") + "</ns:AddRichNotificationRequest>");
  return ResultOf(added) == 0 ? id : 0;
}

// Three instances on one etcd cluster behind haproxy, with /w made.
struct Cluster {
  Cluster() {
    std::string lines = "store = etcd\netcd_prefix = " + prefix + "\netcd_endpoints = ";
    for (size_t i = 0; i < etcd.Endpoints().size(); ++i) lines += (i ? ", " : "") + etcd.Endpoints()[i];
    lines += "\netcd_max_txn_ops = 100000\netcd_max_request_bytes = 33554432\netcd_timeout_ms = 2000\n";
    CServerOptions options;
    options.extraServerLines = lines;
    options.logToFile = true;
    options.hashIterations = 1000;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_unique<CServerProcess>(CServerProcess::DefaultUsers(), options));
      ports.push_back(servers.back()->Port());
    }
    proxy = std::make_unique<CHaproxy>(ports);
  }
  std::string Logs() const {
    std::string all;
    for (auto &s : servers) all += "---- " + s->LogFile() + "\n" + ReadFile(s->LogFile());
    return all;
  }
  // A caller of alice's on instance `index` (0 on failure).
  unsigned Connect(size_t index) const {
    HttpAnswer a =
        PostSoap(ports[index], "<ns:Connect>" + Text("i-sCallerAddress", "") + Text("i-sLogin", "alice") +
                                   Text("i-sPassword", "alice-pw") + "</ns:Connect>");
    return ResultOf(a) == 0 ? static_cast<unsigned>(std::stoul(Field(a.body, "m-uiCallerID"))) : 0u;
  }
  int Call(size_t index, unsigned callerId, const std::string &element, const std::string &fields) const {
    return ResultOf(PostSoap(ports[index], "<ns:" + element + ">" + Auth(callerId, "alice", "alice-pw") +
                                               fields + "</ns:" + element + ">"));
  }
  // Whether a server other than `except` logged `line`.
  bool Logged(size_t except, const std::string &line) const {
    for (size_t i = 0; i < servers.size(); ++i) {
      if (i != except && ReadFile(servers[i]->LogFile()).find(line) != std::string::npos) return true;
    }
    return false;
  }

  CEtcdCluster etcd;
  const std::string prefix = "/shd-failover-" + std::to_string(getpid()) + "/";
  std::vector<std::unique_ptr<CServerProcess>> servers;
  std::vector<unsigned> ports;
  std::unique_ptr<CHaproxy> proxy;
};

// Library clients through haproxy, each setting its own value k<n> to 1, 2, 3 ... one write at
// a time; a write that is not answered 0 is not repeated (it may have been applied), the next
// value follows.
class Writers {
 public:
  static constexpr int kCount = 16;
  explicit Writers(unsigned port) {
    for (int w = 0; w < kCount; ++w) m_threads.emplace_back([this, port, w] { Write(port, w); });
  }
  ~Writers() { Stop(); }
  void Stop() {
    m_stop = true;
    for (auto &t : m_threads)
      if (t.joinable()) t.join();
  }
  int Acked(int w) const { return m_acked[w].load(); }
  bool EveryonePast(const std::vector<int> &marks) const {
    for (int w = 0; w < kCount; ++w) {
      if (Acked(w) < marks[w]) return false;
    }
    return true;
  }
  std::vector<int> AckedNow(int more) const {
    std::vector<int> now(kCount);
    for (int w = 0; w < kCount; ++w) now[w] = Acked(w) + more;
    return now;
  }
  // After Stop: the values answered 0, in order, and the last value tried.
  const std::vector<int> &Acknowledged(int w) const { return m_acknowledged[w]; }
  int Attempted(int w) const { return m_attempted[w]; }
  int FailedStarts() const { return m_failedStarts.load(); }

 private:
  void Write(unsigned port, int w) {
    CShdLibrary lib("SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
                    "\nWITH_SSL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n");
    uint32_t id = 0;
    if (lib.Init() != 0 || lib.Connect("alice", "alice-pw", &id) != 0) {
      ++m_failedStarts;
      return;
    }
    const std::string name = "k" + std::to_string(w);
    for (int value = 1; !m_stop.load(); ++value) {
      m_attempted[w] = value;
      if (lib.SetIntValue(id, "/w", name.c_str(), value) == 0) {
        m_acknowledged[w].push_back(value);
        ++m_acked[w];
      }
    }
    lib.Disconnect(id);
    lib.Close();
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_failedStarts{0};
  std::vector<std::vector<int>> m_acknowledged = std::vector<std::vector<int>>(kCount);
  std::vector<int> m_attempted = std::vector<int>(kCount, 0);
  std::vector<std::atomic<int>> m_acked = std::vector<std::atomic<int>>(kCount);
  std::vector<std::thread> m_threads;
};

// Every watcher heard the same changes in the same order (the order of the writes), each once:
// every acknowledged write, each value's in ascending order, ending with its final one.
void ExpectHeardOnceInOrder(const std::vector<std::unique_ptr<GatedListener>> &listeners,
                            const Writers &writers, const std::map<std::string, int> &final) {
  const GatedListener::Heard first = listeners[1]->Taken();
  for (size_t i = 0; i < listeners.size(); ++i) {
    const GatedListener::Heard heard = listeners[i]->Taken();
    EXPECT_EQ(first, heard) << "watcher on instance " << i;
    std::set<std::pair<std::string, std::string>> distinct(heard.begin(), heard.end());
    EXPECT_EQ(heard.size(), distinct.size()) << "watcher on instance " << i << " heard a change twice";
    std::map<std::string, int> last;
    for (const auto &h : heard) {
      const int value = std::stoi(h.second);
      EXPECT_GT(value, last[h.first]) << h.first << " on instance " << i;
      last[h.first] = value;
    }
    for (int w = 0; w < Writers::kCount; ++w) {
      const std::string name = "k" + std::to_string(w);
      for (int value : writers.Acknowledged(w))
        EXPECT_EQ(1u, distinct.count({name, std::to_string(value)}))
            << name << "=" << value << " on instance " << i;
      EXPECT_EQ(final.at(name), last[name]) << name << " on instance " << i;
    }
  }
}

TEST(ClusterFailover, KilledServerCostsNoWriteAndNoNotification) {
  Cluster cluster;
  const unsigned caller = cluster.Connect(1);
  ASSERT_NE(0u, caller);
  ASSERT_EQ(0, cluster.Call(1, caller, "CreateDirectory",
                            Text("i-sParentPath", "/") + Text("i-sDirName", "w") + Text("i-sRights", "")));
  // A watcher on each instance, each once the instance has /w.
  std::vector<std::unique_ptr<GatedListener>> listeners;
  std::vector<unsigned> watchers;
  for (size_t i = 0; i < 3; ++i) {
    listeners.push_back(std::make_unique<GatedListener>());
    unsigned id = 0;
    ASSERT_TRUE(shdtest::WaitUntil([&] { return (id = Watch(cluster.ports[i], listeners[i]->Url())) != 0; }))
        << cluster.Logs();
    watchers.push_back(id);
  }
  const size_t victim = 0;
  Writers writers(cluster.proxy->Port());

  // In the middle of the writes: the victim's watcher stops taking notifications (the victim
  // holds one in hand and more queued), the victim has recorded everything its listener took,
  // and then it is killed.
  ASSERT_TRUE(
      shdtest::WaitUntil([&] { return listeners[victim]->Taken().size() >= 200; }, std::chrono::seconds(120)))
      << cluster.Logs();
  ASSERT_EQ(0, writers.FailedStarts());
  listeners[victim]->SetClosed(true);
  ASSERT_TRUE(shdtest::WaitUntil([&] { return listeners[victim]->Refused() >= 2; })) << cluster.Logs();
  const size_t takenBefore = listeners[victim]->Taken().size();
  ASSERT_TRUE(shdtest::WaitUntil([&] {
    shd::CNotifiedMark mark;
    return StoredMark(cluster.etcd, cluster.prefix, watchers[victim], &mark) && mark.delivered == takenBefore;
  })) << cluster.Logs();
  const std::vector<int> atKill = writers.AckedNow(1);
  ASSERT_EQ(0, kill(cluster.servers[victim]->Pid(), SIGKILL));
  ASSERT_TRUE(shdtest::WaitUntil([&] { return !cluster.servers[victim]->IsRunning(); }));
  listeners[victim]->SetClosed(false);

  // The writes go on through the takeover of the victim's sessions and for a while after it.
  const std::string takeover = "caller " + std::to_string(watchers[victim]) + " taken over from server";
  ASSERT_TRUE(shdtest::WaitUntil([&] { return cluster.Logged(victim, takeover); }, std::chrono::seconds(120)))
      << cluster.Logs();
  const std::vector<int> atTakeover = writers.AckedNow(10);
  ASSERT_TRUE(shdtest::WaitUntil([&] { return writers.EveryonePast(atTakeover); }, std::chrono::seconds(120)))
      << cluster.Logs();
  writers.Stop();
  EXPECT_TRUE(writers.EveryonePast(atKill));

  // The last change: once every watcher has heard it, it has heard everything before it.
  ASSERT_EQ(
      0, cluster.Call(1, caller, "SetIntValue",
                      Text("i-sParentPath", "/w") + Text("i-sName", "end") + "<ns:i-iValue>1</ns:i-iValue>"));
  for (auto &l : listeners) ASSERT_TRUE(l->WaitHeard("end")) << cluster.Logs();

  // Every write answered 0 is in the tree: each value is its last acknowledged one or a later
  // one whose answer was lost.
  std::map<std::string, int> final;
  for (int w = 0; w < Writers::kCount; ++w) {
    const std::string name = "k" + std::to_string(w);
    HttpAnswer got = PostSoap(cluster.ports[2], "<ns:GetIntValueByName>" + Auth(caller, "alice", "alice-pw") +
                                                    Text("i-sParentPath", "/w") + Text("i-sName", name) +
                                                    "</ns:GetIntValueByName>");
    ASSERT_EQ(0, ResultOf(got)) << name;
    final[name] = std::stoi(Field(got.body, "m-iValue"));
    ASSERT_FALSE(writers.Acknowledged(w).empty());
    EXPECT_GE(final[name], writers.Acknowledged(w).back()) << name;
    EXPECT_LE(final[name], writers.Attempted(w)) << name;
  }
  ExpectHeardOnceInOrder(listeners, writers, final);
  // The victim's watcher heard from the server that took it over what was made after the kill.
  EXPECT_GT(listeners[victim]->Taken().size(), takenBefore);
}

}  // namespace
