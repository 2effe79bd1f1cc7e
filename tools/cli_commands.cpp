// shdcli's sub-commands. Each checks its arguments before it connects, makes its calls, and
// prints its result in the chosen form.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "SHDCli.h"
#include "tools/cli.h"

namespace cli {

namespace {

using Args = std::vector<std::string>;
using json = nlohmann::ordered_json;

void Require(const Args &args, size_t min, size_t max, const char *command) {
  if (args.size() < min || args.size() > max) {
    throw CUsageError{std::string("wrong number of arguments for '") + command + "' (see: shdcli help " +
                      command + ")"};
  }
}

#define SHD_CONNECT_OR_RETURN(session, out)             \
  do {                                                  \
    int connectStatus = (session).Connect(out);         \
    if (connectStatus != kExitOk) return connectStatus; \
  } while (0)

// Reads a text through a function that gives 7 when its buffer is too small, growing the buffer.
template <class F>
uint32_t ReadGrowing(F read, std::string *text) {
  for (uint32_t size = 4096;; size *= 4) {
    std::vector<char> buffer(size);
    uint32_t result = read(buffer.data(), size);
    if (result == 7 && size < (1u << 30)) continue;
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

uint32_t ReadValue(uint32_t caller, const std::string &path, const std::string &name, CValue *value) {
  uint32_t result = SHDC_GetValueType(caller, path.c_str(), name.c_str(), &value->type);
  if (result != 0) return result;
  switch (value->type) {
    case SHDC_TYPE_STRING:
      return ReadGrowing(
          [&](char *buffer, uint32_t size) {
            return SHDC_GetStringValueByName(caller, path.c_str(), name.c_str(), buffer, size);
          },
          &value->text);
    case SHDC_TYPE_INTEGER:
      result = SHDC_GetIntValueByName(caller, path.c_str(), name.c_str(), &value->integer);
      value->text = std::to_string(value->integer);
      return result;
    case SHDC_TYPE_BOOLEAN: {
      SHDC_BOOL b = 0;
      result = SHDC_GetBoolValueByName(caller, path.c_str(), name.c_str(), &b);
      value->boolean = b != 0;
      value->text = value->boolean ? "true" : "false";
      return result;
    }
    case SHDC_TYPE_FLOAT:
      result = SHDC_GetFloatValueByName(caller, path.c_str(), name.c_str(), &value->number);
      value->text = FloatText(value->number);
      return result;
    default: {
      char buffer[4096];
      uint32_t type = 0;
      result = SHDC_GetValueByNameAsString(caller, path.c_str(), name.c_str(), &type, buffer, sizeof buffer);
      value->text = buffer;
      return result;
    }
  }
}

// The value as the text form shows it: strings quoted, everything else bare.
std::string ValueText(const CValue &value) {
  return value.type == SHDC_TYPE_STRING ? Quote(value.text) : value.text;
}

json ValueJson(const CValue &value) {
  switch (value.type) {
    case SHDC_TYPE_INTEGER:
      return value.integer;
    case SHDC_TYPE_BOOLEAN:
      return value.boolean;
    case SHDC_TYPE_FLOAT:
      if (std::isfinite(value.number)) return value.number;
      return value.text;  // JSON has no infinity and no NaN
    default:
      return value.text;
  }
}

// Splits "/a/b" into "/a" and "b"; "/" has no last component.
bool SplitLast(const std::string &path, std::string *parent, std::string *name) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return false;
  size_t slash = path.rfind('/', end);
  *name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                      end - (slash == std::string::npos ? 0 : slash + 1) + 1);
  *parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  return true;
}

int Done(const COutput &out, const json &document) {
  if (out.Format() == EFormat::eJson) out.Json(document);
  return kExitOk;
}

// ---- ls --------------------------------------------------------------------------------------

struct CListing {
  std::vector<std::string> directories;
  std::vector<std::pair<std::string, CValue>> values;
};

uint32_t ReadListing(uint32_t caller, const std::string &path, bool withValues, CListing *listing) {
  uint32_t subdirs = 0, values = 0;
  uint32_t result = SHDC_GetNumberOfSubdirs(caller, path.c_str(), &subdirs);
  if (result == 0) result = SHDC_GetNumberOfValues(caller, path.c_str(), &values);
  if (result != 0) return result;
  for (uint32_t i = 0; i < subdirs; ++i) {
    std::string name;
    result = ReadGrowing(
        [&](char *buffer, uint32_t size) {
          return SHDC_GetSubdirByIndex(caller, path.c_str(), i, buffer, size);
        },
        &name);
    if (result == 110) break;  // the directory shrank while it was listed
    if (result != 0) return result;
    listing->directories.push_back(name);
  }
  for (uint32_t i = 0; i < values; ++i) {
    std::vector<char> name(65536);
    CValue value;
    result = SHDC_GetValueInfoByIndex(caller, path.c_str(), i, name.data(),
                                      static_cast<uint32_t>(name.size()), &value.type);
    if (result == 110) break;
    if (result != 0) return result;
    if (withValues) {
      uint32_t read = ReadValue(caller, path, name.data(), &value);
      if (read == 103) continue;  // deleted meanwhile
      if (read != 0) return read;
    }
    listing->values.emplace_back(name.data(), value);
  }
  return 0;
}

uint32_t ListTree(const COutput &out, uint32_t caller, const std::string &path, bool longForm, bool recursive,
                  json *document, bool first) {
  CListing listing;
  uint32_t result = ReadListing(caller, path, longForm, &listing);
  if (result != 0) {
    out.Failure("ls " + path, result);
    return result;
  }
  const bool text = out.Format() != EFormat::eJson;
  if (text && recursive && out.Format() == EFormat::eText)
    out.Line((first ? "" : "\n") + NameText(path) + ":");
  (*document)["path"] = path;
  (*document)["directories"] = json::array();
  (*document)["values"] = json::array();
  for (const std::string &dir : listing.directories) {
    if (text) out.Line((out.Format() == EFormat::eRaw ? dir : NameText(dir)) + "/");
    if (!recursive) (*document)["directories"].push_back(dir);
  }
  for (const auto &entry : listing.values) {
    const CValue &value = entry.second;
    if (out.Format() == EFormat::eRaw) {
      out.Line(longForm ? entry.first + "\t" + TypeName(value.type) + "\t" + value.text : entry.first);
    } else if (text) {
      out.Line(longForm ? NameText(entry.first) + " " + TypeName(value.type) + " " + ValueText(value)
                        : NameText(entry.first));
    }
    json item = {{"name", entry.first}, {"type", TypeName(value.type)}};
    if (longForm) item["value"] = ValueJson(value);
    (*document)["values"].push_back(item);
  }
  if (recursive) {
    for (const std::string &dir : listing.directories) {
      json child;
      result = ListTree(out, caller, JoinPath(path, dir), longForm, true, &child, false);
      if (result != 0) return result;
      child["name"] = dir;
      (*document)["directories"].push_back(child);
    }
  }
  return 0;
}

int Ls(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {"-l", "-R", "--long", "--recursive"}, {});
  Require(args, 1, 1, "ls");
  SHD_CONNECT_OR_RETURN(session, out);
  json document;
  uint32_t result = ListTree(out, session.Caller(), args[0], flags.Has("-l") || flags.Has("--long"),
                             flags.Has("-R") || flags.Has("--recursive"), &document, true);
  if (result != 0) return ExitFor(result);
  return Done(out, document);
}

// ---- values ----------------------------------------------------------------------------------

int Get(CSession &session, const COutput &out, Args args) {
  Require(args, 2, 2, "get");
  SHD_CONNECT_OR_RETURN(session, out);
  CValue value;
  uint32_t result = ReadValue(session.Caller(), args[0], args[1], &value);
  if (result != 0) return out.Failure("get " + JoinPath(args[0], args[1]), result);
  switch (out.Format()) {
    case EFormat::eText:
      out.Line(std::string(TypeName(value.type)) + " " + ValueText(value));
      break;
    case EFormat::eRaw:
      out.Line(value.text);
      break;
    case EFormat::eJson:
      out.Json({{"path", args[0]},
                {"name", args[1]},
                {"type", TypeName(value.type)},
                {"value", ValueJson(value)}});
      break;
  }
  return kExitOk;
}

int Set(CSession &session, const COutput &out, Args args) {
  Require(args, 4, 4, "set");
  const std::string &path = args[0], &name = args[1], &text = args[3];
  const uint32_t type = TypeFromName(args[2]);
  if (type == 0) throw CUsageError{"unknown type '" + args[2] + "': string, integer, boolean or float"};
  int32_t integer = 0;
  double number = 0;
  bool boolean = false;
  char *end = nullptr;
  errno = 0;
  if (type == SHDC_TYPE_INTEGER) {
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX)
      throw CUsageError{"'" + text + "' is not a 32-bit integer"};
    integer = static_cast<int32_t>(parsed);
  } else if (type == SHDC_TYPE_FLOAT) {
    number = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') throw CUsageError{"'" + text + "' is not a number"};
  } else if (type == SHDC_TYPE_BOOLEAN) {
    if (text == "true" || text == "1") {
      boolean = true;
    } else if (text != "false" && text != "0") {
      throw CUsageError{"'" + text + "' is not a boolean: true, false, 1 or 0"};
    }
  }
  SHD_CONNECT_OR_RETURN(session, out);
  const uint32_t caller = session.Caller();
  uint32_t result = 0;
  switch (type) {
    case SHDC_TYPE_STRING:
      result = SHDC_SetStringValue(caller, path.c_str(), name.c_str(), text.c_str());
      break;
    case SHDC_TYPE_INTEGER:
      result = SHDC_SetIntValue(caller, path.c_str(), name.c_str(), integer);
      break;
    case SHDC_TYPE_FLOAT:
      result = SHDC_SetFloatValue(caller, path.c_str(), name.c_str(), number);
      break;
    default:
      result = SHDC_SetBoolValue(caller, path.c_str(), name.c_str(), boolean ? 1 : 0);
      break;
  }
  if (result != 0) return out.Failure("set " + JoinPath(path, name), result);
  return Done(out, {{"ok", true}, {"path", path}, {"name", name}, {"type", TypeName(type)}});
}

