// SHDCli.dll as a Windows application sees it: loaded with LoadLibraryW from a copy under a name
// and in a folder of the test's choosing, its functions found with GetProcAddress, its settings
// file found beside it, its log lines seen on the debugger output, its version read from its
// version resource, and its calls served by native shd-server processes on loopback
// (run_with_server.sh starts them and names them in the environment).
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "SHDCli.h"
#include "debug_output_capture.h"
#include "expected_exports.h"
#include "win32_test_support.h"

namespace {

const wchar_t *W(const std::u16string &text) { return reinterpret_cast<const wchar_t *>(text.c_str()); }

std::u16string U16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A library settings file for the plain or the TLS server. The first key of a name wins, so the
// extra lines (which come first) override the defaults here.
std::string Settings(bool tls, const std::string &extra = "") {
  std::string port = Env(tls ? "SHD_TLS_PORT" : "SHD_PLAIN_PORT");
  std::string text =
      "[SHDCli]\r\n" + extra + "SRV_ADDR=127.0.0.1\r\nSRV_PORT=" + port +
      "\r\nCOMPRESSION_LEVEL=1\r\nCLI_PORT=0\r\nCLI_KEEP_ALIVE=1\r\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\r\n";
  if (tls)
    text += "WITH_SSL=1\r\nSSL_KEY_PASSWORD=" + Env("SHD_KEY_PASSWORD") + "\r\n";
  else
    text += "WITH_SSL=0\r\n";
  return text;
}

void WriteFile(const std::u16string &path, const std::string &content) {
  HANDLE file =
      ::CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  ::CloseHandle(file);
}

// A copy of SHDCli.dll under a new name in a folder of its own (whose name holds ".dll" and a
// non-ASCII letter), loaded at construction and unloaded (after SHDC_Close) at destruction.
class CDllCopy {
 public:
  explicit CDllCopy(const std::u16string &dllName) {
    std::vector<wchar_t> temp(MAX_PATH + 1);
    ::GetTempPathW(MAX_PATH, temp.data());
    static int s_count = 0;
    m_folder = reinterpret_cast<const char16_t *>(temp.data());
    m_folder += u"app.dll files \u00e9 " + U16(std::to_string(::GetCurrentProcessId())) + u"-" +
                U16(std::to_string(++s_count));
    ::CreateDirectoryW(W(m_folder), nullptr);
    m_path = m_folder + u"\\" + dllName;
    m_bCopied = ::CopyFileW(W(ExecutableFolderW() + u"SHDCli.dll"), W(m_path), FALSE) != 0;
  }
  ~CDllCopy() {
    if (m_module != nullptr) {
      if (auto close = Function<uint32_t(SHDC_CALL *)(void)>("SHDC_Close")) close();
      ::FreeLibrary(m_module);
    }
    for (const std::u16string &file : m_files) ::DeleteFileW(W(file));
    ::DeleteFileW(W(m_path));
    ::RemoveDirectoryW(W(m_folder));
  }
  bool Copied() const { return m_bCopied; }
  const std::u16string &Folder() const { return m_folder; }
  const std::u16string &Path() const { return m_path; }
  // A file beside the DLL, removed at the end.
  void Put(const std::u16string &name, const std::string &content) {
    m_files.push_back(m_folder + u"\\" + name);
    WriteFile(m_files.back(), content);
  }
  bool Load() {
    m_module = ::LoadLibraryW(W(m_path));
    return m_module != nullptr;
  }
  // Unloads the DLL without SHDC_Close, as an application that forgets it does.
  void FreeWithoutClose() {
    ::FreeLibrary(m_module);
    m_module = nullptr;
  }
  HMODULE Module() const { return m_module; }
  template <typename F>
  F Function(const char *name) const {
    return reinterpret_cast<F>(reinterpret_cast<void *>(::GetProcAddress(m_module, name)));
  }

