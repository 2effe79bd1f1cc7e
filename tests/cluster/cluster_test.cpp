// Several shd-servers on one 3-member etcd cluster (store = etcd): what one server writes the
// others read and notify, racing writers get honest answers, a sequence of writes spread over
// the servers gives the tree one server alone gives, and a member's death loses no write.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/stderr_capture.h"
#include "fixtures/test_pki.h"
#include "fixtures/wait.h"
#include "server/stores/etcd_client.h"
#include "server/stores/tree_store.h"
#include "tests/cluster/cluster_instance.h"
#include "tests/cluster/cut_proxy.h"
#include "tests/cluster/etcd_cluster.h"
#include "tests/server/service_harness.h"

namespace {

using namespace shd_test;

TEST(Cluster, ValueSetOnOneServerIsReadOnTheOthers) {
  Cluster c;
  ASSERT_EQ(0, c[0].Mkdir("/", "w"));
  ASSERT_EQ(0, c[0].SetInt("/w", "v", 42));
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(shdtest::WaitUntil([&] { return c[i].GetInt("/w", "v") == "42"; })) << "server " << i;
  }
  // A write on another server builds on what it read: the directory made on the first.
  ASSERT_EQ(0, c[2].SetInt("/w", "v", 43));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return c[0].GetInt("/w", "v") == "43"; }));
  // A server started later loads the tree from etcd.
  Instance late(EtcdSettings(c.etcd, c.prefix));
  EXPECT_EQ("43", late.GetInt("/w", "v"));
}

TEST(Cluster, WatcherOnOneServerHearsChangesMadeOnAnotherOnceAndInOrder) {
  NotificationListener listener;
  Cluster c(3, listener.Url());
  ASSERT_EQ(0, c[0].Mkdir("/", "w"));
  // Once C has the directory: a request made before would also hear its creation.
  ASSERT_TRUE(shdtest::WaitUntil([&] {
    std::string body;
    c[2].Call("DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", "w"), &body);
    return Field(body, "m-bExist") == "true";
  }));
  ASSERT_EQ(0, c[2].Call("AddNotificationRequest", Text("i-sNamespaceSection", "/w")));
  constexpr int kWrites = 20;
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(0, c[i % 2].SetInt("/w", "v" + std::to_string(i), i));
  std::vector<std::string> heard = listener.WaitFor(kWrites);
  ASSERT_EQ(static_cast<size_t>(kWrites), heard.size());
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(std::to_string(c[2].id), Field(heard[i], "i-uiCallerID"));
    EXPECT_EQ("eCreated", Field(heard[i], "i-ActionType"));
    EXPECT_EQ("/w", Field(heard[i], "i-sParentPath"));
    EXPECT_EQ("v" + std::to_string(i), Field(heard[i], "i-sName")) << "notification " << i;
  }
  // Nothing is heard twice: a marker written last is the next and only other notification.
  ASSERT_EQ(0, c[1].SetInt("/w", "end", 1));
  heard = listener.WaitFor(kWrites + 1);
  ASSERT_EQ(static_cast<size_t>(kWrites + 1), heard.size());
  EXPECT_EQ("end", Field(heard.back(), "i-sName"));
}

TEST(Cluster, RacingWritersOnTwoServersGetHonestAnswers) {
  Cluster c(2);
  ASSERT_EQ(0, c[0].Mkdir("/", "race"));
  ASSERT_TRUE(shdtest::WaitUntil([&] {
    std::string body;
    c[1].Call("DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", "race"), &body);
    return Field(body, "m-bExist") == "true";
  }));
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "v" + std::to_string(round);
    int created[2] = {-1, -1}, set[2] = {-1, -1};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        created[w] = c[w].Call("CreateValue", Text("i-sParentPath", "/race") + Text("i-sName", name) +
                                                  "<ns:i-Type>eInteger</ns:i-Type>");
        set[w] = c[w].SetInt("/race", name, 100 + w);
      });
    }
    for (auto &t : writers) t.join();
    // Exactly one creation wins; the other is told the value exists.
    EXPECT_EQ(1, (created[0] == 0) + (created[1] == 0)) << created[0] << " " << created[1];
    EXPECT_EQ(1, (created[0] == 104) + (created[1] == 104)) << created[0] << " " << created[1];
    EXPECT_EQ(0, set[0]);
    EXPECT_EQ(0, set[1]);
    // Both servers end with the same one of the two values.
    std::string a, b;
    EXPECT_TRUE(shdtest::WaitUntil([&] {
      a = c[0].GetInt("/race", name);
      b = c[1].GetInt("/race", name);
      return a == b && (a == "100" || a == "101");
    })) << a
        << " " << b;
  }
}

