// The server on the sqlite store: answers go out once the store keeps the write, notifications of
// concurrent writers keep each writer's order, a restarted server has every acknowledged write,
// and a full disk answers 119.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/stderr_capture.h"
#include "fixtures/temp_dir.h"
#include "server/service/tree_startup.h"
#include "server/stores/tree_store.h"
#include "tests/server/service_harness.h"

namespace {

using namespace shd_test;

// Runs the server and the bare tree on an sqlite file and checks what survives. Writes go in over
// SOAP or straight into a tree; the server or tree is then destroyed, and the same file is opened
// again to compare it with what was acknowledged. Other tests cover how settings choose the store
// and which files a start must refuse. Several need file system rights, a mount or an immutable
// file, and skip themselves where these are not granted. The first owner of a file has to be gone
// before the next one opens it.
shd::CServerSettings StoreSettings(const std::string &path) {
  shd::CServerSettings settings = TestSettings();
  settings.store = "sqlite";
  settings.storePath = path;
  return settings;
}

// Builds the request text without sending it, so that the writer threads can post it and judge the
// answer themselves.
std::string SetInt(unsigned id, const std::string &name, int value) {
  return "<ns:SetIntValue>" + Auth(id, "alice", "alice-pw") + Text("i-sParentPath", "/w") +
         Text("i-sName", name) + "<ns:i-iValue>" + std::to_string(value) + "</ns:i-iValue></ns:SetIntValue>";
}

// The tree a store file holds, read by a tree of the test's own.
void OpenStoredTree(const std::string &path, shd::CRegistryTree *tree) {
  std::string error;
  auto store = shd::OpenSqliteStore(path, shd::StoreSync::kFull, &error);
  // An ASSERT in a helper leaves the helper alone and not the test that called it, which is why
  // the caller wraps this in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(store) << error;
  size_t loaded = 0;
  // The tree takes over the store, so the file stays in use for as long as the tree lives.
  ASSERT_EQ(shd::kOk, tree->AttachStore(std::move(store), &loaded));
}

TEST(ServiceStore, ConcurrentWritesAreStoredAndNotifiedInEachWritersOrder) {
  CTempDir dir("service-store");
  const std::string path = dir.Path() + "/registry.db";
  constexpr int kThreads = 8, kWrites = 25;
  {
    NotificationListener listener;
    // Built after the listener and therefore destroyed before it. The end of the block also
    // releases the store file that the second server opens.
    ServerUnderTest server(StoreSettings(path));
    const unsigned id = server.Connect("alice", "alice-pw", nullptr, listener.Url());
    listener.OnlyFor(id);
    ASSERT_NE(0u, id);
    ASSERT_EQ(shd::kOk,
              ResultOf(PostSoap(server.Port(), "<ns:CreateDirectory>" + Auth(id, "alice", "alice-pw") +
                                                   Text("i-sParentPath", "/") + Text("i-sDirName", "w") +
                                                   Text("i-sRights", "") + "</ns:CreateDirectory>")));
    ASSERT_EQ(shd::kOk,
              ResultOf(PostSoap(server.Port(), "<ns:AddNotificationRequest>" + Auth(id, "alice", "alice-pw") +
                                                   Text("i-sNamespaceSection", "/w") +
                                                   "</ns:AddNotificationRequest>")));
    std::vector<std::thread> writers;
    // One slot per thread, so the writers can count without a lock; the slots are read after the
    // join.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          // The name holds writer and step, and the value repeats both: writer 3, step 7 stores
          // 3007 under t3_7.
          if (ResultOf(PostSoap(server.Port(), SetInt(id, "t" + std::to_string(t) + "_" + std::to_string(i),
                                                      t * 1000 + i))) != shd::kOk)
            ++failures[t];
        }
      });
    }
    for (auto &w : writers) w.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
    std::vector<std::string> bodies = listener.WaitFor(kThreads * kWrites, std::chrono::seconds(30));
    ASSERT_EQ(static_cast<size_t>(kThreads * kWrites), bodies.size());
    std::vector<int> next(kThreads, 0);
    for (const std::string &body : bodies) {
      const std::string name = Field(body, "i-sName");
      const size_t cut = name.find('_');
      ASSERT_NE(std::string::npos, cut) << name;
      // For t3_7 the underscore is at 2, so the parts are "3" and "7", and writer 3 must have been
      // heard six steps on from its first, that is next[3] is 7. Nothing is asked about the order
      // between different writers.
      const int t = std::stoi(name.substr(1, cut - 1)), i = std::stoi(name.substr(cut + 1));
      EXPECT_EQ(next[t], i) << "writer " << t << " heard out of order";
      // Continues from the step just heard, so one misplaced notification does not make all later
      // ones of that writer fail.
      next[t] = i + 1;
    }
  }
  // A server started again on the store has every write.
  ServerUnderTest again(StoreSettings(path));
  const unsigned id = again.Connect("alice", "alice-pw");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      HttpAnswer answer = PostSoap(
          again.Port(),
          "<ns:GetIntValueByName>" + Auth(id, "alice", "alice-pw") + Text("i-sParentPath", "/w") +
              Text("i-sName", "t" + std::to_string(t) + "_" + std::to_string(i)) + "</ns:GetIntValueByName>");
      ASSERT_EQ(shd::kOk, ResultOf(answer));
      EXPECT_EQ(std::to_string(t * 1000 + i), Field(answer.body, "m-iValue"));
    }
  }
}

