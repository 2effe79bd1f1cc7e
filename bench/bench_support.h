// What the benchmark programs share: a scratch folder, a throw-away certificate authority, an
// shd-server child process and private copies of the built library (both through the test
// fixtures, tests/fixtures), a redis-server child and a small client of it, timing summaries and
// process resource readings. Header only: every bench/*.cpp is a program of its own.
//
// Everything here runs on the benchmark's main thread; nothing is thread-safe unless it says so.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SHDCli.h"
#include "fixtures/loopback.h"
#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline int64_t NanosBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class CScratchFolder : public CTempDir {
 public:
  explicit CScratchFolder(const std::string &tag) : CTempDir("bench-" + tag) {
    if (!IsValid()) throw std::runtime_error("mkdtemp failed");
  }
};

// A certificate authority and one server certificate for 127.0.0.1 / localhost, made with the
// openssl command line in `folder` (tests/fixtures/test_pki.h): ca.pem (trust anchor), server.pem
// (the key encrypted with `password`, then the certificate), key-password (the password on its
// first line).
struct CBenchPki {
  std::string sCAFile, sServerPem, sPasswordFile, sPassword;

  static CBenchPki Make(const std::string &folder, const std::string &password) {
    CTestPki pki(folder);
    const std::string pem = pki.Issue("server", "IP:127.0.0.1,DNS:localhost", password);
    if (pem.empty()) throw std::runtime_error("openssl could not make the benchmark certificates");
    std::ofstream(folder + "/key-password") << password << "\n";
    return {pki.CAFile(), pem, folder + "/key-password", password};
  }
};

// The shd-server program: the --server argument, else $SHD_SERVER, else the one built beside.
inline std::string ServerProgram(const std::string &fromArguments) {
  if (!fromArguments.empty()) return fromArguments;
  const char *env = std::getenv("SHD_SERVER");
  if (env != nullptr && *env != '\0') return env;
  return BuiltServerFile();
}

struct CBenchUser {
  std::string name, password;
};

// shd-server (the program `server`) as a child process on 127.0.0.1 and a free port, with its
// data folder in `folder`; every user is an administrator. The password hashes take few
// iterations: the benchmarks connect rarely and measure the calls after the connect. The
// destructor stops it (SIGTERM, SIGKILL after 5 s); the child also gets SIGTERM should the
// benchmark die first.
class CServerChild : public CServerProcess {
 public:
  CServerChild(const std::string &server, const std::string &folder, const std::vector<CBenchUser> &users,
               const std::string &extraLines)
      : CServerProcess(Admins(users), Options(server, folder, extraLines)) {}

 private:
  static std::vector<CServerUserSpec> Admins(const std::vector<CBenchUser> &users) {
    std::vector<CServerUserSpec> specs;
    for (const CBenchUser &user : users) specs.push_back({user.name, user.password, "", true});
    return specs;
  }
  static CServerOptions Options(const std::string &server, const std::string &folder,
                                const std::string &lines) {
    CServerOptions options;
    options.extraServerLines = lines;
    options.program = server;
    options.folder = folder;
    options.hashIterations = 1000;
    options.stopWithParent = true;
    return options;
  }
};

// Finds a program on PATH; empty when there is none.
inline std::string FindProgram(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    const std::string file = rest.substr(start, end - start) + "/" + name;
    if (end > start && ::access(file.c_str(), X_OK) == 0) return file;
    start = end + 1;
  }
  return {};
}