// Two servers with four writers each on one value directory: under that contention (and no
// fault) every write is answered 0, none 119 for having lost the race too often.
TEST(Cluster, ContendedWritersOnTwoServersAreAllAnsweredZero) {
  Cluster c(2);
  ASSERT_EQ(0, c[0].Mkdir("/", "busy"));
  ASSERT_TRUE(shdtest::WaitUntil([&] {
    std::string body;
    c[1].Call("DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", "busy"), &body);
    return Field(body, "m-bExist") == "true";
  }));
  constexpr int kWrites = 150;
  std::atomic<int> ok{0}, lost{0}, other{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      Instance &server = c[static_cast<size_t>(w % 2)];
      for (int i = 0; i < kWrites; ++i) {
        const int rc = server.SetInt("/busy", "w" + std::to_string(w % 3), i);
        (rc == 0 ? ok : rc == shd::kStoreError ? lost : other)++;
      }
    });
  }
  for (auto &t : writers) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load(), 8 * kWrites);
}

// A deterministic mix of writes over a small name space, each sent to the server `i % count`.
std::vector<std::string> MixedOperations(int count) {
  std::mt19937 random(17);
  const char *dirs[] = {"/a", "/b", "/a/x", "/b/y"};
  std::vector<std::string> ops;
  for (int i = 0; i < count; ++i) {
    const std::string dir = dirs[random() % 4];
    const std::string parent = dir.substr(0, dir.rfind('/')).empty() ? "/" : dir.substr(0, dir.rfind('/'));
    const std::string leaf = dir.substr(dir.rfind('/') + 1);
    const std::string name = "n" + std::to_string(random() % 6);
    switch (random() % 8) {
      case 0:
        ops.push_back("<ns:CreateDirectory>@" + Text("i-sParentPath", parent) + Text("i-sDirName", leaf) +
                      Text("i-sRights", "") + "</ns:CreateDirectory>");
        break;
      case 1:
      case 2:
      case 3:
        ops.push_back("<ns:SetIntValue>@" + Text("i-sParentPath", dir) + Text("i-sName", name) +
                      "<ns:i-iValue>" + std::to_string(random() % 5) + "</ns:i-iValue></ns:SetIntValue>");
        break;
      case 4:
        ops.push_back("<ns:SetStringValue>@" + Text("i-sParentPath", dir) + Text("i-sName", "s" + name) +
                      Text("i-sValue", "t" + std::to_string(random() % 3)) + "</ns:SetStringValue>");
        break;
      case 5:
        ops.push_back("<ns:DeleteValue>@" + Text("i-sParentPath", dir) + Text("i-sName", name) +
                      "</ns:DeleteValue>");
        break;
      case 6:
        ops.push_back("<ns:DeleteDirectory>@" + Text("i-sParentPath", parent) + Text("i-sDirName", leaf) +
                      "<ns:i-bForceDelete>" + (random() % 2 ? "true" : "false") +
                      "</ns:i-bForceDelete></ns:DeleteDirectory>");
        break;
      case 7:
        ops.push_back("<ns:RenameDir>@" + Text("i-sParentPath", "/") + Text("i-sOldDirName", "a") +
                      Text("i-sNewDirName", "b") + "</ns:RenameDir>");
        break;
    }
  }
  return ops;
}

std::string WithAuth(const std::string &op, const Instance &instance) {
  std::string out = op;
  out.replace(out.find('@'), 1, Auth(instance.id, "alice", "alice-pw"));
  return out;
}

