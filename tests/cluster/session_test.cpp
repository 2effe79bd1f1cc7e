// Sessions shared by the servers of a cluster (store = etcd): a caller ID opened on one server is
// accepted on the others and ended everywhere by a Disconnect on any; a session whose client is
// gone expires on every server; a server's restart hands its watchers to another server without
// a gap or a duplicate; and behind the shipped haproxy configuration a client whose server is
// killed goes on with the same caller ID and its notification requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/wait.h"
#include "server/stores/etcd_client.h"
#include "server/sessions/session_store.h"
#include "tests/cluster/etcd_cluster.h"
#include "tests/cluster/haproxy_process.h"
#include "tests/server/service_harness.h"

namespace {

using namespace shd_test;

std::string UniquePrefix() {
  static std::atomic<int> s_count{0};
  return "/shd-session-" + std::to_string(getpid()) + "-" + std::to_string(++s_count) + "/";
}

// One in-process server of the cluster.
struct Server {
  explicit Server(const shd::CServerSettings &settings) : server(settings) {}
  // A request of `callerId` (alice's password); its result.
  int Call(unsigned callerId, const std::string &element, const std::string &fields = "") {
    return ResultOf(PostSoap(server.Port(), "<ns:" + element + ">" + Auth(callerId, "alice", "alice-pw") +
                                                fields + "</ns:" + element + ">"));
  }
  int Probe(unsigned callerId) {
    return Call(callerId, "DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", "w"));
  }
  // Whether this server's tree has /w yet.
  bool HasW(unsigned callerId) {
    HttpAnswer answer =
        PostSoap(server.Port(), "<ns:DirExists>" + Auth(callerId, "alice", "alice-pw") +
                                    Text("i-sParentPath", "/") + Text("i-sDirName", "w") + "</ns:DirExists>");
    return Field(answer.body, "m-bExist") == "true";
  }
  int SetInt(unsigned callerId, const std::string &name, int value) {
    return Call(callerId, "SetIntValue",
                Text("i-sParentPath", "/w") + Text("i-sName", name) + "<ns:i-iValue>" +
                    std::to_string(value) + "</ns:i-iValue>");
  }
  ServerUnderTest server;
};

// Whether etcd holds the session record of `callerId` under `prefix`.
bool StoredInEtcd(const CEtcdCluster &etcd, const std::string &prefix, unsigned callerId) {
  shd::CEtcdOptions options;
  options.endpoints = etcd.Endpoints();
  shd::CEtcdClient client(options);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", callerId);
  nlohmann::json answer;
  std::string error;
  if (client.Post("/v3/kv/range", {{"key", shd::Base64Encode(prefix + "session/c/" + hex)}}, &answer,
                  &error) != shd::CEtcdClient::kAnswered)
    return true;  // unknown: taken as still there
  return answer.contains("kvs") && !answer["kvs"].empty();
}

// A move of a session at revision R is a write of its own (no tree change has revision R): the
// changes before it are the former owner's, those after it the new one's.
TEST(ClusterSessions, OwnerOfAChangeIsTheOwnerBeforeItsRevision) {
  shd::CSessionRecord session;
  session.owners = {{10, "a"}, {20, "b"}, {30, "c"}};
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "c"},  // now
      {5, "a"},  // before the oldest owner kept: the oldest
      {11, "a"}, {19, "a"}, {21, "b"}, {29, "b"}, {31, "c"}, {1000, "c"}};
  for (const auto &c : cases) EXPECT_EQ(c.second, session.OwnerAt(c.first)) << "revision " << c.first;
  EXPECT_EQ("c", session.Owner());
  EXPECT_EQ("", shd::CSessionRecord().OwnerAt(7));
}