int Rm(CSession &session, const COutput &out, Args args) {
  Require(args, 2, 2, "rm");
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_DeleteValue(session.Caller(), args[0].c_str(), args[1].c_str());
  if (result != 0) return out.Failure("rm " + JoinPath(args[0], args[1]), result);
  return Done(out, {{"ok", true}});
}

int Type(CSession &session, const COutput &out, Args args) {
  Require(args, 2, 2, "type");
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t type = 0;
  uint32_t result = SHDC_GetValueType(session.Caller(), args[0].c_str(), args[1].c_str(), &type);
  if (result != 0) return out.Failure("type " + JoinPath(args[0], args[1]), result);
  if (out.Format() == EFormat::eJson)
    return Done(out, {{"path", args[0]}, {"name", args[1]}, {"type", TypeName(type)}});
  out.Line(TypeName(type));
  return kExitOk;
}

// ---- directories -----------------------------------------------------------------------------

int Mkdir(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {}, {"--rights"});
  Require(args, 2, 3, "mkdir");
  std::string rights = args.size() == 3 ? args[2] : flags.Value("--rights");
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_CreateDirectory(session.Caller(), args[0].c_str(), args[1].c_str(), rights.c_str());
  if (result != 0) return out.Failure("mkdir " + JoinPath(args[0], args[1]), result);
  return Done(out, {{"ok", true}, {"path", JoinPath(args[0], args[1])}});
}