TEST(Cluster, WritesSpreadOverServersGiveTheTreeOfOneMemoryServer) {
  Cluster c;
  Instance memory(TestSettings());
  const std::vector<std::string> ops = MixedOperations(1000);
  std::map<int, int> results;
  for (size_t i = 0; i < ops.size(); ++i) {
    Instance &target = c[i % 3];
    const int expected = ResultOf(PostSoap(memory.server.Port(), WithAuth(ops[i], memory)));
    const int got = ResultOf(PostSoap(target.server.Port(), WithAuth(ops[i], target)));
    ASSERT_EQ(expected, got) << "operation " << i << " on server " << i % 3 << ": " << ops[i];
    ++results[got];
  }
  // The mix is not one-sided: successes and refusals both occur.
  EXPECT_GT(results[0], 300);
  EXPECT_GT(results.size(), 2u);
  const std::string want = memory.Dump();
  for (size_t i = 0; i < 3; ++i) {
    std::string got;
    EXPECT_TRUE(shdtest::WaitUntil([&] { return (got = c[i].Dump()) == want; })) << "server " << i << "\n"
                                                                                 << got << "\n"
                                                                                 << want;
  }
}

TEST(Cluster, KillingOneEtcdMemberDuringWritesLosesNoAcknowledgedWrite) {
  Cluster c;
  ASSERT_EQ(0, c[0].Mkdir("/", "load"));
  std::atomic<bool> stop{false};
  std::atomic<int> afterKill{0};
  std::atomic<bool> killed{false};
  std::atomic<int> before{0};
  std::vector<std::vector<std::string>> acknowledged(3);  // each writer's own; read after the joins
  std::vector<std::thread> writers;
  for (size_t w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        if (c[w].SetInt("/load", name, i) == 0) {
          acknowledged[w].push_back(name);
          ++(killed.load() ? afterKill : before);
        }
      }
    });
  }
  const bool started = shdtest::WaitUntil([&] { return before.load() > 30; });
  // Every server talks to the first member first: its death moves all of them.
  c.etcd.Kill(0);
  killed = true;
  const bool continued = shdtest::WaitUntil([&] { return afterKill.load() > 60; });
  stop = true;
  for (auto &t : writers) t.join();
  ASSERT_TRUE(started) << "writes before the kill: " << before.load();
  EXPECT_TRUE(continued) << "writes after the kill: " << afterKill.load();
  for (size_t w = 0; w < 3; ++w) {
    for (size_t r = 0; r < 3; ++r) {
      const std::string &last = acknowledged[w].empty() ? std::string() : acknowledged[w].back();
      if (last.empty()) continue;
      ASSERT_TRUE(shdtest::WaitUntil([&] { return !c[r].GetInt("/load", last).empty(); }))
          << last << " on " << r;
      for (const std::string &name : acknowledged[w]) {
        ASSERT_FALSE(c[r].GetInt("/load", name).empty()) << name << " lost on server " << r;
      }
    }
  }
  // A server started now reads every acknowledged write from the two members left.
  Instance late(EtcdSettings(c.etcd, c.prefix));
  for (size_t w = 0; w < 3; ++w) {
    for (const std::string &name : acknowledged[w]) ASSERT_FALSE(late.GetInt("/load", name).empty()) << name;
  }
}

