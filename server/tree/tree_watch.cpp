/*
 * Decides from a change record alone whether it touches a watched path and whether a user may read
 * the changed item. WatchMatches brings the section into canonical form and builds the item's
 * path, then leaves the test to WatchMatchesCanonical. MayHearChange is a separate question that
 * neither of them asks.
 */
#include "server/tree/tree_watch.h"

#include "server/tree/tree_path.h"
#include "server/tree/tree_rights.h"

namespace shd {

namespace {

// `path` is `top` or lies below it (both canonical).
bool Within(const std::string &path, const std::string &top) {
  if (top == "/") return true;
  if (path.size() < top.size() || path.compare(0, top.size(), top) != 0) return false;
  // The next byte must be a slash, or /ab would count as lying below /a.
  return path.size() == top.size() || path[top.size()] == '/';
}

}  // namespace

bool WatchMatches(const std::string &section, const CTreeChange &change) {
  try {
    std::string watched;
    if (CanonicalPath(section, &watched) != kOk) return false;
    return WatchMatchesCanonical(watched, ChangeItemPath(change), change);
  } catch (...) {
    return false;
  }
}

bool WatchMatchesCanonical(const std::string &canonicalSection, const std::string &itemPath,
                           const CTreeChange &change) {
  if (Within(itemPath, canonicalSection)) return true;
  return !change.isValue && change.action != kActionModified && Within(canonicalSection, itemPath);
}

bool MayHearChange(const CUserInfo &user, const CTreeChange &change) {
  if (user.admin) return true;
  // Without access data on the change, only administrators hear of it.
  if (!change.access) return false;
  return (EffectiveRights(user, *change.access) & kRightRead) != 0;
}

std::string ChangeItemPath(const CTreeChange &change) {
  if (change.name.empty()) return change.parentPath.empty() ? "/" : change.parentPath;
  if (change.parentPath == "/" || change.parentPath.empty()) return "/" + change.name;
  return change.parentPath + "/" + change.name;
}

}  // namespace shd
