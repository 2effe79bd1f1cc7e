// shd-server under many clients: library threads that outnumber the server's workers, and
// thousands of idle kept-alive connections beside watchers and writers. Every call must complete
// and every watcher must hear every change; how long the calls take is printed, not asserted (the
// server concurrency benchmark holds the time targets).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/wait.h"

namespace {

// The end wait of a release is generous: a thread still running when the test process exits
// (its wait ran out under load) would race LeakSanitizer's check at exit.
std::string Ini(unsigned port) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT="
         "30000\n";
}

// The [server] lines and users of these runs: 4 workers, the tree in memory, and users whose
// password hashes take 1000 PBKDF2 iterations, so that hundreds of logins do not fill the workers.
std::string FastHash(const std::string &password) {
  const std::string command =
      std::string("'") + SHD_SERVER_FILE + "' --hash-password '" + password + "' --iterations 1000";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  char line[512] = {0};
  const bool ok = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  std::string hash = ok ? line : "";
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;  // "password_hash = ..."
}

std::string ServerLines() {
  return "worker_threads = 4\nstore = memory\n[user alice]\n" + FastHash("alice-pw") +
         "\nadmin = 1\n[user bob]\n" + FastHash("bob-pw") + "\n";
}

// Raises the descriptor limit of this process (and so of the server it starts) to `wanted`, or
// as far as the hard limit allows; the limit reached.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

const std::string kGetVersion =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/"
    "envelope/\" "
    "xmlns:ns=\"urn:SHDRegistry\"><SOAP-ENV:Body><ns:GetVersion/></SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string GetVersionRequest() {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(kGetVersion.size()) + "\r\nSOAPAction: \"\"\r\n\r\n" + kGetVersion;
}

int ConnectLoopback(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct timeval tv {
    30, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one GetVersion on a kept-alive connection and reads its answer (framed by its
// Content-Length); true for a 200 answer that carries a version.
bool AskVersion(int fd) {
  const std::string request = GetVersionRequest();
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  std::string in;
  char block[4096];
  size_t headerEnd = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = in.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || at > headerEnd) return false;
        length = std::stoul(in.substr(at + 16));
        headerEnd += 4;
      }
    }
    if (headerEnd != std::string::npos && in.size() >= headerEnd + length) break;
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    in.append(block, static_cast<size_t>(n));
  }
  return in.rfind("HTTP/1.1 200", 0) == 0 && in.find("m-sVersion") != std::string::npos &&
         in.find("Connection: close") == std::string::npos;
}

// 64 threads of one process, each with its own caller ID on one library copy, against a server
// with 4 workers: every call of every thread completes.
TEST(ServerConcurrency, SixtyFourLibraryThreadsAgainstFourWorkersAllMakeProgress) {
  CServerProcess server({}, ServerLines());
  CShdLibrary lib(Ini(server.Port()));
  uint32_t admin = 0;
  ASSERT_EQ(lib.Connect("alice", "alice-pw", &admin), 0u);
  ASSERT_EQ(lib.CreateDirectory(admin, "/", "load", ""), 0u);
  constexpr int kThreads = 64;
  constexpr int kPairs = 20;
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  std::mutex slowestMutex;
  double slowest = 0;
  // The logins first (each runs the full PBKDF2 on a worker), then all threads at once.
  std::atomic<int> connected{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t caller = 0;
      const bool in = lib.Connect("bob", "bob-pw", &caller) == 0;
      ++connected;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!in) {
        ++failed;
        return;
      }
      const std::string name = "v" + std::to_string(t);
      double mine = 0;
      for (int i = 0; i < kPairs; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        int32_t back = -1;
        const bool ok = lib.SetIntValue(caller, "/load", name.c_str(), i) == 0 &&
                        lib.GetIntValueByName(caller, "/load", name.c_str(), &back) == 0 && back == i;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        mine = std::max(mine, took);
        if (!ok) {
          ++failed;
          return;
        }
        ++completed;
      }
      lib.Disconnect(caller);
      std::lock_guard<std::mutex> lock(slowestMutex);
      slowest = std::max(slowest, mine);
    });
  }
  ASSERT_TRUE(shdtest::WaitUntil([&] { return connected == kThreads; }, std::chrono::seconds(300)));
  go = true;
  for (std::thread &thread : threads) thread.join();
  std::printf("[ info ] %d threads x %d set+get pairs: slowest pair %.3f s\n", kThreads, kPairs, slowest);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(completed.load(), kThreads * kPairs);
  lib.Close();
}