// The store on a 1 MiB tmpfs (skipped where the test may not mount one: the same refusal through
// an injected store failure is in tests/store and tree_store_test).
TEST(ServiceStore, AFullDiskAnswersTheStoreErrorAndKeepsEarlierWrites) {
  CTempDir dir("service-full");
  if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Declared after the temporary folder, so it unmounts before the folder is removed, also when an
  // ASSERT ends the test early. MNT_DETACH lets the unmount go through even if something still
  // uses the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.Path()};
  const std::string path = dir.Path() + "/registry.db";
  std::vector<int> acknowledged;
  int result = shd::kOk;
  {
    ServerUnderTest server(StoreSettings(path));
    const unsigned id = server.Connect("alice", "alice-pw");
    ASSERT_NE(0u, id);
    const std::string payload(8192, 'p');
    // 2000 values of 8 KiB are about 16 MiB against a disk of 1 MiB, so the loop should end with a
    // refusal long before its bound.
    for (int i = 0; i < 2000 && result == shd::kOk; ++i) {
      result = ResultOf(PostSoap(
          server.Port(), "<ns:SetStringValue>" + Auth(id, "alice", "alice-pw") + Text("i-sParentPath", "/") +
                             Text("i-sName", "v" + std::to_string(i)) +
                             Text("i-sValue", std::to_string(i) + payload) + "</ns:SetStringValue>"));
      // Records what the client was told is stored. These values, and no others, must be found in
      // the file afterwards.
      if (result == shd::kOk) acknowledged.push_back(i);
    }
  }
  EXPECT_EQ(shd::kStoreError, result);
  ASSERT_FALSE(acknowledged.empty());
  shd::CRegistryTree tree;
  ASSERT_NO_FATAL_FAILURE(OpenStoredTree(path, &tree));
  const shd::CUserInfo alice{"alice", {"staff"}, false};
  for (int i : acknowledged) {
    std::string value;
    ASSERT_EQ(shd::kOk, tree.GetStringValue(alice, "/", "v" + std::to_string(i), &value)) << i;
    // The number in front makes the values differ, so one stored under the wrong name would be
    // noticed.
    EXPECT_EQ(std::to_string(i) + std::string(8192, 'p'), value);
  }
  // One node is allowed for besides the acknowledged values; the refused write must not have left
  // another.
  EXPECT_EQ(acknowledged.size() + 1, tree.NodeCount());
}

TEST(ServiceStore, SettingsChooseTheStore) {
  struct Case {
    const char *text;
    const char *store;
    // The expected StoreFile. A relative store_path is joined to data_folder, with sub/r.db under
    // /srv/shd giving /srv/shd/sub/r.db, an absolute one stands as it is, and a trailing slash on
    // the folder is not doubled.
    const char *file;
  } cases[] = {
      {"[server]\n", "memory", "registry.db"},
      {"[server]\ndata_folder = /srv/shd\n", "sqlite", "/srv/shd/registry.db"},
      {"[server]\ndata_folder = /srv/shd/\nstore = memory\n", "memory", "/srv/shd/registry.db"},
      {"[server]\ndata_folder = /srv/shd\nstore_path = sub/r.db\n", "sqlite", "/srv/shd/sub/r.db"},
      {"[server]\nstore = sqlite\nstore_path = /var/r.db\nsync = normal\n", "sqlite", "/var/r.db"},
  };
  for (const Case &c : cases) {
    shd::CServerSettings settings;
    std::string error;
    ASSERT_TRUE(settings.Parse(c.text, &error)) << c.text << error;
    EXPECT_EQ(c.store, settings.store) << c.text;
    EXPECT_EQ(c.file, settings.StoreFile()) << c.text;
  }
  // An unknown store, an unknown sync word and an empty path are errors, not a reason to fall back
  // to a default.
  for (const char *bad :
       {"[server]\nstore = disk\n", "[server]\nsync = always\n", "[server]\nstore_path =\n"}) {
    shd::CServerSettings settings;
    std::string error;
    EXPECT_FALSE(settings.Parse(bad, &error)) << bad;
  }
}