 private:
  std::u16string m_folder;
  std::u16string m_path;
  std::vector<std::u16string> m_files;
  bool m_bCopied = false;
  HMODULE m_module = nullptr;
};

// The names in the export directory of a loaded module, and the number of exported functions
// (names and ordinals).
std::vector<std::string> ExportedNames(HMODULE module, DWORD *functions) {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  *functions = 0;
  if (entry.VirtualAddress == 0) return names;
  auto directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
  *functions = directory->NumberOfFunctions;
  auto nameRvas = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
  for (DWORD i = 0; i < directory->NumberOfNames; ++i)
    names.emplace_back(reinterpret_cast<const char *>(base + nameRvas[i]));
  return names;
}

// C++ callers pass L"..." texts and wchar_t buffers to the _W forms as they are.
static_assert(std::is_same<SHDC_WCHAR, wchar_t>::value, "SHDC_WCHAR is wchar_t on Windows");

TEST(DllExports, AllFunctionsOfTheHeaderResolveAndNothingElseIsExported) {
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  ASSERT_TRUE(dll.Load());
  const std::set<std::string> expected(std::begin(kExpectedExports), std::end(kExpectedExports));
  ASSERT_EQ(expected.size(), 55u);
  for (const std::string &name : expected)
    EXPECT_NE(::GetProcAddress(dll.Module(), name.c_str()), nullptr) << name;
  DWORD functions = 0;
  std::vector<std::string> names = ExportedNames(dll.Module(), &functions);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), 55u);
  EXPECT_EQ(functions, 55u);  // no export by ordinal only
}

// Counts the notifications of the plain callback, for a waiter.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::string> g_seen;

void SHDC_CALL OnNotification(uint32_t, int32_t, const char *parentPath, const char *name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(std::string(parentPath) + " " + name);
  g_cv.notify_all();
}

std::vector<std::string> WaitSeen(size_t count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_cv.wait_for(lock, std::chrono::seconds(30), [count] { return g_seen.size() >= count; });
  return g_seen;
}

using ConnectFn = uint32_t(SHDC_CALL *)(const char *, const char *, uint32_t *);
using AddRequestFn = uint32_t(SHDC_CALL *)(uint32_t, const char *, NotificationCallback, uint32_t *);
using SetStringFn = uint32_t(SHDC_CALL *)(uint32_t, const char *, const char *, const char *);
using GetStringFn = uint32_t(SHDC_CALL *)(uint32_t, const char *, const char *, char *, uint32_t);
using GetVersionsFn = uint32_t(SHDC_CALL *)(char *, uint32_t, char *, uint32_t);

// Two connections of one library copy; a change by one is notified to the other's callback and
// read back.
void ChangeIsNotifiedAndReadBack(const CDllCopy &dll) {
  auto connect = dll.Function<ConnectFn>("SHDC_Connect");
  auto add = dll.Function<AddRequestFn>("SHDC_AddNotificationRequest");
  auto set = dll.Function<SetStringFn>("SHDC_SetStringValue");
  auto get = dll.Function<GetStringFn>("SHDC_GetStringValueByName");
  ASSERT_TRUE(connect && add && set && get);
  uint32_t alice = 0, bob = 0, request = 0;
  ASSERT_EQ(connect("alice", "alice-pw", &alice), 0u);
  ASSERT_EQ(connect("bob", "bob-pw", &bob), 0u);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
  }
  ASSERT_EQ(add(bob, "/", &OnNotification, &request), 0u);
  ASSERT_EQ(set(alice, "/", "greeting", "hello"), 0u);
  std::vector<std::string> seen = WaitSeen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "/ greeting");
  char buffer[64] = {};
  ASSERT_EQ(get(bob, "/", "greeting", buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "hello");
}

TEST(DllSettings, TheFileNamedAfterARenamedDllInItsFolderIsReadAndItsLogGoesToTheDebugger) {
  CDllCopy dll(u"Renamed Client.dll");
  ASSERT_TRUE(dll.Copied());
  // Only "Renamed Client.ini" names the working server; the default file name and the folder's
  // ".dll" replaced by ".ini" must not be what is read.
  dll.Put(u"Renamed Client.ini", Settings(false, "LOG=1\r\n"));
  dll.Put(u"SHDCli.ini", "[SHDCli]\r\nSRV_ADDR=127.0.0.1\r\nSRV_PORT=1\r\nLOG=0\r\n");
  CDebugOutputCapture capture;
  ASSERT_TRUE(capture.IsValid());
  ASSERT_TRUE(dll.Load());
  ChangeIsNotifiedAndReadBack(dll);
  std::vector<std::string> pieces = capture.Pieces();
  // One output call per line, each with its line feed.
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), "SOAPClient Initialize: Compression activated\n"),
            pieces.end());
  for (const std::string &piece : pieces) {
    ASSERT_FALSE(piece.empty());
    EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
  }
}