// A session taken over at revision 20 from a gone owner whose mark was 12: the changes after the
// mark are the taker's, those up to it stay the gone owner's; a later move ends the take-over's
// claim.
TEST(ClusterSessions, TakerNotifiesTheChangesAfterTheGoneOwnersMark) {
  shd::CSessionRecord session;
  session.owners = {{10, "a"}, {20, "b"}};
  session.resumeFrom = 12;
  session.resumeAt = 20;
  const std::vector<std::pair<int64_t, std::string>> cases = {{11, "a"}, {12, "a"}, {13, "b"},
                                                              {19, "b"}, {21, "b"}, {0, "b"}};
  for (const auto &c : cases) EXPECT_EQ(c.second, session.NotifierAt(c.first)) << "revision " << c.first;
  session.owners.emplace_back(30, "c");
  EXPECT_EQ("a", session.NotifierAt(13));
  EXPECT_EQ("c", session.NotifierAt(31));
}

TEST(ClusterSessions, CallerIdOpenedOnOneServerIsAcceptedOnAnotherAndDisconnectEndsItEverywhere) {
  CEtcdCluster etcd;
  const shd::CServerSettings settings = EtcdSettings(etcd, UniquePrefix());
  Server a(settings), b(settings), c(settings);
  const unsigned id = a.server.Connect("alice", "alice-pw");
  ASSERT_NE(0u, id);
  ASSERT_EQ(0, a.Call(id, "CreateDirectory",
                      Text("i-sParentPath", "/") + Text("i-sDirName", "w") + Text("i-sRights", "")));
  // At once on the other servers, and back on the first: one session for all of them.
  EXPECT_EQ(0, b.Probe(id));
  EXPECT_EQ(0, c.Probe(id));
  EXPECT_EQ(0, a.Probe(id));
  // The password is checked on every server, not only where the caller ID was opened.
  EXPECT_EQ(shd::kNotAuthenticated,
            ResultOf(PostSoap(c.server.Port(), "<ns:DirExists>" + Auth(id, "alice", "wrong") +
                                                   Text("i-sParentPath", "/") + Text("i-sDirName", "w") +
                                                   "</ns:DirExists>")));
  EXPECT_EQ(shd::kNotAuthenticated,
            ResultOf(PostSoap(b.server.Port(), "<ns:DirExists>" + Auth(id, "bob", "bob-pw") +
                                                   Text("i-sParentPath", "/") + Text("i-sDirName", "w") +
                                                   "</ns:DirExists>")));
  // Caller IDs of the servers are distinct.
  std::set<unsigned> ids{id};
  for (Server *s : {&a, &b, &c}) {
    for (int i = 0; i < 5; ++i) ids.insert(s->server.Connect("alice", "alice-pw"));
  }
  EXPECT_EQ(16u, ids.size());
  EXPECT_EQ(0u, ids.count(0));
  // Disconnect on B: A and C refuse the caller ID from then on, and etcd no longer holds it.
  ASSERT_EQ(0, b.Call(id, "Disconnect"));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return a.Probe(id) == shd::kNotAuthenticated; }));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return c.Probe(id) == shd::kNotAuthenticated; }));
  EXPECT_EQ(shd::kNotAuthenticated, b.Probe(id));
  EXPECT_FALSE(StoredInEtcd(etcd, settings.etcdPrefix, id));
}

