// shdcli's sub-commands: the helpers they share, the value commands, administration and
// versions, and the table of every sub-command. Each checks its arguments before it connects,
// makes its calls, and prints its result in the chosen form.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/cli_commands.h"

namespace cli {
namespace commands {

// Runs the commands on single values, administration and versions, and holds the table that leads
// from a command name to its function. A value command connects through SHD_CONNECT_OR_RETURN,
// calls the library with the session's caller ID and prints in the chosen form; Admin and Version
// only start the library, since their calls take no caller ID. Wrong arguments leave as a thrown
// CUsageError, so argument checks must stay ahead of Connect and Start. A non-zero library result
// becomes an exit status through COutput::Failure or, in Version, ExitFor.
void Require(const Args &args, size_t min, size_t max, const char *command) {
  if (args.size() < min || args.size() > max) {
    throw CUsageError{std::string("wrong number of arguments for '") + command + "' (see: shdcli help " +
                      command + ")"};
  }
}

// Asks for the type first, because each type has its own getter, then fills the matching field and
// the text form. The text of an integer, boolean or float is set even when the getter fails, so
// callers must look at the result before they use the value.
uint32_t ReadValue(uint32_t caller, const std::string &path, const std::string &name, CValue *value) {
  uint32_t result = SHDC_GetValueType(caller, path.c_str(), name.c_str(), &value->type);
  if (result != 0) return result;
  switch (value->type) {
    case SHDC_TYPE_STRING:
      // ReadGrowing starts with 4096 bytes and multiplies by four, so a text of 5000 characters
      // takes two calls: 4096 is too small, 16384 holds it. The text is set only on success.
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

// The quotes keep types apart: the string 42 shows as "42", the integer 42 as 42.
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
      // The JSON library would write null for these, so their text form goes out as a JSON string
      // instead.
      if (std::isfinite(value.number)) return value.number;
      return value.text;  // JSON has no infinity and no NaN
    default:
      return value.text;
  }
}

// Trailing slashes are ignored: "/a/b/" gives "/a" and "b", while "/a" and "a" both give "/" and
// "a". An empty path or one of slashes alone returns false and leaves both outputs untouched. The
// name is written before the parent is cut from the path, so it must not point at the path itself.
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

// VALUE is converted completely before the connection is made, so a bad number or boolean is a
// usage error and nothing reaches the server.
int Set(CSession &session, const COutput &out, Args args) {
  Require(args, 4, 4, "set");
  const std::string &path = args[0], &name = args[1], &text = args[3];
  const uint32_t type = TypeFromName(args[2]);
  if (type == 0) throw CUsageError{"unknown type '" + args[2] + "': string, integer, boolean or float"};
  int32_t integer = 0;
  double number = 0;
  bool boolean = false;
  char *end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would make a good number
  // look bad.
  errno = 0;
  if (type == SHDC_TYPE_INTEGER) {
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    // An empty text needs its own test, since strtoll then stops at the terminating zero as if all
    // had been read. "12x" stops at the x; a number beyond 64 bits sets errno; 2147483648 parses
    // well but is one above INT32_MAX and is refused here, before the cast could change it.
    if (text.empty() || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX)
      throw CUsageError{"'" + text + "' is not a 32-bit integer"};
    integer = static_cast<int32_t>(parsed);
  } else if (type == SHDC_TYPE_FLOAT) {
    number = std::strtod(text.c_str(), &end);
    // strtod also takes forms such as 1e3, inf and nan; only an empty text or left-over characters
    // are refused here.
    if (text.empty() || *end != '\0') throw CUsageError{"'" + text + "' is not a number"};
  } else if (type == SHDC_TYPE_BOOLEAN) {
    // The match is exact, so "True" or "yes" is refused.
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
    // Only boolean is left here: type 0 was refused above and the other three have their own
    // cases.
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

// Asks for the type alone and never reads the value; text and raw forms print the same line.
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

// ---- administration and versions -------------------------------------------------------------

int Admin(CSession &session, const COutput &out, Args args) {
  if (args.empty()) throw CUsageError{"admin wants restart, stop, dump or reload (see: shdcli help admin)"};
  const std::string verb = args[0];
  const bool withParam = verb == "dump" || verb == "reload";
  if (verb != "restart" && verb != "stop" && !withParam)
    throw CUsageError{"unknown admin command '" + verb + "'"};
  // Only dump and reload take a parameter: "admin dump x" passes, "admin stop x" is a usage error.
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
  // The server is named because the command acts on all of it; ServerPlace is known only after
  // Start, which has run by now.
  if (result != 0) return out.Failure("admin " + verb + " (server " + session.ServerPlace() + ")", result);
  return Done(out, {{"ok", true}, {"command", verb}});
}

// Needs no login. The library's version is printed even when the server's cannot be read; the exit
// status then tells of the failure.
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
    // Written straight to standard error, because Failure would add a second JSON document to the
    // one already printed in the JSON form.
    std::fprintf(stderr, "shdcli: server version: %s\n", DescribeResult(result).c_str());
    return ExitFor(result);
  }
  return kExitOk;
}

}  // namespace commands

// Built on the first call and kept until the process ends, so the reference stays valid. A
// synopsis repeats the argument counts and options its function checks, so change both together.
const std::vector<CCommand> &Commands() {
  using namespace commands;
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