int Mv(CSession &session, const COutput &out, Args args) {
  Require(args, 3, 3, "mv");
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_RenameDir(session.Caller(), args[0].c_str(), args[1].c_str(), args[2].c_str());
  if (result != 0) return out.Failure("mv " + JoinPath(args[0], args[1]), result);
  return Done(out, {{"ok", true}, {"path", JoinPath(args[0], args[2])}});
}

int Rmdir(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {"--force", "-f"}, {});
  bool force = flags.Has("--force") || flags.Has("-f");
  if (args.size() == 3 && args[2] == "force") {
    force = true;
    args.pop_back();
  }
  Require(args, 2, 2, "rmdir");
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_DeleteDirectory(session.Caller(), args[0].c_str(), args[1].c_str(), force ? 1 : 0);
  if (result != 0) return out.Failure("rmdir " + JoinPath(args[0], args[1]), result);
  return Done(out, {{"ok", true}});
}

int Exists(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {"--dir", "--value"}, {});
  Require(args, 1, 2, "exists");
  std::string parent, name;
  if (args.size() == 2) {
    parent = args[0];
    name = args[1];
  } else if (!SplitLast(args[0], &parent, &name)) {
    parent.clear();  // the root always exists
  }
  SHD_CONNECT_OR_RETURN(session, out);
  const bool dirWanted = !flags.Has("--value"), valueWanted = !flags.Has("--dir") && args.size() == 2;
  std::string kind = "none";
  if (parent.empty()) {
    kind = "directory";
  } else {
    SHDC_BOOL exists = 0;
    uint32_t result = 0;
    if (dirWanted) {
      result = SHDC_DirExists(session.Caller(), parent.c_str(), name.c_str(), &exists);
      if (result == 0 && exists) kind = "directory";
    }
    if (result == 0 && kind == "none" && valueWanted) {
      result = SHDC_ValueExists(session.Caller(), parent.c_str(), name.c_str(), &exists);
      if (result == 0 && exists) kind = "value";
    }
    // A missing parent means the item does not exist either.
    if (result != 0 && result != 103) return out.Failure("exists " + JoinPath(parent, name), result);
  }
  const bool found = kind != "none";
  if (out.Format() == EFormat::eJson) {
    out.Json({{"exists", found}, {"kind", kind}});
  } else {
    out.Line(found ? kind : "no");
  }
  return found ? kExitOk : kExitNo;
}

