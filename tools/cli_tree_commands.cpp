// shdcli's sub-commands on the tree: listings, directories, XML subtrees, dump and reload.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/cli_commands.h"

namespace cli {
namespace commands {

namespace {

// ---- ls --------------------------------------------------------------------------------------

struct CListing {
  std::vector<std::string> directories;
  // The type is filled for each entry, the value itself only when the listing was read with
  // values.
  std::vector<std::pair<std::string, CValue>> values;
};

// Asks for both counts first and then fetches the entries by index. The tree can change between
// these calls, so an index past the end closes the loop as a normal end. On any other error the
// listing keeps what was read so far, and the caller should not use it.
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
    if (result == SHDC_SRV_INDEX_OUT_OF_RANGE) break;  // the directory shrank while it was listed
    if (result != 0) return result;
    listing->directories.push_back(name);
  }
  for (uint32_t i = 0; i < values; ++i) {
    // A fresh buffer for each value; the name is used as a C string, up to its terminating zero.
    std::vector<char> name(65536);
    CValue value;
    result = SHDC_GetValueInfoByIndex(caller, path.c_str(), i, name.data(),
                                      static_cast<uint32_t>(name.size()), &value.type);
    if (result == SHDC_SRV_INDEX_OUT_OF_RANGE) break;
    if (result != 0) return result;
    if (withValues) {
      uint32_t read = ReadValue(caller, path, name.data(), &value);
      // Only this entry is dropped; the listing goes on with the next index.
      if (read == SHDC_SRV_PATH_NOT_FOUND) continue;  // deleted meanwhile
      if (read != 0) return read;
    }
    listing->values.emplace_back(name.data(), value);
  }
  return 0;
}

// Prints the entries of one directory and fills its JSON document in the same pass, then descends.
// A whole directory is thus listed before its first child, as ls -R does. Errors are reported
// here, at the level where they occur, so callers only pass the result on and must not report it
// again.
uint32_t ListTree(const COutput &out, uint32_t caller, const std::string &path, bool longForm, bool recursive,
                  json *document, bool first) {
  CListing listing;
  uint32_t result = ReadListing(caller, path, longForm, &listing);
  if (result != 0) {
    out.Failure("ls " + path, result);
    return result;
  }
  const bool text = out.Format() != EFormat::eJson;
  // Only the text form has headings, with a blank line before each one but the first.
  if (text && recursive && out.Format() == EFormat::eText)
    out.Line((first ? "" : "\n") + NameText(path) + ":");
  (*document)["path"] = path;
  (*document)["directories"] = json::array();
  (*document)["values"] = json::array();
  for (const std::string &dir : listing.directories) {
    if (text) out.Line((out.Format() == EFormat::eRaw ? dir : NameText(dir)) + "/");
    // The JSON shape depends on the mode: without recursion "directories" holds plain names, with
    // it the full child documents that are added further down.
    if (!recursive) (*document)["directories"].push_back(dir);
  }
  for (const auto &entry : listing.values) {
    const CValue &value = entry.second;
    if (out.Format() == EFormat::eRaw) {
      // The raw form separates the fields with tabs and leaves names and values unquoted, while
      // the text form passes names through NameText.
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
      // The child's path is built from the parent's: "/" and "a" give "/a", then "/a" and "b" give
      // "/a/b". The first failure ends the whole walk; lines printed by then stay, but in JSON
      // form the partly built document is not printed.
      result = ListTree(out, caller, JoinPath(path, dir), longForm, true, &child, false);
      if (result != 0) return result;
      child["name"] = dir;
      (*document)["directories"].push_back(child);
    }
  }
  return 0;
}

bool ReadInput(const std::string &file, std::string *text, std::string *problem) {
  // A lone dash stands for stdin, which is read to its end.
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

// Why a dump cannot be written to `file`, with the system's reason; empty when it can. The
// library writes a new file beside it and renames it, so the folder must take a new file.
std::string WriteProblem(const std::string &file) {
  const size_t slash = file.rfind('/');
  // Gives "." for "dump.xml", "/" for "/dump.xml" and "/tmp" for "/tmp/dump.xml". The root needs
  // its own case because cutting at position 0 would leave an empty name.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st {};
  // A directory is ruled out first, as a file cannot be renamed over it. An existing ordinary file
  // is no obstacle, and its own permissions are not checked because the rename replaces it.
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "cannot write '" + file + "': " + std::strerror(EISDIR);
  // Creating a file in a folder takes both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write '" + file + "': folder '" + folder + "': " + std::strerror(errno);
  return "";
}

}  // namespace

int Ls(CSession &session, const COutput &out, Args args) {
  // ParseFlags takes the options out of args, so Require then counts the positional arguments
  // alone. Both checks stand before the connection, and a usage mistake therefore never reaches
  // the server.
  CParsedFlags flags = ParseFlags(&args, {"-l", "-R", "--long", "--recursive"}, {});
  Require(args, 1, 1, "ls");
  SHD_CONNECT_OR_RETURN(session, out);
  json document;
  uint32_t result = ListTree(out, session.Caller(), args[0], flags.Has("-l") || flags.Has("--long"),
                             flags.Has("-R") || flags.Has("--recursive"), &document, true);
  // ListTree has already reported the error; only the exit status is left to derive.
  if (result != 0) return ExitFor(result);
  return Done(out, document);
}

// ---- directories -----------------------------------------------------------------------------

int Mkdir(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {}, {"--rights"});
  Require(args, 2, 3, "mkdir");
  // Rights given as the third argument win over --rights. With neither, an empty string goes to
  // the library.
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
  // Both names belong to the same parent, so the new path is the parent joined with the new name:
  // "/a", "old" and "new" give "/a/new".
  return Done(out, {{"ok", true}, {"path", JoinPath(args[0], args[2])}});
}

