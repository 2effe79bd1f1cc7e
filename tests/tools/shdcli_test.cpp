// shdcli as a user runs it: the built program against shd-server on loopback, its exit status,
// its standard output (parsed where it is JSON) and its standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"

namespace {

using nlohmann::json;

struct CRun {
  int status = -1;  // the exit status, or -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

// A running shdcli with its standard output and error read through pipes.
class CCli {
 public:
  CCli(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
       const std::string &cwd = "") {
    int out[2], err[2];
    // O_CLOEXEC closes these descriptors in any program started later by exec, while the copies
    // dup2 makes on 1 and 2 stay open. So shdcli holds just its own two streams, and no other
    // process started by the tests keeps a write end alive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // Standard input is empty, so a read ends at once instead of waiting for whoever runs the
      // tests.
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::setsid();  // no terminal: a password prompt cannot open /dev/tty
      // A failed chdir ends the child with 126 and a failed execv with 127, both apart from the
      // statuses 0 to 5 that the tests expect of shdcli. _exit leaves out the exit handlers and
      // buffers copied from the test process.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::unsetenv("SHD_LOGIN");
      ::unsetenv("SHD_PASSWORD");
      ::unsetenv("SHDCLI_INI");
      // Set after the three variables are removed, so a login, password or settings file from the
      // tester's own environment cannot reach the program. The rest of the environment is
      // inherited.
      for (const auto &e : env) ::setenv(e.first.c_str(), e.second.c_str(), 1);
      // The pointers lead into the strings of args, which stay alive until execv replaces the
      // process. execv wants the program name first and a null pointer last.
      std::vector<char *> argv{const_cast<char *>(SHD_CLI_FILE)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(SHD_CLI_FILE, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Only the read ends stay in the parent. Were its write ends still open, the pipes would never
    // report their end after the child is gone.
    m_out = out[0];
    m_err = err[0];
  }
  // The child is killed only while nobody has reaped it: after a successful waitpid its number may
  // belong to another process. A test that leaves early through an ASSERT therefore leaves no
  // shdcli running.
  ~CCli() {
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
    ::close(m_err);
  }
  // Reads standard output until it holds a whole line more than `lines`, at most timeoutMs.
  bool WaitLines(size_t lines, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (LineCount() < lines && std::chrono::steady_clock::now() < deadline) Pump(100);
    // The count covers all output since the start, not the lines since the last call: WaitLines(1,
    // ...) followed by WaitLines(2, ...) waits for one further line. A line still without its line
    // feed is not counted.
    return LineCount() >= lines;
  }
  // Reads until standard error holds the text, at most timeoutMs.
  bool WaitError(const std::string &text, int timeoutMs) { return WaitFor(m_run.err, text, timeoutMs); }
  // Reads until standard output holds the text, at most timeoutMs.
  bool WaitOutput(const std::string &text, int timeoutMs) { return WaitFor(m_run.out, text, timeoutMs); }
  // A last piece without a line feed is returned as a line too, so call WaitLines() first and use
  // only the lines it has vouched for.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(m_run.out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // To be called before Finish() has reaped the child, while the process number is still its own.
  void Signal(int signal) { ::kill(m_pid, signal); }
  // Waits for the exit at most timeoutMs, then kills it (status -1).
  CRun Finish(int timeoutMs = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // The pipes are read while waiting, because a child that has filled one blocks in its write
    // and never exits. If the time runs out, the status stays -1 and m_exited stays false, which
    // leaves the kill to the destructor.
    while (!m_exited && std::chrono::steady_clock::now() < deadline) {
      Pump(50);
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        // Death by a signal gives -1. A status of 0 after Signal() thus shows that shdcli caught
        // the signal and ended by itself.
        m_run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    // The child may have exited with output still in the pipes. Each round takes up to 4096 bytes
    // from each pipe, until one brings nothing.
    while (Pump(0)) {
    }
    return m_run;
  }

 private:
  // The stream is a reference to m_run.out or m_run.err, which Pump() extends, so each round of
  // the loop sees the new text. The search covers everything read since the start, so text that
  // arrived earlier is found without waiting.
  bool WaitFor(const std::string &stream, const std::string &text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (stream.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) Pump(100);
    return stream.find(text) != std::string::npos;
  }
  size_t LineCount() const {
    return static_cast<size_t>(std::count(m_run.out.begin(), m_run.out.end(), '\n'));
  }
  // One round of poll and read over both pipes. True means that bytes arrived; a timeout and the
  // end of both streams give false, which is what ends the draining loop in Finish().
  bool Pump(int timeoutMs) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return false;
    bool any = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // Once the writer is gone and the pipe is empty, poll may report POLLHUP alone; read then
      // returns 0 and nothing is appended.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? m_run.out : m_run.err).append(buffer, static_cast<size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t m_pid = -1;
  int m_out = -1, m_err = -1;
  bool m_exited = false;
  CRun m_run;
};

CRun RunCli(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
            const std::string &cwd = "") {
  CCli cli(args, env, cwd);
  return cli.Finish();
}

// A loopback port that nothing listens on.
unsigned ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port is left at 0 from the initialization, so bind picks a free one and getsockname tells
  // which. Closing the socket without ever listening makes a later connect to that port fail.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool WaitForText(const std::string &file, const std::string &text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The file is opened and read anew in each round, since another process is writing it. A file
  // that does not exist yet reads as empty and simply means another wait of 50 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives each test a server of its own, so no directory or value carries over from one test to the
// next. Cli() and Json() run commands as alice with the password in env; a test that acts as
// someone else calls RunCli() with As() and changes env first.
class Shdcli : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<CServerProcess>(CServerProcess::DefaultUsers(), "log = 1\n", true);
    env = {{"SHD_PASSWORD", "alice-pw"}};
  }
  std::vector<std::string> As(std::vector<std::string> args, const std::string &user = "alice") {
    // The connection options go in front, so args may start with a command or with a further
    // global option such as --raw. As({"get", "/plant", "speed"}, "bob") ends in "--user bob get
    // /plant speed".
    std::vector<std::string> all = {"--server", "127.0.0.1:" + std::to_string(server->Port()), "--no-tls",
                                    "--user", user};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  CRun Cli(std::vector<std::string> args) { return RunCli(As(std::move(args)), env); }
  json Json(std::vector<std::string> args) {
    // Cli() puts the connection options before this, so --json still stands ahead of the command.
    // Output that is not JSON makes parse throw, which fails the test.
    args.insert(args.begin(), "--json");
    CRun run = Cli(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out);
  }

  std::unique_ptr<CServerProcess> server;
  std::map<std::string, std::string> env;
};

TEST(ShdcliUsage, HelpAndVersionGoToStandardOutput) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "watch"}, {"ls", "--help"}}) {
    // Run without login, password or server: help has to work before anything is configured.
    CRun run = RunCli(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_NE(run.out.find("usage: shdcli"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  CRun version = RunCli({"--version"});
  EXPECT_EQ(version.status, 0);
  // Searching backwards from position 0 can match only at 0, so this asks whether the output
  // starts with the text.
  EXPECT_EQ(version.out.rfind("shdcli ", 0), 0u) << version.out;
}

// The manual page keeps up with the program: every command (the first word of each entry under
// "Commands:") and every --option of the usage text is described there.
TEST(ShdcliUsage, TheManualPageNamesEveryCommandAndOption) {
  std::ifstream file(std::string(SHD_SOURCE_DIR) + "/dist/man/shdcli.1");
  ASSERT_TRUE(file.is_open());
  std::stringstream text;
  text << file.rdbuf();
  std::string page = text.str();
  // roff writes the hyphens of options as \-.
  for (size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;) page.erase(at, 1);
  std::istringstream usage(RunCli({"--help"}).out);
  std::vector<std::string> commands, options;
  bool inCommands = false;
  for (std::string line; std::getline(usage, line);) {
    // Only two kinds of line switch the state: "Commands:" opens the section and a line starting
    // with "Global options" closes it. All others leave it as it was.
    if (line == "Commands:" || line.rfind("Global options", 0) == 0) inCommands = line == "Commands:";
    // An entry is indented by exactly two blanks; deeper lines continue the one above and are
    // passed over. From "  ls PATH" the next blank is found at 4, so 4 - 2 = 2 characters are
    // taken: "ls".
    if (inCommands && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    for (size_t at = 0; (at = line.find("--", at)) != std::string::npos;) {
      // The name runs on over small letters and hyphens, so "--give-up N" yields "--give-up". If
      // it reaches the end of the line, end is npos: substr then takes the rest, and moving to
      // line.size() ends the loop.
      const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
      options.push_back(line.substr(at, end - at));
      at = end == std::string::npos ? line.size() : end;
    }
  }
  // If the layout of the usage text changed and the parsing above found nothing, the loops below
  // would pass without checking anything. These two lower limits make that a failure.
  ASSERT_GT(commands.size(), 15u);
  ASSERT_GT(options.size(), 10u);
  for (const std::string &command : commands) {
    // A command counts as described only where a roff line starts with a bold macro and its name,
    // hence the line feed in each search text; a mention in running text is not enough. Options
    // may stand anywhere on the page.
    const bool described = page.find("\n.B " + command) != std::string::npos ||
                           page.find("\n.BR " + command + " ") != std::string::npos ||
                           page.find("\n.BI " + command + " ") != std::string::npos ||
                           page.find("\n.BI \"" + command + " ") != std::string::npos;
    EXPECT_TRUE(described) << command;
  }
  for (const std::string &option : options) EXPECT_NE(page.find(option), std::string::npos) << option;
}

TEST(ShdcliUsage, ArgumentsAreCheckedBeforeAnythingConnects) {
  // The server is a closed port: a command that got as far as connecting would fail with 3.
  const std::string server = "127.0.0.1:" + std::to_string(ClosedPort());
  // Login and password are both present, so the faulty argument is the one reason left for a
  // refusal.
  const std::map<std::string, std::string> env = {{"SHD_PASSWORD", "x"}, {"SHD_LOGIN", "alice"}};
  // Each row is wrong in one respect. 4294967296 is 2 to the power of 32, one more than 32 bits
  // can hold, and "12x" has a character left over after the number. The rights "rw" are too short,
  // while the "rw----" of the next row has the right length, so that row gets as far as "robot".
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"ls"}, "wrong number of arguments for 'ls'"},
      {{"get", "/a"}, "wrong number of arguments for 'get'"},
      {{"set", "/a", "b", "integer", "12x"}, "not a 32-bit integer"},
      {{"set", "/a", "b", "integer", "4294967296"}, "not a 32-bit integer"},
      {{"set", "/a", "b", "boolean", "yes"}, "not a boolean"},
      {{"set", "/a", "b", "float", ""}, "not a number"},
      {{"set", "/a", "b", "colour", "red"}, "unknown type 'colour'"},
      {{"rights", "/a", "bob", "user", "rw"}, "rights are 6 characters"},
      {{"rights", "/a", "bob", "robot", "rw----"}, "user or group"},
      {{"watch", "--rich", "colour", "/a"}, "--rich wants value, type or path"},
      {{"watch", "--count", "-1", "/a"}, "--count wants a whole number"},
      {{"ls", "-x", "/a"}, "unknown option -x"},
      {{"xml", "put", "/a", "f"}, "xml wants get, set or add"},
      {{"admin", "explode"}, "unknown admin command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--server", server, "--no-tls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CRun run = RunCli(args, env);
    EXPECT_EQ(run.status, 2) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  CRun badServer = RunCli({"--server", "nowhere", "ls", "/"}, env);
  EXPECT_EQ(badServer.status, 2);
  EXPECT_NE(badServer.err.find("HOST:PORT"), std::string::npos);
  CRun noLogin = RunCli({"--server", server, "--no-tls", "ls", "/"}, {{"SHD_PASSWORD", "x"}});
  EXPECT_EQ(noLogin.status, 2);
  EXPECT_NE(noLogin.err.find("no login"), std::string::npos);
  // The login is given and the password is not. With no terminal and an empty standard input the
  // program cannot ask for one, so it has to give up.
  CRun noPassword = RunCli({"--server", server, "--no-tls", "--user", "alice", "ls", "/"});
  EXPECT_EQ(noPassword.status, 2);
  EXPECT_NE(noPassword.err.find("no password"), std::string::npos);
  // A well-formed command then meets the closed port: a connection failure, named.
  CRun unreachable = RunCli({"--server", server, "--no-tls", "--timeout", "2", "ls", "/"}, env);
  // Two numberings meet here: 3 is the exit class for a failed connection or login, and the 4 in
  // brackets is the number of the result itself.
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_NE(unreachable.err.find("communication failure (server not reachable or answer unreadable) (4)"),
            std::string::npos)
      << unreachable.err;
}

TEST_F(Shdcli, EveryOperationThroughTheLibrary) {
  ASSERT_EQ(Cli({"mkdir", "/", "plant"}).status, 0);
  ASSERT_EQ(Cli({"set", "/plant", "speed", "integer", "-42"}).status, 0);
  ASSERT_EQ(Cli({"set", "/plant", "label", "string", "x (integer)"}).status, 0);
  // "bool" is accepted for "boolean"; the type query below answers with the long name.
  ASSERT_EQ(Cli({"set", "/plant", "on", "bool", "true"}).status, 0);
  ASSERT_EQ(Cli({"set", "/plant", "ratio", "float", "0.1"}).status, 0);

  // A text that looks like a type stays a quoted text; other values print bare.
  EXPECT_EQ(Cli({"get", "/plant", "label"}).out, "string \"x (integer)\"\n");
  EXPECT_EQ(Cli({"get", "/plant", "speed"}).out, "integer -42\n");
  EXPECT_EQ(Cli({"get", "/plant", "ratio"}).out, "float 0.1\n");
  EXPECT_EQ(Cli({"--raw", "get", "/plant", "label"}).out, "x (integer)\n");
  EXPECT_EQ(Cli({"type", "/plant", "on"}).out, "boolean\n");
  EXPECT_EQ(Cli({"count", "/plant"}).out, "0 directories, 4 values\n");
  // The values are listed in the order in which they were set, not by name: "speed" stands before
  // "label".
  EXPECT_EQ(Cli({"ls", "-l", "/plant"}).out,
            "speed integer -42\nlabel string \"x (integer)\"\non boolean true\nratio float 0.1\n");

  // Status 1 is the answer "no", not a failure. It is also given when the directory that should
  // hold the item is missing, as with /nowhere below.
  CRun yes = Cli({"exists", "/plant"}), no = Cli({"exists", "/plant", "missing"}),
       value = Cli({"exists", "/plant", "on"});
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.out, "directory\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(no.out, "no\n");
  EXPECT_EQ(value.out, "value\n");
  EXPECT_EQ(Cli({"exists", "/nowhere", "x"}).status, 1);

  // XML out and in, dump and reload.
  CRun xml = Cli({"xml", "get", "/plant"});
  ASSERT_EQ(xml.status, 0);
  EXPECT_NE(xml.out.find("<directory name=\"plant\">"), std::string::npos);
  const std::string xmlFile = server->Folder() + "/plant.xml", dumpFile = server->Folder() + "/dump.xml";
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before the next command reads it.
  std::ofstream(xmlFile) << xml.out;
  ASSERT_EQ(Cli({"mkdir", "/", "copy"}).status, 0);
  // The root of the document is the directory "plant", so it arrives as /copy/plant. Adding it
  // again is refused because it exists, while "set" accepts the existing one.
  EXPECT_EQ(Cli({"xml", "add", "/copy", xmlFile}).status, 0);
  EXPECT_EQ(Cli({"xml", "add", "/copy", xmlFile}).status, 4);  // exists now
  EXPECT_EQ(Cli({"xml", "set", "/copy", xmlFile}).status, 0);
  EXPECT_EQ(Cli({"get", "/copy/plant", "label"}).out, "string \"x (integer)\"\n");
  ASSERT_EQ(Cli({"dump", "/plant", dumpFile}).status, 0);
  ASSERT_EQ(Cli({"mkdir", "/", "restored"}).status, 0);
  EXPECT_EQ(Cli({"reload", "/restored", dumpFile}).status, 0);
  EXPECT_EQ(Cli({"get", "/restored/plant", "speed"}).out, "integer -42\n");
  // The file is missing on the client's side, so the status is 5 for a local failure and not 4 for
  // a refusal by the server.
  EXPECT_EQ(Cli({"reload", "/restored", server->Folder() + "/none.xml"}).status, 5);

  // Rename, rights, delete.
  EXPECT_EQ(Cli({"mv", "/", "copy", "copy2"}).status, 0);
  EXPECT_EQ(Cli({"exists", "/copy2"}).status, 0);
  EXPECT_EQ(Cli({"rights", "/plant", "bob", "user", "r-----"}).status, 0);
  // The user comes from As() and the password from env, so both have to change together. Alice's
  // password must be back before the next Cli(), which always goes as alice.
  env["SHD_PASSWORD"] = "bob-pw";
  EXPECT_EQ(RunCli(As({"get", "/plant", "speed"}, "bob"), env).out, "integer -42\n");
  // Bob was given "r-----": the read above succeeds and this write is refused.
  CRun denied = RunCli(As({"set", "/plant", "speed", "int", "1"}, "bob"), env);
  EXPECT_EQ(denied.status, 4);
  EXPECT_NE(denied.err.find("access denied (106)"), std::string::npos) << denied.err;
  env["SHD_PASSWORD"] = "alice-pw";
  EXPECT_EQ(Cli({"rm", "/plant", "on"}).status, 0);
  // The directory still holds "plant", the copy made above, so a plain rmdir is refused; --force
  // removes it with its content.
  CRun notEmpty = Cli({"rmdir", "/", "copy2"});
  EXPECT_EQ(notEmpty.status, 4);
  EXPECT_NE(notEmpty.err.find("(109)"), std::string::npos);
  EXPECT_EQ(Cli({"rmdir", "--force", "/", "copy2"}).status, 0);
  EXPECT_EQ(Cli({"ls", "/"}).out, "plant/\nrestored/\n");

  // Versions and an administration command (its file stays inside the server's data folder).
  CRun version = Cli({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("server "), std::string::npos);
  EXPECT_EQ(Cli({"admin", "dump", "admin-dump.xml"}).status, 0);
  EXPECT_TRUE(std::ifstream(server->Folder() + "/admin-dump.xml").good());
}

TEST_F(Shdcli, JsonDocumentsAndFailures) {
  ASSERT_EQ(Cli({"mkdir", "/", "a"}).status, 0);
  ASSERT_EQ(Cli({"mkdir", "/a", "b"}).status, 0);
  // The text holds a quote, a backslash and a line feed, three characters that JSON must escape;
  // after parsing they have to come back unchanged.
  ASSERT_EQ(Cli({"set", "/a/b", "t", "string", "quote \" and \\ and\nline"}).status, 0);
  ASSERT_EQ(Cli({"set", "/a", "n", "integer", "7"}).status, 0);

  json value = Json({"get", "/a/b", "t"});
  EXPECT_EQ(value["type"], "string");
  EXPECT_EQ(value["value"], "quote \" and \\ and\nline");
  // Compared with a number: an integer value must be a JSON number, since the string "7" would not
  // be equal to 7.
  EXPECT_EQ(Json({"get", "/a", "n"})["value"], 7);
  json tree = Json({"ls", "-lR", "/a"});
  EXPECT_EQ(tree["path"], "/a");
  ASSERT_EQ(tree["values"].size(), 1u);
  EXPECT_EQ(tree["values"][0]["value"], 7);
  ASSERT_EQ(tree["directories"].size(), 1u);
  EXPECT_EQ(tree["directories"][0]["path"], "/a/b");
  EXPECT_EQ(tree["directories"][0]["values"][0]["name"], "t");
  // Only direct children count: /a holds the directory b and the value n, and the t inside /a/b is
  // left out.
  json counts = Json({"count", "/a"});
  EXPECT_EQ(counts["directories"], 1);
  EXPECT_EQ(counts["values"], 1);

  // A failure names the result with its text and number, and sorts it into an exit class.
  CRun missing = Cli({"get", "/a", "nothing"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_NE(missing.err.find("path or item not found (103)"), std::string::npos) << missing.err;
  CRun missingJson = Cli({"--json", "get", "/a", "nothing"});
  EXPECT_EQ(missingJson.status, 4);
  // With --json the error is a document on standard output, and the exit status is the same as in
  // the text form.
  json error = json::parse(missingJson.out);
  EXPECT_EQ(error["error"]["code"], 103);
  EXPECT_EQ(error["error"]["text"], "path or item not found");
  env["SHD_PASSWORD"] = "wrong";
  CRun badLogin = Cli({"ls", "/"});
  EXPECT_EQ(badLogin.status, 3);
  EXPECT_NE(badLogin.err.find("unknown login or wrong password (102)"), std::string::npos) << badLogin.err;
}

TEST_F(Shdcli, PasswordFromAFileAndSettingsFromIni) {
  const std::string passwordFile = server->Folder() + "/pw", ini = server->Folder() + "/client.ini";
  // The file ends with a line feed, so the login below succeeds only if that is not taken as part
  // of the password.
  std::ofstream(passwordFile) << "alice-pw\n";
  std::ofstream(ini) << "[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=" << server->Port()
                     << "\nWITH_SSL=0\nCLI_PORT=0\n";
  // No --server, --no-tls or environment is given: the address, the port and the choice of plain
  // HTTP can come only from the settings file, and the password only from its own file.
  CRun run = RunCli({"--ini", ini, "--user", "alice", "--password-file", passwordFile, "count", "/"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0 directories, 0 values\n");
  CRun missing =
      RunCli({"--ini", ini, "--user", "alice", "--password-file", passwordFile + ".none", "count", "/"});
  // An unreadable password file ranks with missing arguments (2), unlike the files that dump and
  // reload work on (5).
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read the password file"), std::string::npos);
}

TEST_F(Shdcli, WatchPrintsEventsAndEndsCleanlyOnSigterm) {
  ASSERT_EQ(Cli({"mkdir", "/", "w"}).status, 0);
  CCli watch(As({"--json", "watch", "--rich", "value", "/w"}), env);
  // The first line says that the watch is in place. A change made before it could be missed, and
  // the test would then wait in vain.
  ASSERT_TRUE(watch.WaitLines(1, 30000));
  json start = json::parse(watch.Lines()[0]);
  ASSERT_EQ(start["event"], "watching");
  // The number by which the server's log names this watch; it is needed at the end to find the
  // matching disconnect.
  const unsigned caller = start["caller"];
  ASSERT_EQ(Cli({"set", "/w", "x", "integer", "5"}).status, 0);
  ASSERT_TRUE(watch.WaitLines(2, 30000));
  json event = json::parse(watch.Lines()[1]);
  EXPECT_EQ(event["path"], "/w");
  EXPECT_EQ(event["name"], "x");
  EXPECT_EQ(event["data"], "5");
  watch.Signal(SIGTERM);
  CRun run = watch.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  // It removed its request and disconnected: the server no longer knows the caller.
  EXPECT_TRUE(WaitForText(server->LogFile(), "caller " + std::to_string(caller) + " disconnected", 30000));

  // --count ends the watch by itself; the text form names the action and the item.
  CCli counted(As({"watch", "--count", "1", "/w"}), env);
  // In the text form this notice goes to standard error. Standard output carries the events alone,
  // so it can be compared as a whole below.
  ASSERT_TRUE(counted.WaitError("shdcli: watching /w", 30000));
  ASSERT_EQ(Cli({"set", "/w", "x", "integer", "6"}).status, 0);
  CRun done = counted.Finish();
  EXPECT_EQ(done.status, 0) << done.err;
  // The item was set to 5 in the first half of the test, so setting it to 6 reports a
  // modification.
  EXPECT_EQ(done.out, "modified /w/x\n");
  // No change happens during this run; the time limit ends it, and that counts as success.
  EXPECT_EQ(RunCli(As({"watch", "--for", "1", "/w"}), env).status, 0);
}

// Without a parameter `admin dump` and `admin reload` use the server's default_dump_file; a local
// file that cannot be written or read is a local failure (5) naming the file and the reason.
TEST_F(Shdcli, AdminDumpWithoutAParameterAndLocalFileErrors) {
  ASSERT_EQ(Cli({"mkdir", "/", "kept"}).status, 0);
  CRun dump = Cli({"admin", "dump"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  std::ifstream written(server->Folder() + "/dump.xml");
  const std::string xml((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(xml.find("kept"), std::string::npos) << xml;
  // Works without --force because the directory is empty. The reload then has to bring it back
  // from the dump alone.
  ASSERT_EQ(Cli({"rmdir", "/", "kept"}).status, 0);
  CRun reload = Cli({"admin", "reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(Cli({"exists", "/kept"}).out, "directory\n");

  // The first row names the missing folder as well as the file, and the second has a target that
  // is itself a directory. The loop compares up to the line feed, so nothing may follow the
  // reason.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"dump", "/", "/nonexistent/f.xml"},
       "cannot write '/nonexistent/f.xml': folder '/nonexistent': No such file or directory"},
      {{"dump", "/", "/"}, "cannot write '/': Is a directory"},
      {{"reload", "/", "/nonexistent/f.xml"}, "cannot read '/nonexistent/f.xml': No such file or directory"},
  };
  for (const Case &c : cases) {
    CRun run = Cli(c.args);
    EXPECT_EQ(run.status, 5) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find("shdcli: " + c.message + "\n"), std::string::npos) << run.err;
  }
}

// A server that cannot be reached is named with its address and the system's reason, in the text
// and in the JSON form.
TEST(ShdcliMessages, AConnectFailureNamesTheServerAndTheReason) {
  const std::string place = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::map<std::string, std::string> env = {{"SHD_PASSWORD", "pw"}};
  CRun text = RunCli({"--server", place, "--no-tls", "--user", "ann", "ls", "/"}, env);
  EXPECT_EQ(text.status, 3);
  EXPECT_NE(text.err.find("shdcli: connect as 'ann' to " + place + ": communication failure"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find(place + ": Connection refused\n"), std::string::npos) << text.err;
  CRun json = RunCli({"--json", "--server", place, "--no-tls", "--user", "ann", "ls", "/"}, env);
  EXPECT_EQ(json.status, 3);
  // The type is written out in full because the local variable json hides the alias of that name.
  const nlohmann::json error = nlohmann::json::parse(json.out)["error"];
  EXPECT_EQ(error["operation"], "connect as 'ann' to " + place);
  EXPECT_EQ(error["detail"], place + ": Connection refused");
}

// A watch outlives its server: stopped, the watch says it lost the connection; started again on
// the same port (and the same data folder), the watch logs in again, adds its request again and
// hears the next change. In both output forms; --give-up ends it with 3 when nothing comes back.
TEST(ShdcliWatch, HearsTheChangesAfterAServerRestart) {
  CTempDir dir("watch-restart");
  ASSERT_TRUE(dir.IsValid());
  CServerOptions options;
  // The folder is fixed here rather than left to the server object, so the second server finds the
  // data of the first. dir is declared before the server and therefore outlives it.
  options.folder = dir.Path() + "/server";
  options.logToFile = true;
  auto server = std::make_unique<CServerProcess>(CServerProcess::DefaultUsers(), options);
  const unsigned port = server->Port();
  options.extraServerLines = "port = " + std::to_string(port) + "\n";  // the second start: the same port
  const std::string place = "127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> env = {{"SHD_PASSWORD", "alice-pw"}};
  // Does the work of As() in the fixture, which this test cannot use because it stops and replaces
  // its server itself.
  auto as = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"--server", place, "--no-tls", "--user", "alice"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  ASSERT_EQ(RunCli(as({"mkdir", "/", "w"}), env).status, 0);
  struct Form {
    bool json;
    // Texts to wait for, one per stage. In the text form the first two arrive on standard error
    // and the change on standard output; in the JSON form all three arrive on standard output.
    const char *lost, *back, *change;
  };
  const Form forms[] = {
      {false, "connection to 127.0.0.1:", "reconnected to 127.0.0.1:", " /w/x\n"},
      {true, "\"event\":\"disconnected\"", "\"event\":\"reconnected\"", "\"name\":\"x\""},
  };
  for (const Form &form : forms) {
    SCOPED_TRACE(form.json ? "json" : "text");
    CCli watch(as(form.json ? std::vector<std::string>{"--json", "watch", "/w"}
                            : std::vector<std::string>{"watch", "/w"}),
               env);
    ASSERT_TRUE(form.json ? watch.WaitOutput("\"event\":\"watching\"", 30000)
                          : watch.WaitError("shdcli: watching /w", 30000));
    ASSERT_TRUE(server->Stop());
    // The loss has to be reported before a new server starts, so that the outage is certain to
    // have been noticed.
    auto lost = [&] {
      return form.json ? watch.WaitOutput(form.lost, 60000) : watch.WaitError(form.lost, 60000);
    };
    ASSERT_TRUE(lost());
    // The new server is constructed before the old object is destroyed, so it is the Stop() above
    // that has to free the port.
    server = std::make_unique<CServerProcess>(CServerProcess::DefaultUsers(), options);
    ASSERT_EQ(server->Port(), port);
    ASSERT_TRUE(form.json ? watch.WaitOutput(form.back, 60000) : watch.WaitError(form.back, 60000));
    // Sent only after the watch reports its return, since an earlier change could pass unheard.
    // The value differs between the rounds, 1 and then 2, so the second is a real change even if
    // the first is still stored.
    ASSERT_EQ(RunCli(as({"set", "/w", "x", "integer", form.json ? "2" : "1"}), env).status, 0);
    ASSERT_TRUE(watch.WaitOutput(form.change, 60000));
    watch.Signal(SIGINT);
    CRun run = watch.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    if (!form.json) {
      EXPECT_NE(run.err.find("lost"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(place), std::string::npos) << run.err;
    }
  }

  // The server started in the last round is still running; the watch must be in place before it is
  // stopped, or this would test a failed first connection instead.
  CCli givingUp(as({"watch", "--give-up", "1", "/w"}), env);
  ASSERT_TRUE(givingUp.WaitError("shdcli: watching /w", 30000));
  ASSERT_TRUE(server->Stop());
  CRun gaveUp = givingUp.Finish();
  EXPECT_EQ(gaveUp.status, 3) << gaveUp.err;
  EXPECT_NE(gaveUp.err.find("gave up reconnecting to " + place + " after 1 s"), std::string::npos)
      << gaveUp.err;
  EXPECT_NE(gaveUp.err.find("Connection refused"), std::string::npos) << gaveUp.err;
}

TEST_F(Shdcli, DoctorOnAGoodSetUp) {
  CRun run = Cli({"doctor"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char *check : {"server:", "tls:", "version:", "login:", "notifications:", "round trip:"})
    EXPECT_NE(run.out.find(check), std::string::npos) << check << "\n" << run.out;
  // The names of the checks appear whether they pass or not, so the absence of FAIL is tested
  // separately.
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
  json report = Json({"doctor"});
  EXPECT_EQ(report["ok"], true);
  // A typo in the settings file is named, with the key it probably meant.
  const std::string ini = server->Folder() + "/typo.ini";
  std::ofstream(ini) << "[SHDCli]\nSRV_PROT=1\n";
  CRun typo =
      RunCli({"--ini", ini, "--server", "127.0.0.1:" + std::to_string(server->Port()), "--no-tls", "doctor"});
  // This run has no login or password, so only the hint about the key is checked and not the exit
  // status.
  EXPECT_NE(typo.out.find("'SRV_PROT' (did you mean SRV_PORT?)"), std::string::npos) << typo.out;
}

TEST(ShdcliDoctor, NamesWhatIsBroken) {
  CTestPki pki;
  const std::string pem = pki.Issue("server", "IP:127.0.0.1,DNS:localhost", "pw12345678");
  ASSERT_FALSE(pem.empty());
  std::ofstream(pki.Folder() + "/key-password") << "pw12345678\n";
  // One server without TLS and one with it, so that each kind of client can be sent to the wrong
  // one.
  CServerProcess plain(CServerProcess::DefaultUsers());
  CServerProcess tls(CServerProcess::DefaultUsers(), "tls_pem_file = " + pem + "\ntls_key_password_file = " +
                                                         pki.Folder() + "/key-password\n");
  const std::map<std::string, std::string> env = {{"SHD_LOGIN", "alice"}, {"SHD_PASSWORD", "alice-pw"}};
  auto at = [](const CServerProcess &server) { return "127.0.0.1:" + std::to_string(server.Port()); };

  CRun wrongPort =
      RunCli({"--server", "127.0.0.1:" + std::to_string(ClosedPort()), "--no-tls", "doctor"}, env);
  EXPECT_EQ(wrongPort.status, 3);
  EXPECT_NE(wrongPort.out.find("FAIL  server:"), std::string::npos) << wrongPort.out;
  EXPECT_NE(wrongPort.out.find("fix: start shd-server"), std::string::npos);

  CRun tlsToPlain = RunCli({"--server", at(plain), "--tls", "doctor"}, env);
  EXPECT_EQ(tlsToPlain.status, 3);
  EXPECT_NE(tlsToPlain.out.find("FAIL  tls: no TLS handshake"), std::string::npos) << tlsToPlain.out;
  CRun plainToTls = RunCli({"--server", at(tls), "--no-tls", "doctor"}, env);
  EXPECT_EQ(plainToTls.status, 3);
  EXPECT_NE(plainToTls.out.find("FAIL  tls: the server does not answer plain HTTP"), std::string::npos)
      << plainToTls.out;

  // TLS that works, from a folder without the listener's key file.
  CRun noKey = RunCli({"--server", at(tls), "--tls", "--ca", pki.CAFile(), "doctor"}, env, pki.Folder());
  // The working directory is the PKI folder, where the relative name 'shd.pem' is looked up and
  // not found. The TLS check is "ok" in the same output, so the 5 comes from the local key file
  // and not from the connection.
  EXPECT_EQ(noKey.status, 5) << noKey.out;
  EXPECT_NE(noKey.out.find("ok    tls: TLS"), std::string::npos) << noKey.out;
  EXPECT_NE(noKey.out.find("FAIL  listener key: listener key file 'shd.pem' in " + pki.Folder()),
            std::string::npos)
      << noKey.out;
}

}  // namespace