// SHDCLI_INI names the settings file in place of the one beside the DLL. It is read as UTF-16
// (_wgetenv), so a path outside the ANSI code page (the Greek letter here is not in 1252) reaches
// the file unchanged; the ANSI environment would have turned it into '?'.
class CSettingsOverride {
 public:
  explicit CSettingsOverride(const std::string &content) {
    std::vector<wchar_t> temp(MAX_PATH + 1);
    ::GetTempPathW(MAX_PATH, temp.data());
    m_folder = reinterpret_cast<const char16_t *>(temp.data());
    m_folder += u"settings \u03a9 " + U16(std::to_string(::GetCurrentProcessId()));
    ::CreateDirectoryW(W(m_folder), nullptr);
    m_path = m_folder + u"\\override \u03a9.ini";
    WriteFile(m_path, content);
    m_bSet = ::_wputenv(W(u"SHDCLI_INI=" + m_path)) == 0;
  }
  ~CSettingsOverride() {
    ::_wputenv(L"SHDCLI_INI=");  // an empty value removes the variable
    ::DeleteFileW(W(m_path));
    ::RemoveDirectoryW(W(m_folder));
  }
  bool IsSet() const { return m_bSet; }

 private:
  std::u16string m_folder;
  std::u16string m_path;
  bool m_bSet = false;
};

TEST(DllSettings, ShdcliIniNamesTheFileReadInsteadOfTheOneBesideTheDll) {
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  // Beside the DLL: a server that nobody runs. Named by SHDCLI_INI: the working server, and the log.
  dll.Put(u"SHDCli.ini", "[SHDCli]\r\nSRV_ADDR=127.0.0.1\r\nSRV_PORT=1\r\nLOG=0\r\n");
  CSettingsOverride override(Settings(false, "LOG=1\r\n"));
  ASSERT_TRUE(override.IsSet());
  CDebugOutputCapture capture;
  ASSERT_TRUE(capture.IsValid());
  ASSERT_TRUE(dll.Load());
  ChangeIsNotifiedAndReadBack(dll);
  std::vector<std::string> pieces = capture.Pieces();
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), "SOAPClient Initialize: Compression activated\n"),
            pieces.end());
}

// The version resource of the copy is rewritten before it is loaded: SHDC_GetVersions must report
// the rewritten numbers, so it reads the resource rather than a compiled-in text.
bool RewriteVersion(const std::u16string &path, WORD a, WORD b, WORD c, WORD d) {
  std::vector<unsigned char> data;
  {
    HMODULE image = ::LoadLibraryExW(W(path), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (image == nullptr) return false;
    HRSRC info = ::FindResourceW(image, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
    HGLOBAL loaded = info != nullptr ? ::LoadResource(image, info) : nullptr;
    const unsigned char *bytes =
        loaded != nullptr ? static_cast<const unsigned char *>(::LockResource(loaded)) : nullptr;
    if (bytes != nullptr) data.assign(bytes, bytes + ::SizeofResource(image, info));
    ::FreeLibrary(image);
  }
  const unsigned char signature[4] = {0xBD, 0x04, 0xEF, 0xFE};
  auto at = std::search(data.begin(), data.end(), std::begin(signature), std::end(signature));
  if (at == data.end() || static_cast<size_t>(data.end() - at) < sizeof(VS_FIXEDFILEINFO)) return false;
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, &*at, sizeof fixed);
  fixed.dwFileVersionMS = MAKELONG(b, a);
  fixed.dwFileVersionLS = MAKELONG(d, c);
  std::memcpy(&*at, &fixed, sizeof fixed);
  HANDLE update = ::BeginUpdateResourceW(W(path), FALSE);
  if (update == nullptr) return false;
  bool ok = ::UpdateResourceW(update, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(VS_VERSION_INFO),
                              MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), data.data(),
                              static_cast<DWORD>(data.size()));
  return ::EndUpdateResourceW(update, !ok) && ok;
}

TEST(DllVersions, GetVersionsReportsTheVersionResourceAndTheServers) {
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  ASSERT_TRUE(RewriteVersion(dll.Path(), 7, 6, 5, 4));
  dll.Put(u"SHDCli.ini", Settings(false));
  ASSERT_TRUE(dll.Load());
  auto versions = dll.Function<GetVersionsFn>("SHDC_GetVersions");
  ASSERT_NE(versions, nullptr);
  char library[32] = {}, server[32] = {};
  ASSERT_EQ(versions(library, sizeof library, server, sizeof server), 0u);
  EXPECT_STREQ(library, "7.6.5.4");
  EXPECT_STRNE(server, "");
}