// A notification request added on one server is one of the session's wherever it is used: it
// fires for writes made on any server, is removed by its ID on another, and the count limit is
// the session's.
TEST(ClusterSessions, NotificationRequestsFollowTheCaller) {
  CEtcdCluster etcd;
  shd::CServerSettings settings = EtcdSettings(etcd, UniquePrefix());
  settings.maxNotificationRequests = 2;
  Server a(settings), b(settings);
  NotificationListener listener;
  const unsigned id = a.server.Connect("alice", "alice-pw", nullptr, listener.Url());
  listener.OnlyFor(id);
  ASSERT_EQ(0, a.Call(id, "CreateDirectory",
                      Text("i-sParentPath", "/") + Text("i-sDirName", "w") + Text("i-sRights", "")));
  HttpAnswer added =
      PostSoap(a.server.Port(), "<ns:AddNotificationRequest>" + Auth(id, "alice", "alice-pw") +
                                    Text("i-sNamespaceSection", "/w") + "</ns:AddNotificationRequest>");
  ASSERT_EQ(0, ResultOf(added));
  const std::string requestId = Field(added.body, "m-uiRequestID");
  ASSERT_EQ(0, b.Call(id, "AddNotificationRequest", Text("i-sNamespaceSection", "/other")));
  EXPECT_EQ(shd::kLimitReached, a.Call(id, "AddNotificationRequest", Text("i-sNamespaceSection", "/more")));
  // Written on A: the request fires once, from the server that owns the session now (A, where
  // it made its last request, took it back from B).
  ASSERT_EQ(0, a.SetInt(id, "v", 1));
  std::vector<std::string> heard = listener.WaitFor(1);
  ASSERT_EQ(1u, heard.size());
  EXPECT_EQ(requestId, Field(heard[0], "i-uiRequestID"));
  EXPECT_EQ("v", Field(heard[0], "i-sName"));
  // Removed by its ID on B: nothing more is heard (a marker request shows the end).
  ASSERT_EQ(
      0, b.Call(id, "RemoveNotificationRequest", "<ns:i-uiRequestID>" + requestId + "</ns:i-uiRequestID>"));
  EXPECT_EQ(shd::kRequestNotFound, a.Call(id, "RemoveNotificationRequest",
                                          "<ns:i-uiRequestID>" + requestId + "</ns:i-uiRequestID>"));
  ASSERT_EQ(0, a.SetInt(id, "v", 2));
  ASSERT_EQ(0, a.Call(id, "CreateDirectory",
                      Text("i-sParentPath", "/") + Text("i-sDirName", "other") + Text("i-sRights", "")));
  heard = listener.WaitFor(2);
  ASSERT_EQ(2u, heard.size());
  EXPECT_EQ("other", Field(heard[1], "i-sName"));
}

TEST(ClusterSessions, SessionWhoseClientIsGoneExpiresOnEveryServer) {
  CEtcdCluster etcd;
  shd::CServerSettings settings = EtcdSettings(etcd, UniquePrefix());
  settings.sessionTimeout = 2;
  Server a(settings), b(settings);
  const unsigned id = a.server.Connect("alice", "alice-pw");
  ASSERT_NE(0u, id);
  ASSERT_EQ(0, b.Probe(id));
  // No request any more: the server that served it last ends it, for both.
  EXPECT_TRUE(shdtest::WaitUntil([&] { return !StoredInEtcd(etcd, settings.etcdPrefix, id); }));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return a.Probe(id) == shd::kNotAuthenticated; }));
  EXPECT_EQ(shd::kNotAuthenticated, b.Probe(id));
}

// With every server gone, a session lives on its lease only: once that runs out, a server
// started later does not know the caller ID.
TEST(ClusterSessions, SessionOfAClusterWithNoServerLeftEndsWithItsLease) {
  CEtcdCluster etcd;
  shd::CServerSettings settings = EtcdSettings(etcd, UniquePrefix());
  settings.sessionLeaseTtl = 5;
  unsigned id = 0;
  {
    Server a(settings);
    id = a.server.Connect("alice", "alice-pw");
    ASSERT_NE(0u, id);
  }
  EXPECT_TRUE(StoredInEtcd(etcd, settings.etcdPrefix, id));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return !StoredInEtcd(etcd, settings.etcdPrefix, id); }));
  Server later(settings);
  EXPECT_EQ(shd::kNotAuthenticated, later.Probe(id));
}

