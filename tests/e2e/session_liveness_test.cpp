// Sessions of clients that are gone: a watching client killed with SIGKILL (it never says
// Disconnect) loses its caller ID by session_timeout, or its notification requests and caller ID
// by listener_dead_after once its listener refuses connections. Each ending is logged once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/loopback.h"
#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/wait.h"

namespace {

std::string Ini(unsigned port) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT="
         "3000\n";
}

// The "callers" number of the server's /health page; -1 when it cannot be read.
int Callers(unsigned port) {
  const std::string in =
      shdtest::ExchangeOnce(static_cast<uint32_t>(port),
                            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 30);
  const size_t at = in.find("\"callers\":");
  return at == std::string::npos ? -1 : std::atoi(in.c_str() + at + 10);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// `shdcli watch /w` as bob, its standard output on a pipe (read end returned).
pid_t StartWatcher(const std::string &iniFile, int *output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    setenv("SHD_LOGIN", "bob", 1);
    setenv("SHD_PASSWORD", "bob-pw", 1);
    const std::string cli = std::string(SHD_BINARY_DIR) + "/bin/shdcli";
    execl(cli.c_str(), cli.c_str(), "--ini", iniFile.c_str(), "watch", "/w", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  *output = fds[0];
  return pid;
}

// A `shdcli watch /w` (bob, a caller ID of its own) and a writer (alice) on `server`: started,
// and the watcher heard a change of /w. `k` is the writer's last value of /w/n.
struct CWatchedDirectory {
  pid_t watcher = -1;
  int output = -1;
  uint32_t writer = 0;
  int k = 0;
};

::testing::AssertionResult StartWatched(CServerProcess &server, CShdLibrary &lib, CWatchedDirectory *w) {
  const std::string iniFile = server.Folder() + "/watcher.ini";
  {
    std::ofstream ini(iniFile);
    ini << "[SHDCli]\n" << Ini(server.Port());
  }
  w->watcher = StartWatcher(iniFile, &w->output);
  if (w->watcher <= 0) return ::testing::AssertionFailure() << "shdcli watch did not start";
  if (lib.Connect("alice", "alice-pw", &w->writer) != 0u) return ::testing::AssertionFailure() << "connect";
  if (lib.CreateDirectory(w->writer, "/", "w", "") != 0u) return ::testing::AssertionFailure() << "create /w";
  // The watcher is in place once it prints a change.
  const bool heard = shdtest::WaitUntil([&] {
    lib.SetIntValue(w->writer, "/w", "n", ++w->k);
    pollfd p{w->output, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  });
  if (!heard) return ::testing::AssertionFailure() << "the watcher heard no change";
  return ::testing::AssertionSuccess();
}

struct LivenessCase {
  const char *label;
  const char *serverLines;
  const char *logLine;  // what the server logs, once, when the killed client's session ends
};

class SessionLiveness : public ::testing::TestWithParam<LivenessCase> {};

TEST_P(SessionLiveness, ClientKilledWithoutDisconnectLosesItsSession) {
  const LivenessCase &c = GetParam();
  CServerProcess server(CServerProcess::DefaultUsers(), std::string("store = memory\n") + c.serverLines,
                        true);
  CShdLibrary lib(Ini(server.Port()));
  CWatchedDirectory w;
  ASSERT_TRUE(StartWatched(server, lib, &w));
  const pid_t watcher = w.watcher;
  const int output = w.output;
  const uint32_t writer = w.writer;
  int k = w.k;
  EXPECT_EQ(Callers(server.Port()), 2);

  ASSERT_EQ(kill(watcher, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
  close(output);

  // The writer goes on writing (so its own session stays alive, and the dead listener keeps
  // being tried) until the killed client's caller ID is gone.
  const bool gone = shdtest::WaitUntil([&] {
    EXPECT_EQ(lib.SetIntValue(writer, "/w", "n", ++k), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Callers(server.Port()) == 1;
  });
  EXPECT_TRUE(gone) << c.label;
  // A while longer: the ending is not logged again.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(lib.SetIntValue(writer, "/w", "n", ++k), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Callers(server.Port()), 1);
  lib.Close();
  ASSERT_TRUE(server.Stop());
  const std::string log = ReadFile(server.LogFile());
  EXPECT_EQ(Count(log, c.logLine), 1u) << c.label << "\n"
                                       << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SessionLiveness,
    ::testing::Values(LivenessCase{"session_timeout", "session_timeout = 2\nlistener_dead_after = 0\n",
                                   "(session_timeout); 1 notification request(s) dropped"},
                      LivenessCase{
                          "listener_dead_after", "listener_dead_after = 1\nlistener_dead_ends_session = 1\n",
                          "(listener_dead_after): 1 notification request(s) dropped, caller ID closed"}),
    [](const ::testing::TestParamInfo<LivenessCase> &info) {
      return std::string(info.param.label[0] == 's' ? "SessionTimeout" : "ListenerDeadAfter");
    });

// Reads what the watcher printed so far (without waiting) and appends it to *text.
void ReadSoFar(int fd, std::string *text) {
  char block[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    const ssize_t n = read(fd, block, sizeof block);
    if (n <= 0) return;
    text->append(block, static_cast<size_t>(n));
  }
}

// A server with 256 descriptors and many more client connections than that: the server keeps
// descriptors for its notifications, so its own shortage is never taken for a dead listener and
// the watcher's requests stay; the writer's open connection is served throughout.
TEST(SessionLivenessDescriptors, ServersOwnShortageKeepsTheWatchersRequests) {
  CServerOptions options;
  options.extraServerLines =
      "store = memory\nlistener_dead_after = 1\nnotify_timeout = 1\nnotify_threads = 4\n";
  options.logToFile = true;
  char scratch[] = "/tmp/shd-nofile-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string wrapper = std::string(scratch) + "/shd-server-256";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nulimit -n 256 || exit 1\nexec '" << BuiltServerFile() << "' \"$@\"\n";
  }
  ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
  options.program = wrapper;
  CServerProcess server(CServerProcess::DefaultUsers(), options);
  ASSERT_NE(server.Port(), 0u);
  CShdLibrary lib(Ini(server.Port()));
  CWatchedDirectory w;
  ASSERT_TRUE(StartWatched(server, lib, &w));
  const pid_t watcher = w.watcher;
  const int output = w.output;
  const uint32_t writer = w.writer;
  int k = w.k;

  // 600 connections that hold every descriptor the server would give them.
  const auto floodStart = std::chrono::steady_clock::now();
  std::vector<int> flood;
  for (int i = 0; i < 600; ++i) {
    const int fd = shdtest::ConnectLoopback(static_cast<uint32_t>(server.Port()));
    if (fd >= 0) flood.push_back(fd);
  }
  EXPECT_EQ(flood.size(), 600u);
  // The server has met its limit once it closes connections of the flood.
  const bool full = shdtest::WaitUntil([&] {
    for (int fd : flood) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) return true;
    }
    return false;
  });
  EXPECT_TRUE(full) << "the server never refused a connection of the flood";
  // Writes for several times listener_dead_after while the flood holds.
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(lib.SetIntValue(writer, "/w", "n", ++k), 0u) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int fd : flood) close(fd);
  // The watcher still hears: its requests were kept.
  std::string heard;
  ASSERT_EQ(lib.CreateValue(writer, "/w", "after", 2), 0u);
  EXPECT_TRUE(shdtest::WaitUntil([&] {
    ReadSoFar(output, &heard);
    return heard.find("/w/after") != std::string::npos;
  })) << heard.substr(heard.size() > 2000 ? heard.size() - 2000 : 0);
  EXPECT_EQ(Callers(server.Port()), 2);
  kill(watcher, SIGTERM);
  int status = 0;
  waitpid(watcher, &status, 0);
  close(output);
  lib.Close();
  ASSERT_TRUE(server.Stop());
  const auto floodSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count();
  const std::string log = ReadFile(server.LogFile());
  // Hundreds of refused connections, one line per 10 s interval.
  EXPECT_LE(Count(log, "refused: descriptor"), static_cast<size_t>(floodSeconds / 10 + 1)) << log;
  EXPECT_EQ(Count(log, "listener_dead_after"), 0u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_GE(Count(log, "the last 36 are kept for notifications"), 1u)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  unlink(wrapper.c_str());
  rmdir(scratch);
}

}  // namespace
