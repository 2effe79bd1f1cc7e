// shd-server: the reference registry server. Usage in server/README.md.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "server/sessions/password_hash.h"
#include "server/service/registry_server.h"
#include "server/stores/tree_store.h"

#ifdef SHD_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// Tells systemd (a Type=notify service) how the server is doing. Nothing is sent unless the
// service manager set NOTIFY_SOCKET.
void NotifyServiceManager(const char *state) {
#ifdef SHD_WITH_SYSTEMD
  // The first argument 0 leaves NOTIFY_SOCKET in the environment, so the STOPPING=1 call at the
  // end of main still finds it after READY=1 was sent.
  if (std::getenv("NOTIFY_SOCKET") != nullptr) sd_notify(0, state);
#else
  (void)state;
#endif
}

const char kUsage[] =
    "usage: shd-server --config <file> [--port <n>]\n"
    "       shd-server --config <file> --backup <copy>   (the sqlite store, also while it runs)\n"
    "       shd-server --hash-password [<password>] [--iterations <n>]\n"
    "       shd-server --help | --version\n"
    "  without <password>, --hash-password reads it from the first line of standard input\n"
    "  SIGHUP re-reads the users, the TLS certificate and log_level, and names each changed key\n"
    "  that needs a restart; SIGINT and SIGTERM stop the server\n"
    "  settings: every key in man shd-server (and server/README.md)\n";

// Returns 2, the exit status for a wrong command line, so that a caller can write return Usage().
// The text goes to stderr here, while --help prints it to stdout.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A wrong command line: what is wrong, named, then the usage.
int UsageError(const std::string &what) {
  std::fprintf(stderr, "shd-server: %s\n", what.c_str());
  return Usage();
}

// Takes decimal digits only, since strtoul alone would also accept leading blanks and a sign and
// turn "-1" into a huge number. With max 65535, "8080" is accepted, and "70000" is refused
// although *out already holds 70000. A number too large for unsigned long comes back as ULONG_MAX
// and so fails the limits used here.
bool ReadNumber(const char *text, unsigned long max, unsigned long *out) {
  if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  *out = std::strtoul(text, nullptr, 10);
  return *out <= max;
}

int HashPassword(int argc, char **argv) {
  std::string password;
  bool havePassword = false;
  unsigned long iterations = shd::CPasswordHash::kDefaultIterations;
  // argv[1] is --hash-password itself, so its arguments start at 2. The password and --iterations
  // may come in either order.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
      if (!ReadNumber(argv[++i], 100000000, &iterations) || iterations < shd::CPasswordHash::kMinIterations) {
        std::fprintf(stderr, "--iterations must be %u to 100000000\n", shd::CPasswordHash::kMinIterations);
        return 2;
      }
    } else if (!havePassword) {
      password = argv[i];
      havePassword = true;
    } else {
      return Usage();
    }
  }
  // An empty first line is read as an empty password; input that ends without any line gives the
  // usage text.
  if (!havePassword && !std::getline(std::cin, password)) return Usage();
  // getline drops the \n but keeps the \r of a CRLF line, which would become part of the hashed
  // password: "secret\r" is hashed as "secret".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  const std::string line = shd::CPasswordHash::Make(password, static_cast<unsigned>(iterations));
  // Make reports a failure as an empty string, so this must come before the line is printed.
  if (line.empty()) {
    std::fprintf(stderr, "cannot make the hash\n");
    return 1;
  }
  std::printf("password_hash = %s\n", line.c_str());
  return 0;
}