// A watcher on A; A stops and starts again while C writes; the watcher then comes back to the
// new A. Every write is heard once, in order.
TEST(ClusterSessions, RestartedServersWatchersResumeWithoutGapOrDuplicate) {
  CEtcdCluster etcd;
  const shd::CServerSettings settings = EtcdSettings(etcd, UniquePrefix());
  NotificationListener listener;
  auto a = std::make_unique<Server>(settings);
  Server b(settings), c(settings);
  const unsigned watcher = a->server.Connect("alice", "alice-pw", nullptr, listener.Url());
  listener.OnlyFor(watcher);
  const unsigned writer = c.server.Connect("alice", "alice-pw");
  ASSERT_EQ(0, c.Call(writer, "CreateDirectory",
                      Text("i-sParentPath", "/") + Text("i-sDirName", "w") + Text("i-sRights", "")));
  ASSERT_TRUE(shdtest::WaitUntil([&] { return a->HasW(watcher); }));
  ASSERT_EQ(0, a->Call(watcher, "AddNotificationRequest", Text("i-sNamespaceSection", "/w")));
  constexpr int kWrites = 60;
  std::atomic<int> written{0};
  std::atomic<bool> goOn{false};
  std::thread writes([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (c.SetInt(writer, "v" + std::to_string(i), i) != 0) return;
      ++written;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The last writes wait until the watcher has come back to the new A.
      if (i == 39) shdtest::WaitUntil([&] { return goOn.load(); }, std::chrono::seconds(120));
    }
  });
  struct Join {
    std::thread &thread;
    std::atomic<bool> &goOn;
    ~Join() {
      goOn = true;
      if (thread.joinable()) thread.join();
    }
  } join{writes, goOn};
  ASSERT_TRUE(shdtest::WaitUntil([&] { return written.load() >= 10; }));
  a.reset();  // hands the watcher to B or C
  a = std::make_unique<Server>(settings);
  ASSERT_TRUE(shdtest::WaitUntil([&] { return written.load() >= 40; }));
  // Everything up to now heard, then the watcher's next request moves it to the new A.
  const auto names = [&] {
    std::string all;
    for (const std::string &body : listener.Bodies()) all += Field(body, "i-sName") + " ";
    return all;
  };
  ASSERT_EQ(40u, listener.WaitFor(40).size()) << names();
  EXPECT_EQ(0, a->Probe(watcher));
  goOn = true;
  writes.join();
  ASSERT_EQ(kWrites, written.load());
  ASSERT_EQ(0, c.SetInt(writer, "end", 1));
  std::vector<std::string> heard = listener.WaitFor(kWrites + 1);
  ASSERT_EQ(static_cast<size_t>(kWrites + 1), heard.size());
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ("v" + std::to_string(i), Field(heard[i], "i-sName")) << "notification " << i;
    EXPECT_EQ(std::to_string(watcher), Field(heard[i], "i-uiCallerID"));
  }
  EXPECT_EQ("end", Field(heard.back(), "i-sName"));
}

// ---- Behind haproxy, with the library ----

std::mutex g_mutex;
std::condition_variable g_wake;
std::vector<std::string> g_seen;

void SHDC_CALL OnPlain(uint32_t, int32_t, const char *, const char *name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(name);
  g_wake.notify_all();
}