TEST(Cluster, ImportsAndForcedDeletesAreOneTransactionOrRefusedWhole) {
  CEtcdCluster etcd;
  const std::string prefix = UniquePrefix();
  shd::CServerSettings settings = EtcdSettings(etcd, prefix);
  settings.etcdMaxTxnOps = 50;  // below the members' own limit: the store's check answers
  Instance a(settings), b(settings);
  const auto import = [&](Instance &on, const std::string &xml) {
    return on.Call("AddXMLDataTree", Text("i-sParentPath", "/") + Text("i-sXMLData", xml));
  };
  const auto exists = [&](Instance &on, const std::string &dir) {
    std::string body;
    on.Call("DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", dir), &body);
    return Field(body, "m-bExist");
  };
  // 40 values and their directory, plus the head and the server's own key: within 50.
  ASSERT_EQ(0, import(a, Subtree("fits", 40)));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return b.GetInt("/fits", "v39") == "39"; }));
  // 60 values: refused whole, on both servers.
  EXPECT_EQ(shd::kTooLarge, import(a, Subtree("big", 60)));
  EXPECT_EQ("false", exists(a, "big"));
  // Grown to 60 values one write at a time, the directory cannot be deleted in one either.
  for (int i = 40; i < 60; ++i) ASSERT_EQ(0, b.SetInt("/fits", "v" + std::to_string(i), i));
  ASSERT_TRUE(shdtest::WaitUntil([&] { return a.GetInt("/fits", "v59") == "59"; }));
  EXPECT_EQ(shd::kTooLarge,
            a.Call("DeleteDirectory", Text("i-sParentPath", "/") + Text("i-sDirName", "fits") +
                                          "<ns:i-bForceDelete>true</ns:i-bForceDelete>"));
  EXPECT_EQ("59", a.GetInt("/fits", "v59"));
  EXPECT_EQ("true", exists(b, "fits"));
  // A rename writes the directory's own record only, whatever it holds.
  ASSERT_EQ(0, a.Call("RenameDir", Text("i-sParentPath", "/") + Text("i-sOldDirName", "fits") +
                                       Text("i-sNewDirName", "moved")));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return b.GetInt("/moved", "v59") == "59"; }));
  EXPECT_EQ("false", exists(b, "fits"));
}

// etcd with authentication on: the servers log in with the user and the password file of the
// settings, a wrong password keeps a server from starting, and the password is never logged.
TEST(Cluster, EtcdAuthenticationWithAPasswordFromAFile) {
  CEtcdCluster etcd;
  const std::string password = "etcd-secret-Zq7";
  {
    shd::CEtcdOptions options;
    options.endpoints = etcd.Endpoints();
    shd::CEtcdClient admin(options);
    nlohmann::json answer;
    std::string error;
    for (const auto &step : std::vector<std::pair<std::string, nlohmann::json>>{
             {"/v3/auth/user/add", {{"name", "root"}, {"password", password}}},
             {"/v3/auth/role/add", {{"name", "root"}}},
             {"/v3/auth/user/grant", {{"user", "root"}, {"role", "root"}}},
             {"/v3/auth/enable", nlohmann::json::object()}}) {
      ASSERT_EQ(shd::CEtcdClient::kAnswered, admin.Post(step.first, step.second, &answer, &error))
          << step.first << ": " << error;
    }
  }
  CTempDir dir("etcd-auth");
  const std::string prefix = UniquePrefix();
  std::string text = "[server]\nport = 0\nstore = etcd\netcd_prefix = " + prefix + "\netcd_endpoints = ";
  for (size_t i = 0; i < etcd.Endpoints().size(); ++i) text += (i ? ", " : "") + etcd.Endpoints()[i];
  text += "\netcd_user = root\netcd_password_file = " + dir.Write("etcd-password", password + "\n") + "\n";
  shd::CServerSettings settings;
  std::string error;
  ASSERT_TRUE(settings.Parse(text, &error)) << error;
  EXPECT_EQ(password, settings.etcdPassword);
  const shd::CServerSettings test = TestSettings();
  settings.users = test.users;
  settings.logLevel = shd::ELogLevel::eDebug;
  CStderrCapture log;
  {
    Instance a(settings), b(settings);
    ASSERT_EQ(0, a.Mkdir("/", "w"));
    ASSERT_EQ(0, a.SetInt("/w", "v", 7));
    EXPECT_TRUE(shdtest::WaitUntil([&] { return b.GetInt("/w", "v") == "7"; }));
  }
  // Without the right password etcd refuses everything: the server does not start.
  settings.etcdPassword = "wrong";
  settings.etcdCommitTimeoutMs = 1000;
  EXPECT_THROW(Instance c(settings), std::runtime_error);
  const std::string logged = log.Stop();
  EXPECT_NE(std::string::npos, logged.find("cannot read the tree")) << logged;
  EXPECT_EQ(std::string::npos, logged.find(password));
  EXPECT_EQ(std::string::npos, logged.find("wrong"));
}

