// Path and name syntax (server/tree/tree_path.h), on its own.
#include "server/tree/tree_path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace shd {
namespace {

// One row of the SplitPath table: the path, the code it must give and, for a kOk row, its
// components from the root down. The {} of a refused row is never compared, so it says nothing
// about what SplitPath leaves in its output then.
struct PathCase {
  std::string path;
  int result;
  std::vector<std::string> names;
};

// Deep(2) gives "/d/d". Deep(0) gives "", which SplitPath refuses, and not the root "/".
std::string Deep(size_t levels) {
  std::string path;
  for (size_t i = 0; i < levels; ++i) path += "/d";
  return path;
}

TEST(TreePaths, SplitPath) {
  // The NUL row passes its length of 4 because a plain literal would end at the NUL and test "/a",
  // a good path.
  const std::vector<PathCase> cases = {
      {"/", kOk, {}},
      {"/a", kOk, {"a"}},
      {"/a/", kOk, {"a"}},
      {"/a/b", kOk, {"a", "b"}},
      {"/a/b/", kOk, {"a", "b"}},
      {"/a b/c.d", kOk, {"a b", "c.d"}},
      {"/\xE9t\xE9", kOk, {"\xE9t\xE9"}},
      {"/\xC3\xA9", kOk, {"\xC3\xA9"}},
      {"/...", kOk, {"..."}},
      {"", kInvalidArgument, {}},
      {"a", kInvalidArgument, {}},
      {"a/b", kInvalidArgument, {}},
      {"//", kInvalidArgument, {}},
      {"/a//b", kInvalidArgument, {}},
      {"/a/b//", kInvalidArgument, {}},
      {"/.", kInvalidArgument, {}},
      {"/a/..", kInvalidArgument, {}},
      {"/a\tb", kInvalidArgument, {}},
      {"/a\nb", kInvalidArgument, {}},
      {"/a\x7f", kInvalidArgument, {}},
      {std::string("/a\0b", 4), kInvalidArgument, {}},
      {"/" + std::string(1024, 'n'), kOk, {std::string(1024, 'n')}},
      {"/" + std::string(1025, 'n'), kTooLarge, {}},
      {Deep(257), kTooLarge, {}},
  };
  for (const PathCase &c : cases) {
    // The stale element catches a SplitPath that appends to its output: even "/" must leave an
    // empty list.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(c.result, SplitPath(c.path, &names)) << "path: " << c.path;
    if (c.result == kOk) {
      EXPECT_EQ(c.names, names) << "path: " << c.path;
    }
  }
  // The deepest path accepted, one level below the Deep(257) row; the count is enough since all
  // components are alike.
  std::vector<std::string> names;
  EXPECT_EQ(kOk, SplitPath(Deep(256), &names));
  EXPECT_EQ(256u, names.size());
}

TEST(TreePaths, CanonicalPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"}, {"/a", "/a"}, {"/a/", "/a"}, {"/a/b/", "/a/b"}};
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(kOk, CanonicalPath(c.first, &out));
    EXPECT_EQ(c.second, out);
  }
  // A refused path must leave the caller's string as it was.
  std::string out = "unchanged";
  EXPECT_EQ(kInvalidArgument, CanonicalPath("a/b", &out));
  EXPECT_EQ("unchanged", out);
}

// A name is a single component, so any "/" is refused. Bytes from 0x80 up and XML markup
// characters are allowed; the limit counts bytes, and a name of exactly kMaxNameBytes still
// passes.
TEST(TreePaths, CheckName) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"a", kOk},
      {"a b", kOk},
      {"a.b", kOk},
      {"\xff\xfe", kOk},
      {"<&>\"'", kOk},
      {"", kInvalidArgument},
      {".", kInvalidArgument},
      {"..", kInvalidArgument},
      {"a/b", kInvalidArgument},
      {"/", kInvalidArgument},
      {"a\rb", kInvalidArgument},
      {"\x1f", kInvalidArgument},
      {std::string(kMaxNameBytes, 'x'), kOk},
      {std::string(kMaxNameBytes + 1, 'x'), kTooLarge},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, CheckName(c.first)) << "name: " << c.first;
}

}  // namespace
}  // namespace shd