std::vector<std::string> WaitSeen(size_t n) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_wake.wait_for(lock, std::chrono::seconds(30), [&] { return g_seen.size() >= n; });
  return g_seen;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ClusterSessions, ClientWhoseServerIsKilledGoesOnThroughHaproxyWithItsCallerId) {
  CEtcdCluster etcd;
  const std::string prefix = UniquePrefix();
  std::string lines = "store = etcd\netcd_prefix = " + prefix + "\netcd_endpoints = ";
  for (size_t i = 0; i < etcd.Endpoints().size(); ++i) lines += (i ? ", " : "") + etcd.Endpoints()[i];
  lines += "\netcd_max_txn_ops = 100000\netcd_max_request_bytes = 33554432\netcd_timeout_ms = 2000\n";
  CServerOptions options;
  options.extraServerLines = lines;
  options.logToFile = true;
  options.hashIterations = 1000;
  std::vector<std::unique_ptr<CServerProcess>> servers;
  std::vector<unsigned> ports;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<CServerProcess>(CServerProcess::DefaultUsers(), options));
    ports.push_back(servers.back()->Port());
  }
  CHaproxy proxy(ports);
  {
    CShdLibrary lib("SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(proxy.Port()) +
                    "\nWITH_SSL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n");
    ASSERT_EQ(0u, lib.Init());
    uint32_t id = 0, request = 0;
    ASSERT_EQ(0u, lib.Connect("alice", "alice-pw", &id));
    ASSERT_EQ(0u, lib.CreateDirectory(id, "/", "w", ""));
    ASSERT_EQ(0u, lib.AddNotificationRequest(id, "/w", OnPlain, &request));
    ASSERT_EQ(0u, lib.SetIntValue(id, "/w", "before", 1));
    ASSERT_EQ((std::vector<std::string>{"before"}), WaitSeen(1));
    // The server the client talks to (its kept-alive connection stays on one) is killed.
    const std::string mark = "caller " + std::to_string(id) + " connected";
    size_t used = servers.size();
    for (size_t i = 0; i < servers.size(); ++i) {
      if (ReadFile(servers[i]->LogFile()).find(mark) != std::string::npos) used = i;
    }
    ASSERT_LT(used, servers.size());
    // A second caller of that server only listens: it makes no request after the kill.
    NotificationListener listener;
    const unsigned listening = [&] {
      HttpAnswer answer =
          PostSoap(servers[used]->Port(), "<ns:Connect>" + Text("i-sCallerAddress", listener.Url()) +
                                              Text("i-sLogin", "bob") + Text("i-sPassword", "bob-pw") +
                                              "</ns:Connect>");
      return ResultOf(answer) == 0 ? static_cast<unsigned>(std::stoul(Field(answer.body, "m-uiCallerID")))
                                   : 0u;
    }();
    ASSERT_NE(0u, listening);
    ASSERT_EQ(0, ResultOf(PostSoap(servers[used]->Port(),
                                   "<ns:AddNotificationRequest>" + Auth(listening, "bob", "bob-pw") +
                                       Text("i-sNamespaceSection", "/w") + "</ns:AddNotificationRequest>")));
    ASSERT_EQ(0, kill(servers[used]->Pid(), SIGKILL));
    ASSERT_TRUE(shdtest::WaitUntil([&] { return !servers[used]->IsRunning(); }));
    // The next call goes to another server through the same address, under the same caller ID,
    // and the request added before still fires. A call sent in the moment before the proxy has
    // closed the client's connection to the dead server gets no answer and ends with 4 (the
    // library does not send it again: it cannot know that it was not carried out); the call after
    // it connects anew.
    const auto logs = [&] {
      std::string all;
      for (auto &s : servers) all += "---- " + s->LogFile() + "\n" + ReadFile(s->LogFile());
      return all;
    };
    uint32_t after = lib.SetIntValue(id, "/w", "after", 2);
    if (after == 4) after = lib.SetIntValue(id, "/w", "after", 2);
    EXPECT_EQ(0u, after) << logs();
    EXPECT_EQ(1, lib.IsConnected(id));
    int32_t value = 0;
    EXPECT_EQ(0u, lib.GetIntValueByName(id, "/w", "before", &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), WaitSeen(2));
    size_t accepted = 0;
    for (size_t i = 0; i < servers.size(); ++i) {
      if (i != used &&
          ReadFile(servers[i]->LogFile())
                  .find("caller " + std::to_string(id) + " (opened on another server)") != std::string::npos)
        ++accepted;
    }
    EXPECT_EQ(1u, accepted);
    // The listening caller's session is taken over by a server that is left once the killed one's
    // presence in etcd has run out; that server notifies what the killed one had not (the change
    // made after the kill), and everything after it.
    const std::string takeover = "caller " + std::to_string(listening) + " taken over from server";
    EXPECT_TRUE(shdtest::WaitUntil([&] {
      for (size_t i = 0; i < servers.size(); ++i) {
        if (i != used && ReadFile(servers[i]->LogFile()).find(takeover) != std::string::npos) return true;
      }
      return false;
    })) << logs();
    ASSERT_EQ(0u, lib.SetIntValue(id, "/w", "later", 3));
    const std::vector<std::string> heard = listener.WaitFor(2);
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ("after", Field(heard[0], "i-sName"));
    EXPECT_EQ("later", Field(heard[1], "i-sName"));
    EXPECT_EQ(std::to_string(listening), Field(heard.back(), "i-uiCallerID"));
    EXPECT_EQ(0u, lib.Disconnect(id));
    lib.Close();
  }
}

}  // namespace
