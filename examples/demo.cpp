// The SHDCli demo: starts its own shd-server over TLS (with certificates it makes for itself) on
// a free loopback port, then walks through what the library offers: versions, a tree of
// directories and values of every type, notifications from one connection to another, XML export,
// dump and reload, and a clean shutdown.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SHDCli.h"

namespace {

// Absolute path of the temporary folder. It stays empty until mkdtemp has succeeded, and
// RemoveFolder takes an empty text to mean that there is nothing to delete.
std::string g_sFolder;
// Process number of the server child. It is -1 before StartServer forks and also after a failed
// fork, so StopServer ignores values that are not positive: to kill(), -1 would mean every process
// it may signal.
pid_t g_serverPid = -1;

// The parentheses run the command in a subshell, so the outer redirection silences all of it while
// a redirection inside, such as "cat a b > c", still writes its own file. Only exit status 0 gives
// true.
bool Run(const std::string &command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Collects the standard output in pieces of at most 511 characters. An empty result can mean that
// the pipe could not be opened or that the command printed nothing; the exit status is not passed
// on.
std::string ReadCommand(const std::string &command) {
  std::string out;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

// Asks the dynamic loader which loaded object holds the address of SHDC_Init, and so finds the
// library really in use. Empty when the loader cannot tell.
std::string LibraryFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void *>(&SHDC_Init), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// "/opt/x/libSHDCli.so" gives "/opt/x" and a bare file name gives ".". A file directly under the
// root gives an empty text, which still works because the caller appends a path that starts with a
// slash.
std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Reports a failed call and lets the demo go on; the exit status of the program is not changed by
// it.
void Check(uint32_t result, const char *what) {
  if (result != 0) std::printf("  ! %s returned %u\n", what, result);
}

// A private certificate authority and a certificate for 127.0.0.1, used by shd-server and by the
// library's notification listener (shd.pem in the current folder), with password-protected keys.
bool MakeCertificates(const std::string &password) {
  const std::string d = g_sFolder;
  // Each step reads files written by the ones before it, so the order matters and the first
  // failure ends the chain. The authority signs the host request, then the host key is encrypted,
  // and shd.pem joins that encrypted key with the host certificate.
  return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=demo-ca -keyout " + d +
             "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE") &&
         Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/host.key -out " + d +
             "/host.csr") &&
         Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth,clientAuth\\n' "
             "> " +
             d + "/ext.cnf") &&
         Run("openssl x509 -req -in " + d + "/host.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -out " + d + "/host.pem -extfile " + d + "/ext.cnf") &&
         Run("openssl pkey -in " + d + "/host.key -aes256 -passout pass:" + password + " -out " + d +
             "/host.enc") &&
         Run("cat " + d + "/host.enc " + d + "/host.pem > " + d + "/shd.pem");
}

