// shd-server as an operator meets it: its command line, its start-up errors, the settings reload
// on SIGHUP, its log levels, the pages it serves on GET, and answers without xsi:type.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/capture_server.h"
#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/shell.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"

namespace {

using CCommandRun = shdtest::CShellRun;  // output: standard output and standard error

// Runs a shell command without a terminal (setsid) and with a time limit; its output and status.
CCommandRun RunCommand(const std::string &command) {
  // setsid takes the controlling terminal away, so a password prompt cannot wait for someone to
  // type, and timeout ends a server that starts when it should have refused. Both prefixes apply
  // to the first command of a list or pipeline only; wrap longer ones in sh -c to cover them
  // whole.
  return shdtest::RunShell("timeout 60 setsid " + command + " </dev/null 2>&1");
}

// A file that cannot be opened reads as an empty string, so a poll on a log that does not exist
// yet simply tries again.
std::string ReadAll(const std::string &file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The condition is tested before the deadline, so it runs at least once even with a timeout of 0.
// The limit is checked only between tries: a condition that itself takes long, such as one that
// runs a command, can overrun it.
template <class Condition>
bool WaitFor(Condition condition, int timeoutMs = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One HTTP exchange on loopback; the whole answer (the server closes or says Content-Length).
std::string Http(unsigned port, const std::string &request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to 30 seconds. A server that goes silent ends the read loop with whatever has
  // arrived, and the test fails on the content instead of hanging.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    // A refused connection gives an empty answer, which the callers notice because the text they
    // look for is not in it.
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reading goes on until the server closes the connection, which is why the requests in this file
  // send Connection: close. On a connection kept open the loop would end only at the receive
  // timeout.
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// The Host header names the real port here; the test that sends foreign Host values builds its
// requests by hand.
std::string Get(unsigned port, const std::string &path) {
  return Http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n");
}

// Content-Length is taken from the body's size in bytes, so a body with broken XML still arrives
// whole and fails in the parser, not in the HTTP layer.
std::string Post(unsigned port, const std::string &body) {
  return Http(
      port,
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The body goes in verbatim, neither checked nor escaped, which lets a test send malformed XML.
// Its elements must use the prefix ns, which is bound here to the registry's namespace.
std::string Envelope(const std::string &body) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:SHDRegistry\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Settings for the client library, not for the server: plain HTTP to the loopback port that the
// server under test was given.
std::string PlainIni(unsigned port) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) + "\nWITH_SSL=0\nCLI_PORT=0\n";
}

}  // namespace

TEST(ServerCommandLine, HelpAndVersionOnStandardOutput) {
  CCommandRun help = RunCommand(std::string("'") + SHD_SERVER_FILE + "' --help 2>/dev/null");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: shd-server"), std::string::npos) << help.output;
  CCommandRun version = RunCommand(std::string("'") + SHD_SERVER_FILE + "' --version 2>/dev/null");
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
  // same form is used throughout the file for messages and HTTP status lines.
  EXPECT_EQ(version.output.rfind("shd-server ", 0), 0u) << version.output;
  // A wrong command line names what is wrong before the usage.
  struct Case {
    // The x.ini named in some rows is not created: the arguments are judged before the settings
    // file is read, so the complaint is about the option and not about the file.
    const char *arguments, *message;
  } cases[] = {
      {"--frobnicate", "shd-server: unknown option '--frobnicate'\n"},
      {"--config x.ini --bogus", "shd-server: unknown option '--bogus'\n"},
      {"--config x.ini --port 70000", "shd-server: --port wants 0 to 65535, not '70000'\n"},
      {"--config", "shd-server: --config needs a value\n"},
      {"stray", "shd-server: unexpected argument 'stray'\n"},
      {"--port 1", "shd-server: --config <file> is missing\n"},
  };
  for (const Case &c : cases) {
    CCommandRun wrong = RunCommand(std::string("'") + SHD_SERVER_FILE + "' " + c.arguments);
    // Status 2 stands for a wrong command line. Errors in the settings or at start-up end with 1,
    // as the next tests expect, so a script can tell the two apart.
    EXPECT_EQ(wrong.status, 2) << c.arguments;
    EXPECT_EQ(wrong.output.rfind(c.message, 0), 0u) << c.arguments << "\n" << wrong.output;
    EXPECT_NE(wrong.output.find("usage: shd-server"), std::string::npos) << wrong.output;
  }
}

TEST(ServerCommandLine, SettingsErrorsNameFileLineAndKeyAndATwiceGivenKeyIsAWarning) {
  CTestPki pki;  // a private folder
  const std::string config = pki.Folder() + "/bad.conf";
  struct Case {
    std::string lines, message;
  } cases[] = {
      {"[server]\nport = 0\nworker_threads = 0\n", config + ":3: worker_threads: must be 1 to 256"},
      {"[server]\n\ncolour = red\n", config + ":3: colour: unknown key 'colour'"},
      {"[server]\nport = 0\n[user ann]\nadmin = 1\n",
       config + ":3: [user ann]: has no password_hash (use --hash-password)"},
      {"[servers]\n", config + ":1: unknown section [servers]"},
      {"[server]\nstore = etcd\n", config + ":2: store: etcd needs etcd_endpoints"},
      {"[server]\nport = 0\ntls_key_password_file = /nonexistent/pw\n",
       config + ":3: tls_key_password_file: cannot read /nonexistent/pw: No such file or directory"},
  };
  // Each case overwrites the same file. The temporary stream closes at the end of its statement,
  // so the text is on disk before the server starts.
  for (const Case &c : cases) {
    std::ofstream(config) << c.lines;
    CCommandRun run = RunCommand(std::string("'") + SHD_SERVER_FILE + "' --config '" + config + "'");
    EXPECT_EQ(run.status, 1) << c.lines << run.output;
    // The line break after the message is part of the search, so the reason must end the line:
    // extra words behind it would fail.
    EXPECT_NE(run.output.find("shd-server: error: " + c.message + "\n"), std::string::npos)
        << "want: " << c.message << "\ngot: " << run.output;
  }
  // A key given twice: the later value counts, and a warning names both lines. The server runs.
  std::ofstream(config) << "[server]\nlisten_address = 127.0.0.1\nport = 1\ngzip = 1\nport = 0\n";
  CServerLaunch launch;
  launch.arguments = {"--config", config};
  launch.logFile = pki.Folder() + "/stderr";
  const CLaunchedServer launched = LaunchServer(launch);
  ::kill(launched.pid, SIGTERM);
  ::waitpid(launched.pid, nullptr, 0);
  // The server has been stopped and waited for by now, so the log read below is complete.
  EXPECT_NE(launched.port, 0u) << launched.firstLine;  // port = 0: any free port
  EXPECT_NE(ReadAll(launch.logFile)
                .find("shd-server: warning: " + config +
                      ":5: port: given again (first on line 3); this later value counts"),
            std::string::npos)
      << ReadAll(launch.logFile);
}

TEST(ServerCommandLine, StartUpErrorsNameTheFileAndTheReason) {
  CTestPki pki;
  const std::string pem = pki.Issue("server", "IP:127.0.0.1", "right-password");
  ASSERT_FALSE(pem.empty());
  const std::string folder = pki.Folder();
  std::ofstream(folder + "/right") << "right-password\n";
  std::ofstream(folder + "/wrong") << "wrong-password\n";
  // A port in use by someone else.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length);
  const unsigned takenPort = ntohs(address.sin_port);

  // Each case adds its lines to a common start of the settings file. The texts end with the
  // system's reason, or name the key to set, so an operator can act on the message alone.
  struct Case {
    std::string lines;
    std::string message;
  } cases[] = {
      {"tls_pem_file = " + folder + "/none.pem\n",
       "cannot open TLS file " + folder + "/none.pem: No such file"},
      {"tls_pem_file = " + pem + "\ntls_key_password_file = " + folder + "/wrong\n",
       "cannot decrypt the key in " + pem},
      // Without a password file an encrypted key is refused at once (no terminal prompt: the test
      // runs without a terminal and has a time limit, and would fail on a prompt).
      {"tls_pem_file = " + pem + "\n", "the key in " + pem + " is encrypted: set tls_key_password_file"},
      {"tls_key_password_file = " + folder + "/missing\n",
       folder + "/case.conf:4: tls_key_password_file: cannot read " + folder +
           "/missing: No such file or directory"},
      {"port = " + std::to_string(takenPort) + "\n",
       "cannot listen on 127.0.0.1:" + std::to_string(takenPort) + ": Address already in use"},
  };
  for (const Case &c : cases) {
    const std::string config = folder + "/case.conf";
    std::ofstream(config) << "[server]\nlisten_address = 127.0.0.1\n"
                          << (c.lines.find("port =") == 0 ? "" : "port = 0\n") << c.lines;
    CCommandRun run = RunCommand(std::string("'") + SHD_SERVER_FILE + "' --config '" + config + "'");
    EXPECT_EQ(run.status, 1) << c.lines << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos)
        << "want: " << c.message << "\ngot: " << run.output;
  }
  // With no settings file at all the status is the same 1, and the message names the path as given
  // with the system's reason.
  CCommandRun noFile =
      RunCommand(std::string("'") + SHD_SERVER_FILE + "' --config '" + folder + "/nothing.conf'");
  EXPECT_EQ(noFile.status, 1);
  EXPECT_NE(noFile.output.find("cannot read settings file " + folder + "/nothing.conf: No such file"),
            std::string::npos)
      << noFile.output;
  ::close(taken);
}

// The first half changes who may log in, the second breaks the file. Both go through the same
// signal, and the log line says which way it went.
TEST(ServerReload, SighupReadsTheUsersAgainAndKeepsTheOldOnesOnABrokenFile) {
  CServerProcess server(CServerProcess::DefaultUsers(), "", true);
  CShdLibrary lib(PlainIni(server.Port()));
  uint32_t bob = 0, dan = 0;
  ASSERT_EQ(lib.Connect("bob", "bob-pw", &bob), 0u);
  // dan is refused before the reload, so his success after it can only come from the file read
  // again.
  EXPECT_EQ(lib.Connect("dan", "dan-pw", &dan), 102u);

  // dan is added and bob removed; bob's open session ends with its next request.
  std::string config = ReadAll(server.ConfigFile());
  const size_t bobAt = config.find("[user bob]");
  // Bob's section reaches up to the next user header. If he is the last user, find gives npos and
  // erase simply cuts to the end of the text.
  const size_t nextUser = config.find("[user ", bobAt + 1);
  ASSERT_NE(bobAt, std::string::npos);
  config.erase(bobAt, nextUser - bobAt);
  config += "[user dan]\npassword_hash = " + CServerProcess::HashPassword("dan-pw") + "\nadmin = 0\n";
  std::ofstream(server.ConfigFile()) << config;
  // The signal only asks for the reload, and kill returns at once. The new users may be relied on
  // only after the log line, hence the wait before the next Connect.
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  ASSERT_TRUE(
      WaitFor([&] { return ReadAll(server.LogFile()).find("settings reloaded") != std::string::npos; }));
  EXPECT_EQ(lib.Connect("dan", "dan-pw", &dan), 0u);
  // The request is made with the caller ID that bob received before the reload. It gets 101, the
  // answer to a session no longer valid, and not the 102 that a refused login gets.
  EXPECT_EQ(lib.SetIntValue(bob, "/", "x", 1), 101u);

  // A broken file keeps the settings in force, with a line that says why.
  std::ofstream(server.ConfigFile()) << "[server]\nno_such_key = 1\n";
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  // "settings not reloaded" does not contain "settings reloaded", so the line left in the log by
  // the first reload cannot satisfy this wait.
  ASSERT_TRUE(
      WaitFor([&] { return ReadAll(server.LogFile()).find("settings not reloaded") != std::string::npos; }));
  EXPECT_NE(ReadAll(server.LogFile()).find("unknown key 'no_such_key'"), std::string::npos);
  // The broken file has no users at all, so both a new login and dan's open session working prove
  // that the old set was kept and not emptied.
  uint32_t again = 0;
  EXPECT_EQ(lib.Connect("dan", "dan-pw", &again), 0u);
  EXPECT_EQ(lib.SetIntValue(dan, "/", "y", 2), 0u);
  lib.Close();
}

// --backup copies the sqlite store while the server writes it; a server started on the copy (the
// restore of server/README.md) has the tree of one moment of the backup: every value answered
// before it began, and no gap.
TEST(ServerBackup, ACopyTakenDuringWritesRestoresTheTreeOfOneMoment) {
  CServerProcess server(CServerProcess::DefaultUsers(), "", true);  // with a data folder: sqlite
  CShdLibrary lib(PlainIni(server.Port()));
  uint32_t caller = 0;
  ASSERT_EQ(lib.Connect("alice", "alice-pw", &caller), 0u);
  ASSERT_EQ(lib.CreateDirectory(caller, "/", "b", ""), 0u);
  // Shared with the writer thread. written is the number of the last write answered with success,
  // stop ends the loop, and failure keeps the first result that was not 0.
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> failure{0};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      const uint32_t rc = lib.SetIntValue(caller, "/b", ("v" + std::to_string(i)).c_str(), i);
      if (rc != 0) {
        failure = rc;
        return;
      }
      // Set only after the answer has come, so at any moment v1 to v(written) are stored, and at
      // most one further write is on its way.
      written = i;
    }
  });
  // A failed write ends the loop, so the wait also watches failure; otherwise it would run its
  // full 30 seconds before the test could report anything.
  ASSERT_TRUE(WaitFor([&] { return written >= 300 || failure != 0; }));
  // Read before the backup starts: these writes were already answered, so the copy must hold all
  // of them.
  const int before = written;
  const std::string copy = server.Folder() + "/backup.db";
  CCommandRun backup = RunCommand(std::string("'") + SHD_SERVER_FILE + "' --config '" + server.ConfigFile() +
                                  "' --backup '" + copy + "'");
  // Read once the backup has ended. Together with before it encloses the moment that the copy
  // shows.
  const int after = written;
  EXPECT_TRUE(WaitFor([&] { return written >= after + 100 || failure != 0; }));  // the writes go on
  stop = true;
  writer.join();
  ASSERT_EQ(failure.load(), 0u);
  ASSERT_EQ(backup.status, 0) << backup.output;
  EXPECT_NE(backup.output.find("backed up " + server.Folder() + "/registry.db to " + copy + ": "),
            std::string::npos)
      << backup.output;
  lib.Close();

  // The copy gets a folder of its own, under the name registry.db that the first server's store
  // has, so a second server takes it for its own store.
  CTempDir restoredFolder("restore");
  ASSERT_TRUE(restoredFolder.IsValid());
  const std::string restored = restoredFolder.Path() + "/state";
  ASSERT_EQ(RunCommand("mkdir '" + restored + "' && cp '" + copy + "' '" + restored + "/registry.db'").status,
            0);
  CServerOptions options;
  options.folder = restored;
  CServerProcess second(CServerProcess::DefaultUsers(), options);
  CShdLibrary reader(PlainIni(second.Port()));
  ASSERT_EQ(reader.Connect("alice", "alice-pw", &caller), 0u);
  uint32_t count = 0;
  ASSERT_EQ(reader.GetNumberOfValues(caller, "/b", &count), 0u);
  // With before = 310 and after = 420, for example, the copy may hold 310 to 421 values. Fewer
  // would mean that an answered write is lost.
  EXPECT_GE(count, static_cast<uint32_t>(before));
  EXPECT_LE(count, static_cast<uint32_t>(after) + 1);  // one write may be stored, not yet answered
  int gaps = 0;
  // The writer stores v1, v2, v3 and so on, one after another, so the tree of a single moment
  // holds exactly v1 to v(count), each with its own number as value. A name that is missing or a
  // wrong value means that the copy mixes two moments.
  for (uint32_t i = 1; i <= count; ++i) {
    int32_t value = 0;
    if (reader.GetIntValueByName(caller, "/b", ("v" + std::to_string(i)).c_str(), &value) != 0 ||
        value != static_cast<int32_t>(i))
      ++gaps;
  }
  EXPECT_EQ(gaps, 0) << "of " << count;
  reader.Close();

  // Another store, and a store that is not there, are refused with the reason.
  std::ofstream(restoredFolder.Path() + "/memory.conf") << "[server]\nport = 0\n";
  // These settings name no data_folder, so the tree lives in memory and there is no file to copy.
  // The refusal names the kind of store.
  CCommandRun memory = RunCommand(std::string("'") + SHD_SERVER_FILE + "' --config '" +
                                  restoredFolder.Path() + "/memory.conf' --backup '" + copy + "'");
  EXPECT_EQ(memory.status, 1);
  EXPECT_NE(memory.output.find("this server's store is memory"), std::string::npos) << memory.output;
  std::ofstream(restoredFolder.Path() + "/none.conf")
      << "[server]\nport = 0\ndata_folder = " << restoredFolder.Path() << "/none\n";
  // The data folder named here was never created. The backup must fail with the system's reason
  // and not leave an empty copy that looks like a success.
  CCommandRun none = RunCommand(std::string("'") + SHD_SERVER_FILE + "' --config '" + restoredFolder.Path() +
                                "/none.conf' --backup '" + copy + "'");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(
      none.output.find("cannot back up store " + restoredFolder.Path() + "/none/registry.db: No such file"),
      std::string::npos)
      << none.output;
}

