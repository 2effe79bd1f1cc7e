// The data file at the edges: a save at stop that fails (the process says so and exits non-zero),
// and the temporary files of saves that never finished (removed at the next start).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/server_process.h"
#include "fixtures/stderr_capture.h"
#include "fixtures/temp_dir.h"
#include "server/base/result_codes.h"
#include "server/stores/save_files.h"
#include "service_harness.h"

namespace shd_test {
namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// shd-server with log = 0 and a data file in a folder of its own; a directory is created, then
// (in the failing case) the data file's folder is replaced by a plain file, which no user, root
// included, can create a file in. The stop must say that the save failed and exit non-zero.
TEST(ServiceDataFile, FailedSaveAtStopIsLoggedAndExitsNonZero) {
  const struct {
    bool breakFolder;
    const char *store;  // a durable store keeps every write: the stop says nothing is lost
  } cases[] = {{false, "memory"}, {true, "memory"}, {true, "sqlite"}};
  for (const auto &c : cases) {
    const bool breakFolder = c.breakFolder;
    SCOPED_TRACE(std::string(breakFolder ? "data folder replaced by a file" : "data folder intact") +
                 ", store " + c.store);
    CStderrCapture capture;  // the server inherits this process's standard error
    int exitCode = -2;
    std::string folder;
    {
      CServerProcess server(CServerProcess::DefaultUsers(),
                            "log = 0\ndata_file = store/data.xml\nstore = " + std::string(c.store) + "\n");
      folder = server.Folder();
      ASSERT_EQ(mkdir((folder + "/store").c_str(), 0700), 0);
      const HttpAnswer connected =
          PostSoap(server.Port(), "<ns:Connect>" + Text("i-sCallerAddress", "") + Text("i-sLogin", "alice") +
                                      Text("i-sPassword", "alice-pw") + "</ns:Connect>");
      ASSERT_EQ(ResultOf(connected), shd::kOk) << connected.body;
      const unsigned id = static_cast<unsigned>(std::stoul(Field(connected.body, "m-uiCallerID")));
      ASSERT_EQ(ResultOf(PostSoap(server.Port(), "<ns:CreateDirectory>" + Auth(id, "alice", "alice-pw") +
                                                     Text("i-sParentPath", "/") +
                                                     Text("i-sDirName", "acknowledged") +
                                                     Text("i-sRights", "") + "</ns:CreateDirectory>")),
                shd::kOk);
      if (breakFolder) {
        ASSERT_EQ(rename((folder + "/store").c_str(), (folder + "/store.moved").c_str()), 0);
        std::ofstream(folder + "/store") << "not a folder\n";
      }
      server.Stop(30000);
      exitCode = server.ExitCode();
      if (!breakFolder) {
        EXPECT_NE(ReadFile(folder + "/store/data.xml").find("acknowledged"), std::string::npos);
      }
    }
    const std::string log = capture.Stop();  // the server has exited: everything it wrote is here
    if (breakFolder) {
      EXPECT_NE(exitCode, 0);
      EXPECT_NE(exitCode, -1) << "the server did not stop by itself";
      EXPECT_NE(log.find("cannot save data file store/data.xml at stop"), std::string::npos) << log;
      const bool durable = std::string(c.store) != "memory";
      EXPECT_EQ(log.find("the changes since the last save are lost") != std::string::npos, !durable) << log;
      EXPECT_EQ(log.find("nothing is lost, the sqlite store keeps every write") != std::string::npos, durable)
          << log;
    } else {
      EXPECT_EQ(exitCode, 0);
      EXPECT_EQ(log.find("cannot save"), std::string::npos) << log;
    }
  }
}

TEST(ServiceDataFile, SaveTempNamesAreExactlyThoseOfMkstemp) {
  const struct {
    const char *name;
    bool matches;
  } cases[] = {
      {"data.xml.tmpAbC123", true},   {"data.xml.tmp000000", true},  {"data.xml.tmpAbC12", false},
      {"data.xml.tmpAbC1234", false}, {"data.xml.tmpAb-123", false}, {"data.xml.tmpAb.123", false},
      {"xdata.xml.tmpAbC123", false}, {"data.xml.TMPAbC123", false}, {"data.xml", false},
      {"data.xmltmpAbC1234", false},  {"other.tmpAbC123", false},
  };
  for (const auto &c : cases) EXPECT_EQ(shd::IsSaveTempName(c.name, "data.xml"), c.matches) << c.name;
  EXPECT_FALSE(shd::IsSaveTempName(".tmpAbC123", ""));
  // What mkstemp makes of the save's own pattern is matched, and removed.
  CTempDir dir("save-names");
  ASSERT_TRUE(dir.IsValid());
  for (int i = 0; i < 20; ++i) {
    std::string temp = dir.Path() + "/data.xml.tmpXXXXXX";
    const int fd = mkstemp(&temp[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(shd::IsSaveTempName(temp.substr(dir.Path().size() + 1), "data.xml")) << temp;
  }
  std::vector<std::string> removed, failed;
  shd::RemoveStaleSaveFiles(dir.Path() + "/data.xml", &removed, &failed);
  EXPECT_EQ(removed.size(), 20u);
  EXPECT_TRUE(failed.empty());
}

// Left-overs of saves killed before their rename, beside look-alikes that are not the server's:
// the start removes exactly the first, logs each, and the server then saves as usual.
TEST(ServiceDataFile, StaleSaveFilesAreRemovedAtStart) {
  CTempDir dir("stale-saves");
  ASSERT_TRUE(dir.IsValid());
  CTempDir outside("stale-target");
  ASSERT_TRUE(outside.IsValid());
  const std::string d = dir.Path() + "/";
  const std::vector<std::string> stale = {"data.xml.tmpAbC123", "data.xml.tmpz9Z9z9", "dump.xml.tmpQwErTy"};
  const std::vector<std::string> kept = {"data.xml.tmpAbC12",   "data.xml.tmpAbC1234", "data.xml.tmpAb-123",
                                         "other.xml.tmpAbC123", "data.xml.tmp",        "notes.txt"};
  for (const std::string &name : stale) dir.Write(name, std::string(4096, 'x'));
  for (const std::string &name : kept) dir.Write(name, "keep");
  ASSERT_EQ(mkdir((d + "data.xml.tmpFolder").c_str(), 0700), 0);  // not a file
  const std::string target = outside.Write("target.txt", "not the server's");
  ASSERT_EQ(symlink(target.c_str(), (d + "data.xml.tmpLink01").c_str()), 0);  // not a file either
  std::string foreign;
  if (geteuid() == 0) {  // a file of another user that only root could remove
    foreign = dir.Write("data.xml.tmpOther1", "someone else's");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  // Another folder's temporary files are not looked at.
  CTempDir elsewhere("stale-elsewhere");
  const std::string unrelated = elsewhere.Write("data.xml.tmpAbC123", "elsewhere");

  shd::CServerSettings settings = TestSettings();
  settings.logLevel = shd::ELogLevel::eInfo;
  settings.dataFile = d + "data.xml";
  settings.dataFolder = dir.Path();
  settings.defaultDumpFile = "dump.xml";
  CStderrCapture capture;
  {
    ServerUnderTest server(settings);
    for (const std::string &name : stale) EXPECT_FALSE(Exists(d + name)) << name;
    for (const std::string &name : kept) EXPECT_TRUE(Exists(d + name)) << name;
    EXPECT_TRUE(Exists(d + "data.xml.tmpFolder"));
    EXPECT_TRUE(Exists(d + "data.xml.tmpLink01"));
    EXPECT_EQ(ReadFile(target), "not the server's");
    if (!foreign.empty()) {
      EXPECT_TRUE(Exists(foreign));
    }
    EXPECT_EQ(ReadFile(unrelated), "elsewhere");
    const unsigned id = server.Connect("alice", "alice-pw");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(ResultOf(PostSoap(server.Port(), "<ns:CreateDirectory>" + Auth(id, "alice", "alice-pw") +
                                                   Text("i-sParentPath", "/") + Text("i-sDirName", "after") +
                                                   Text("i-sRights", "") + "</ns:CreateDirectory>")),
              shd::kOk);
  }
  const std::string log = capture.Stop();
  for (const std::string &name : stale) {
    EXPECT_NE(log.find("removed " + d + name + ", left by a save that did not finish"), std::string::npos)
        << name << "\n"
        << log;
  }
  EXPECT_EQ(log.find("tmpAbC12,"), std::string::npos) << log;
  EXPECT_NE(ReadFile(d + "data.xml").find("after"), std::string::npos);
}

}  // namespace
}  // namespace shd_test