int Rmdir(CSession &session, const COutput &out, Args args) {
  CParsedFlags flags = ParseFlags(&args, {"--force", "-f"}, {});
  bool force = flags.Has("--force") || flags.Has("-f");
  // The bare word "force" is accepted as a third argument too. It has to be removed before
  // Require, which allows exactly two.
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
  // Two arguments are parent and name; a single one is a path to be split. When it cannot be split
  // it is taken as the root, which the empty parent marks from here on.
  if (args.size() == 2) {
    parent = args[0];
    name = args[1];
  } else if (!SplitLast(args[0], &parent, &name)) {
    parent.clear();  // the root always exists
  }
  SHD_CONNECT_OR_RETURN(session, out);
  // Each flag switches the other kind off. A value is looked for only when parent and name come as
  // two arguments; a single path is tested as a directory.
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
    // The directory is tested first, so when both kinds are allowed and share the name,
    // "directory" is the answer and the value is not asked for.
    if (result == 0 && kind == "none" && valueWanted) {
      result = SHDC_ValueExists(session.Caller(), parent.c_str(), name.c_str(), &exists);
      if (result == 0 && exists) kind = "value";
    }
    // A missing parent means the item does not exist either.
    if (result != 0 && result != SHDC_SRV_PATH_NOT_FOUND)
      return out.Failure("exists " + JoinPath(parent, name), result);
  }
  const bool found = kind != "none";
  if (out.Format() == EFormat::eJson) {
    out.Json({{"exists", found}, {"kind", kind}});
  } else {
    out.Line(found ? kind : "no");
  }
  // "No" has its own exit status, so a script can tell a missing item from a failed query.
  return found ? kExitOk : kExitNo;
}

