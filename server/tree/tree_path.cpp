/*
 * Turns path text into checked names and back, by string work alone. SplitPath passes each piece
 * to CheckName and stops at the first error, with the names before it left in the output;
 * CanonicalPath joins the result again and writes its output only on success.
 */
#include "server/tree/tree_path.h"

namespace shd {

int SplitPath(const std::string &path, std::vector<std::string> *names) {
  names->clear();
  if (path.empty() || path[0] != '/') return kInvalidArgument;
  // The longest valid path has kMaxDepth names, each with its "/", plus one trailing "/"; anything
  // longer is refused before it is split.
  if (path.size() > 1 + kMaxDepth * (kMaxNameBytes + 1)) return kTooLarge;
  if (path == "/") return kOk;
  size_t end = path.size();
  // Only one is dropped: "/a/" gives "a", while "/a//" leaves an empty second name, which
  // CheckName refuses.
  if (path[end - 1] == '/') --end;  // one trailing "/"
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos || slash > end) slash = end;
    std::string name = path.substr(pos, slash - pos);
    int rc = CheckName(name);
    if (rc != kOk) return rc;
    if (names->size() == kMaxDepth) return kTooLarge;
    names->push_back(std::move(name));
    if (slash >= end) break;
    pos = slash + 1;
  }
  return kOk;
}

int CanonicalPath(const std::string &path, std::string *canonical) {
  std::vector<std::string> names;
  int rc = SplitPath(path, &names);
  if (rc != kOk) return rc;
  std::string out;
  for (const std::string &n : names) {
    out += '/';
    out += n;
  }
  *canonical = out.empty() ? "/" : out;
  return kOk;
}

int CheckName(const std::string &name) {
  if (name.empty()) return kInvalidArgument;
  if (name.size() > kMaxNameBytes) return kTooLarge;
  if (name == "." || name == "..") return kInvalidArgument;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and fail
  // as control bytes.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/') return kInvalidArgument;
  }
  return kOk;
}

}  // namespace shd