// Writes the server's settings, starts it as a child and learns the port from its first output
// line. Returns 0 when the pipe, the fork or the start fails, or when the line has another form.
unsigned StartServer(const std::string &serverFile, const std::string &keyPassword) {
  const std::string d = g_sFolder;
  std::ofstream(d + "/key-password") << keyPassword << "\n";
  std::ofstream config(d + "/shd-server.conf");
  // Port 0 lets the system choose a free port, which is why the real number has to be read back
  // from the server's output.
  config << "[server]\nlisten_address = 127.0.0.1\nport = 0\ngzip = 1\n"
         << "tls_pem_file = " << d << "/shd.pem\ntls_key_password_file = " << d << "/key-password\n"
         << "notify_ca_file = " << d << "/ca.pem\ndata_folder = " << d << "\n";
  // The passwords are "alice-pw" and "bob-pw", the same texts main connects with. The server
  // program prints the hash, and its output goes into the user's section as it stands, without the
  // line end. The test on the first letter makes alice the administrator and bob an ordinary user.
  for (const char *user : {"alice", "bob"}) {
    std::string hash = ReadCommand("'" + serverFile + "' --hash-password " + user + "-pw");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    config << "[user " << user << "]\n" << hash << "\nadmin = " << (user[0] == 'a' ? 1 : 0) << "\n";
  }
  // The settings must be flushed to disk before the child is started, because the server reads
  // this file at once.
  config.close();
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  // The child sends its standard output into the pipe and becomes the server; _exit keeps it from
  // running the parent's exit handlers if execl fails. The parent closes its copy of the write
  // end, since otherwise a server that dies early would not show up as end of file in the loop
  // below.
  g_serverPid = ::fork();
  if (g_serverPid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::execl(serverFile.c_str(), serverFile.c_str(), "--config", (d + "/shd-server.conf").c_str(),
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  // Reads one character at a time up to the line end. The 20 seconds apply to the wait for each
  // character, not to the whole line; a time-out or end of file leaves an incomplete line for the
  // check below.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1)
    line += c;
  ::close(fds[0]);
  size_t colon = line.rfind(':');
  if (line.compare(0, 13, "listening on ") != 0 || colon == std::string::npos) return 0;
  return static_cast<unsigned>(std::stoul(line.substr(colon + 1)));
}

// Waits for the child for about 5 seconds in steps of 50 ms. The first second lets a server that
// is already ending finish by itself, then SIGTERM is sent once, and SIGKILL follows after the
// last round.
void StopServer() {
  if (g_serverPid <= 0) return;
  for (int i = 0; i < 100; ++i) {
    // With WNOHANG the call gives 0 while the child still runs and its process number once it has
    // ended, which also reaps it. Checking before signalling means that the signal goes to a child
    // that has not been reaped.
    if (::waitpid(g_serverPid, nullptr, WNOHANG) == g_serverPid) return;
    if (i == 20) ::kill(g_serverPid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(g_serverPid, SIGKILL);
  ::waitpid(g_serverPid, nullptr, 0);
}

// Removes the demo's folder with everything in it (certificates, settings, dump file); the demo
// leaves nothing behind.
void RemoveFolder() {
  if (g_sFolder.empty()) return;
  // main may have made this folder the current one, so the process moves out before deleting it.
  // If that fails, the folder is kept.
  if (::chdir("/") != 0) return;
  Run("rm -rf '" + g_sFolder + "'");
}

// Prints the values of a directory, then each subdirectory followed by its own content through
// recursion. Each level of depth indents by two spaces.
void PrintTree(uint32_t caller, const std::string &path, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  uint32_t values = 0, subdirs = 0;
  SHDC_GetNumberOfValues(caller, path.c_str(), &values);
  for (uint32_t i = 0; i < values; ++i) {
    char name[256];
    uint32_t type = 0;
    if (SHDC_GetValueInfoByIndex(caller, path.c_str(), i, name, sizeof name, &type) != 0) continue;
    char text[512];
    SHDC_GetValueByNameAsString(caller, path.c_str(), name, &type, text, sizeof text);
    // The type code is the index into this table, so 2 prints "integer"; a code above 4 prints
    // "?".
    static const char *const kTypes[] = {"unknown", "string", "integer", "boolean", "float"};
    std::printf("%s%s (%s) = %s\n", indent.c_str(), name, type < 5 ? kTypes[type] : "?", text);
  }
  SHDC_GetNumberOfSubdirs(caller, path.c_str(), &subdirs);
  for (uint32_t i = 0; i < subdirs; ++i) {
    char name[256];
    if (SHDC_GetSubdirByIndex(caller, path.c_str(), i, name, sizeof name) != 0) continue;
    std::printf("%s%s/\n", indent.c_str(), name);
    // The root already ends in a slash: "/" and "demo" give "/demo", while "/demo" and "plant"
    // need one added to give "/demo/plant".
    PrintTree(caller, (path == "/" ? "/" : path + "/") + name, depth + 1);
  }
}

// Held by OnChange while it prints, so the lines of two callbacks cannot mix. The output of main
// does not take it.
std::mutex g_printMutex;
// Raised by OnChange and polled by main; atomic because callbacks arrive on a thread of the
// library.
std::atomic<int> g_notifications{0};

// Prints one change with its full path and counts it. The count is raised last, so when main sees
// 3, three lines have already been written.
void SHDC_CALL OnChange(uint32_t requestId, int32_t action, const char *parentPath, const char *name,
                        const char *data) {
  static const char *const kActions[] = {"unknown", "created", "modified", "deleted", "replaced"};
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::string parent = parentPath;
  std::string item = parent == "/" ? parent + name : parent + "/" + name;
  std::printf("  callback: request %u %s %s -> '%s'\n", requestId,
              action >= 0 && action < 5 ? kActions[action] : "?", item.c_str(), data);
  std::fflush(stdout);
  ++g_notifications;
}

// The library's exported functions, as the dynamic symbol table lists them.
void PrintExports(const std::string &library) {
  std::string exports =
      ReadCommand("nm -D --defined-only '" + library + "' | awk '$3 ~ /^SHDC_/ {print $3}'");
  size_t count = 0;
  for (char c : exports) count += c == '\n';
  std::printf("exported functions (%zu):\n%s", count, exports.c_str());
}

// The library reads its settings on its first call, from the file that SHDCLI_INI names: the
// demo's own, in its own folder, so the folder of the library file stays untouched. The
// listener's key file shd.pem is taken from the current folder.
bool PrepareSettings(unsigned port, const std::string &keyPassword) {
  const std::string iniFile = g_sFolder + "/SHDCli.ini";
  std::ofstream ini(iniFile);
  ini << "[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=" << port << "\nWITH_SSL=1\nCOMPRESSION_LEVEL=1\n"
      << "CLI_PORT=0\nSSL_CA_FILE=" << g_sFolder << "/ca.pem\nSSL_KEY_PASSWORD=" << keyPassword
      << "\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n";
  ini.close();
  return ini && ::setenv("SHDCLI_INI", iniFile.c_str(), 1) == 0 && ::chdir(g_sFolder.c_str()) == 0;
}

// Alice builds a small tree, bob watches it while alice changes values, then the tree goes to
// XML, to a dump file and back.
void ShowTheTree(uint32_t alice, uint32_t bob) {
  std::printf("\nconnected: alice caller %u, bob caller %u\n", alice, bob);
  Check(SHDC_CreateDirectory(alice, "/", "demo", ""), "CreateDirectory");
  Check(SHDC_CreateDirectory(alice, "/demo", "plant", ""), "CreateDirectory");
  Check(SHDC_SetStringValue_utf8(alice, "/demo/plant", "label", "Caf\xC3\xA9 line 1"), "SetStringValue_utf8");
  Check(SHDC_SetIntValue(alice, "/demo/plant", "speed", 42), "SetIntValue");
  Check(SHDC_SetFloatValue(alice, "/demo/plant", "ratio", 0.1), "SetFloatValue");
  Check(SHDC_SetBoolValue(alice, "/demo/plant", "running", 1), "SetBoolValue");
  std::printf("\nthe tree:\n/\n");
  PrintTree(alice, "/", 1);

  uint32_t request = 0;
  Check(SHDC_AddRichNotificationRequest(bob, "/demo", 0, "value", OnChange, &request),
        "AddRichNotificationRequest");
  std::printf("\nbob watches /demo (request %u); alice changes values:\n", request);
  Check(SHDC_SetIntValue(alice, "/demo/plant", "speed", 43), "SetIntValue");
  Check(SHDC_SetBoolValue(alice, "/demo/plant", "running", 0), "SetBoolValue");
  Check(SHDC_SetStringValue(alice, "/demo/plant", "note", "hello"), "SetStringValue");
  for (int i = 0; i < 300 && g_notifications < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (g_notifications < 3) std::printf("  (only %d notifications arrived)\n", g_notifications.load());

  std::vector<char> xml(1 << 16);
  Check(SHDC_GetXMLDataTree(alice, "/demo", xml.data(), static_cast<uint32_t>(xml.size())), "GetXMLDataTree");
  std::printf("\nXML of /demo:\n%s\n", xml.data());
  const std::string dumpFile = g_sFolder + "/demo-dump.xml";
  Check(SHDC_Dump(alice, "/demo", dumpFile.c_str()), "Dump");
  std::printf("dumped to %s; now the tree changes:\n", dumpFile.c_str());
  Check(SHDC_DeleteValue(alice, "/demo/plant", "label"), "DeleteValue");
  Check(SHDC_SetIntValue(alice, "/demo/plant", "speed", -1), "SetIntValue");
  PrintTree(alice, "/demo", 1);
  Check(SHDC_Reload(alice, "/", dumpFile.c_str()), "Reload");
  std::printf("reloaded from the dump file; the tree is back:\n");
  PrintTree(alice, "/demo", 1);
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string library = LibraryFile();
  std::printf("SHDCli demo\nlibrary file: %s\n", library.c_str());
  PrintExports(library);

  char folder[] = "/tmp/shd-demo-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  g_sFolder = folder;
  const std::string keyPassword = "demo" + std::to_string(::getpid());
  if (!MakeCertificates(keyPassword)) {
    std::printf("could not create the demo certificates (is openssl installed?)\n");
    RemoveFolder();
    return 1;
  }
  const std::string serverFile = FolderOf(library) + "/../bin/shd-server";
  unsigned port = StartServer(serverFile, keyPassword);
  if (port == 0) {
    std::printf("shd-server did not start\n");
    StopServer();
    RemoveFolder();
    return 1;
  }
  std::printf("shd-server listens on https://127.0.0.1:%u\n", port);
  if (!PrepareSettings(port, keyPassword)) {
    std::printf("could not prepare the demo folder %s\n", g_sFolder.c_str());
    StopServer();
    RemoveFolder();
    return 1;
  }

  int status = 0;
  SHDC_Init();
  char libVersion[64], srvVersion[64];
  Check(SHDC_GetVersions(libVersion, sizeof libVersion, srvVersion, sizeof srvVersion), "SHDC_GetVersions");
  std::printf("library version %s, server version %s\n", libVersion, srvVersion);

  uint32_t alice = 0, bob = 0;
  uint32_t r1 = SHDC_Connect("alice", "alice-pw", &alice);
  uint32_t r2 = SHDC_Connect("bob", "bob-pw", &bob);
  if (r1 != 0 || r2 != 0) {
    std::printf("connect failed: %u %u\n", r1, r2);
    status = 1;
  } else {
    ShowTheTree(alice, bob);
    Check(SHDC_Disconnect(bob), "Disconnect");
    Check(SHDC_Disconnect(alice), "Disconnect");
    Check(SHDC_Adm_Close("alice", "alice-pw"), "Adm_Close");
  }
  SHDC_Close();
  StopServer();
  RemoveFolder();
  std::printf("\ndone\n");
  return status;
}