// Server B reaches etcd only through a relay the test cuts: its watch breaks while A writes.
struct CutCluster {
  CEtcdCluster etcd;
  std::string prefix = UniquePrefix();
  CCutProxy proxy{etcd.Endpoints()[0]};
  NotificationListener listener;
  Instance a{EtcdSettings(etcd, prefix)};
  std::unique_ptr<Instance> b;
  CutCluster() {
    shd::CServerSettings settings = EtcdSettings(etcd, prefix);
    settings.etcdEndpoints = {proxy.Url()};
    b = std::make_unique<Instance>(settings, listener.Url());
    listener.OnlyFor(b->id);
  }
  // B's watcher on /w, set up once B has the directory.
  void WatchOnB() {
    ASSERT_EQ(0, a.Mkdir("/", "w"));
    ASSERT_TRUE(shdtest::WaitUntil([&] {
      std::string body;
      b->Call("DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", "w"), &body);
      return Field(body, "m-bExist") == "true";
    }));
    ASSERT_EQ(0, b->Call("AddNotificationRequest", Text("i-sNamespaceSection", "/w")));
  }
};

TEST(Cluster, BrokenWatchResumesWithoutGapOrDuplicate) {
  CutCluster c;
  c.WatchOnB();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, c.a.SetInt("/w", "v" + std::to_string(i), i));
  ASSERT_EQ(5u, c.listener.WaitFor(5).size());
  c.proxy.Cut();
  for (int i = 5; i < 15; ++i) ASSERT_EQ(0, c.a.SetInt("/w", "v" + std::to_string(i), i));
  c.proxy.Mend();
  ASSERT_EQ(0, c.a.SetInt("/w", "end", 1));
  std::vector<std::string> heard = c.listener.WaitFor(16);
  ASSERT_EQ(16u, heard.size());
  for (int i = 0; i < 15; ++i) EXPECT_EQ("v" + std::to_string(i), Field(heard[i], "i-sName")) << i;
  EXPECT_EQ("end", Field(heard[15], "i-sName"));
  EXPECT_EQ("14", c.b->GetInt("/w", "v14"));
}

TEST(Cluster, CompactedHistoryIsLoggedAndReadAgainWhole) {
  CStderrCapture log;
  CutCluster c;
  c.WatchOnB();
  ASSERT_EQ(0, c.a.SetInt("/w", "gone", 1));
  ASSERT_EQ(1u, c.listener.WaitFor(1).size());
  c.proxy.Cut();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, c.a.SetInt("/w", "v" + std::to_string(i), i));
  ASSERT_EQ(0, c.a.Call("DeleteValue", Text("i-sParentPath", "/w") + Text("i-sName", "gone")));
  ASSERT_TRUE(c.etcd.Compact());
  c.proxy.Mend();
  // B cannot replay what it missed: it reads the tree again and tells its watchers the whole
  // tree may have changed (the root replaced).
  const std::string want = c.a.Dump();
  std::string got;
  EXPECT_TRUE(shdtest::WaitUntil([&] { return (got = c.b->Dump()) == want; })) << got << "\n" << want;
  std::vector<std::string> heard = c.listener.WaitFor(2);
  ASSERT_EQ(2u, heard.size());
  EXPECT_EQ("eReplaced", Field(heard[1], "i-ActionType"));
  EXPECT_EQ("/", Field(heard[1], "i-sParentPath"));
  // Writes on B go on from the new view.
  EXPECT_EQ(0, c.b->SetInt("/w", "after", 2));
  EXPECT_TRUE(shdtest::WaitUntil([&] { return c.a.GetInt("/w", "after") == "2"; }));
  const std::string logged = log.Stop();
  EXPECT_NE(std::string::npos, logged.find("is compacted away: reading the whole tree again")) << logged;
}

