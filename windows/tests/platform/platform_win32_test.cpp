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
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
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
    m_folder +=
        u"shd probe " + std::u16string(u"\u00e9") + u"-" +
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

TEST(Win32SettingsFileTest, TheDllsOwnNameWithIniInItsFolder) {
  struct Case {
    const char *modulePath;
    const char *expected;
  };
  const Case cases[] = {
      {"C:\\App\\SHDCli.dll", "C:\\App\\SHDCli.ini"},
      {"C:\\App\\Renamed Client.dll", "C:\\App\\Renamed Client.ini"},
      {"C:\\plugins.dll\\x.dll\\SHDCli.dll", "C:\\plugins.dll\\x.dll\\SHDCli.ini"},  // folders untouched
      {"C:\\App\\SHDCli.DLL", "C:\\App\\SHDCli.ini"},
      {"C:\\App\\a.b.dll", "C:\\App\\a.b.ini"},
      {"C:\\App\\noextension", "C:\\App\\noextension.ini"},
      {"C:/App/forward.dll", "C:/App/forward.ini"},
      {"\\\\server\\share\\SHDCli.dll", "\\\\server\\share\\SHDCli.ini"},
      {"SHDCli.dll", "SHDCli.ini"},
      {"", "SHDCli.ini"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.modulePath);
    EXPECT_EQ(platform::SettingsFileFor(c.modulePath, "SHDCli.ini"), c.expected);
  }
}

// A folder of its own under the temporary folder (ASCII path: the file functions take 8-bit
// paths in the ANSI code page), removed with its files.
class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1] = {};
    ASSERT_GT(::GetTempPathA(MAX_PATH, temp), 0u);
    m_folder = std::string(temp) + "shd-files-" + std::to_string(::GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(::CreateDirectoryA(m_folder.c_str(), nullptr));
  }
  void TearDown() override {
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((m_folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
          ::DeleteFileA((m_folder + "\\" + found.cFileName).c_str());
        else if (found.cFileName[0] != '.')
          ::RemoveDirectoryA((m_folder + "\\" + found.cFileName).c_str());
      } while (::FindNextFileA(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryA(m_folder.c_str());
  }
  std::string Path(const std::string &name) const { return m_folder + "\\" + name; }
  void Put(const std::string &name, const std::string &content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Get(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The names in the folder.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((m_folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      if (found.cFileName[0] != '.') names.push_back(found.cFileName);
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return names;
  }

  std::string m_folder;
};

TEST_F(Win32FileTest, ReadRegularFileReadsOnlyABoundedDiskFile) {
  Put("a.xml", std::string("line\r\n\0zero", 12));
  std::string content = "old";
  ASSERT_TRUE(platform::ReadRegularFile(Path("a.xml"), 12, content));
  EXPECT_EQ(content, std::string("line\r\n\0zero", 12));  // bytes exactly, no text-mode conversion
  content = "kept";
  EXPECT_FALSE(platform::ReadRegularFile(Path("a.xml"), 11, content));  // larger than allowed
  EXPECT_FALSE(platform::ReadRegularFile(Path("missing.xml"), 100, content));
  ASSERT_TRUE(::CreateDirectoryA(Path("folder").c_str(), nullptr));
  EXPECT_FALSE(platform::ReadRegularFile(Path("folder"), 100, content));
  EXPECT_FALSE(platform::ReadRegularFile("NUL", 100, content));  // a device, not a disk file
  EXPECT_EQ(content, "kept");
}

TEST_F(Win32FileTest, ReplacementFileReplacesOnlyOnCommitAndLeavesNoTemporaryFile) {
  Put("dump.xml", "old content");
  {
    platform::CReplacementFile file;
    ASSERT_TRUE(file.Create(Path("dump.xml")));
    ASSERT_TRUE(file.Write("new\r\n", 5));
    EXPECT_EQ(Get("dump.xml"), "old content");  // not yet
    ASSERT_TRUE(file.Commit());
  }
  EXPECT_EQ(Get("dump.xml"), "new\r\n");
  {
    platform::CReplacementFile file;  // given up without Commit
    ASSERT_TRUE(file.Create(Path("dump.xml")));
    ASSERT_TRUE(file.Write("lost", 4));
  }
  EXPECT_EQ(Get("dump.xml"), "new\r\n");
  {
    platform::CReplacementFile file;  // a new file
    ASSERT_TRUE(file.Create(Path("fresh.xml")));
    ASSERT_TRUE(file.Write("x", 1));
    ASSERT_TRUE(file.Commit());
  }
  EXPECT_EQ(Get("fresh.xml"), "x");
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dump.xml", "fresh.xml"}));
}

TEST_F(Win32FileTest, ReplacementFileRefusesAFolderAndWritesADeviceInPlace) {
  ASSERT_TRUE(::CreateDirectoryA(Path("folder").c_str(), nullptr));
  platform::CReplacementFile folder;
  EXPECT_FALSE(folder.Create(Path("folder")));
  EXPECT_FALSE(folder.Commit());
  platform::CReplacementFile device;
  ASSERT_TRUE(device.Create("NUL"));
  EXPECT_TRUE(device.Write("discarded", 9));
  EXPECT_TRUE(device.Commit());
  EXPECT_EQ(Names(), (std::vector<std::string>{"folder"}));
}

TEST(Win32SocketTest, ListenersBindExclusivelyAndSocketsAreNotInherited) {
  EXPECT_EQ(platform::ListenerBindOption(), SO_EXCLUSIVEADDRUSE);
  EXPECT_EQ(platform::SocketSendFlags(), 0);
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);  // inheritable
  ASSERT_NE(s, INVALID_SOCKET);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_NE(flags & HANDLE_FLAG_INHERIT, 0u);
  platform::SetSocketNotInherited(static_cast<intptr_t>(s));
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  ::closesocket(s);
  ::WSACleanup();
}

}  // namespace