// Only a missing file makes a new store; any other file that is no store stops the start with a
// line that names it and says why.
TEST(ServiceStore, StartRefusesAFileThatIsNoStore) {
  const struct {
    const char *label;
    void (*make)(const std::string &path);
    const char *error;  // empty: the start succeeds with a new store
  } cases[] = {
      {"no file", [](const std::string &) {}, ""},
      {"an empty file", [](const std::string &path) { std::ofstream(path).flush(); },
       "is an empty file, not a store"},
      {"a folder", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       "is not a regular file"},
      {"a file that is no database",
       [](const std::string &path) { std::ofstream(path) << std::string(8192, 'x'); },
       "file is not a database"},
  };
  for (const auto &c : cases) {
    // A new folder for each case, so what one case leaves at the path cannot affect the next.
    CTempDir dir("store");
    const std::string path = dir.Path() + "/registry.db";
    c.make(path);
    shd::CServerSettings settings = StoreSettings(path);
    shd::CRegistryTree tree;
    std::string error;
    const bool started = shd::LoadStartTree(settings, &tree, &error);
    // Success is expected exactly where the case names no error text.
    EXPECT_EQ(started, std::string(c.error).empty()) << c.label << ": " << error;
    if (!started) {
      EXPECT_NE(error.find(path), std::string::npos) << c.label << ": " << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.label << ": " << error;
    }
  }
}

// A store that cannot be written is reported at start, and its refused writes log SQLite's own
// reason once per interval (with the count of the lines left out), not once per write.
TEST(ServiceStore, StoreThatCannotBeWrittenIsReportedAndItsErrorsLoggedOncePerInterval) {
  CTempDir dir("store");
  const std::string path = dir.Path() + "/registry.db";
  {
    shd::CRegistryTree tree;
    std::string error;
    // Makes a proper store while the path can still be written. The tree is destroyed at the end
    // of the block, before the file is made immutable.
    ASSERT_TRUE(shd::LoadStartTree(StoreSettings(path), &tree, &error)) << error;
  }
  // Read-only even for the superuser the tests may run as.
  if (std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the file system cannot make a file immutable";
  }
  CStderrCapture capture;
  const auto begun = std::chrono::steady_clock::now();
  int refused = 0;
  {
    shd::CRegistryTree tree;
    std::string error;
    // The start is expected to succeed: a store that can only be read still serves its data, and
    // the problem is reported in the log.
    const bool started = shd::LoadStartTree(StoreSettings(path), &tree, &error);
    EXPECT_TRUE(started) << error;
    // Skips the writes when the start failed, as the tree would then have no store to refuse them.
    for (int i = 0; started && i < 50; ++i) {
      if (tree.SetIntValue(shd::CUserInfo{"root", {}, true}, "/", "v", i, nullptr) == shd::kStoreError)
        ++refused;
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun).count();
  const std::string log = capture.Stop();
  // Must run before the temporary folder goes out of scope, since an immutable file cannot be
  // deleted. The checks come after it for the same reason.
  std::system(("chattr -i '" + path + "'").c_str());
  EXPECT_EQ(refused, 50);
  EXPECT_NE(log.find("store " + path + " can only be read"), std::string::npos) << log;
  size_t lines = 0;
  for (size_t at = log.find("readonly database"); at != std::string::npos;
       at = log.find("readonly database", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << log;
  // Allows one line at once and one more per full ten seconds: a run of under ten seconds may log
  // 1, one of 23 seconds 23 / 10 + 1 = 3. Measuring the time keeps the bound right on a slow
  // machine.
  EXPECT_LE(lines, static_cast<size_t>(seconds / 10 + 1)) << log;
}

}  // namespace
