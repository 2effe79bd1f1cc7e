// What the files of shdcli's sub-commands share: the argument check, reading a text of any length
// and a value of any type, the common output, and the sub-commands that Commands() lists
// (cli_commands.cpp: values, administration and versions; cli_tree_commands.cpp: listings,
// directories, XML, dump and reload; cli_watch.cpp: watch).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SHDCli.h"
#include "tools/cli.h"

namespace cli {
namespace commands {

using Args = std::vector<std::string>;
using json = nlohmann::ordered_json;

// Throws CUsageError unless args holds min to max arguments.
void Require(const Args &args, size_t min, size_t max, const char *command);

// Connects the session, or returns the exit status of the failure (already reported).
#define SHD_CONNECT_OR_RETURN(session, out)             \
  do {                                                  \
    int connectStatus = (session).Connect(out);         \
    if (connectStatus != kExitOk) return connectStatus; \
  } while (0)

// Reads a text through a function that gives SHDC_ERR_BUFFER_TOO_SMALL when its buffer is too
// small, growing the buffer.
template <class F>
uint32_t ReadGrowing(F read, std::string *text) {
  for (uint32_t size = 4096;; size *= 4) {
    std::vector<char> buffer(size);
    uint32_t result = read(buffer.data(), size);
    if (result == SHDC_ERR_BUFFER_TOO_SMALL && size < (1u << 30)) continue;
    if (result == 0) *text = buffer.data();
    return result;
  }
}

struct CValue {
  uint32_t type = 0;
  std::string text;  // strings, and the text form of other types
  int32_t integer = 0;
  double number = 0;
  bool boolean = false;
};

// Reads a value of any type; its text form for every type.
uint32_t ReadValue(uint32_t caller, const std::string &path, const std::string &name, CValue *value);
// The value as the text form shows it: strings quoted, everything else bare.
std::string ValueText(const CValue &value);
json ValueJson(const CValue &value);
// Splits "/a/b" into "/a" and "b"; "/" has no last component.
bool SplitLast(const std::string &path, std::string *parent, std::string *name);
// The end of a command that succeeded: the JSON document in the JSON form, nothing else.
int Done(const COutput &out, const json &document);

int Ls(CSession &session, const COutput &out, Args args);
int Get(CSession &session, const COutput &out, Args args);
int Set(CSession &session, const COutput &out, Args args);
int Rm(CSession &session, const COutput &out, Args args);
int Type(CSession &session, const COutput &out, Args args);
int Mkdir(CSession &session, const COutput &out, Args args);
int Mv(CSession &session, const COutput &out, Args args);
int Rmdir(CSession &session, const COutput &out, Args args);
int Exists(CSession &session, const COutput &out, Args args);
int Count(CSession &session, const COutput &out, Args args);
int Rights(CSession &session, const COutput &out, Args args);
int Xml(CSession &session, const COutput &out, Args args);
int Dump(CSession &session, const COutput &out, Args args);
int Reload(CSession &session, const COutput &out, Args args);
int Watch(CSession &session, const COutput &out, Args args);
int Admin(CSession &session, const COutput &out, Args args);
int Version(CSession &session, const COutput &out, Args args);

}  // namespace commands
}  // namespace cli
