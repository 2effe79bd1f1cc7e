// shdcli: a command-line client over libSHDCli. The login comes from SHD_LOGIN and the password
// from SHD_PASSWORD (or a prompt), so that the password never appears in the process list. The
// library's settings come from SHDCli.ini beside libSHDCli.so as usual.
//
//   shdcli version
//   shdcli ls PATH                      subdirectories and values of PATH
//   shdcli get PATH NAME                a value as text, with its type
//   shdcli set PATH NAME TYPE TEXT      TYPE: string, integer, boolean or float
//   shdcli mkdir PARENT NAME [RIGHTS]
//   shdcli rmdir PARENT NAME [force]
//   shdcli rm PATH NAME
//   shdcli xml PATH                     the XML text of the subtree
//   shdcli dump PATH FILE | reload PARENT FILE
//   shdcli watch PATH [SECONDS]         prints changes under PATH as they arrive
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SHDCli.h"

namespace {

const char *const kTypes[] = {"unknown", "string", "integer", "boolean", "float"};

std::string Password() {
  if (const char *p = std::getenv("SHD_PASSWORD")) return p;
  std::fprintf(stderr, "password: ");
  termios old{};
  bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  char line[256] = {0};
  if (std::fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fprintf(stderr, "\n");
  std::string password = line;
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

uint32_t TypeFromName(const std::string &name) {
  for (uint32_t t = 1; t < 5; ++t)
    if (name == kTypes[t]) return t;
  return 0;
}

int Report(uint32_t result) {
  if (result != 0) std::fprintf(stderr, "shdcli: result %u\n", result);
  return result == 0 ? 0 : 1;
}

int List(uint32_t caller, const char *path) {
  uint32_t subdirs = 0, values = 0;
  uint32_t r = SHDC_GetNumberOfSubdirs(caller, path, &subdirs);
  if (r == 0) r = SHDC_GetNumberOfValues(caller, path, &values);
  if (r != 0) return Report(r);
  for (uint32_t i = 0; i < subdirs; ++i) {
    char name[1025];
    if (SHDC_GetSubdirByIndex(caller, path, i, name, sizeof name) == 0) std::printf("%s/\n", name);
  }
  for (uint32_t i = 0; i < values; ++i) {
    char name[1025];
    uint32_t type = 0;
    if (SHDC_GetValueInfoByIndex(caller, path, i, name, sizeof name, &type) == 0)
      std::printf("%s (%s)\n", name, type < 5 ? kTypes[type] : "?");
  }
  return 0;
}

void SHDC_CALL OnChange(uint32_t, int32_t action, const char *parentPath, const char *name, const char *data) {
  static const char *const kActions[] = {"unknown", "created", "modified", "deleted", "replaced"};
  std::printf("%s %s %s %s\n", action >= 0 && action < 5 ? kActions[action] : "?", parentPath, name, data);
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: shdcli version | ls PATH | get PATH NAME | set PATH NAME TYPE TEXT | mkdir PARENT NAME "
               "[RIGHTS] | rmdir PARENT NAME [force] | rm PATH NAME | xml PATH | dump PATH FILE | "
               "reload PARENT FILE | watch PATH [SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "version") {
    char lib[64], srv[256];
    uint32_t r = SHDC_GetVersions(lib, sizeof lib, srv, sizeof srv);
    std::printf("library %s\n", lib);
    if (r == 0) std::printf("server %s\n", srv);
    return Report(r);
  }
  const char *login = std::getenv("SHD_LOGIN");
  if (login == nullptr) {
    std::fprintf(stderr, "shdcli: set SHD_LOGIN (and SHD_PASSWORD, or type it)\n");
    return 2;
  }
  SHDC_Init();
  uint32_t caller = 0;
  uint32_t r = SHDC_Connect(login, Password().c_str(), &caller);
  if (r != 0) {
    SHDC_Close();
    return Report(r);
  }
  int status = 2;
  auto arg = [&](size_t i) { return args[i].c_str(); };
  if (command == "ls" && args.size() == 1) {
    status = List(caller, arg(0));
  } else if (command == "get" && args.size() == 2) {
    std::vector<char> text(16 << 20);
    uint32_t type = 0;
    r = SHDC_GetValueByNameAsString(caller, arg(0), arg(1), &type, text.data(), static_cast<uint32_t>(text.size()));
    if (r == 0) std::printf("%s (%s)\n", text.data(), type < 5 ? kTypes[type] : "?");
    status = Report(r);
  } else if (command == "set" && args.size() == 4) {
    uint32_t type = TypeFromName(args[2]);
    status = type == 0 ? Usage() : Report(SHDC_SetValueAsString(caller, arg(0), arg(1), arg(3), type));
  } else if (command == "mkdir" && (args.size() == 2 || args.size() == 3)) {
    status = Report(SHDC_CreateDirectory(caller, arg(0), arg(1), args.size() == 3 ? arg(2) : ""));
  } else if (command == "rmdir" && (args.size() == 2 || args.size() == 3)) {
    status = Report(SHDC_DeleteDirectory(caller, arg(0), arg(1), args.size() == 3 && args[2] == "force"));
  } else if (command == "rm" && args.size() == 2) {
    status = Report(SHDC_DeleteValue(caller, arg(0), arg(1)));
  } else if (command == "xml" && args.size() == 1) {
    std::vector<char> xml(64 << 20);
    r = SHDC_GetXMLDataTree(caller, arg(0), xml.data(), static_cast<uint32_t>(xml.size()));
    if (r == 0) std::printf("%s\n", xml.data());
    status = Report(r);
  } else if (command == "dump" && args.size() == 2) {
    status = Report(SHDC_Dump(caller, arg(0), arg(1)));
  } else if (command == "reload" && args.size() == 2) {
    status = Report(SHDC_Reload(caller, arg(0), arg(1)));
  } else if (command == "watch" && (args.size() == 1 || args.size() == 2)) {
    uint32_t request = 0;
    r = SHDC_AddRichNotificationRequest(caller, arg(0), SHDC_NOTIFY_ALWAYS, "value", OnChange, &request);
    if (r == 0) {
      int seconds = args.size() == 2 ? std::atoi(arg(1)) : 60;
      std::this_thread::sleep_for(std::chrono::seconds(seconds > 0 ? seconds : 60));
    }
    status = Report(r);
  } else {
    status = Usage();
  }
  SHDC_Disconnect(caller);
  SHDC_Close();
  return status;
}