// With standard error on the journal (JOURNAL_STREAM names its device and inode) each line starts
// with its priority; on any other standard error, without.
TEST(ServerLog, LinesCarryJournalPrioritiesOnlyWhenStderrIsTheJournal) {
  CTestPki pki;  // a private folder
  const std::string config = pki.Folder() + "/s.conf", log = pki.Folder() + "/log";
  std::ofstream(config) << "[server]\nport = 0\nport = 0\ncolour = red\n";
  const std::string server = std::string("'") + SHD_SERVER_FILE + "' --config '" + config + "'";
  // The file has to exist before the shell asks stat for its device and inode. The server's
  // standard error is then opened on it for appending, so the two numbers match.
  std::ofstream(log).close();
  RunCommand("sh -c 'JOURNAL_STREAM=$(stat -c %d:%i " + log + ") exec " + server + " 2>>" + log + "'");
  const std::string journal = ReadAll(log);
  // The numbers are the syslog priorities: 4 for a warning, 3 for an error. The first must be at
  // the very start of the file, the second right after a line break.
  EXPECT_EQ(journal.rfind("<4>shd-server: warning: " + config + ":3: port: given again", 0), 0u) << journal;
  EXPECT_NE(journal.find("\n<3>shd-server: error: " + config + ":4: colour: unknown key"), std::string::npos)
      << journal;
  // Here the variable is set but names another file than standard error, as happens when a service
  // redirects its output. Its presence alone must not bring the prefixes.
  CCommandRun plain = RunCommand("env JOURNAL_STREAM=1:1 " + server);
  EXPECT_EQ(plain.output.rfind("shd-server: warning: ", 0), 0u) << plain.output;
  EXPECT_EQ(plain.output.find('<'), std::string::npos) << plain.output;
}

