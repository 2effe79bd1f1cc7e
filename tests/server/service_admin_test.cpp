// Administration commands: who may send them, and where dump and reload may write and read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

// Sends administration commands as SOAP requests to a real server and checks both the result code
// and the effect on disk or on the server's state. Each fixture test gets its own temporary data
// folder and a server configured to use it; request bodies go out through Send, which reduces the
// answer to its result code. The folder has to exist before the server is built and is removed
// after the server is gone. The last test needs no server and calls the path resolution directly.
std::string Command(const std::string &login, const std::string &password, const std::string &command,
                    const std::string &param) {
  return "<ns:Command>" + Text("i-sLogin", login) + Text("i-sPassword", password) + "<ns:i-Cmd>" + command +
         "</ns:i-Cmd>" + Text("i-sParam1", param) + "</ns:Command>";
}

class ServiceAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in m_folder with the unique suffix, so Folder() names a real
    // directory only from here on.
    ASSERT_NE(mkdtemp(m_folder), nullptr);
    shd::CServerSettings settings = TestSettings();
    settings.dataFolder = m_folder;
    settings.defaultDumpFile = "default.xml";
    m_server.reset(new ServerUnderTest(settings));
  }
  void TearDown() override {
    m_server.reset();
    // rmdir removes only an empty directory, so a test that dumps under another name must add it
    // here. Removing a name that was not written just fails, and the result is ignored.
    for (const char *name : {"default.xml", "named.xml"}) std::remove((Folder() + "/" + name).c_str());
    rmdir(m_folder);
  }
  std::string Folder() const { return m_folder; }
  int Send(const std::string &body) { return ResultOf(PostSoap(m_server->Port(), body)); }
  bool Exists(const std::string &name) const {
    struct stat st;
    return stat((Folder() + "/" + name).c_str(), &st) == 0;
  }

  // Must stay a writable array, because mkdtemp edits it in place.
  char m_folder[32] = "/tmp/shd-server-adm-XXXXXX";
  std::unique_ptr<ServerUnderTest> m_server;
};

TEST_F(ServiceAdmin, OnlyAdministratorsWithTheRightPassword) {
  struct Case {
    const char *login;
    const char *password;
    int expected;
  } cases[] = {
      {"alice", "alice-pw", shd::kNotAdministrator},
      {"root", "wrong", shd::kBadLogin},
      {"nobody", "root-pw", shd::kBadLogin},
      {"root", "root-pw", shd::kOk},
  };
  // The accepted login comes last: its dump leaves named.xml behind, which would make the Exists
  // check fail for a refused row after it.
  for (const Case &c : cases) {
    EXPECT_EQ(Send(Command(c.login, c.password, "eCMDDump", "named.xml")), c.expected) << c.login;
    EXPECT_EQ(Exists("named.xml"), c.expected == shd::kOk) << c.login;
  }
}

TEST_F(ServiceAdmin, DumpParameterStaysInsideTheDataFolder) {
  struct Case {
    const char *param;
    int expected;
  } cases[] = {
      {"../outside.xml", shd::kRefusedParameter},
      {"/tmp/abs.xml", shd::kRefusedParameter},
      {"a/../named.xml", shd::kRefusedParameter},
      {"a//named.xml", shd::kRefusedParameter},
      {"./named.xml", shd::kRefusedParameter},
      {"sub/", shd::kRefusedParameter},
      {"missing-sub/x.xml", shd::kFileError},
      {"named.xml", shd::kOk},
      {"", shd::kOk},  // the default dump file
  };
  // Dump runs before reload for each parameter, so an accepted name has a file to read by the time
  // it is reloaded. Both commands must give the same code.
  for (const Case &c : cases) {
    EXPECT_EQ(Send(Command("root", "root-pw", "eCMDDump", c.param)), c.expected) << c.param;
    EXPECT_EQ(Send(Command("root", "root-pw", "eCMDReload", c.param)), c.expected) << c.param;
  }
  EXPECT_TRUE(Exists("named.xml"));
  EXPECT_TRUE(Exists("default.xml"));
}

TEST_F(ServiceAdmin, ReloadRestoresWhatWasDumped) {
  const unsigned id = m_server->Connect("alice", "alice-pw");
  const std::string auth = Auth(id, "alice", "alice-pw");
  auto dirExists = [&](const std::string &name) {
    return Field(PostSoap(m_server->Port(), "<ns:DirExists>" + auth + Text("i-sParentPath", "/") +
                                                Text("i-sDirName", name) + "</ns:DirExists>")
                     .body,
                 "m-bExist");
  };
  auto create = [&](const std::string &name) {
    return Send("<ns:CreateDirectory>" + auth + Text("i-sParentPath", "/") + Text("i-sDirName", name) +
                Text("i-sRights", "") + "</ns:CreateDirectory>");
  };
  ASSERT_EQ(create("before"), shd::kOk);
  ASSERT_EQ(Send(Command("root", "root-pw", "eCMDDump", "named.xml")), shd::kOk);
  // Created after the dump, so it is absent from named.xml; a reload that merged instead of
  // replacing would leave it in place.
  ASSERT_EQ(create("after"), shd::kOk);
  ASSERT_EQ(Send(Command("root", "root-pw", "eCMDReload", "named.xml")), shd::kOk);
  EXPECT_EQ(dirExists("before"), "true");
  EXPECT_EQ(dirExists("after"), "false");
}

TEST_F(ServiceAdmin, UnknownCommandAndStop) {
  EXPECT_EQ(Send(Command("root", "root-pw", "eCMDUnknown", "")), shd::kInvalidArgument);
  // A zero timeout only polls: neither the unknown command nor, below, alice's refused stop may
  // have raised the request.
  EXPECT_FALSE(m_server->Server().WaitStopRequested(std::chrono::milliseconds(0)));
  EXPECT_EQ(Send(Command("alice", "alice-pw", "eCMDStop", "")), shd::kNotAdministrator);
  EXPECT_FALSE(m_server->Server().WaitStopRequested(std::chrono::milliseconds(0)));
  EXPECT_EQ(Send(Command("root", "root-pw", "eCMDStop", "")), shd::kOk);
  EXPECT_TRUE(m_server->Server().WaitStopRequested(std::chrono::seconds(30)));
}

TEST(ServiceAdminPaths, WithoutADataFolderEveryParameterIsRefused) {
  std::string path;
  EXPECT_EQ(shd::CRegistryServer::ResolveDataPath("", "dump.xml", "x.xml", &path), shd::kRefusedParameter);
  // An empty parameter selects the default file, yet without a folder even that is refused.
  EXPECT_EQ(shd::CRegistryServer::ResolveDataPath("", "dump.xml", "", &path), shd::kRefusedParameter);
  ASSERT_EQ(shd::CRegistryServer::ResolveDataPath("/srv/shd", "dump.xml", "a/b.xml", &path), shd::kOk);
  EXPECT_EQ(path, "/srv/shd/a/b.xml");
  // An absolute default is returned as it is, not joined to the folder, whereas an absolute
  // parameter such as /tmp/abs.xml is refused above.
  ASSERT_EQ(shd::CRegistryServer::ResolveDataPath("/srv/shd/", "/var/dump.xml", "", &path), shd::kOk);
  EXPECT_EQ(path, "/var/dump.xml");
}

}  // namespace
}  // namespace shd_test
