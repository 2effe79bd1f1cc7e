// The library's dynamic symbol table holds exactly the SHDC_ functions of the public header.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/shd_library.h"

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string &file) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + file + "'";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    names.insert(name);
  }
  ::pclose(pipe);
  return names;
}

}  // namespace

TEST(Exports, ExactlyThePublicFunctions) {
  std::set<std::string> expected;
#define SHD_TEST_NAME(name) expected.insert("SHDC_" #name);
  SHD_TEST_EXPORTS(SHD_TEST_NAME)
#undef SHD_TEST_NAME
  ASSERT_EQ(expected.size(), 55u);

  std::set<std::string> actual = DefinedDynamicSymbols(BuiltLibraryFile());
  // The linker's own markers of the image are not exports of ours.
  for (const char *marker : {"_init", "_fini", "_edata", "_end", "__bss_start"}) actual.erase(marker);
  EXPECT_EQ(actual, expected);
}

TEST(Exports, EveryFunctionResolvesInALoadedCopy) {
  CShdLibrary library("WITH_SSL=0\nCLI_PORT=0\n");  // throws when an export is missing
  EXPECT_NE(library.Init, nullptr);
}
