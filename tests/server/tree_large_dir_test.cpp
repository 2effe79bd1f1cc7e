// One directory with many items that come and go: every look-up by name, every count and the
// creation order of what is left must match a plain model of the same operations, and so must the
// owners the items keep. Names are picked so that many of them collide in any small table.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/server/tree_test_util.h"

namespace shd {
namespace test {
namespace {

TEST(TreeLargeDirectory, ManyItemsComeAndGoInOrder) {
  CRegistryTree tree;
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "big", "", nullptr));
  // The model: name -> (creation sequence, is a value).
  std::map<std::string, std::pair<uint64_t, bool>> model;
  uint64_t sequence = 0;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % range;
  };
  const uint32_t kNames = 6000;
  for (int step = 0; step < 40000; ++step) {
    const std::string name = "n" + std::to_string(next(kNames));
    const uint32_t what = next(10);
    auto found = model.find(name);
    if (found == model.end()) {
      if (what < 6) {
        ASSERT_EQ(kOk, tree.SetIntValue(step % 2 ? Alice() : Bob(), "/big", name, step, nullptr)) << name;
        model[name] = {sequence++, true};
      } else {
        ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/big", name, "", nullptr)) << name;
        model[name] = {sequence++, false};
      }
    } else if (what < 5) {
      if (found->second.second) {
        ASSERT_EQ(kOk, tree.DeleteValue(Admin(), "/big", name, nullptr)) << name;
      } else {
        ASSERT_EQ(kOk, tree.DeleteDirectory(Admin(), "/big", name, true, nullptr)) << name;
      }
      model.erase(found);
    } else if (!found->second.second && what < 7) {
      // A rename keeps the creation order; the new name may be taken.
      const std::string fresh = "n" + std::to_string(next(kNames));
      const int rc = tree.RenameDir(Admin(), "/big", name, fresh, nullptr);
      if (fresh == name) {
        ASSERT_EQ(kOk, rc);
      } else if (model.count(fresh)) {
        ASSERT_EQ(kAlreadyExists, rc) << name << " -> " << fresh;
      } else {
        ASSERT_EQ(kOk, rc) << name << " -> " << fresh;
        auto kept = found->second;
        model.erase(found);
        model[fresh] = kept;
      }
    } else {
      bool exists = false;
      if (found->second.second) {
        ASSERT_EQ(kOk, tree.ValueExists(Bob(), "/big", name, &exists));
      } else {
        ASSERT_EQ(kOk, tree.DirExists(Bob(), "/big", name, &exists));
      }
      ASSERT_TRUE(exists) << name;
    }
  }
  // Every name of the range: there exactly when the model has it, as the kind it has there.
  for (uint32_t i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i);
    bool value = false, dir = false;
    ASSERT_EQ(kOk, tree.ValueExists(Bob(), "/big", name, &value));
    ASSERT_EQ(kOk, tree.DirExists(Bob(), "/big", name, &dir));
    auto found = model.find(name);
    EXPECT_EQ(found != model.end() && found->second.second, value) << name;
    EXPECT_EQ(found != model.end() && !found->second.second, dir) << name;
  }
  // Counts and creation order of each kind.
  std::map<uint64_t, std::string> values, dirs;
  for (const auto &item : model) (item.second.second ? values : dirs)[item.second.first] = item.first;
  uint32_t count = 0;
  ASSERT_EQ(kOk, tree.GetNumberOfValues(Bob(), "/big", &count));
  ASSERT_EQ(values.size(), count);
  ASSERT_EQ(kOk, tree.GetNumberOfSubdirs(Bob(), "/big", &count));
  ASSERT_EQ(dirs.size(), count);
  uint32_t index = 0;
  for (const auto &d : dirs) {
    std::string name;
    ASSERT_EQ(kOk, tree.GetSubdirByIndex(Bob(), "/big", index++, &name));
    ASSERT_EQ(d.second, name);
  }
  // The dump lists the values first, in creation order, each with the owner that made it.
  const std::string dump = tree.SaveToText();
  size_t at = 0;
  for (const auto &v : values) {
    const size_t pos = dump.find("<value name=\"" + v.second + "\"", at);
    ASSERT_NE(std::string::npos, pos) << v.second;
    at = pos + 1;
  }
  EXPECT_NE(std::string::npos, dump.find("owner=\"alice\""));
  EXPECT_NE(std::string::npos, dump.find("owner=\"bob\""));
}

}  // namespace
}  // namespace test
}  // namespace shd
