// The library as its users meet it, packaged: the unpacked Debian packages build and run the C
// and the C++ example with pkg-config and with CMake, their symbols file guards the exports, the
// systemd unit verifies, shd-server tells a service manager when it is ready, and the demo leaves
// nothing behind. The example settings, the README's example and the installed tree:
// install_test.cpp.
#include "install_support.h"

namespace {

using namespace installtest;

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