// SIGHUP puts log_level into force at once and names each changed key that only a restart can
// apply, with both values; the running port stays.
TEST(ServerReload, SighupAppliesLogLevelAndNamesWhatNeedsARestart) {
  CServerProcess server(CServerProcess::DefaultUsers(), "log_level = error\n", true);
  std::string config = ReadAll(server.ConfigFile());
  // 17 and 8 are the lengths of the texts replaced. If one of them were not in the file, replace
  // would throw std::out_of_range, so the test cannot go on with unchanged settings.
  config.replace(config.find("log_level = error"), 17, "log_level = debug");
  config.replace(config.find("port = 0"), 8, "port = 1");
  config += "\n";
  std::ofstream(server.ConfigFile()) << config;
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  ASSERT_TRUE(
      WaitFor([&] { return ReadAll(server.LogFile()).find("settings reloaded") != std::string::npos; }));
  // A separate wait, because the warning may be written after the line that the wait above looks
  // for. The values named are those of the settings, 0 and 1, and not the port the server really
  // listens on.
  ASSERT_TRUE(WaitFor([&] {
    return ReadAll(server.LogFile())
               .find("warning: settings reload: port ('0' -> '1') changed: needs a restart") !=
           std::string::npos;
  })) << ReadAll(server.LogFile());
  const std::string log = ReadAll(server.LogFile());
  EXPECT_NE(log.find("log_level debug"), std::string::npos) << log;
  // A key that needs a restart is listed as its name followed by the old and new value in
  // brackets, so this is the text that log_level must not appear in.
  EXPECT_EQ(log.find("log_level ('"), std::string::npos) << log;  // applied, so not listed
  // debug is in force: each request now leaves a line; the server still listens where it did.
  CShdLibrary lib(PlainIni(server.Port()));
  uint32_t caller = 0;
  ASSERT_EQ(lib.Connect("bob", "bob-pw", &caller), 0u);
  EXPECT_TRUE(WaitFor([&] {
    return ReadAll(server.LogFile()).find("Connect by caller") != std::string::npos;
  })) << ReadAll(server.LogFile());
  lib.Close();
}

