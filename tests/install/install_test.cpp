// The library as its users meet it: the example settings of dist/ meet each other, the README's
// example is examples/hello.c and runs, an installed tree (cmake --install into a temporary
// prefix, then moved) builds and runs the C and the C++ example with pkg-config and with CMake,
// using nothing of the source or build tree. The Debian packages, the service manager and the
// demo: deb_packages_test.cpp.
#include "install_support.h"

namespace {

using namespace installtest;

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

}  // namespace
