// Which watched sections a change matches (server/tree/tree_watch.h), on its own.
#include "server/tree/tree_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tree/tree_path.h"

namespace shd {
namespace {

// Builds change records by hand and checks which watched sections they match, with no tree or
// connection involved. A record holds an action, a parent path, a name and a value flag; the table
// pairs it with a section and the expected answer. Each row goes through WatchMatches, which takes
// the section as written, and, where the section has a canonical form, through
// WatchMatchesCanonical, which also takes the item's path. Both must give the same answer.
CTreeChange Change(int action, const std::string &parent, const std::string &name, bool isValue) {
  CTreeChange c;
  c.action = action;
  c.parentPath = parent;
  c.name = name;
  c.isValue = isValue;
  return c;
}

TEST(TreeMatches, Sections) {
  const CTreeChange valueSet = Change(kActionModified, "/a", "v", true);
  const CTreeChange dirCreated = Change(kActionCreated, "/a", "b", false);
  const CTreeChange dirReplaced = Change(kActionReplaced, "/", "a", false);
  const CTreeChange dirDeleted = Change(kActionDeleted, "/a", "b", false);
  // A modified directory reaches watchers of itself and above, but not below: "/a/v" matches the
  // replacement of "/a" and does not match this one.
  const CTreeChange dirRights = Change(kActionModified, "/", "a", false);
  // The root has no name of its own, so it is written as an empty name under "/".
  const CTreeChange rootReplaced = Change(kActionReplaced, "/", "", false);
  const CTreeChange deepValue = Change(kActionCreated, "/a/b/c", "w", true);
  struct Case {
    std::string section;
    const CTreeChange *change;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/", &valueSet, true},         {"/a", &valueSet, true},           {"/a/", &valueSet, true},
      {"/a/v", &valueSet, true},      {"/a/v/", &valueSet, true},        {"/a/w", &valueSet, false},
      {"/ab", &valueSet, false},      {"/a/v2", &valueSet, false},       {"/x", &valueSet, false},
      {"/a/b", &dirCreated, true},    {"/a/b/c", &dirCreated, true},     {"/a", &dirCreated, true},
      {"/a/bc", &dirCreated, false},  {"/a/v", &dirReplaced, true},      {"/a/b/c/d", &dirReplaced, true},
      {"/b", &dirReplaced, false},    {"/a/b/x", &dirDeleted, true},     {"/a/c", &dirDeleted, false},
      {"/a", &dirRights, true},       {"/a/v", &dirRights, false},       {"/", &dirRights, true},
      {"/zz/y", &rootReplaced, true}, {"/", &rootReplaced, true},        {"/a/b", &deepValue, true},
      {"/a/b/c/w", &deepValue, true}, {"/a/b/c/w/x", &deepValue, false}, {"a", &valueSet, false},
      {"", &valueSet, false},         {"//", &valueSet, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.match, WatchMatches(c.section, *c.change))
        << c.section << " vs " << ChangeItemPath(*c.change) << " action " << c.change->action;
    // The form the connection table uses: the section made canonical once, when it was added.
    std::string canonical;
    // A section that CanonicalPath refuses has no canonical form to compare, so the first check
    // alone covers it.
    if (CanonicalPath(c.section, &canonical) != kOk) continue;
    EXPECT_EQ(c.match, WatchMatchesCanonical(canonical, ChangeItemPath(*c.change), *c.change))
        << canonical << " vs " << ChangeItemPath(*c.change) << " action " << c.change->action;
  }
}

}  // namespace
}  // namespace shd
