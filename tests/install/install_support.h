// The install tests' shared pieces (install_test.cpp, deb_packages_test.cpp): the source and build
// folders, shell quoting, files and settings, an example server, and the examples built and run
// against an installed or unpacked tree.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/server_process.h"
#include "fixtures/shell.h"
#include "fixtures/temp_dir.h"

#ifndef SHD_SERVER_FILE
#define SHD_SERVER_FILE ""
#endif

namespace installtest {

inline const std::string kSource = SHD_SOURCE_DIR;
inline const std::string kBuild = SHD_BINARY_DIR;

using Outcome = shdtest::CShellRun;

inline std::string Quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command with standard error joined to its output.
inline Outcome Sh(const std::string &command) { return shdtest::RunShell("(" + command + ") 2>&1"); }

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// The value of "key = value" (either file's syntax) in an example settings file; empty if absent.
inline std::string SettingOf(const std::string &text, const std::string &key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(^|\n)" + key + "[ \t]*=[ \t]*([^\r\n]*)"))) return m[2];
  return "";
}

// Compiler flags of this build's sanitizer, so that examples link with an instrumented library.
inline std::string SanitizerFlags() { return SHD_SANITIZE_FLAGS; }

// shd-server started from dist/shd-server.ini.example (or other settings given) with the user alice
// (password alice-pw) added as the README says, on a free port (--port 0); SHDCli.ini.example (or
// the library settings given) with that port is the library's settings file. Stopped (SIGTERM,
// then SIGKILL) by the destructor.
class ExampleServer {
 public:
  ExampleServer(const std::string &serverFile, const std::string &folder,
                const std::string &settings = ReadFile(kSource + "/dist/shd-server.ini.example"),
                const std::string &librarySettings = ReadFile(kSource + "/dist/SHDCli.ini.example"))
      : m_sFolder(folder) {
    const std::string config = folder + "/shd-server.ini";
    Outcome hash =
        Sh("printf '%s\\n' alice-pw | " + Quote(serverFile) + " --hash-password --iterations 1000");
    if (hash.status != 0) throw std::runtime_error("--hash-password failed: " + hash.output);
    std::ofstream(config) << settings << "[user alice]\n" << hash.output;
    CServerLaunch launch;
    launch.program = serverFile;
    launch.arguments = {"--config", config, "--port", "0"};
    launch.folder = folder;
    const CLaunchedServer launched = LaunchServer(launch, std::chrono::seconds(30));
    m_pid = launched.pid;
    if (launched.port == 0) {
      Stop();
      throw std::runtime_error("shd-server did not start: '" + launched.firstLine + "'");
    }
    const std::string port = std::to_string(launched.port);
    std::string ini = librarySettings;
    ini = std::regex_replace(ini, std::regex("\nSRV_PORT=[0-9]+"), "\nSRV_PORT=" + port);
    m_sIniFile = folder + "/SHDCli.ini";
    std::ofstream(m_sIniFile) << ini;
  }
  ~ExampleServer() { Stop(); }
  ExampleServer(const ExampleServer &) = delete;
  ExampleServer &operator=(const ExampleServer &) = delete;

  // Runs a program as a user of this server: the library's settings through SHDCLI_INI, alice's
  // login, nothing of the build tree on the library path (only the folder given, if any).
  Outcome RunClient(const std::string &program, const std::string &arguments = "",
                    const std::string &libraryPath = "") const {
    const std::string path = libraryPath.empty() ? "" : " LD_LIBRARY_PATH=" + Quote(libraryPath);
    return Sh("cd " + Quote(m_sFolder) + " && env -u LD_LIBRARY_PATH" + path +
              " SHDCLI_INI=" + Quote(m_sIniFile) + " SHD_LOGIN=alice SHD_PASSWORD=alice-pw " +
              Quote(program) + " " + arguments);
  }

 private:
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      ::usleep(50000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  std::string m_sFolder;
  std::string m_sIniFile;
  pid_t m_pid = -1;
};

// What both examples print when everything worked.
inline void ExpectExampleRan(const Outcome &run, const std::string &what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("label=Caf\xC3\xA9 speed=42 ratio=0.5 running=1"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("/running (request "), std::string::npos) << run.output;
}

// Builds examples/hello.c and hello.cpp against an installed tree through pkg-config (the module
// name given; a tree unpacked under a sysroot is found through PKG_CONFIG_SYSROOT_DIR) and returns
// the two programs.
inline std::vector<std::string> BuildWithPkgConfig(const std::string &pkgconfigDir, const std::string &module,
                                                   const std::string &outDir,
                                                   const std::string &sysroot = "") {
  const std::string pc =
      "PKG_CONFIG_PATH=" + Quote(pkgconfigDir) + " PKG_CONFIG_LIBDIR=" + Quote(pkgconfigDir) +
      (sysroot.empty() ? "" : " PKG_CONFIG_SYSROOT_DIR=" + Quote(sysroot)) + " pkg-config ";
  Outcome libdir = Sh(pc + "--variable=libdir " + module);
  EXPECT_EQ(libdir.status, 0) << libdir.output;
  std::string dir = libdir.output.substr(0, libdir.output.find('\n'));
  const std::string flags =
      "$(" + pc + "--cflags --libs " + module + ") -Wl,-rpath," + Quote(dir) + " " + SanitizerFlags();
  const std::string c = outDir + "/hello-c-" + module, cpp = outDir + "/hello-cpp-" + module;
  Outcome cc = Sh(Quote(SHD_C_COMPILER) + " -std=c11 -Wall -Wextra -Werror -pedantic-errors " +
                  Quote(kSource + "/examples/hello.c") + " -o " + Quote(c) + " " + flags);
  EXPECT_EQ(cc.status, 0) << cc.output;
  Outcome cxx = Sh(Quote(SHD_CXX_COMPILER) + " -std=c++17 -Wall -Wextra -Werror " +
                   Quote(kSource + "/examples/hello.cpp") + " -o " + Quote(cpp) + " " + flags);
  EXPECT_EQ(cxx.status, 0) << cxx.output;
  return {c, cpp};
}

// Builds both examples with CMake's find_package(SHDCli) against a prefix.
inline std::vector<std::string> BuildWithCMake(const std::string &prefix, const std::string &outDir) {
  const std::string flags = SanitizerFlags();
  Outcome configure =
      Sh(Quote(SHD_CMAKE_COMMAND) + " -S " + Quote(kSource + "/tests/install/consumer") + " -B " +
         Quote(outDir) + " -DCMAKE_PREFIX_PATH=" + Quote(prefix) +
         " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DSHD_EXAMPLES_DIR=" + Quote(kSource + "/examples") +
         " -DCMAKE_C_COMPILER=" + Quote(SHD_C_COMPILER) + " -DCMAKE_CXX_COMPILER=" + Quote(SHD_CXX_COMPILER) +
         " -DCMAKE_C_FLAGS=" + Quote(flags) + " -DCMAKE_CXX_FLAGS=" + Quote(flags));
  EXPECT_EQ(configure.status, 0) << configure.output;
  Outcome build = Sh(Quote(SHD_CMAKE_COMMAND) + " --build " + Quote(outDir));
  EXPECT_EQ(build.status, 0) << build.output;
  // The consumer prints where find_package found the package: it must be the given prefix.
  EXPECT_NE(configure.output.find("SHDCli package: " + prefix + "/"), std::string::npos) << configure.output;
  return {outDir + "/hello-c", outDir + "/hello-cpp"};
}

}  // namespace installtest