// Watchers: caller IDs with one notification request each on /w, spread over a few library copies
// (each copy has its own notification listener). Every notification is counted by request ID.
std::mutex g_heardMutex;
std::map<uint32_t, int> g_heard;  // request ID -> notifications heard

void SHDC_CALL CountHeard(uint32_t requestId, int32_t, const char *, const char *) {
  std::lock_guard<std::mutex> lock(g_heardMutex);
  ++g_heard[requestId];
}

TEST(ServerConcurrency, ThousandsOfIdleConnectionsBesideWatchersAndWriters) {
  constexpr int kIdle = 2000;
  constexpr int kWatcherLibraries = 20;
  // 200 watchers; a library's listener takes at most 16 connections from one peer.
  constexpr int kWatchersPerLibrary = 10;
  constexpr int kWriters = 4;
  constexpr int kWritesPerWriter = 25;
  ASSERT_GE(RaiseDescriptorLimit(8192), static_cast<rlim_t>(kIdle + 1500)) << "descriptor limit too low";
  CServerProcess server({}, ServerLines());

  // The idle connections: each has been answered once and stays open without a request.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    ASSERT_TRUE(AskVersion(fd)) << "connection " << i;
  }

  std::vector<std::unique_ptr<CShdLibrary>> watcherLibs;
  std::vector<uint32_t> requestIds;
  {
    std::lock_guard<std::mutex> lock(g_heardMutex);
    g_heard.clear();
  }
  CShdLibrary writerLib(Ini(server.Port()));
  uint32_t admin = 0;
  ASSERT_EQ(writerLib.Connect("alice", "alice-pw", &admin), 0u);
  ASSERT_EQ(writerLib.CreateDirectory(admin, "/", "w", ""), 0u);
  for (int l = 0; l < kWatcherLibraries; ++l) {
    watcherLibs.push_back(std::make_unique<CShdLibrary>(Ini(server.Port())));
    for (int w = 0; w < kWatchersPerLibrary; ++w) {
      uint32_t caller = 0, request = 0;
      ASSERT_EQ(watcherLibs.back()->Connect("bob", "bob-pw", &caller), 0u);
      ASSERT_EQ(watcherLibs.back()->AddNotificationRequest(caller, "/w", CountHeard, &request), 0u);
      requestIds.push_back(request);
    }
  }

  // The writers: each its own library copy and thread, set+get in a loop.
  std::vector<std::unique_ptr<CShdLibrary>> writerLibs;
  for (int i = 0; i < kWriters; ++i) writerLibs.push_back(std::make_unique<CShdLibrary>(Ini(server.Port())));
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      CShdLibrary &lib = *writerLibs[static_cast<size_t>(i)];
      uint32_t caller = 0;
      if (lib.Connect("alice", "alice-pw", &caller) != 0) {
        ++failed;
        return;
      }
      const std::string name = "n" + std::to_string(i);
      for (int k = 0; k < kWritesPerWriter; ++k) {
        int32_t back = -1;
        if (lib.SetIntValue(caller, "/w", name.c_str(), k) != 0 ||
            lib.GetIntValueByName(caller, "/w", name.c_str(), &back) != 0 || back != k) {
          ++failed;
          return;
        }
      }
    });
  }
  for (std::thread &writer : writers) writer.join();
  ASSERT_EQ(failed.load(), 0);

  // Each write (the first of each name creates it, the others modify it) reaches every watcher.
  const int changes = kWriters * kWritesPerWriter;
  const bool allHeard = shdtest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(g_heardMutex);
        for (uint32_t id : requestIds) {
          auto found = g_heard.find(id);
          if (found == g_heard.end() || found->second < changes) return false;
        }
        return true;
      },
      std::chrono::seconds(120));
  {
    std::lock_guard<std::mutex> lock(g_heardMutex);
    int fewest = changes;
    for (uint32_t id : requestIds) fewest = std::min(fewest, g_heard[id]);
    std::printf("[ info ] %zu watchers, %d changes: the one that heard least heard %d\n", requestIds.size(),
                changes, fewest);
    for (uint32_t id : requestIds) EXPECT_EQ(g_heard[id], changes) << "request " << id;
  }
  EXPECT_TRUE(allHeard);

  // The idle connections are all still open and answer again.
  int answered = 0;
  for (int fd : idle) answered += AskVersion(fd) ? 1 : 0;
  EXPECT_EQ(answered, kIdle);
  for (int fd : idle) close(fd);
  for (auto &lib : writerLibs) lib->Close();
  for (auto &lib : watcherLibs) lib->Close();
  writerLib.Close();
}

}  // namespace
