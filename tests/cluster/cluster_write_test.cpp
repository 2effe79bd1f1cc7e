// The write path of several servers on one store: writes that race for one value on different
// servers are all answered, leave one value, and are heard by every server's watchers once each,
// in the one order of the store.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/wait.h"
#include "tests/cluster/cluster_instance.h"

namespace {

using namespace shd_test;

TEST(ClusterWrites, TwoServersSettingOneValueAtOnceAreBothAnsweredAndHeardOnceInOneOrder) {
  NotificationListener listener;
  Cluster c(2, listener.Url());
  ASSERT_EQ(0, c[0].Mkdir("/", "same"));
  ASSERT_EQ(0, c[0].SetInt("/same", "v", -1));
  ASSERT_TRUE(shdtest::WaitUntil([&] { return c[1].GetInt("/same", "v") == "-1"; }));
  // A watcher on each server, told the value of each change it hears.
  for (size_t s = 0; s < 2; ++s) {
    ASSERT_EQ(0, c[s].Call("AddRichNotificationRequest", Text("i-sNamespaceSection", "/same") +
                                                             "<ns:i-When>eAlways</ns:i-When>" +
                                                             Text("i-sRequestedData", "value")));
  }
  constexpr int kRounds = 8;
  std::vector<std::string> finals;
  for (int round = 0; round < kRounds; ++round) {
    int answers[2] = {-1, -1};
    std::vector<std::thread> writers;
    for (int s = 0; s < 2; ++s) {
      writers.emplace_back(
          [&, s] { answers[s] = c[static_cast<size_t>(s)].SetInt("/same", "v", round * 10 + s); });
    }
    for (std::thread &writer : writers) writer.join();
    EXPECT_EQ(0, answers[0]) << "round " << round;
    EXPECT_EQ(0, answers[1]) << "round " << round;
    // One final value, the same on both servers: one of the two written.
    std::string final;
    ASSERT_TRUE(shdtest::WaitUntil([&] {
      final = c[0].GetInt("/same", "v");
      return !final.empty() && final == c[1].GetInt("/same", "v");
    })) << "round "
        << round;
    EXPECT_TRUE(final == std::to_string(round * 10) || final == std::to_string(round * 10 + 1)) << final;
    finals.push_back(final);
  }
  // Each watcher hears both changes of every round, once each; both hear them in one order,
  // and the last of each round is the value that stayed.
  const size_t expected = 2 * 2 * kRounds;
  std::vector<std::string> bodies = listener.WaitFor(expected);
  ASSERT_EQ(expected, bodies.size());
  std::vector<std::string> heard[2];
  for (const std::string &body : bodies) {
    const std::string caller = Field(body, "i-uiCallerID");
    ASSERT_TRUE(caller == std::to_string(c[0].id) || caller == std::to_string(c[1].id)) << caller;
    heard[caller == std::to_string(c[0].id) ? 0 : 1].push_back(Field(body, "i-sData"));
  }
  ASSERT_EQ(2u * kRounds, heard[0].size());
  EXPECT_EQ(heard[0], heard[1]);
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = heard[0][2 * static_cast<size_t>(round)];
    const std::string b = heard[0][2 * static_cast<size_t>(round) + 1];
    EXPECT_NE(a, b) << "round " << round;
    for (const std::string &value : {a, b}) {
      EXPECT_TRUE(value == std::to_string(round * 10) || value == std::to_string(round * 10 + 1))
          << "round " << round << ": " << value;
    }
    EXPECT_EQ(finals[static_cast<size_t>(round)], b) << "round " << round;
  }
  // Nothing more: a marker written last is the next and only other change each hears.
  ASSERT_EQ(0, c[1].SetInt("/same", "v", 999));
  bodies = listener.WaitFor(expected + 2);
  EXPECT_EQ(expected + 2, bodies.size());
}

// Members that take at most 8 operations a transaction, and many writers on one server: the
// writes that queue together are committed in as many transactions as that takes (each write
// whole), and a write above the limit on its own is refused alone.
TEST(ClusterWrites, BatchesAboveTheMembersLimitAreSplitAndOnlyTheWriteTooLargeIsRefused) {
  CEtcdCluster etcd(3, std::string(), 8);
  const std::string prefix = UniquePrefix();
  Instance a(EtcdSettings(etcd, prefix));
  ASSERT_EQ(0, a.Mkdir("/", "w"));
  constexpr int kWriters = 16, kWrites = 8;
  std::atomic<int> failures{0};
  int big = -1;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        if (a.SetInt("/w", "v" + std::to_string(t) + "_" + std::to_string(i), t * 100 + i) != 0) ++failures;
      }
    });
  }
  writers.emplace_back([&] {
    big = a.Call("AddXMLDataTree", Text("i-sParentPath", "/") + Text("i-sXMLData", Subtree("big", 30)));
  });
  for (std::thread &writer : writers) writer.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(shd::kTooLarge, big);
  // Every write answered 0 is in etcd: a server started now loads them all.
  Instance late(EtcdSettings(etcd, prefix));
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(std::to_string(t * 100 + i),
                late.GetInt("/w", "v" + std::to_string(t) + "_" + std::to_string(i)));
    }
  }
  std::string body;
  late.Call("DirExists", Text("i-sParentPath", "/") + Text("i-sDirName", "big"), &body);
  EXPECT_EQ("false", Field(body, "m-bExist"));
}

}  // namespace
