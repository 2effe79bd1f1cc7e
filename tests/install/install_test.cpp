// The library as its users meet it: the example settings of dist/ meet each other, the README's
// example is examples/hello.c and runs, an installed tree (cmake --install into a temporary
// prefix, then moved) and the unpacked Debian packages each build and run the C and the C++
// example with pkg-config and with CMake, using nothing of the source or build tree; the systemd
// unit verifies, and shd-server tells a service manager when it is ready.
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

namespace {

const std::string kSource = SHD_SOURCE_DIR;
const std::string kBuild = SHD_BINARY_DIR;

using Outcome = shdtest::CShellRun;

std::string Quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command with standard error joined to its output.
Outcome Sh(const std::string &command) { return shdtest::RunShell("(" + command + ") 2>&1"); }

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// The value of "key = value" (either file's syntax) in an example settings file; empty if absent.
std::string SettingOf(const std::string &text, const std::string &key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(^|\n)" + key + "[ \t]*=[ \t]*([^\r\n]*)"))) return m[2];
  return "";
}

// Compiler flags of this build's sanitizer, so that examples link with an instrumented library.
std::string SanitizerFlags() { return SHD_SANITIZE_FLAGS; }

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
void ExpectExampleRan(const Outcome &run, const std::string &what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("label=Caf\xC3\xA9 speed=42 ratio=0.5 running=1"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("/running (request "), std::string::npos) << run.output;
}

// Builds examples/hello.c and hello.cpp against an installed tree through pkg-config (the module
// name given; a tree unpacked under a sysroot is found through PKG_CONFIG_SYSROOT_DIR) and returns
// the two programs.
std::vector<std::string> BuildWithPkgConfig(const std::string &pkgconfigDir, const std::string &module,
                                            const std::string &outDir, const std::string &sysroot = "") {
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
std::vector<std::string> BuildWithCMake(const std::string &prefix, const std::string &outDir) {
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

std::string ExtractReadmeExample() {
  const std::string readme = ReadFile(kSource + "/README.md");
  size_t section = readme.find("\n## A short example\n");
  if (section == std::string::npos) return "";
  size_t begin = readme.find("\n```c\n", section);
  size_t next = readme.find("\n## ", section + 1);
  if (begin == std::string::npos || begin > next) return "";
  begin += 6;
  size_t end = readme.find("\n```\n", begin);
  return end == std::string::npos ? "" : readme.substr(begin, end + 1 - begin);
}

// ---- Example settings -----------------------------------------------------------------------------

TEST(ExampleSettings, MeetAsTheyStand) {
  const std::string server = ReadFile(kSource + "/dist/shd-server.ini.example");
  ASSERT_FALSE(server.empty());
  EXPECT_EQ(SettingOf(server, "tls_pem_file"), "");
  EXPECT_NE(server.find("To switch TLS on"), std::string::npos);
  // The example and the installed working settings of the library both meet the server's.
  for (const char *name : {"/dist/SHDCli.ini.example", "/dist/SHDCli.ini"}) {
    SCOPED_TRACE(name);
    const std::string client = ReadFile(kSource + name);
    ASSERT_FALSE(client.empty());
    EXPECT_EQ(SettingOf(client, "SRV_PORT"), SettingOf(server, "port"));
    EXPECT_EQ(SettingOf(client, "SRV_ADDR"), SettingOf(server, "listen_address"));
    // Plain HTTP, so no key file is needed, any free port for the listener, and how to switch TLS on.
    EXPECT_EQ(SettingOf(client, "WITH_SSL"), "0");
    EXPECT_EQ(SettingOf(client, "CLI_PORT"), "0");
    EXPECT_NE(client.find("To switch TLS on"), std::string::npos);
  }
}

// Every key the server's settings reader takes is in the man page and in server/README.md, and
// the example settings use current keys only (no "log", the former form of log_level).
TEST(ExampleSettings, TheServerManPageAndReadmeNameEveryKey) {
  const std::string reader = ReadFile(kSource + "/server/service/server_settings.cpp");
  const std::string man = ReadFile(kSource + "/dist/man/shd-server.8");
  const std::string readme = ReadFile(kSource + "/server/README.md");
  std::vector<std::string> keys;
  // The users' keys, and the rows of the [server] keys' table.
  const std::regex named("(key == |\n *\\{)\"([a-z_]+)\"");
  for (auto it = std::sregex_iterator(reader.begin(), reader.end(), named); it != std::sregex_iterator();
       ++it)
    keys.push_back((*it)[2]);
  ASSERT_GT(keys.size(), 40u);
  for (const std::string &key : keys) {
    EXPECT_TRUE(std::regex_search(man, std::regex("\\b" + key + "\\b"))) << key << " is not in the man page";
    EXPECT_NE(readme.find(key), std::string::npos) << key << " is not in server/README.md";
  }
  const std::string example = ReadFile(kSource + "/dist/shd-server.ini.example");
  EXPECT_FALSE(std::regex_search(example, std::regex("(^|\n)log[ \t]*="))) << example;
  EXPECT_EQ(SettingOf(example, "log_level"), "info");
}

TEST(ExampleSettings, TheBuiltExamplesRunWithThem) {
  CTempDir dir("example");
  ASSERT_TRUE(dir.IsValid());
  ExampleServer server(SHD_SERVER_FILE, dir.Path());
  ExpectExampleRan(server.RunClient(kBuild + "/bin/shd-hello-c"), "hello.c");
  ExpectExampleRan(server.RunClient(kBuild + "/bin/shd-hello-c"), "hello.c, second run");
  ExpectExampleRan(server.RunClient(kBuild + "/bin/shd-hello-cpp"), "hello.cpp");
}

TEST(ExampleSettings, AWrongPasswordIsReportedWithItsText) {
  CTempDir dir("example");
  ASSERT_TRUE(dir.IsValid());
  ExampleServer server(SHD_SERVER_FILE, dir.Path());
  for (const char *program : {"/bin/shd-hello-c", "/bin/shd-hello-cpp"}) {
    SCOPED_TRACE(program);
    Outcome run = Sh("cd " + Quote(dir.Path()) + " && SHDCLI_INI=" + Quote(dir.Path() + "/SHDCli.ini") +
                     " SHD_LOGIN=alice SHD_PASSWORD=wrong " + Quote(kBuild + program));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("connect: 102, server: unknown login or wrong password"), std::string::npos)
        << run.output;
  }
}

// ---- The README's example ---------------------------------------------------------------------------

TEST(ReadmeExample, IsExamplesHelloCAndRunsAgainstShdServer) {
  const std::string code = ExtractReadmeExample();
  ASSERT_FALSE(code.empty()) << "no C block in the README's section \"A short example\"";
  EXPECT_EQ(code, ReadFile(kSource + "/examples/hello.c"));

  CTempDir dir("readme");
  ASSERT_TRUE(dir.IsValid());
  const std::string source = dir.Write("readme_example.c", code);
  const std::string program = dir.Path() + "/readme_example";
  // As "Your own program" compiles it: the build tree's headers and library, with an rpath.
  Outcome cc =
      Sh(Quote(SHD_C_COMPILER) + " -std=c11 -Wall -Wextra -Werror -I" + Quote(kSource + "/include") + " -I" +
         Quote(kBuild + "/include") + " " + Quote(source) + " -L" + Quote(kBuild + "/lib") +
         " -lSHDCli -Wl,-rpath," + Quote(kBuild + "/lib") + " " + SanitizerFlags() + " -o " + Quote(program));
  ASSERT_EQ(cc.status, 0) << cc.output;
  ExampleServer server(SHD_SERVER_FILE, dir.Path());
  ExpectExampleRan(server.RunClient(program), "README example");
}

// ---- cmake --install into a temporary prefix -------------------------------------------------------

TEST(InstalledTree, BuildsAndRunsTheExamplesWithPkgConfigAndCMake) {
  CTempDir dir("install");
  ASSERT_TRUE(dir.IsValid());
  const std::string staged = dir.Path() + "/staged", prefix = dir.Path() + "/moved";
  Outcome install =
      Sh(Quote(SHD_CMAKE_COMMAND) + " --install " + Quote(kBuild) + " --prefix " + Quote(staged));
  ASSERT_EQ(install.status, 0) << install.output;
  // Moved after installing: nothing may point back at the staged prefix.
  ASSERT_EQ(::rename(staged.c_str(), prefix.c_str()), 0);
  const std::string lib = prefix + "/" SHD_LIBDIR;
  for (const std::string &file : {lib + "/libSHDCli.so",
                                  lib + "/libSHDCli.so.1",
                                  lib + "/libSHDCli.so.1.0.0",
                                  lib + "/SHDCli.ini",
                                  lib + "/SHDCli.ini.example",
                                  prefix + "/include/SHDCli.h",
                                  prefix + "/include/SHDCli_version.h",
                                  lib + "/pkgconfig/shdcli.pc",
                                  lib + "/cmake/SHDCli/SHDCliConfig.cmake",
                                  lib + "/cmake/SHDCli/SHDCliConfigVersion.cmake",
                                  prefix + "/bin/shd-server",
                                  prefix + "/bin/shdcli",
                                  prefix + "/share/shdcli/SHDCli.ini.example",
                                  prefix + "/share/shdcli/shd-server.ini.example",
                                  prefix + "/share/man/man8/shd-server.8",
                                  prefix + "/share/man/man1/shdcli.1",
                                  prefix + "/share/shdcli/wsdl/SHDRegistry.wsdl",
                                  prefix + "/share/shdcli/wsdl/SHDRegistry.xsd",
                                  prefix + "/share/shdcli/wsdl/SHDNotification.wsdl",
                                  prefix + "/share/shdcli/wsdl/SHDNotification.xsd"}) {
    EXPECT_TRUE(Exists(file)) << file;
  }
  EXPECT_EQ(Sh("readlink " + Quote(lib + "/libSHDCli.so")).output, "libSHDCli.so.1\n");
  EXPECT_NE(Sh("readelf -d " + Quote(lib + "/libSHDCli.so.1.0.0")).output.find("[libSHDCli.so.1]"),
            std::string::npos);
  // One pkg-config name, and the packaged service files stay out of a plain installation.
  EXPECT_EQ(Sh("ls -A " + Quote(lib + "/pkgconfig")).output, "shdcli.pc\n");
  EXPECT_FALSE(Exists(prefix + "/etc"));
  // The installed documents are the ones the server serves, in the form code generators read.
  for (const char *wsdl : {"SHDRegistry.wsdl", "SHDNotification.wsdl"}) {
    const std::string text = ReadFile(prefix + "/share/shdcli/wsdl/" + wsdl);
    EXPECT_NE(text.find("urn:SHD"), std::string::npos) << wsdl;
    EXPECT_NE(text.find("elementFormDefault=\"qualified\""), std::string::npos) << wsdl;
  }

  ExampleServer server(prefix + "/bin/shd-server", dir.Path());
  for (const std::string &program : BuildWithPkgConfig(lib + "/pkgconfig", "shdcli", dir.Path()))
    ExpectExampleRan(server.RunClient(program), program);
  for (const std::string &program : BuildWithCMake(prefix, dir.Path() + "/cmake-build"))
    ExpectExampleRan(server.RunClient(program), program);
  // The installed command-line client finds the installed library by itself.
  Outcome version = server.RunClient(prefix + "/bin/shdcli", "version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_NE(version.output.find("library 1."), std::string::npos) << version.output;
}

// The first five minutes of a user of an installed tree: the installed server settings with one
// user added by the documented commands, the installed library settings as they are, hello.c built
// with pkg-config from the prefix, run from its own folder, from another one and from "/", and
// shdcli beside it. The installed settings name the fixed port 55000, so the run has a loopback of
// its own (a network namespace) where that port is surely free.
const char kFirstRunScript[] = R"SH(set -eu
prefix=$1 work=$2 libdir=$3 cc=$4 source=$5 flags=$6
[ -z "${IN_OWN_NETWORK:-}" ] || ip link set lo up
cd "$work"
cp "$prefix/share/shdcli/shd-server.ini.example" shd-server.ini
printf '[user alice]\nadmin = 1\n' >> shd-server.ini
printf '%s\n' alice-pw | "$prefix/bin/shd-server" --hash-password --iterations 1000 >> shd-server.ini
"$prefix/bin/shd-server" --config shd-server.ini > server.out 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
tries=0
until grep -q '^listening on' server.out; do
  kill -0 $server 2>/dev/null || { echo "server ended:"; cat server.out; exit 10; }
  tries=$((tries + 1)); [ $tries -lt 1200 ] || { echo "server did not start"; exit 11; }
  sleep 0.05
done
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
unset SHDCLI_INI LD_LIBRARY_PATH
"$cc" -std=c11 -Wall -Wextra -Werror "$source/examples/hello.c" -o hello $(pkg-config --cflags --libs shdcli) \
  -Wl,-rpath,"$(pkg-config --variable=libdir shdcli)" $flags
export SHD_LOGIN=alice SHD_PASSWORD=alice-pw
echo "== here"; ./hello
mkdir -p elsewhere && cd elsewhere && echo "== elsewhere" && ../hello
cd / && echo "== root" && "$work/hello"
echo "== shdcli"; "$prefix/bin/shdcli" get /hello speed
echo "== doctor"; "$prefix/bin/shdcli" doctor
)SH";

TEST(InstalledTree, TheFirstRunWorksWithTheInstalledSettingsFromAnyFolder) {
  CTempDir dir("first-run");
  ASSERT_TRUE(dir.IsValid());
  const std::string prefix = dir.Path() + "/prefix", work = dir.Path() + "/work";
  Outcome install =
      Sh(Quote(SHD_CMAKE_COMMAND) + " --install " + Quote(kBuild) + " --prefix " + Quote(prefix));
  ASSERT_EQ(install.status, 0) << install.output;
  ASSERT_EQ(Sh("mkdir " + Quote(work)).status, 0);
  const std::string script = dir.Write("first-run.sh", kFirstRunScript);
  const std::string arguments = " " + Quote(prefix) + " " + Quote(work) + " " + Quote(SHD_LIBDIR) + " " +
                                Quote(SHD_C_COMPILER) + " " + Quote(kSource) + " " + Quote(SanitizerFlags());
  const bool ownNetwork = Sh("unshare -rn ip link set lo up").status == 0;
  Outcome run = Sh((ownNetwork ? "IN_OWN_NETWORK=1 unshare -rn sh " : "sh ") + Quote(script) + arguments);
  if (!ownNetwork && run.output.find("Address already in use") != std::string::npos)
    GTEST_SKIP() << "no network namespace here, and port 55000 is taken";
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char *where : {"== here\n", "== elsewhere\n", "== root\n"}) {
    const size_t at = run.output.find(where);
    ASSERT_NE(at, std::string::npos) << where << run.output;
    EXPECT_NE(run.output.find("label=Caf\xC3\xA9 speed=42 ratio=0.5 running=1", at), std::string::npos)
        << where << run.output;
  }
  EXPECT_NE(run.output.find("== shdcli\ninteger 42\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("FAIL"), std::string::npos) << run.output;
}

// ---- Debian packages -------------------------------------------------------------------------------
// Built from a copy of the tree with dpkg-buildpackage and checked with lintian by the test
// debian_packages_build (tests/install/build_debian_packages.sh), which these tests need.

const std::string kDebDir = kBuild + "/debian-packages";

std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

std::string ProjectVersion() {
  return std::to_string(SHDCLI_TEST_VERSION_MAJOR) + "." + std::to_string(SHDCLI_TEST_VERSION_MINOR) + "." +
         std::to_string(SHDCLI_TEST_VERSION_PATCH);
}

std::string DebFile(const std::string &name) {
  const std::string arch =
      name == "python3-shdcli" ? "all" : FirstLine(Sh("dpkg --print-architecture").output);
  return kDebDir + "/" + name + "_" + ProjectVersion() + "_" + arch + ".deb";
}

std::string DebField(const std::string &name, const std::string &key) {
  return FirstLine(Sh("dpkg-deb -f " + Quote(DebFile(name)) + " " + key).output);
}

// The packages' control files (conffiles, symbols, maintainer scripts) of one package.
std::string DebControlFile(const std::string &name, const std::string &file, const std::string &folder) {
  const std::string control = folder + "/control-" + name;
  Outcome extract =
      Sh("rm -rf " + Quote(control) + " && dpkg-deb -e " + Quote(DebFile(name)) + " " + Quote(control));
  EXPECT_EQ(extract.status, 0) << extract.output;
  return ReadFile(control + "/" + file);
}

const char *const kDebPackages[] = {"libshdcli1", "libshdcli-dev", "shd-server", "shdcli", "python3-shdcli"};

// The packages are built with the distribution's flags whatever this build's are, so only the
// plain build makes and checks them.
bool PackagesAreBuiltHere() { return SanitizerFlags().empty(); }

TEST(DebPackages, UnpackedTheyServeAndBuildAndRunTheExamples) {
  if (!PackagesAreBuiltHere()) GTEST_SKIP() << "the plain build makes and checks the packages";
  // debian/changelog names the version the project builds.
  EXPECT_EQ(
      FirstLine(Sh("dpkg-parsechangelog -l " + Quote(kSource + "/debian/changelog") + " -S Version").output),
      ProjectVersion());
  CTempDir dir("deb");
  ASSERT_TRUE(dir.IsValid());
  const std::string root = dir.Path() + "/root";
  for (const char *name : kDebPackages) {
    ASSERT_TRUE(Exists(DebFile(name))) << DebFile(name);
    Outcome unpack = Sh("dpkg-deb -x " + Quote(DebFile(name)) + " " + Quote(root));
    ASSERT_EQ(unpack.status, 0) << unpack.output;
  }
  const std::string version = ProjectVersion();
  EXPECT_EQ(DebField("libshdcli1", "Multi-Arch"), "same");
  EXPECT_EQ(DebField("libshdcli-dev", "Multi-Arch"), "same");
  EXPECT_NE(DebField("libshdcli1", "Depends").find("libssl3"), std::string::npos);
  EXPECT_NE(DebField("libshdcli-dev", "Depends").find("libshdcli1 (= " + version + ")"), std::string::npos);
  // From the symbols file: the version that first had the functions the program uses.
  EXPECT_NE(DebField("shdcli", "Depends").find("libshdcli1 (>= 1.0.0)"), std::string::npos);
  EXPECT_NE(DebField("python3-shdcli", "Depends").find("libshdcli1 (>= " + version + ")"), std::string::npos);
  EXPECT_NE(DebField("shd-server", "Depends").find("systemd-sysusers"), std::string::npos);

  // The library in the multiarch folder, with its symbols file of the 55 functions.
  const std::string multiarch = FirstLine(Sh("dpkg-architecture -qDEB_HOST_MULTIARCH").output);
  ASSERT_FALSE(multiarch.empty());
  const std::string lib = root + "/usr/lib/" + multiarch;
  EXPECT_TRUE(Exists(lib + "/libSHDCli.so.1.0.0"));
  EXPECT_EQ(Sh("ls " + Quote(root + "/usr/lib") + " | grep -c SHDCli").output, "0\n");
  const std::string symbols = DebControlFile("libshdcli1", "symbols", dir.Path());
  EXPECT_EQ(Sh("printf '%s' " + Quote(symbols) + " | grep -c '^ SHDC_[A-Za-z0-9_]*@Base 1.0.0$'").output,
            "55\n")
      << symbols;
  EXPECT_EQ(Sh("printf '%s' " + Quote(symbols) + " | grep -c '^ '").output, "55\n") << symbols;
  // The library's settings: a conffile in /etc, found beside the library through a link.
  EXPECT_EQ(DebControlFile("libshdcli1", "conffiles", dir.Path()), "/etc/shdcli/SHDCli.ini\n");
  EXPECT_EQ(Sh("readlink " + Quote(lib + "/SHDCli.ini")).output, "/etc/shdcli/SHDCli.ini\n");
  const std::string librarySettings = ReadFile(root + "/etc/shdcli/SHDCli.ini");
  EXPECT_EQ(librarySettings, ReadFile(kSource + "/dist/SHDCli.ini"));
  // Man pages compressed; the pkg-config module once, with the fixed prefix.
  EXPECT_TRUE(Exists(root + "/usr/share/man/man8/shd-server.8.gz"));
  EXPECT_TRUE(Exists(root + "/usr/share/man/man1/shdcli.1.gz"));
  EXPECT_EQ(Sh("ls -A " + Quote(lib + "/pkgconfig")).output, "shdcli.pc\n");
  EXPECT_NE(ReadFile(lib + "/pkgconfig/shdcli.pc").find("prefix=/usr\n"), std::string::npos);

  // The server's package: its settings (a conffile) keep the tree in the service's state folder;
  // the unit runs it as its own user, whom sysusers.d creates.
  const std::string ini = ReadFile(root + "/etc/shd-server/shd-server.ini");
  EXPECT_EQ(SettingOf(ini, "data_file"), "/var/lib/shd-server/tree.xml");
  EXPECT_EQ(SettingOf(ini, "data_folder"), "/var/lib/shd-server");
  EXPECT_EQ(SettingOf(ini, "port"), SettingOf(librarySettings, "SRV_PORT"));
  EXPECT_EQ(DebControlFile("shd-server", "conffiles", dir.Path()), "/etc/shd-server/shd-server.ini\n");
  const std::string unit = ReadFile(root + "/lib/systemd/system/shd-server.service");
  for (const char *line :
       {"Type=notify", "User=shd-server", "StateDirectory=shd-server", "NoNewPrivileges=yes",
        "ProtectSystem=strict", "ExecStart=/usr/bin/shd-server --config /etc/shd-server/shd-server.ini",
        "ExecReload=/bin/kill -HUP $MAINPID"})
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  EXPECT_NE(ReadFile(root + "/usr/lib/sysusers.d/shd-server.conf").find("\nu shd-server "),
            std::string::npos);
  const std::string postinst = DebControlFile("shd-server", "postinst", dir.Path());
  EXPECT_NE(postinst.find("systemd-sysusers"), std::string::npos) << postinst;
  EXPECT_NE(postinst.find("ini=/etc/shd-server/shd-server.ini"), std::string::npos) << postinst;
  EXPECT_NE(postinst.find("chown root:shd-server \"$ini\""), std::string::npos) << postinst;

  // The packaged server with its packaged settings (the state folder moved here) and a first user
  // added as the settings file says; the library's packaged settings with that server's port.
  ASSERT_EQ(Sh("mkdir " + Quote(dir.Path() + "/state")).status, 0);
  const std::string usr = root + "/usr";
  ExampleServer server(usr + "/bin/shd-server", dir.Path(),
                       std::regex_replace(ini, std::regex("/var/lib/shd-server"), dir.Path() + "/state"),
                       librarySettings);
  // examples/hello.c and hello.cpp built against libshdcli-dev with pkg-config and with CMake.
  for (const std::string &program : BuildWithPkgConfig(lib + "/pkgconfig", "shdcli", dir.Path(), root))
    ExpectExampleRan(server.RunClient(program), program);
  for (const std::string &program : BuildWithCMake(usr, dir.Path() + "/cmake-build"))
    ExpectExampleRan(server.RunClient(program), program);
  // shdcli has no rpath: it finds the library where the loader looks.
  Outcome cli = server.RunClient(usr + "/bin/shdcli", "ls /", lib);
  EXPECT_EQ(cli.status, 0) << cli.output;
  EXPECT_NE(cli.output.find("hello/"), std::string::npos) << cli.output;

  // The architecture-independent Python package loads the library through the dynamic loader.
  Outcome imported = Sh("env -u SHDCLI_LIBRARY LD_LIBRARY_PATH=" + Quote(lib) +
                        " PYTHONPATH=" + Quote(usr + "/lib/python3/dist-packages") +
                        " /usr/bin/python3 -c 'import shdcli; shdcli.Library.load(); "
                        "print([l for l in open(\"/proc/self/maps\") if \"libSHDCli\" in l][0])'");
  EXPECT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find(lib + "/libSHDCli.so.1.0.0"), std::string::npos) << imported.output;
}

// The package build runs dpkg-gensymbols at its strictest level: an export that the library gains
// or loses without debian/libshdcli1.symbols saying so fails it. Checked as for the next release
// (dpkg counts a listed symbol as lost only in a version later than the one that lists it).
TEST(DebPackages, TheSymbolsFileFailsTheBuildWhenAnExportChanges) {
  if (!PackagesAreBuiltHere()) GTEST_SKIP() << "the plain build makes and checks the packages";
  const std::string tree = kDebDir + "/shdcli";
  const std::string multiarch = FirstLine(Sh("dpkg-architecture -qDEB_HOST_MULTIARCH").output);
  const std::string library = tree + "/debian/libshdcli1/usr/lib/" + multiarch + "/libSHDCli.so.1.0.0";
  ASSERT_TRUE(Exists(library)) << library;
  const std::string symbols = ReadFile(kSource + "/debian/libshdcli1.symbols");
  ASSERT_NE(symbols.find("\n SHDC_Dump@Base 1.0.0\n"), std::string::npos);
  CTempDir dir("symbols");
  ASSERT_TRUE(dir.IsValid());
  auto check = [&](const std::string &text) {
    const std::string file = dir.Write("libshdcli1.symbols", text);
    return Sh("cd " + Quote(tree) + " && dpkg-gensymbols -plibshdcli1 -Pdebian/libshdcli1 -I" + Quote(file) +
              " -e" + Quote(library) + " -v1.0.1 -c4 -O" + Quote(dir.Path() + "/out"));
  };
  Outcome same = check(symbols);
  EXPECT_EQ(same.status, 0) << same.output;
  Outcome added = check(std::regex_replace(symbols, std::regex("\n SHDC_Dump@Base 1.0.0\n"), "\n"));
  EXPECT_NE(added.status, 0) << added.output;
  EXPECT_NE(added.output.find("SHDC_Dump"), std::string::npos) << added.output;
  Outcome lost = check(symbols + " SHDC_NotThere@Base 1.0.0\n");
  EXPECT_NE(lost.status, 0) << lost.output;
  EXPECT_NE(lost.output.find("SHDC_NotThere"), std::string::npos) << lost.output;
}

TEST(DebPackages, TheSystemdUnitVerifies) {
  if (Sh("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  CTempDir dir("unit");
  ASSERT_TRUE(dir.IsValid());
  // The unit names the installed path of the server; here it is this build's.
  const std::string unit = std::regex_replace(ReadFile(kSource + "/dist/systemd/shd-server.service"),
                                              std::regex("/usr/bin/shd-server"), SHD_SERVER_FILE);
  const std::string file = dir.Write("shd-server.service", unit);
  Outcome verify = Sh("systemd-analyze verify --man=no " + Quote(file));
  EXPECT_EQ(verify.status, 0) << verify.output;
  // Unknown keys and bad values are only warnings for systemd: there must be none.
  EXPECT_EQ(verify.output, "");
}

// ---- Readiness under a service manager -----------------------------------------------------------

TEST(ServiceReadiness, TheServerSaysReadyOnceItListensAndStoppingAtTheEnd) {
  CTempDir dir("notify");
  ASSERT_TRUE(dir.IsValid());
  const std::string socketPath = dir.Path() + "/notify.sock";
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  std::unique_ptr<int, void (*)(int *)> closer(&sock, [](int *s) { ::close(*s); });

  const std::string config = dir.Write("s.ini", "[server]\nlisten_address = 127.0.0.1\nport = 0\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    ::execl(SHD_SERVER_FILE, SHD_SERVER_FILE, "--config", config.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  auto receive = [&](int seconds) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0) return std::string();
    char buffer[512];
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  const std::string ready = receive(30);
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  // By then the server has announced where it listens.
  char first[128] = {0};
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 30000), 0);
  ASSERT_GT(::read(fds[0], first, sizeof first - 1), 0);
  ::close(fds[0]);
  EXPECT_EQ(std::string(first).compare(0, 13, "listening on "), 0) << first;

  ::kill(pid, SIGTERM);
  const std::string stopping = receive(30);
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
}

}  // namespace

// ---- The demo ------------------------------------------------------------------------------------------

namespace {

std::vector<std::string> FolderEntries(const std::string &folder) {
  Outcome list = Sh("ls -A " + Quote(folder));
  std::vector<std::string> names;
  std::istringstream lines(list.output);
  for (std::string name; std::getline(lines, name);) names.push_back(name);
  return names;
}

TEST(Demo, RunsTwiceLeavingTheLibraryFolderAndNothingElseBehind) {
  const std::string demo = kBuild + "/bin/shd-demo";
  if (!Exists(demo)) GTEST_SKIP() << "no demo in this build";
  const std::vector<std::string> before = FolderEntries(kBuild + "/lib");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Outcome outcome = Sh("env -u SHDCLI_INI " + Quote(demo));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("\ndone\n"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find(" ! "), std::string::npos) << outcome.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(outcome.output, m, std::regex("dumped to (/tmp/shd-demo-[A-Za-z0-9]+)/")))
        << outcome.output;
    EXPECT_FALSE(Exists(m[1])) << m[1] << " is still there";
    EXPECT_EQ(FolderEntries(kBuild + "/lib"), before);
  }
}

}  // namespace