int Count(CSession &session, const COutput &out, Args args) {
  Require(args, 1, 1, "count");
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t subdirs = 0, values = 0;
  uint32_t result = SHDC_GetNumberOfSubdirs(session.Caller(), args[0].c_str(), &subdirs);
  if (result == 0) result = SHDC_GetNumberOfValues(session.Caller(), args[0].c_str(), &values);
  if (result != 0) return out.Failure("count " + args[0], result);
  switch (out.Format()) {
    case EFormat::eText:
      out.Line(std::to_string(subdirs) + " directories, " + std::to_string(values) + " values");
      break;
    case EFormat::eRaw:
      out.Line(std::to_string(subdirs) + " " + std::to_string(values));
      break;
    case EFormat::eJson:
      out.Json({{"path", args[0]}, {"directories", subdirs}, {"values", values}});
      break;
  }
  return kExitOk;
}

int Rights(CSession &session, const COutput &out, Args args) {
  Require(args, 4, 4, "rights");
  uint32_t memberType = 0;
  if (args[2] == "user") {
    memberType = SHDC_MEMBER_USER;
  } else if (args[2] == "group") {
    memberType = SHDC_MEMBER_GROUP;
  } else {
    throw CUsageError{"member type '" + args[2] + "': user or group"};
  }
  if (args[3].size() != 6)
    throw CUsageError{"rights are 6 characters (e.g. rwcdn- or r-----), not '" + args[3] + "'"};
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result =
      SHDC_SetRights(session.Caller(), args[0].c_str(), args[1].c_str(), memberType, args[3].c_str());
  if (result != 0) return out.Failure("rights " + args[0], result);
  return Done(out, {{"ok", true}});
}

// ---- XML, dump and reload --------------------------------------------------------------------