// The shipped example, with the test cluster's endpoints, a free port and the test users.
TEST(Cluster, ShippedExampleSettingsServeOneTree) {
  CEtcdCluster etcd;
  std::ifstream file(std::string(SHD_SOURCE_DIR) + "/dist/cluster/shd-server-etcd.ini.example");
  std::stringstream text;
  text << file.rdbuf();
  std::string settingsText;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("etcd_endpoints", 0) == 0) {
      line = "etcd_endpoints = ";
      for (size_t i = 0; i < etcd.Endpoints().size(); ++i) line += (i ? ", " : "") + etcd.Endpoints()[i];
    } else if (line.rfind("port", 0) == 0) {
      line = "port = 0";
    } else if (line.rfind("etcd_prefix", 0) == 0) {
      line = "etcd_prefix = " + UniquePrefix();
    }
    settingsText += line + "\n";
  }
  shd::CServerSettings settings;
  std::string error;
  ASSERT_TRUE(settings.Parse(settingsText, &error)) << error;
  EXPECT_EQ("etcd", settings.store);
  settings.users = TestSettings().users;
  Instance a(settings), b(settings);
  ASSERT_EQ(0, a.Mkdir("/", "w"));
  ASSERT_EQ(0, a.Call("SetStringValue", Text("i-sParentPath", "/w") + Text("i-sName", "big") +
                                            Text("i-sValue", std::string(3u << 20, 'x'))));
  std::string body;
  EXPECT_TRUE(shdtest::WaitUntil([&] {
    return b.Call("GetStringValueByName", Text("i-sParentPath", "/w") + Text("i-sName", "big"), &body) == 0;
  }));
  EXPECT_EQ(std::string(3u << 20, 'x'), Field(body, "m-sValue"));
}

// etcd over TLS with client certificates: the servers use the CA, certificate and key files of
// the settings; without a client certificate the members refuse them and they do not start.
TEST(Cluster, EtcdOverTlsWithClientCertificates) {
  CTestPki pki;
  ASSERT_FALSE(pki.Issue("member", "IP:127.0.0.1", "unused").empty());
  ASSERT_FALSE(pki.Issue("client", "DNS:shd-server", "unused").empty());
  CEtcdCluster etcd(3, pki.Folder());
  shd::CServerSettings settings = EtcdSettings(etcd, UniquePrefix());
  settings.etcdCaFile = pki.CAFile();
  settings.etcdCertFile = pki.Folder() + "/client.crt";
  settings.etcdKeyFile = pki.Folder() + "/client.key";
  {
    Instance a(settings), b(settings);
    ASSERT_EQ(0, a.Mkdir("/", "w"));
    ASSERT_EQ(0, a.SetInt("/w", "v", 5));
    EXPECT_TRUE(shdtest::WaitUntil([&] { return b.GetInt("/w", "v") == "5"; }));
  }
  settings.etcdCertFile.clear();
  settings.etcdKeyFile.clear();
  settings.etcdCommitTimeoutMs = 1000;
  EXPECT_THROW(Instance c(settings), std::runtime_error);
  // Nor with the system's CAs only: the members' certificate is not one of theirs.
  settings.etcdCaFile.clear();
  settings.etcdCertFile = pki.Folder() + "/client.crt";
  settings.etcdKeyFile = pki.Folder() + "/client.key";
  EXPECT_THROW(Instance d(settings), std::runtime_error);
}

// Members whose limit is below the servers' setting refuse the transaction: 115 as well, and
// nothing applied.
TEST(Cluster, MembersRefusingATransactionAsTooLargeAnswerTooLarge) {
  CEtcdCluster etcd(3, std::string(), 20);
  Instance a(EtcdSettings(etcd, UniquePrefix()));
  ASSERT_EQ(0,
            a.Call("AddXMLDataTree", Text("i-sParentPath", "/") + Text("i-sXMLData", Subtree("small", 10))));
  EXPECT_EQ(shd::kTooLarge,
            a.Call("AddXMLDataTree", Text("i-sParentPath", "/") + Text("i-sXMLData", Subtree("big", 30))));
  std::string body;
  a.Call("DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", "big"), &body);
  EXPECT_EQ("false", Field(body, "m-bExist"));
  EXPECT_EQ(0, a.SetInt("/small", "v0", 9));
}

}  // namespace