// A loopback TCP port that was free a moment ago; throws when there is none.
inline unsigned FreeLoopbackPort() {
  const unsigned port = shdtest::FreeLoopbackPort();
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

// A TCP connection to 127.0.0.1:port with TCP_NODELAY and a 5 s receive time-out; -1 on failure.
inline int ConnectLoopback(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A program run as a child process, its standard output and error in `logFile` (left as they are
// when empty). Stop() and the destructor end it (SIGTERM, SIGKILL after 5 s); the child also gets
// SIGTERM should the benchmark die first. argv[0] is looked up on PATH.
class CChildProgram {
 public:
  CChildProgram(const std::vector<std::string> &argv, const std::string &logFile) {
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(125);
      int log = logFile.empty() ? -1 : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~CChildProgram() { Stop(); }
  CChildProgram(const CChildProgram &) = delete;
  CChildProgram &operator=(const CChildProgram &) = delete;

  pid_t Pid() const { return m_pid; }

  // True once the child has ended (it is reaped then).
  bool Exited() {
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_pid = -1;
    return m_pid <= 0;
  }

  void Stop() {
    if (Exited()) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

// Debian's redis-server as a child process on 127.0.0.1 and a free port, with no persistence
// unless `extra` (arguments after the defaults, which override them) asks for it, and its working
// folder and log in `folder`. Stopped with the object (see CChildProgram). Throws when it does not
// start.
class CRedisChild {
 public:
  CRedisChild(const std::string &program, const std::string &folder,
              const std::vector<std::string> &extra = {}) {
    std::filesystem::create_directories(folder);
    for (int attempt = 0; attempt < 5 && m_uiPort == 0; ++attempt) {
      const unsigned port = FreeLoopbackPort();
      std::vector<std::string> argv = {
          program,  "--port",    std::to_string(port),  "--bind",      "127.0.0.1",
          "--save", "",          "--appendonly",        "no",          "--dir",
          folder,   "--logfile", folder + "/redis.log", "--daemonize", "no"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      m_child = std::make_unique<CChildProgram>(argv, "");
      // Ready when it accepts a connection; gone when the port was taken meanwhile.
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline && !m_child->Exited()) {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
          ::close(fd);
          m_uiPort = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (m_uiPort == 0) m_child.reset();
    }
    if (m_uiPort == 0) throw std::runtime_error("redis-server did not start (see " + folder + "/redis.log)");
  }
  unsigned Port() const { return m_uiPort; }
  pid_t Pid() const { return m_child ? m_child->Pid() : -1; }
  void Stop() { m_child.reset(); }

 private:
  std::unique_ptr<CChildProgram> m_child;
  unsigned m_uiPort = 0;
};

// A minimal client of the Redis protocol: SET and GET of short keys on one kept-alive connection.
class CRedisClient {
 public:
  explicit CRedisClient(unsigned port) : m_iSocket(ConnectLoopback(port)) {
    if (m_iSocket < 0) throw std::runtime_error("cannot connect to redis-server");
  }
  ~CRedisClient() { ::close(m_iSocket); }
  CRedisClient(const CRedisClient &) = delete;
  CRedisClient &operator=(const CRedisClient &) = delete;

  bool Set(const std::string &key, const std::string &value) {
    std::string reply;
    return Command({"SET", key, value}, reply) && reply == "+OK";
  }
  // The value, or false for an error or a missing key.
  bool Get(const std::string &key, std::string &value) {
    std::string reply;
    if (!Command({"GET", key}, reply) || reply.empty() || reply[0] != '$' || reply == "$-1") return false;
    const size_t length = std::strtoul(reply.c_str() + 1, nullptr, 10);
    if (!Fill(length + 2)) return false;
    value.assign(m_Input, m_Offset, length);
    m_Offset += length + 2;
    return true;
  }

 private:
  bool Command(std::initializer_list<std::string> words, std::string &reply) {
    std::string out = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string &w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    for (size_t sent = 0; sent < out.size();) {
      ssize_t w = ::send(m_iSocket, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    // The first line of the reply.
    for (;;) {
      const size_t end = m_Input.find("\r\n", m_Offset);
      if (end != std::string::npos) {
        reply.assign(m_Input, m_Offset, end - m_Offset);
        m_Offset = end + 2;
        return true;
      }
      if (!Fill(m_Input.size() - m_Offset + 1)) return false;
    }
  }
  // Reads until at least n unread bytes are buffered.
  bool Fill(size_t n) {
    if (m_Offset > 0 && m_Offset == m_Input.size()) {
      m_Input.clear();
      m_Offset = 0;
    }
    char buffer[65536];
    while (m_Input.size() - m_Offset < n) {
      ssize_t r = ::recv(m_iSocket, buffer, sizeof buffer, 0);
      if (r <= 0) return false;
      m_Input.append(buffer, static_cast<size_t>(r));
    }
    return true;
  }

  int m_iSocket;
  std::string m_Input;
  size_t m_Offset = 0;
};

// The file of the libSHDCli.so this program is linked with, as the loader found it.
inline std::string LinkedLibraryFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void *>(&SHDC_Init), &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("dladdr found no library for SHDC_Init");
  std::error_code ignored;
  std::filesystem::path path = std::filesystem::canonical(info.dli_fname, ignored);
  return path.empty() ? std::string(info.dli_fname) : path.string();
}

// A private instance of the library: the linked library file copied into `folder` with an
// SHDCli.ini ([SHDCli] section with `iniBody`) beside it, then opened with dlopen. Each copy has
// its own settings, connections and threads; it stays mapped until the process ends (the library
// is linked with nodelete), so an instance is made once and closed with Close().
class CLibraryCopy : public CShdLibrary {
 public:
  CLibraryCopy(const std::string &folder, const std::string &iniBody)
      : CShdLibrary(iniBody, folder, LinkedLibraryFile()) {}
};

// Median, 99th percentile and maximum of latencies in nanoseconds (sorts the samples).
struct CLatencySummary {
  size_t count = 0;
  double medianUs = 0, p99Us = 0, maxUs = 0;

  static CLatencySummary Of(std::vector<int64_t> &samples) {
    CLatencySummary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    size_t p99 = (n * 99 + 99) / 100;  // ceil(0.99 n), as a 1-based rank
    p99 = std::min(n, std::max<size_t>(p99, 1)) - 1;
    s.medianUs = static_cast<double>(samples[n / 2]) / 1000.0;
    s.p99Us = static_cast<double>(samples[p99]) / 1000.0;
    s.maxUs = static_cast<double>(samples[n - 1]) / 1000.0;
    return s;
  }
};

// One row of a thread-driven benchmark: operations per second over all clients, the latency of
// one operation, and how many failed.
struct RowResult {
  double opsPerSecond = 0;
  CLatencySummary latency;
  long errors = 0;
};

// Runs `clients` threads, each with its own `op(client, i)` (returns false on error), for the
// row's time (and at most 200000 operations per client).
inline RowResult RunThreadRow(int clients, double seconds, const std::function<bool(int, long)> &op) {
  std::vector<std::vector<int64_t>> samples(static_cast<size_t>(clients));
  std::atomic<long> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      const Clock::time_point end =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      for (long i = 0; i < 200000; ++i) {
        const Clock::time_point before = Clock::now();
        if (before >= end) break;
        if (!op(c, i)) ++errors;
        samples[static_cast<size_t>(c)].push_back(NanosBetween(before, Clock::now()));
      }
    });
  }
  const Clock::time_point start = Clock::now();
  go = true;
  for (auto &t : threads) t.join();
  const double elapsed = SecondsSince(start);
  std::vector<int64_t> all;
  for (auto &s : samples) all.insert(all.end(), s.begin(), s.end());
  RowResult result;
  result.opsPerSecond = static_cast<double>(all.size()) / elapsed;
  result.latency = CLatencySummary::Of(all);
  result.errors = errors;
  return result;
}

// Resident set size of this process in kB (VmRSS of /proc/self/status), -1 when unknown.
inline long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Number of open file descriptors of this process (entries of /proc/self/fd, minus the one
// used to read it).
inline int OpenFdCount() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;
}

// Bytes of heap in use (malloc's allocated blocks, main arena and the others).
inline size_t HeapInUseBytes() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Parses "--name value" options into integers or texts; unknown options are errors.
inline bool TakeOption(int &i, int argc, char **argv, const char *name, std::string &value) {
  if (std::strcmp(argv[i], name) != 0) return false;
  if (i + 1 >= argc) throw std::runtime_error(std::string("missing value after ") + name);
  value = argv[++i];
  return true;
}

inline long ToLong(const std::string &text, long low, long high, const char *name) {
  char *end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high)
    throw std::runtime_error(std::string("bad value for ") + name + ": '" + text + "'");
  return value;
}

inline double ToDouble(const std::string &text, double low, double high, const char *name) {
  char *end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= low && value <= high))
    throw std::runtime_error(std::string("bad value for ") + name + ": '" + text + "'");
  return value;
}

}  // namespace bench