bool ReadInput(const std::string &file, std::string *text, std::string *problem) {
  if (file == "-") {
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *problem = "cannot read '" + file + "': " + std::strerror(errno);
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Xml(CSession &session, const COutput &out, Args args) {
  if (args.empty()) throw CUsageError{"xml wants get, set or add (see: shdcli help xml)"};
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "get") {
    Require(args, 1, 1, "xml");
    SHD_CONNECT_OR_RETURN(session, out);
    std::string xml;
    uint32_t result = ReadGrowing(
        [&](char *buffer, uint32_t size) {
          return SHDC_GetXMLDataTree(session.Caller(), args[0].c_str(), buffer, size);
        },
        &xml);
    if (result != 0) return out.Failure("xml get " + args[0], result);
    if (out.Format() == EFormat::eJson) return Done(out, {{"path", args[0]}, {"xml", xml}});
    if (!xml.empty() && xml.back() == '\n') xml.pop_back();  // Line adds the last line feed
    out.Line(xml);
    return kExitOk;
  }
  if (verb != "set" && verb != "add") throw CUsageError{"xml wants get, set or add, not '" + verb + "'"};
  Require(args, 2, 2, "xml");
  std::string xml, problem;
  if (!ReadInput(args[1], &xml, &problem)) return out.Problem(problem, kExitLocal);
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = verb == "set" ? SHDC_SetXMLDataTree(session.Caller(), args[0].c_str(), xml.c_str())
                                  : SHDC_AddXMLDataTree(session.Caller(), args[0].c_str(), xml.c_str());
  if (result != 0) return out.Failure("xml " + verb + " " + args[0], result);
  return Done(out, {{"ok", true}});
}

// Why a dump cannot be written to `file`, with the system's reason; empty when it can. The
// library writes a new file beside it and renames it, so the folder must take a new file.
std::string WriteProblem(const std::string &file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "cannot write '" + file + "': " + std::strerror(EISDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write '" + file + "': folder '" + folder + "': " + std::strerror(errno);
  return "";
}

int Dump(CSession &session, const COutput &out, Args args) {
  Require(args, 2, 2, "dump");
  std::string problem = WriteProblem(args[1]);
  if (!problem.empty()) return out.Problem(problem, kExitLocal);
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_Dump(session.Caller(), args[0].c_str(), args[1].c_str());
  // 5 after a good connect is the local file (it changed since the check, or the disk is full).
  if (result == 5) {
    problem = WriteProblem(args[1]);
    return out.Problem(problem.empty() ? "cannot write '" + args[1] + "'" : problem, kExitLocal);
  }
  if (result != 0) return out.Failure("dump " + args[0] + " to '" + args[1] + "'", result);
  return Done(out, {{"ok", true}, {"file", args[1]}});
}

int Reload(CSession &session, const COutput &out, Args args) {
  Require(args, 2, 2, "reload");
  if (::access(args[1].c_str(), R_OK) != 0)
    return out.Problem("cannot read '" + args[1] + "': " + std::strerror(errno), kExitLocal);
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_Reload(session.Caller(), args[0].c_str(), args[1].c_str());
  // 5 after a good connect is the local file, which could not be read after all.
  if (result == 5) return out.Problem("cannot read '" + args[1] + "'", kExitLocal);
  if (result != 0) return out.Failure("reload " + args[0] + " from '" + args[1] + "'", result);
  return Done(out, {{"ok", true}});
}

// ---- watch -----------------------------------------------------------------------------------

// What the callback, on the library's notifying thread, shares with the main thread.
struct CWatchState {
  std::mutex outputMutex;  // one line at a time on standard output
  const COutput *out = nullptr;
  std::atomic<long> seen{0};
  long limit = 0;  // 0: no limit
};
CWatchState g_watch;

const char *ActionName(int32_t action) {
  static const char *const kActions[] = {"unknown", "created", "modified", "deleted", "replaced"};
  return action >= 0 && action < 5 ? kActions[action] : "unknown";
}

void Event(uint32_t request, int32_t action, const char *parentPath, const char *name, const char *data) {
  if (g_watch.limit > 0 && g_watch.seen.load() >= g_watch.limit) return;
  std::lock_guard<std::mutex> lock(g_watch.outputMutex);
  const COutput &out = *g_watch.out;
  const std::string parent = parentPath != nullptr ? parentPath : "", item = name != nullptr ? name : "";
  if (out.Format() == EFormat::eJson) {
    json event = {{"event", ActionName(action)}, {"path", parent}, {"name", item}, {"request", request}};
    if (data != nullptr) event["data"] = data;
    out.Json(event);
  } else {
    std::string line = std::string(ActionName(action)) + " " + NameText(JoinPath(parent, item));
    if (data != nullptr) line += " " + (out.Format() == EFormat::eRaw ? std::string(data) : Quote(data));
    out.Line(line);
  }
  g_watch.seen++;
}

void SHDC_CALL OnPlain(uint32_t request, int32_t action, const char *parentPath, const char *name) {
  Event(request, action, parentPath, name, nullptr);
}
void SHDC_CALL OnRich(uint32_t request, int32_t action, const char *parentPath, const char *name,
                      const char *data) {
  Event(request, action, parentPath, name, data);
}

// Adds the watch's request on the session's current connection.
uint32_t AddWatch(CSession &session, const std::string &path, const CParsedFlags &flags, uint32_t *request) {
  const int32_t when = flags.Has("--on-change") ? SHDC_NOTIFY_ON_CHANGE : SHDC_NOTIFY_ALWAYS;
  if (flags.Has("--rich"))
    return SHDC_AddRichNotificationRequest(session.Caller(), path.c_str(), when,
                                           flags.Value("--rich").c_str(), OnRich, request);
  return SHDC_AddNotificationRequestEx(session.Caller(), path.c_str(), when, OnPlain, request);
}

// A line about the connection: an event line with --json, else a note on standard error.
void ConnectionNote(const COutput &out, const json &event, const std::string &text) {
  std::lock_guard<std::mutex> lock(g_watch.outputMutex);
  if (out.Format() == EFormat::eJson) {
    out.Json(event);
  } else {
    std::fprintf(stderr, "shdcli: %s\n", text.c_str());
  }
}

int Watch(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {"--on-change"}, {"--rich", "--for", "--count", "--give-up"});
  Require(args, 1, 1, "watch");
  const std::string rich = flags.Value("--rich");
  if (flags.Has("--rich") && rich != "value" && rich != "type" && rich != "path")
    throw CUsageError{"--rich wants value, type or path, not '" + rich + "'"};
  auto number = [&](const char *flag) {
    std::string text = flags.Value(flag, "0");
    char *end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 0)
      throw CUsageError{std::string(flag) + " wants a whole number, not '" + text + "'"};
    return n;
  };
  const long seconds = number("--for");
  const long giveUp = number("--give-up");  // 0: reconnect for ever
  g_watch.limit = number("--count");
  g_watch.out = &out;
  const std::string path = args[0];

  // The library's threads start with these signals blocked, so they reach this thread alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  session.KeepCredentials();
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t request = 0;
  uint32_t result = AddWatch(session, path, flags, &request);
  if (result != 0) return out.Failure("watch " + path, result);
  {
    std::lock_guard<std::mutex> lock(g_watch.outputMutex);
    if (out.Format() == EFormat::eJson) {
      out.Json({{"event", "watching"}, {"path", path}, {"request", request}, {"caller", session.Caller()}});
    } else {
      std::fprintf(stderr, "shdcli: watching %s (request %u); Ctrl-C ends\n", path.c_str(), request);
    }
  }

  // Once a second a cheap request tells whether the server still knows this connection: after a
  // server restart or a lost connection no notification would ever come again. Then the watch
  // logs in again and adds its request again, with a growing pause between attempts.
  using Clock = std::chrono::steady_clock;
  const auto kProbeEvery = std::chrono::seconds(1);
  const auto kLongestPause = std::chrono::seconds(5);
  const std::string &server = session.ServerPlace();
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  auto nextProbe = Clock::now() + kProbeEvery;
  bool connected = true;
  Clock::time_point lostAt, nextAttempt;
  std::chrono::milliseconds pause(0);
  std::string lastFailure;
  int signal = 0;
  while (signal <= 0) {
    if (g_watch.limit > 0 && g_watch.seen.load() >= g_watch.limit) break;
    const auto now = Clock::now();
    if (seconds > 0 && now >= deadline) break;
    if (connected && now >= nextProbe) {
      nextProbe = now + kProbeEvery;
      uint32_t count = 0;
      result = SHDC_GetNumberOfSubdirs(session.Caller(), path.c_str(), &count);
      if (result != 0 && ExitFor(result) == kExitConnection) {
        connected = false;
        lostAt = nextAttempt = now;
        pause = std::chrono::milliseconds(250);
        lastFailure = DescribeResult(result);
        ConnectionNote(
            out,
            {{"event", "disconnected"}, {"server", server}, {"code", result}, {"text", ResultText(result)}},
            "connection to " + server + " lost (" + lastFailure + "); reconnecting");
      }
    }
    if (!connected && now >= nextAttempt) {
      const char *step = "connect";
      result = session.Reconnect();
      if (result == 0) {
        step = "watch";
        result = AddWatch(session, path, flags, &request);
      }
      if (result == 0) {
        connected = true;
        nextProbe = Clock::now() + kProbeEvery;
        ConnectionNote(out,
                       {{"event", "reconnected"},
                        {"server", server},
                        {"path", path},
                        {"request", request},
                        {"caller", session.Caller()}},
                       "reconnected to " + server + "; watching " + path + " again (request " +
                           std::to_string(request) + ")");
        continue;
      }
      std::string failure = std::string(step) + ": " + DescribeResult(result);
      if (result == 4) {
        const std::string reason = session.UnreachableReason();
        if (!reason.empty()) failure += ": " + reason;
      }
      if (giveUp > 0 && Clock::now() - lostAt >= std::chrono::seconds(giveUp)) {
        return out.Problem(
            "gave up reconnecting to " + server + " after " + std::to_string(giveUp) + " s (" + failure + ")",
            kExitConnection);
      }
      if (failure != lastFailure) {
        ConnectionNote(out,
                       {{"event", "reconnecting"}, {"server", server}, {"code", result}, {"text", failure}},
                       "still reconnecting to " + server + " (" + failure + ")");
        lastFailure = failure;
      }
      nextAttempt = Clock::now() + pause;
      pause = std::min(pause * 2, std::chrono::milliseconds(kLongestPause));
    }
    timespec wait{0, 200 * 1000 * 1000};
    signal = sigtimedwait(&stopSignals, nullptr, &wait);
  }
  if (!connected) return kExitOk;  // told to end while the server is away: nothing to remove
  result = SHDC_RemoveNotificationRequest(session.Caller(), request);
  // A connection that went at the very end has taken its request with it.
  if (result != 0 && ExitFor(result) != kExitConnection)
    return out.Failure("remove the request of watch " + path, result);
  return kExitOk;
}

