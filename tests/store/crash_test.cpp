// shd-server killed with SIGKILL while four writer processes write (and, in the second test, while
// an administrator dumps the tree): after each restart every write answered 0 is there with its
// value, and no write the server refused is.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/temp_dir.h"
#include "server/tree/registry_tree.h"

#ifndef SHD_SERVER_FILE
#define SHD_SERVER_FILE ""
#endif

namespace {

constexpr int kWriters = 4;
constexpr int kRounds = 20;
constexpr int kMaxWritesPerRound = 3000;  // per writer; the kill comes long before
constexpr auto kChildDeadline = std::chrono::seconds(30);

// The settings line of the one password all users of these tests share.
std::string HashLine() { return "password_hash = " + CServerProcess::HashPassword("crash-pw", "", 1000); }

std::string Ini(unsigned port) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nWITH_SSL=0\nCOMPRESSION_LEVEL=1\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT="
         "3000\n";
}

int32_t ValueOf(int writer, int round, int i) { return round * 100000 + i * kWriters + writer; }
std::string NameOf(int round, int i) { return "r" + std::to_string(round) + "_" + std::to_string(i); }

// Waits for a child at most `deadline`, then kills it. Its exit status, or -1.
int Reap(pid_t pid, std::chrono::steady_clock::duration deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Runs `body` in a child process (which ends with _exit, never returning into the test).
template <class Body>
pid_t Spawn(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.IsValid());
    const std::string hash = HashLine();
    ASSERT_FALSE(hash.empty());
    std::ofstream config(m_dir.Path() + "/shd-server.conf");
    config << "[server]\nlisten_address = 127.0.0.1\nport = 0\nlog = 1\ndata_folder = " << m_dir.Path()
           << "\n";
    ExtraSettings(config);
    for (int k = 0; k < kWriters; ++k) config << "[user w" << k << "]\n" << hash << "\n";
    config << "[user admin]\n" << hash << "\nadmin = 1\n";
  }
  void TearDown() override {
    if (m_server > 0) {
      ::kill(m_server, SIGKILL);
      ::waitpid(m_server, nullptr, 0);
    }
  }
  virtual void ExtraSettings(std::ostream &) {}

  // Starts shd-server on the folder; its log goes to server.log there.
  void Launch() {
    CServerLaunch launch;
    launch.arguments = {"--config", m_dir.Path() + "/shd-server.conf"};
    launch.folder = m_dir.Path();
    launch.logFile = m_dir.Path() + "/server.log";
    const CLaunchedServer launched = LaunchServer(launch, std::chrono::seconds(30));
    m_server = launched.pid;
    ASSERT_EQ(0u, launched.firstLine.rfind("listening on ", 0))
        << "server did not start: " << launched.firstLine << ServerLog();
    m_port = launched.port;
  }

  void KillServer() {
    ::kill(m_server, SIGKILL);
    ::waitpid(m_server, nullptr, 0);
    m_server = -1;
  }

  std::string ServerLog() const {
    std::ifstream in(m_dir.Path() + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return "\nserver log:\n" + text.str();
  }

  std::string LogPath(int writer, int round) const {
    return m_dir.Path() + "/writer" + std::to_string(writer) + "-round" + std::to_string(round) + ".log";
  }

  // One writer: creates its directory, then per write i a value set as integer (which must stay)
  // and a string set on it that the server refuses (105). Each answer goes to the log before the
  // next call. Stops at the first answer that is not the server's (the server is gone).
  pid_t SpawnWriter(int writer, int round) {
    const unsigned port = m_port;
    const std::string logPath = LogPath(writer, round);
    return Spawn([=]() -> int {
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      if (log < 0) return 2;
      {
        CShdLibrary lib(Ini(port));
        const std::string login = "w" + std::to_string(writer), dir = "/" + login;
        uint32_t id = 0;
        if (lib.Connect(login.c_str(), "crash-pw", &id) == 0) {
          lib.CreateDirectory(id, "/", login.c_str(), "");
          auto end = std::chrono::steady_clock::now() + kChildDeadline;
          for (int i = 0; i < kMaxWritesPerRound && std::chrono::steady_clock::now() < end; ++i) {
            const std::string name = NameOf(round, i);
            uint32_t rc = lib.SetIntValue(id, dir.c_str(), name.c_str(), ValueOf(writer, round, i));
            std::string line = "S " + std::to_string(i) + " " + std::to_string(rc) + "\n";
            if (::write(log, line.data(), line.size()) < 0) break;
            if (rc != 0 && rc < 100) break;
            if (rc != 0) continue;
            rc = lib.SetStringValue(id, dir.c_str(), name.c_str(), "refused");
            line = "R " + std::to_string(i) + " " + std::to_string(rc) + "\n";
            if (::write(log, line.data(), line.size()) < 0) break;
            if (rc != 0 && rc < 100) break;
          }
        }
        lib.Close();
      }
      ::close(log);
      return 0;
    });
  }

  // An administrator dumping the tree again and again until the server is gone.
  pid_t SpawnDumper() {
    const unsigned port = m_port;
    return Spawn([=]() -> int {
      {
        CShdLibrary lib(Ini(port));
        auto end = std::chrono::steady_clock::now() + kChildDeadline;
        while (std::chrono::steady_clock::now() < end) {
          uint32_t rc = lib.Adm_Dump("admin", "crash-pw", "dump.xml");
          if (rc != 0) break;
        }
        lib.Close();
      }
      return 0;
    });
  }

  // The restarted server's whole tree, through an administrator's dump in a child process.
  void FetchTree(shd::CRegistryTree *tree) {
    const unsigned port = m_port;
    pid_t child = Spawn([=]() -> int {
      uint32_t rc = 1;
      {
        CShdLibrary lib(Ini(port));
        rc = lib.Adm_Dump("admin", "crash-pw", "verify.xml");
        lib.Close();
      }
      return rc == 0 ? 0 : 3;
    });
    ASSERT_EQ(0, Reap(child, std::chrono::seconds(60)));
    ASSERT_EQ(shd::kOk, tree->LoadFromFile(m_dir.Path() + "/verify.xml", nullptr));
  }

  // Every write logged so far against the tree.
  void Verify(int rounds) {
    m_acknowledged = 0;
    shd::CRegistryTree tree;
    ASSERT_NO_FATAL_FAILURE(FetchTree(&tree));
    const shd::CUserInfo admin{"admin", {}, true};
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < kWriters; ++k) {
        std::ifstream log(LogPath(k, round));
        const std::string dir = "/w" + std::to_string(k);
        char kind = 0;
        int i = 0;
        unsigned long rc = 0;
        while (log >> kind >> i >> rc) {
          SCOPED_TRACE("round " + std::to_string(round) + " writer " + std::to_string(k) + " write " +
                       std::to_string(i) + " kind " + kind + " answered " + std::to_string(rc));
          int32_t value = 0;
          const int found = tree.GetIntValue(admin, dir, NameOf(round, i), &value);
          if (kind == 'S' && rc == 0) {
            ASSERT_EQ(shd::kOk, found) << "an acknowledged write is missing";
            ASSERT_EQ(ValueOf(k, round, i), value);
            ++m_acknowledged;
          } else if (kind == 'S' && rc >= 100) {
            ASSERT_EQ(shd::kPathNotFound, found) << "a refused write is there";
          } else if (kind == 'S') {
            // No answer: either outcome is right, but only with the value written.
            if (found == shd::kOk) {
              ASSERT_EQ(ValueOf(k, round, i), value);
            }
          } else {
            // Follows an acknowledged integer set; answered or not, it cannot have replaced it.
            ASSERT_NE(0u, rc) << "a string set on an integer value was accepted";
            ASSERT_EQ(shd::kOk, found) << "a string set replaced the integer";
            ASSERT_EQ(ValueOf(k, round, i), value);
          }
        }
      }
    }
  }

  // Whether a dump is being written (its temporary file exists).
  bool DumpInProgress() const {
    bool found = false;
    DIR *dir = ::opendir(m_dir.Path().c_str());
    if (dir == nullptr) return false;
    while (dirent *entry = ::readdir(dir)) {
      if (std::string(entry->d_name).find(".tmp") != std::string::npos) found = true;
    }
    ::closedir(dir);
    return found;
  }

  // Temporary files of a dump that the kill interrupted (evidence that the kill hit a dump).
  int RemoveDumpLeftovers() {
    int count = 0;
    DIR *dir = ::opendir(m_dir.Path().c_str());
    if (dir == nullptr) return 0;
    while (dirent *entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.find(".tmp") != std::string::npos) {
        ++count;
        ::unlink((m_dir.Path() + "/" + name).c_str());
      }
    }
    ::closedir(dir);
    return count;
  }

  void Run(bool dumping) {
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    std::cout << "seed " << seed << std::endl;
    std::uniform_int_distribution<int> pause(20, 400);
    int killedInDump = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_NO_FATAL_FAILURE(Launch());
      ASSERT_NO_FATAL_FAILURE(Verify(round));
      std::vector<pid_t> children;
      for (int k = 0; k < kWriters; ++k) children.push_back(SpawnWriter(k, round));
      if (dumping) children.push_back(SpawnDumper());
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      // With the dumper, the kill waits (boundedly) for a dump file being written.
      for (int wait = 0; dumping && wait < 20000 && !DumpInProgress(); ++wait) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      KillServer();
      for (pid_t child : children) EXPECT_EQ(0, Reap(child, std::chrono::seconds(60)));
      killedInDump += RemoveDumpLeftovers() > 0 ? 1 : 0;
    }
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(Verify(kRounds));
    std::cout << m_acknowledged << " acknowledged writes there after " << kRounds << " kills";
    if (dumping) std::cout << "; " << killedInDump << " kills interrupted a dump";
    std::cout << std::endl;
    EXPECT_GT(m_acknowledged, 0);
  }

  CTempDir m_dir{"crash"};
  pid_t m_server = -1;
  unsigned m_port = 0;
  long m_acknowledged = 0;
};

TEST_F(CrashTest, AcknowledgedWritesSurviveKills) { Run(false); }

// The same with a tree large enough that dumps take a while, dumped without pause during the writes.
class CrashDuringDumpTest : public CrashTest {
 protected:
  void ExtraSettings(std::ostream &config) override {
    shd::CRegistryTree seed;
    const shd::CUserInfo admin{"admin", {}, true};
    seed.CreateDirectory(admin, "/", "seed", "", nullptr);
    for (int i = 0; i < 20000; ++i) seed.SetIntValue(admin, "/seed", "s" + std::to_string(i), i, nullptr);
    ASSERT_EQ(shd::kOk, seed.SaveToFile(m_dir.Path() + "/data.xml"));
    config << "data_file = data.xml\n";
  }
};

TEST_F(CrashDuringDumpTest, AcknowledgedWritesSurviveKillsDuringDumps) { Run(true); }

}  // namespace