// Both certificates come from the same CA and share a key password; only the renewed one has the
// name renewed.test, which tells them apart from outside.
TEST(ServerReload, SighupRenewsTheTlsCertificate) {
  CTestPki pki;
  const std::string first = pki.Issue("first", "IP:127.0.0.1", "pw-123456");
  const std::string renewed = pki.Issue("renewed", "IP:127.0.0.1,DNS:renewed.test", "pw-123456");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(renewed.empty());
  // The settings name this one path throughout. The renewal replaces the content behind it, so the
  // reload must read the file again although no setting has changed.
  const std::string live = pki.Folder() + "/live.pem";
  ASSERT_EQ(std::system(("cp '" + first + "' '" + live + "'").c_str()), 0);
  std::ofstream(pki.Folder() + "/pw") << "pw-123456\n";
  CServerProcess server(CServerProcess::DefaultUsers(),
                        "tls_pem_file = " + live + "\ntls_key_password_file = " + pki.Folder() + "/pw\n",
                        true);
  // Makes a new TLS connection each time and prints the names in the certificate that the server
  // presents. The pipeline runs inside sh -c so that the time limit covers both openssl commands.
  auto servedNames = [&] {
    CCommandRun run =
        RunCommand("sh -c \"openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                   " </dev/null 2>/dev/null | openssl x509 -noout -ext subjectAltName\"");
    return run.output;
  };
  EXPECT_EQ(servedNames().find("renewed.test"), std::string::npos);
  ASSERT_EQ(std::system(("cp '" + renewed + "' '" + live + "'").c_str()), 0);
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  ASSERT_TRUE(
      WaitFor([&] { return ReadAll(server.LogFile()).find("settings reloaded") != std::string::npos; }));
  // The listening thread takes the renewed context before its next accept.
  EXPECT_TRUE(WaitFor([&] { return servedNames().find("renewed.test") != std::string::npos; }));
  // TLS keeps working for the library, with the same CA.
  ASSERT_TRUE(pki.InstallListenerKey(renewed));
  // The library is given the CA and not the certificate itself, so it has to accept the renewed
  // one through its issuer. GetVersions needs no login, which makes it the shortest complete
  // exchange.
  CShdLibrary lib("SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(server.Port()) +
                  "\nWITH_SSL=1\nSSL_CA_FILE=" + pki.CAFile() + "\nSSL_KEY_PASSWORD=pw-123456\nCLI_PORT=0\n");
  char libVersion[64], serverVersion[64];
  EXPECT_EQ(lib.GetVersions(libVersion, sizeof libVersion, serverVersion, sizeof serverVersion), 0u);
  lib.Close();
}

