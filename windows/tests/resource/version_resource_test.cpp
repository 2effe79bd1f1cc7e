// The version resource template (SHDCli.rc.in), compiled by windres into this program, reads back
// through the system's version interface with the project's four numbers.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Reads the running program's own file, so the resource has to be linked into this executable; the
// binary version block and the text entry are checked separately because they are stored
// independently.
TEST(VersionResourceTest, FixedFileInfoHoldsTheProjectVersion) {
  std::vector<wchar_t> path(32768);
  ASSERT_GT(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())), 0u);
  DWORD handle = 0;
  DWORD size = ::GetFileVersionInfoSizeW(path.data(), &handle);
  ASSERT_GT(size, 0u);
  // VerQueryValueW hands back pointers into this buffer, so it must stay alive and unresized while
  // info and name are in use.
  std::vector<char> data(size + 1, '\0');
  ASSERT_TRUE(::GetFileVersionInfoW(path.data(), 0, size, data.data()));
  VS_FIXEDFILEINFO *info = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&info), &length));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  std::string text = std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
                     std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
                     std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
                     std::to_string(LOWORD(info->dwFileVersionLS));
  EXPECT_EQ(text, SHD_EXPECTED_VERSION);
  EXPECT_EQ(info->dwProductVersionMS, info->dwFileVersionMS);
  EXPECT_EQ(info->dwProductVersionLS, info->dwFileVersionLS);

  wchar_t *name = nullptr;
  // The path selects one exact language and code page block; a template using another block fails
  // here.
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void **>(&name), &length));
  std::wstring expected;
  // Widening char by char suffices for ASCII digits and dots.
  for (const char *c = SHD_EXPECTED_VERSION; *c != '\0'; ++c) expected += static_cast<wchar_t>(*c);
  EXPECT_EQ(std::wstring(name), expected);
}

}  // namespace