int Count(CSession &session, const COutput &out, Args args) {
  Require(args, 1, 1, "count");
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t subdirs = 0, values = 0;
  uint32_t result = SHDC_GetNumberOfSubdirs(session.Caller(), args[0].c_str(), &subdirs);
  // The second count is requested only if the first succeeded, so result keeps the first error.
  if (result == 0) result = SHDC_GetNumberOfValues(session.Caller(), args[0].c_str(), &values);
  if (result != 0) return out.Failure("count " + args[0], result);
  switch (out.Format()) {
    case EFormat::eText:
      // With 3 directories and 5 values the text form prints "3 directories, 5 values" and the raw
      // form "3 5".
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
  // Only the length is checked here; the letters themselves are passed on as given.
  if (args[3].size() != 6)
    throw CUsageError{"rights are 6 characters (e.g. rwcdn- or r-----), not '" + args[3] + "'"};
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result =
      SHDC_SetRights(session.Caller(), args[0].c_str(), args[1].c_str(), memberType, args[3].c_str());
  if (result != 0) return out.Failure("rights " + args[0], result);
  return Done(out, {{"ok", true}});
}

// ---- XML, dump and reload --------------------------------------------------------------------

int Xml(CSession &session, const COutput &out, Args args) {
  if (args.empty()) throw CUsageError{"xml wants get, set or add (see: shdcli help xml)"};
  const std::string verb = args[0];
  // With the verb removed, Require counts only what follows it: one argument for get, two for set
  // and add.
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
    // The JSON form returns the text unchanged, with its final line feed if it has one.
    if (out.Format() == EFormat::eJson) return Done(out, {{"path", args[0]}, {"xml", xml}});
    if (!xml.empty() && xml.back() == '\n') xml.pop_back();  // Line adds the last line feed
    out.Line(xml);
    return kExitOk;
  }
  if (verb != "set" && verb != "add") throw CUsageError{"xml wants get, set or add, not '" + verb + "'"};
  Require(args, 2, 2, "xml");
  std::string xml, problem;
  // The input is read in full before connecting, so an unreadable file costs no login.
  if (!ReadInput(args[1], &xml, &problem)) return out.Problem(problem, kExitLocal);
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = verb == "set" ? SHDC_SetXMLDataTree(session.Caller(), args[0].c_str(), xml.c_str())
                                  : SHDC_AddXMLDataTree(session.Caller(), args[0].c_str(), xml.c_str());
  if (result != 0) return out.Failure("xml " + verb + " " + args[0], result);
  return Done(out, {{"ok", true}});
}

int Dump(CSession &session, const COutput &out, Args args) {
  Require(args, 2, 2, "dump");
  // Checked before connecting, so that a bad target is reported without a login and with the
  // system's reason.
  std::string problem = WriteProblem(args[1]);
  if (!problem.empty()) return out.Problem(problem, kExitLocal);
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_Dump(session.Caller(), args[0].c_str(), args[1].c_str());
  // SHDC_ERR_NOT_AVAILABLE after a good connect is the local file (it changed since the check, or
  // the disk is full).
  if (result == SHDC_ERR_NOT_AVAILABLE) {
    // Looks again to find the present cause. If the folder now seems fine, as with a full disk,
    // only the general message is left.
    problem = WriteProblem(args[1]);
    return out.Problem(problem.empty() ? "cannot write '" + args[1] + "'" : problem, kExitLocal);
  }
  if (result != 0) return out.Failure("dump " + args[0] + " to '" + args[1] + "'", result);
  return Done(out, {{"ok", true}, {"file", args[1]}});
}

int Reload(CSession &session, const COutput &out, Args args) {
  Require(args, 2, 2, "reload");
  // An early check that saves the login when the file is missing or unreadable. The file can still
  // change before the library opens it, hence the second message below.
  if (::access(args[1].c_str(), R_OK) != 0)
    return out.Problem("cannot read '" + args[1] + "': " + std::strerror(errno), kExitLocal);
  SHD_CONNECT_OR_RETURN(session, out);
  uint32_t result = SHDC_Reload(session.Caller(), args[0].c_str(), args[1].c_str());
  // SHDC_ERR_NOT_AVAILABLE after a good connect is the local file, which could not be read after
  // all.
  if (result == SHDC_ERR_NOT_AVAILABLE) return out.Problem("cannot read '" + args[1] + "'", kExitLocal);
  if (result != 0) return out.Failure("reload " + args[0] + " from '" + args[1] + "'", result);
  return Done(out, {{"ok", true}});
}

}  // namespace commands
}  // namespace cli
