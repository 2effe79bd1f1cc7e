// Notifications of many connections go out through a bounded pool of threads: the process does
// not grow a thread per watching connection, and each connection still hears its changes in the
// order they were made.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

// Checks that notifying two hundred connections does not cost two hundred threads, and that each
// connection still hears changes in order. The thread count comes from the kernel's status text
// for this process, which holds the server as well as the test. It is read once all watchers are
// connected and again after the last notification has arrived; the difference may be at most the
// four sender threads. -1 means that the count could not be found.
int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ServiceSenderPool, TwoHundredWatchersShareFourSenderThreadsInOrder) {
  constexpr int kWatchers = 200;
  constexpr int kChanges = 5;
  shd::CServerSettings settings = TestSettings();
  settings.notifyThreads = 4;
  NotificationListener listener;
  ServerUnderTest server(settings);
  const unsigned writer = server.Connect("root", "root-pw");
  ASSERT_NE(writer, 0u);
  const std::string auth = Auth(writer, "root", "root-pw");
  ASSERT_EQ(ResultOf(PostSoap(server.Port(), "<ns:CreateDirectory>" + auth + Text("i-sParentPath", "/") +
                                                 Text("i-sDirName", "w") + Text("i-sRights", "") +
                                                 "</ns:CreateDirectory>")),
            shd::kOk);
  for (int i = 0; i < kWatchers; ++i) {
    // The same login connects 200 times, yet each connection gets its own id and its own request,
    // so it counts as a separate watcher.
    const unsigned id = server.Connect("bob", "bob-pw", nullptr, listener.Url());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(ResultOf(PostSoap(server.Port(), "<ns:AddNotificationRequest>" + Auth(id, "bob", "bob-pw") +
                                                   Text("i-sNamespaceSection", "/w") +
                                                   "</ns:AddNotificationRequest>")),
              shd::kOk);
  }
  // Taken before the first change, so threads started for delivery show up in the difference.
  const int before = ThreadsOfThisProcess();
  ASSERT_GT(before, 0);
  for (int k = 0; k < kChanges; ++k) {
    ASSERT_EQ(ResultOf(PostSoap(server.Port(), "<ns:SetIntValue>" + auth + Text("i-sParentPath", "/w") +
                                                   Text("i-sName", "n" + std::to_string(k)) +
                                                   "<ns:i-iValue>1</ns:i-iValue></ns:SetIntValue>")),
              shd::kOk);
  }
  // 200 watchers times 5 changes make 1000 bodies at one listener.
  const std::vector<std::string> bodies = listener.WaitFor(kWatchers * kChanges);
  const int after = ThreadsOfThisProcess();
  std::printf("[ info ] threads before the notifications %d, after %d\n", before, after);
  EXPECT_LE(after, before + 4);
  ASSERT_EQ(bodies.size(), static_cast<size_t>(kWatchers * kChanges));
  // Per caller: the changes in the order they were made.
  std::map<std::string, std::vector<std::string>> heard;
  // Bodies of different callers may interleave freely; grouping by caller id leaves just the order
  // that matters, n0 to n4.
  for (const std::string &body : bodies) heard[Field(body, "i-uiCallerID")].push_back(Field(body, "i-sName"));
  ASSERT_EQ(heard.size(), static_cast<size_t>(kWatchers));
  std::vector<std::string> expected;
  for (int k = 0; k < kChanges; ++k) expected.push_back("n" + std::to_string(k));
  for (const auto &entry : heard) EXPECT_EQ(entry.second, expected) << "caller " << entry.first;
}

}  // namespace
}  // namespace shd_test