TEST(DllVersions, TheBuiltDllCarriesTheProjectVersion) {
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  dll.Put(u"SHDCli.ini", Settings(false));
  ASSERT_TRUE(dll.Load());
  auto versions = dll.Function<GetVersionsFn>("SHDC_GetVersions");
  ASSERT_NE(versions, nullptr);
  char library[32] = {}, server[32] = {};
  ASSERT_EQ(versions(library, sizeof library, server, sizeof server), 0u);
  EXPECT_STREQ(library, SHD_EXPECTED_VERSION);
}

TEST(DllEndToEnd, PlainConnectionsSetGetAndNotify) {
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  dll.Put(u"SHDCli.ini", Settings(false));
  ASSERT_TRUE(dll.Load());
  ChangeIsNotifiedAndReadBack(dll);
}

TEST(DllEndToEnd, TlsNeedsTheTrustedCaAndThenSetsGetsAndNotifies) {
  {
    CDllCopy untrusted(u"SHDCli.dll");
    ASSERT_TRUE(untrusted.Copied());
    untrusted.Put(u"SHDCli.ini", Settings(true));  // no CA file: the server is not trusted
    ASSERT_TRUE(untrusted.Load());
    auto connect = untrusted.Function<ConnectFn>("SHDC_Connect");
    uint32_t id = 0;
    EXPECT_EQ(connect("alice", "alice-pw", &id), 4u);
  }
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  dll.Put(u"SHDCli.ini", Settings(true, "SSL_CA_FILE=" + Env("SHD_CA_FILE") + "\r\n"));
  ASSERT_TRUE(dll.Load());
  ChangeIsNotifiedAndReadBack(dll);
}

// A listening socket on 127.0.0.1 with a port of the system's choice, held exclusively.
class CBusyPort {
 public:
  CBusyPort() {
    WSADATA data;
    m_bStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    ::setsockopt(m_socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::listen(m_socket, 1) == 0 &&
        ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
  }
  ~CBusyPort() {
    if (m_socket != INVALID_SOCKET) ::closesocket(m_socket);
    if (m_bStarted) ::WSACleanup();
  }
  unsigned Port() const { return m_port; }

 private:
  bool m_bStarted = false;
  SOCKET m_socket = INVALID_SOCKET;
  unsigned m_port = 0;
};

TEST(DllListener, ABusyFirstPortIsSkippedAndNotificationsStillArrive) {
  CBusyPort busy;
  ASSERT_NE(busy.Port(), 0u);
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  dll.Put(u"SHDCli.ini", Settings(false, "CLI_PORT=" + std::to_string(busy.Port()) + "\r\n"));
  ASSERT_TRUE(dll.Load());
  ChangeIsNotifiedAndReadBack(dll);
}

// An application that unloads the DLL while its threads run, without SHDC_Close: the unload must
// not wait for those threads (it runs under the loader lock, which a thread needs to end, so a
// join there could only run into its time-out; here ten minutes, beyond the test's own limit),
// and the threads' code must stay mapped while they run.
TEST(DllUnload, FreeLibraryWithoutCloseWhileItsThreadsRunNeitherWaitsNorUnmapsThem) {
  CDllCopy dll(u"SHDCli.dll");
  ASSERT_TRUE(dll.Copied());
  dll.Put(u"SHDCli.ini", Settings(false, "THREAD_WAITEND_NB_MS_TIMEOUT=600000\r\n"));
  ASSERT_TRUE(dll.Load());
  auto connect = dll.Function<ConnectFn>("SHDC_Connect");
  auto add = dll.Function<AddRequestFn>("SHDC_AddNotificationRequest");
  uint32_t bob = 0, request = 0;
  ASSERT_EQ(connect("bob", "bob-pw", &bob), 0u);
  ASSERT_EQ(add(bob, "/", &OnNotification, &request), 0u);
  dll.FreeWithoutClose();
  HMODULE still = nullptr;
  EXPECT_TRUE(::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, W(dll.Path()), &still));
}

}  // namespace
