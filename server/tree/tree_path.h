// Path syntax of the registry tree. A path is "/" (the root) or "/name/name..."; one trailing "/"
// is accepted. A name is 1 to kMaxNameBytes bytes, holds no "/" and no control byte (0x00-0x1F,
// 0x7F), and is not "." or "..". Pure functions: no tree, no lock.
#pragma once

#include <string>
#include <vector>

#include "server/tree/tree_types.h"

namespace shd {

// Splits a path into its names (empty for the root). kInvalidArgument, kTooLarge (a name above
// kMaxNameBytes, more than kMaxDepth names).
int SplitPath(const std::string &path, std::vector<std::string> *names);
// Canonical form of a path ("/a/b", no trailing "/"; "/" for the root). kInvalidArgument, kTooLarge.
int CanonicalPath(const std::string &path, std::string *canonical);
// kOk when `name` is a valid item name; kInvalidArgument or kTooLarge.
int CheckName(const std::string &name);

}  // namespace shd