// ---- administration and versions -------------------------------------------------------------

int Admin(CSession &session, const COutput &out, Args args) {
  if (args.empty()) throw CUsageError{"admin wants restart, stop, dump or reload (see: shdcli help admin)"};
  const std::string verb = args[0];
  const bool withParam = verb == "dump" || verb == "reload";
  if (verb != "restart" && verb != "stop" && !withParam)
    throw CUsageError{"unknown admin command '" + verb + "'"};
  Require(args, 1, withParam ? 2 : 1, "admin");
  std::string login, password;
  if (!session.Credentials(out, &login, &password)) return kExitUsage;
  if (!session.Start(out)) return kExitLocal;
  // Without a parameter a dump or reload uses the server's default_dump_file, which shd-server
  // gives for "." (the library refuses an empty parameter).
  const char *param = args.size() == 2 ? args[1].c_str() : ".";
  uint32_t result = verb == "restart" ? SHDC_Adm_Restart(login.c_str(), password.c_str())
                    : verb == "stop"  ? SHDC_Adm_Close(login.c_str(), password.c_str())
                    : verb == "dump"  ? SHDC_Adm_Dump(login.c_str(), password.c_str(), param)
                                      : SHDC_Adm_Reload(login.c_str(), password.c_str(), param);
  std::fill(password.begin(), password.end(), '\0');
  if (result != 0) return out.Failure("admin " + verb + " (server " + session.ServerPlace() + ")", result);
  return Done(out, {{"ok", true}, {"command", verb}});
}

