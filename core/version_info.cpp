#include "core/version_info.h"

#include <cstdio>

#include "platform/platform.h"

#ifndef SHDCLI_VERSION_TEXT
#define SHDCLI_VERSION_TEXT ""
#endif

namespace versioninfo {
namespace {

std::string &LibraryVersion() {
  static std::string *text = new std::string();  // immortal: read by calls that may run during exit
  return *text;
}

std::string &ModulePath() {
  static std::string *text = new std::string();
  return *text;
}

// Four decimal numbers joined by dots, or "0.0.0.0".
std::string CheckedVersion(const char *compiled) {
  unsigned parts[4];
  char tail;
  if (std::sscanf(compiled, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
    return "0.0.0.0";
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[3]);
}

}  // namespace

const std::string &ModulePathText() { return ModulePath(); }
const std::string &LibraryVersionText() { return LibraryVersion(); }

void FillModuleTexts() {
  ModulePath() = platform::ModuleFilePath();
  // The module's version resource where it has one (Windows), else the compiled-in number.
  std::string resource = platform::ModuleVersionText();
  LibraryVersion() = CheckedVersion(resource.empty() ? SHDCLI_VERSION_TEXT : resource.c_str());
}

}  // namespace versioninfo
