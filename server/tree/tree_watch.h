// Watch matching: which changes of the tree concern a watched section, and which listeners may
// hear of them. Pure functions on changes: no tree, no lock, safe while notifying.
#pragma once

#include <string>

#include "server/tree/tree_types.h"

namespace shd {

// Whether a change concerns a watched section. A section is a path; it matches changes of the
// item at that path and of everything below it, and changes of a directory above it that
// created, deleted or replaced that directory (its content went with it). A malformed section
// matches nothing.
bool WatchMatches(const std::string &section, const CTreeChange &change);
// The same for a section already in canonical form (CanonicalPath) and the change's
// ChangeItemPath, both computed once by a caller that tests many sections against many changes.
// No allocation.
bool WatchMatchesCanonical(const std::string &canonicalSection, const std::string &itemPath,
                           const CTreeChange &change);
// Whether `user` may hear of `change`: r on the item, judged by the access the change carries.
bool MayHearChange(const CUserInfo &user, const CTreeChange &change);
// "/a/b" for a change of item b in /a; "/" for the root itself.
std::string ChangeItemPath(const CTreeChange &change);

}  // namespace shd