int Version(CSession &session, const COutput &out, Args args) {
  Require(args, 0, 0, "version");
  if (!session.Start(out)) return kExitLocal;
  char library[64] = {0}, server[256] = {0};
  uint32_t result = SHDC_GetVersions(library, sizeof library, server, sizeof server);
  if (out.Format() == EFormat::eJson) {
    json document = {{"cli", SHDCLI_TOOL_VERSION}, {"library", library}};
    if (result == 0) document["server"] = server;
    out.Json(document);
  } else if (out.Format() == EFormat::eRaw) {
    out.Line(library);
    if (result == 0) out.Line(server);
  } else {
    out.Line(std::string("library ") + library);
    if (result == 0) out.Line(std::string("server ") + server);
  }
  if (result != 0) {
    std::fprintf(stderr, "shdcli: server version: %s\n", DescribeResult(result).c_str());
    return ExitFor(result);
  }
  return kExitOk;
}

}  // namespace

const std::vector<CCommand> &Commands() {
  static const std::vector<CCommand> commands = {
      {"ls", "ls [-l] [-R] PATH",
       "subdirectories (NAME/) and values of PATH; -l with types and values, -R recursive", Ls},
      {"get", "get PATH NAME", "a value: its type and its value (texts in quotes)", Get},
      {"set", "set PATH NAME TYPE VALUE",
       "sets (or creates) a value; TYPE: string, integer, boolean or float", Set},
      {"rm", "rm PATH NAME", "deletes a value", Rm},
      {"type", "type PATH NAME", "the type of a value", Type},
      {"mkdir", "mkdir [--rights RIGHTS] PARENT NAME", "creates a directory", Mkdir},
      {"mv", "mv PARENT NAME NEWNAME", "renames a directory", Mv},
      {"rmdir", "rmdir [--force] PARENT NAME", "deletes a directory; --force also what it holds", Rmdir},
      {"exists", "exists [--dir|--value] PATH [NAME]",
       "whether a directory or value exists (exit 0 yes, 1 no)", Exists},
      {"count", "count PATH", "the numbers of subdirectories and values of PATH", Count},
      {"rights", "rights PATH MEMBER user|group RIGHTS", "sets a member's rights (6 characters, e.g. rwcdn-)",
       Rights},
      {"xml", "xml get PATH | xml set PARENT FILE | xml add PARENT FILE",
       "a subtree as XML; FILE - is standard input", Xml},
      {"dump", "dump PATH FILE", "writes the subtree under PATH to a local file", Dump},
      {"reload", "reload PARENT FILE", "sets a dumped subtree from a local file under PARENT", Reload},
      {"watch", "watch [--rich value|type|path] [--on-change] [--for S] [--count N] [--give-up S] PATH",
       "prints changes under PATH until SIGINT or SIGTERM (or S seconds, or N changes); reconnects when "
       "the server restarts or the connection is lost (--give-up: end with 3 after S seconds of failed "
       "attempts)",
       Watch},
      {"admin", "admin restart | stop | dump [PARAM] | reload [PARAM]",
       "administration commands (an administrator's login); dump and reload without PARAM use the "
       "server's default_dump_file",
       Admin},
      {"version", "version", "the library's and the server's versions", Version},
      {"doctor", "doctor [--scratch PATH]",
       "checks the settings, the server, TLS, the login and notifications", RunDoctor},
  };
  return commands;
}

}  // namespace cli