// A server per level does the same three operations, and each line's presence is compared with
// what that level should give. A line that shows up too early fails just like one that is missing.
TEST(ServerLog, LevelsChooseTheLines) {
  for (const char *level : {"error", "info", "debug"}) {
    CServerProcess server(CServerProcess::DefaultUsers(), std::string("log_level = ") + level + "\n", true);
    CShdLibrary lib(PlainIni(server.Port()));
    uint32_t alice = 0;
    ASSERT_EQ(lib.Connect("alice", "alice-pw", &alice), 0u);
    ASSERT_EQ(lib.SetIntValue(alice, "/", "v", 1), 0u);
    ASSERT_EQ(lib.Disconnect(alice), 0u);
    lib.Close();
    // Each line is written before the answer of its request goes out.
    const std::string log = ReadAll(server.LogFile());
    // The levels include one another: info holds for info and debug. At info the login line is
    // expected and the line for each request is not; at error neither is.
    const bool info = std::string(level) != "error", debug = std::string(level) == "debug";
    EXPECT_EQ(log.find("connected as 'alice'") != std::string::npos, info) << level << "\n" << log;
    EXPECT_EQ(log.find("SetIntValue by caller " + std::to_string(alice) + " from 127.0.0.1: result 0") !=
                  std::string::npos,
              debug)
        << level << "\n"
        << log;
  }
  // No data folder: the refusal says so instead of blaming the parameter.
  CServerProcess bare(CServerProcess::DefaultUsers(), "data_folder =\n", true);
  CShdLibrary lib(PlainIni(bare.Port()));
  // The caller gets only the number 113, so the reason has to be in the log for the operator.
  EXPECT_EQ(lib.Adm_Dump("alice", "alice-pw", "x.xml"), 113u);
  EXPECT_NE(ReadAll(bare.LogFile()).find("no data folder is configured"), std::string::npos);
  lib.Close();
}

