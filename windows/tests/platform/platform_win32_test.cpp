// What the platform layer does on Windows beyond the shared tests of tests/platform: the system's
// thread IDs, the module path of the DLL that holds the code, the DLL kept loaded for a thread left
// running, and the debugger output.
#include "platform/platform.h"

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "debug_output_capture.h"
#include "win32_test_support.h"

namespace {

constexpr int kLongMs = 10000;

const wchar_t *W(const std::u16string &text) { return reinterpret_cast<const wchar_t *>(text.c_str()); }

TEST(Win32ThreadTest, IdsAreTheSystemsThreadIds) {
  EXPECT_EQ(platform::CurrentThreadId(), ::GetCurrentThreadId());
  auto seen = std::make_shared<std::atomic<uint32_t>>(0);
  platform::CThread thread;
  ASSERT_TRUE(thread.Start([seen] { *seen = platform::CurrentThreadId(); }));
  ASSERT_TRUE(thread.WaitEnd(kLongMs));
  EXPECT_NE(seen->load(), 0u);
  EXPECT_EQ(seen->load(), thread.GetId());
  EXPECT_NE(seen->load(), ::GetCurrentThreadId());
}

TEST(Win32ModuleFilePathTest, InTheExecutableItIsTheExecutablesPath) {
  std::u16string expected = ExecutablePathW();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(platform::ModuleFilePathW(), expected);
  EXPECT_EQ(expected.compare(1, 2, u":\\"), 0) << "not an absolute path with a drive";
}

// Copies the probe DLL that sits beside the test program to a new name in a folder of its own,
// loads it and unloads it at the end.
class ProbeDll {
 public:
  explicit ProbeDll(const std::u16string &name) {
    std::u16string source = ExecutableFolderW() + u"shd_platform_probe.dll";
    std::vector<wchar_t> temp(MAX_PATH + 1);
    ::GetTempPathW(MAX_PATH, temp.data());
    m_folder = reinterpret_cast<const char16_t *>(temp.data());
    m_folder += u"shd probe " + std::u16string(u"\u00e9") + u"-" +
                std::u16string(reinterpret_cast<const char16_t *>(std::to_wstring(::GetCurrentProcessId()).c_str()));
    ::CreateDirectoryW(W(m_folder), nullptr);
    m_path = m_folder + u"\\" + name;
    if (!::CopyFileW(W(source), W(m_path), FALSE)) return;
    m_module = ::LoadLibraryW(W(m_path));
  }
  ~ProbeDll() {
    Free();
    ::DeleteFileW(W(m_path));  // fails while a pinned copy stays loaded; the folder is temporary
    ::RemoveDirectoryW(W(m_folder));
  }
  HMODULE Module() const { return m_module; }
  const std::u16string &Path() const { return m_path; }
  template <typename F>
  F Function(const char *name) const {
    return reinterpret_cast<F>(reinterpret_cast<void *>(::GetProcAddress(m_module, name)));
  }
  void Free() {
    if (m_module != nullptr) ::FreeLibrary(m_module);
    m_module = nullptr;
  }
  // Whether a module of this path is still mapped in the process.
  bool StillLoaded() const {
    HMODULE module = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, W(m_path), &module) &&
           module != nullptr;
  }

 private:
  std::u16string m_folder;
  std::u16string m_path;
  HMODULE m_module = nullptr;
};

TEST(Win32ModuleFilePathTest, InADllItIsTheDllsOwnPathNotTheExecutables) {
  ProbeDll probe(u"renamed probe.dll");
  ASSERT_NE(probe.Module(), nullptr);
  auto pathW = probe.Function<void (*)(char16_t *, uint32_t)>("ProbeModuleFilePathW");
  auto path8 = probe.Function<void (*)(char *, uint32_t)>("ProbeModuleFilePath");
  ASSERT_NE(pathW, nullptr);
  ASSERT_NE(path8, nullptr);

  std::vector<wchar_t> loader(32768);
  DWORD length = ::GetModuleFileNameW(probe.Module(), loader.data(), static_cast<DWORD>(loader.size()));
  ASSERT_GT(length, 0u);
  std::u16string expected(loader.begin(), loader.begin() + length);

  std::vector<char16_t> wide(32768);
  pathW(wide.data(), static_cast<uint32_t>(wide.size()));
  EXPECT_EQ(std::u16string(wide.data()), expected);
  EXPECT_NE(std::u16string(wide.data()), ExecutablePathW());

  // The 8-bit form is the same path in UTF-8: the folder's U+00E9 is two bytes.
  std::vector<char> narrow(65536);
  path8(narrow.data(), static_cast<uint32_t>(narrow.size()));
  std::string utf8 = narrow.data();
  EXPECT_NE(utf8.find("shd probe \xC3\xA9-"), std::string::npos) << utf8;
  EXPECT_EQ(utf8.substr(utf8.size() - 17), "renamed probe.dll");
}

TEST(Win32ThreadTest, AJoinedThreadLeavesTheDllFreeToUnload) {
  // The counterpart of the test below: without a thread left running, FreeLibrary unmaps the DLL.
  ProbeDll probe(u"probe joined.dll");
  ASSERT_NE(probe.Module(), nullptr);
  auto join = probe.Function<int (*)(uint32_t *)>("ProbeJoinThread");
  ASSERT_NE(join, nullptr);
  uint32_t tid = 0;
  EXPECT_EQ(join(&tid), 1);
  probe.Free();
  EXPECT_FALSE(probe.StillLoaded());
}

TEST(Win32ThreadTest, AThreadLeftRunningKeepsItsDllLoadedAndEndsOnItsOwn) {
  ProbeDll probe(u"probe pinned.dll");
  ASSERT_NE(probe.Module(), nullptr);
  auto leave = probe.Function<int (*)(platform::CAutoResetEvent *, uint32_t *)>("ProbeLeaveThreadRunning");
  ASSERT_NE(leave, nullptr);
  // Never freed: the detached thread waits on it, and it must outlive the thread in any case.
  auto *release = new platform::CAutoResetEvent();
  uint32_t tid = 0;
  ASSERT_EQ(leave(release, &tid), 1);  // the end wait timed out; the thread is detached
  ASSERT_NE(tid, 0u);
  probe.Free();
  EXPECT_TRUE(probe.StillLoaded());  // pinned: the running thread's code is still mapped
  release->Signal();
  EXPECT_TRUE(WaitUntilThreadGone(tid, kLongMs));  // it ended by itself, not terminated
}

TEST(Win32DebugOutputTest, EachLineIsOneOutputCallWithItsLineFeed) {
  CDebugOutputCapture capture;
  ASSERT_TRUE(capture.IsValid());
  platform::DebugOutput(u"Connect error: server error 7");
  platform::DebugOutput(u"caf\u00e9");  // within the ANSI code page that wine passes it through
  platform::DebugOutput(u"");
  std::vector<std::string> pieces = capture.Pieces();
  EXPECT_EQ(capture.Stop(), "Connect error: server error 7\ncaf\xC3\xA9\n\n");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Connect error: server error 7\n", "caf\xC3\xA9\n", "\n"}));
}

}  // namespace
