// What the benchmark programs share: a scratch folder, a throw-away certificate authority, an
// shd-server child process and private copies of the built library (both through the test
// fixtures, tests/fixtures), timing summaries and process resource readings.
//
// Everything here runs on the benchmark's main thread; nothing is thread-safe unless it says so.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SHDCli.h"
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