// The requests made first are the whole traffic that the counters below are checked against, so
// another call added before the metrics are read can change the expected numbers.
TEST(ServerHttp, HealthMetricsAndTheServiceDocuments) {
  CServerProcess server(CServerProcess::DefaultUsers());
  CShdLibrary lib(PlainIni(server.Port()));
  uint32_t alice = 0;
  ASSERT_EQ(lib.Connect("alice", "alice-pw", &alice), 0u);
  // Refused with 103 because the parent directory does not exist. In the metrics this one call
  // must count twice: among the SetIntValue requests and among its failures.
  EXPECT_EQ(lib.SetIntValue(alice, "/missing", "v", 1), 103u);

  const std::string health = Get(server.Port(), "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_NE(health.find("application/json"), std::string::npos);
  EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;
  // alice stays connected until the library is closed at the end, so one caller is counted here
  // and in the metrics.
  EXPECT_NE(health.find("\"callers\":1"), std::string::npos) << health;
  // The store the tree is kept in: sqlite by default with a data folder, memory without one.
  EXPECT_NE(health.find("\"store\":\"sqlite\""), std::string::npos) << health;
  CServerProcess bare(CServerProcess::DefaultUsers(), "data_folder =\n", true);
  const std::string bareHealth = Get(bare.Port(), "/health");
  EXPECT_NE(bareHealth.find("\"store\":\"memory\""), std::string::npos) << bareHealth;

  const std::string metrics = Get(server.Port(), "/metrics");
  EXPECT_EQ(metrics.rfind("HTTP/1.1 200", 0), 0u);
  for (const char *line :
       {"shd_requests_total{operation=\"Connect\"} 1", "shd_requests_total{operation=\"SetIntValue\"} 1",
        "shd_request_failures_total{operation=\"SetIntValue\"} 1", "shd_callers 1",
        "# TYPE shd_request_duration_seconds histogram", "shd_notifications_dropped_total 0"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;

  const std::string wsdl = Get(server.Port(), "/?wsdl");
  EXPECT_EQ(wsdl.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(wsdl.find("<service name=\"SHDRegistry\">"), std::string::npos);
  // The address must carry the port really in use, or a client generated from this document could
  // not reach the server.
  EXPECT_NE(wsdl.find("location=\"http://127.0.0.1:" + std::to_string(server.Port()) + "/\""),
            std::string::npos);
  // Both paths give the same answer byte for byte, HTTP head included.
  EXPECT_EQ(Get(server.Port(), "/registry.wsdl"), wsdl);
  for (const char *path : {"/registry.xsd", "/notification.wsdl", "/notification.xsd"})
    EXPECT_EQ(Get(server.Port(), path).rfind("HTTP/1.1 200", 0), 0u) << path;
  // An unknown path is answered with 405 and not 404.
  EXPECT_EQ(Get(server.Port(), "/elsewhere").rfind("HTTP/1.1 405", 0), 0u);
  lib.Close();
}

// The WSDL's service address comes from public_url or the listen address, never from the Host
// header as sent; the notification WSDL names a listener's default port; faults carry no xsi:type;
// and Accept-Encoding's q-values decide whether an answer is compressed.
TEST(ServerHttp, DocumentsAddressesFaultsAndCodingsFollowTheSettingsNotTheRequest) {
  CServerProcess server(CServerProcess::DefaultUsers(), "gzip = 1\n");
  const std::string own = "location=\"http://127.0.0.1:" + std::to_string(server.Port()) + "/\"";
  // Two of the values would break the XML attribute if copied into it, and the third would send
  // clients to another host. The answer must hold the server's own address and no trace of the
  // value sent.
  for (const char *host : {"a&b", "x\"><y", "evil.example:1"}) {
    const std::string wsdl = Http(
        server.Port(), "GET /?wsdl HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(wsdl.find(own), std::string::npos) << host;
    EXPECT_EQ(wsdl.find(host), std::string::npos) << host;
  }
  // The ampersand in public_url has to come out as &amp;amp; inside the attribute, since the raw
  // character would make the WSDL malformed.
  CServerProcess behind(CServerProcess::DefaultUsers(), "public_url = https://reg.example:8443/a&b\n");
  EXPECT_NE(Get(behind.Port(), "/?wsdl").find("location=\"https://reg.example:8443/a&amp;b\""),
            std::string::npos);
  EXPECT_NE(Get(server.Port(), "/notification.wsdl").find("location=\"http://localhost:55101\""),
            std::string::npos);

  // The closing tag of ns:Connect is left out on purpose. The parser fails on it, and the fault
  // must blame the client's message.
  const std::string fault = Post(server.Port(), Envelope("<ns:Connect><ns:i-sLogin>alice</ns:i-sLogin>"));
  EXPECT_NE(fault.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << fault;
  EXPECT_EQ(fault.find("xsi:type"), std::string::npos) << fault;

  // GetVersion needs no login, so the same body can be sent for each row and only Accept-Encoding
  // differs.
  const std::string body = Envelope("<ns:GetVersion/>");
  // An entry for a coding by name outranks the star. In the last row gzip is ruled out by its own
  // q=0, the star still admits the others, and deflate is used. A star alone gives gzip, the
  // server's first choice, and with q=0 it leaves the answer uncompressed.
  const struct {
    const char *accept;
    const char *coding;  // the answer's Content-Encoding, "" for none
  } codings[] = {
      {"gzip", "gzip"},
      {"gzip;q=0, identity", ""},
      {"identity", ""},
      {"*", "gzip"},
      {"*;q=0", ""},
      {"gzip;q=0.5", "gzip"},
      {"deflate", "deflate"},
      {"deflate, gzip;q=0", "deflate"},
      {"gzip;q=0, *;q=1", "deflate"},
  };
  for (const auto &c : codings) {
    const std::string answer = Http(
        server.Port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nAccept-Encoding: " +
                           std::string(c.accept) + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
    // Only the head is searched and printed, because the body behind the blank line may be
    // compressed bytes.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    const size_t at = head.find("Content-Encoding: ");
    // 18 is the length of "Content-Encoding: ". If this is the last header, no line end follows
    // within head; find then gives npos, the length becomes huge, and substr stops at the end of
    // the text.
    const std::string coding =
        at == std::string::npos ? "" : head.substr(at + 18, head.find("\r\n", at) - at - 18);
    EXPECT_EQ(coding, c.coding) << c.accept << "\n" << head;
  }
}

// The messages are written and read as plain text instead of through the library, because a client
// that parses them would hide whether the attribute was there.
TEST(ServerHttp, AnswersAndNotificationsCarryNoXsiType) {
  CServerProcess server(CServerProcess::DefaultUsers());
  const std::string version = Post(server.Port(), Envelope("<ns:GetVersion/>"));
  // The two tags must follow each other directly, which leaves no room for an attribute on either
  // of them.
  EXPECT_NE(version.find("<ns:VersionResult><ns:m-sVersion>"), std::string::npos) << version;
  EXPECT_EQ(version.find("xsi:type"), std::string::npos) << version;

  // The notifications it posts: a scripted listener records them.
  shdtest::CCaptureServer listener;
  // The listener has to run before the Connect below, which passes its port to the server as the
  // caller's address.
  ASSERT_TRUE(listener.Start());
  // Each notification is answered with result 0, so that the server takes it as delivered.
  listener.SetDefault(shdtest::CCaptureServer::SoapAnswer(
      "<ns:SimpleResult xmlns:ns=\"urn:SHDNotification\"><ns:m-iResult>0</ns:m-iResult></ns:SimpleResult>"));
  const std::string connect =
      Post(server.Port(),
           Envelope("<ns:Connect><ns:i-sCallerAddress>http://127.0.0.1:" + std::to_string(listener.Port()) +
                    "/</ns:i-sCallerAddress><ns:i-sLogin>alice</ns:i-sLogin><ns:i-sPassword>alice-pw"
                    "</ns:i-sPassword></ns:Connect>"));
  EXPECT_EQ(connect.find("xsi:type"), std::string::npos) << connect;
  const size_t idAt = connect.find("<ns:m-uiCallerID>");
  ASSERT_NE(idAt, std::string::npos) << connect;
  // 17 is the length of the opening tag, so the text from there to the next angle bracket is the
  // caller ID. It is kept as text because it only goes back into requests.
  const std::string caller = connect.substr(idAt + 17, connect.find('<', idAt + 17) - idAt - 17);
  // Each request of a session carries this block with caller ID, login and password.
  const std::string auth =
      "<ns:i-CallerID><ns:m-uiCallerID>" + caller +
      "</ns:m-uiCallerID><ns:m-sLogin>alice</ns:m-sLogin><ns:m-sPassword>alice-pw</ns:m-sPassword>"
      "</ns:i-CallerID>";
  // The request covers the root section for any kind of change, so the SetIntValue that follows
  // must trigger it. The result is checked first: without a stored request the wait below could
  // only time out.
  const std::string added =
      Post(server.Port(), Envelope("<ns:AddRichNotificationRequest>" + auth +
                                   "<ns:i-sNamespaceSection>/</ns:i-sNamespaceSection><ns:i-When>"
                                   "eAlways</ns:i-When><ns:i-sRequestedData>value"
                                   "</ns:i-sRequestedData></ns:AddRichNotificationRequest>"));
  EXPECT_NE(added.find("<ns:m-iResult>0</ns:m-iResult>"), std::string::npos) << added;
  Post(server.Port(),
       Envelope("<ns:SetIntValue>" + auth +
                "<ns:i-sParentPath>/</ns:i-sParentPath><ns:i-sName>v</ns:i-sName><ns:i-iValue>5"
                "</ns:i-iValue></ns:SetIntValue>"));
  // The notification reaches the listener on its own connection, apart from the answer to
  // SetIntValue, so it may come later than that answer.
  ASSERT_TRUE(WaitFor([&] { return listener.RequestCount() >= 1; }));
  const std::string posted = listener.Requests()[0].body;
  EXPECT_NE(posted.find("RichNotification>"), std::string::npos) << posted;
  // The value v did not exist before, so setting it is reported as a creation and not as a change.
  EXPECT_NE(posted.find(">eCreated<"), std::string::npos) << posted;
  EXPECT_EQ(posted.find("xsi:type"), std::string::npos) << posted;
}