// --backup: a copy of the sqlite store of these settings, taken while a server may be running
// on it (server/README.md, Backup and restore).
int Backup(const shd::CServerSettings &settings, const std::string &target) {
  if (settings.store != "sqlite") {
    std::fprintf(stderr,
                 "shd-server: --backup copies the sqlite store, and this server's store is %s (back up its "
                 "data_file, or the etcd cluster)\n",
                 settings.store.c_str());
    return 1;
  }
  uint64_t items = 0;
  std::string error;
  if (!shd::BackupSqliteStore(settings.StoreFile(), target, &items, &error)) {
    std::fprintf(stderr, "shd-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("backed up %s to %s: %llu items\n", settings.StoreFile().c_str(), target.c_str(),
              static_cast<unsigned long long>(items));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Handled before the settings are looked at, so a hash can be made without a configuration file.
  if (argc >= 2 && std::strcmp(argv[1], "--hash-password") == 0) return HashPassword(argc, argv);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(shd::CServerSettings::KeysHelp().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("shd-server %s\n", SHD_SERVER_VERSION);
    return 0;
  }
  std::string configPath, backupFile;
  // -1 means that --port was not given; 0 cannot stand for that, because it is an accepted port
  // number.
  long port = -1;
  for (int i = 1; i < argc; ++i) {
    unsigned long n = 0;
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--config") == 0 && hasValue) {
      configPath = argv[++i];
    } else if (std::strcmp(argv[i], "--backup") == 0 && hasValue) {
      backupFile = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
      // The value is read at i + 1 and i moves on only after it was accepted, so the message can
      // still name the refused text.
      if (!ReadNumber(argv[i + 1], 65535, &n))
        return UsageError(std::string("--port wants 0 to 65535, not '") + argv[i + 1] + "'");
      port = static_cast<long>(n);
      ++i;
    } else if (std::strcmp(argv[i], "--config") == 0 || std::strcmp(argv[i], "--port") == 0 ||
               std::strcmp(argv[i], "--backup") == 0) {
      // Reached when one of these options is the last argument, since hasValue was false in the
      // branches above.
      return UsageError(std::string(argv[i]) + " needs a value");
    } else {
      return UsageError(std::string(argv[i][0] == '-' ? "unknown option '" : "unexpected argument '") +
                        argv[i] + "'");
    }
  }
  if (configPath.empty()) return UsageError("--config <file> is missing");

  shd::CServerSettings settings;
  std::string error;
  const bool loaded = settings.Load(configPath, &error);
  // The warnings are written before the outcome is checked, so they also appear when loading
  // failed, ahead of the error itself.
  for (const std::string &warning : settings.warnings)
    shd::CServerLog::Write(shd::ELogLevel::eWarn, "%s", warning.c_str());
  if (!loaded) {
    shd::CServerLog::Write(shd::ELogLevel::eError, "%s", error.c_str());
    return 1;
  }
  // Applied after Load, so the command line wins over the port in the file.
  if (port >= 0) settings.port = static_cast<unsigned>(port);
  // Leaves before the signals are blocked and the server is started, so a backup opens no port and
  // Ctrl-C still ends it.
  if (!backupFile.empty()) return Backup(settings, backupFile);

  // The stop and reload signals are taken by the main thread alone, with sigtimedwait below:
  // blocked before the server starts its threads (which inherit the mask), so none of them can be
  // the one the signal goes to, and none is interrupted by it.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  shd::CRegistryServer server;
  if (!server.Start(settings, &error)) {
    shd::CServerLog::Write(shd::ELogLevel::eError, "%s", error.c_str());
    return 1;
  }
  // The port comes from the server and not from the settings: with port 0 the system picks a free
  // one, known only after Start.
  std::printf("listening on %s:%u\n", settings.listenAddress.c_str(), server.BoundPort());
  // Standard output is buffered in blocks when it is a pipe or a file, so without the flush a
  // waiting parent process would not see the line yet.
  std::fflush(stdout);
  NotifyServiceManager("READY=1");
  // A stop command ends the wait at once, a signal within 200 ms.
  while (!server.WaitStopRequested(std::chrono::milliseconds(200))) {
    const timespec now = {0, 0};
    // A zero timeout makes this a poll: it returns a pending signal, or -1 if there is none. A
    // signal that came during Start stayed pending and is taken here on the first pass that
    // reaches it.
    const int signal = sigtimedwait(&handled, nullptr, &now);
    if (signal == SIGHUP) server.Reload(configPath);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  NotifyServiceManager("STOPPING=1");
  server.Stop();
  // Asked after Stop. Status 3 tells a failed final save from a failed start, which ends with 1.
  return server.FinalSaveResult() == shd::kOk ? 0 : 3;
}
