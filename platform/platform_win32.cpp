// The Windows forms of the platform layer: kernel semaphores, events and threads with bounded
// waits (WaitForSingleObject), the module's own path (GetModuleFileNameW), settings file and
// version resource, the environment (_wgetenv), files (CreateFile, MoveFileEx), socket options,
// the recursive mutex (no fork, so no fork handlers), and the debugger output
// (OutputDebugStringW). The POSIX forms are in platform.cpp.
#include "platform/platform.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>  // before windows.h, which would bring the old socket interface
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <system_error>
#include <vector>

namespace platform {

namespace {

std::system_error LastSystemError(const char *what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

DWORD TimeoutOf(int timeoutMs) { return timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs); }

// Any function of this module: its address names the module (the DLL, or the executable that
// links this code) to the loader.
void ModuleAnchor() {}

HMODULE ThisModule(DWORD extraFlags) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | extraFlags,
                            reinterpret_cast<LPCWSTR>(&ModuleAnchor), &module))
    return nullptr;
  return module;
}

// Keeps this module loaded until the process ends: a thread left running still executes its code,
// and a FreeLibrary by the application must not unmap it.
void PinThisModule() { ThisModule(GET_MODULE_HANDLE_EX_FLAG_PIN); }

struct ThreadStart {
  std::function<void()> body;
};

DWORD WINAPI ThreadMain(LPVOID parameter) {
  ThreadStart *start = static_cast<ThreadStart *>(parameter);
  try {
    start->body();
  } catch (...) {
    // A thread body must not take the process down; nothing useful can be done here.
  }
  delete start;
  return 0;
}

std::u16string ResolveModuleFilePathW() {
  HMODULE module = ThisModule(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
  if (module == nullptr) return std::u16string();
  // Paths may be longer than MAX_PATH: grow the buffer until the name fits with its terminator.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::u16string();
    if (length < buffer.size()) return std::u16string(buffer.begin(), buffer.begin() + length);
    if (buffer.size() >= 32768) return std::u16string();  // longer than any Windows path
    buffer.resize(buffer.size() * 2);
  }
}

std::string ToUtf8(const std::u16string &text) {
  if (text.empty()) return std::string();
  const wchar_t *wide = reinterpret_cast<const wchar_t *>(text.data());
  int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), &result[0], size, nullptr, nullptr);
  return result;
}

std::wstring WideOfUtf8(const std::string &text) {
  if (text.empty()) return std::wstring();
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
  return result;
}

const std::u16string &LoadedModuleFilePathW() {
  static const std::u16string path = ResolveModuleFilePathW();
  return path;
}

}  // namespace

CThreadSlot::CThreadSlot() : m_index(TlsAlloc()) { m_bValid = m_index != TLS_OUT_OF_INDEXES; }

void *CThreadSlot::Get() const { return m_bValid ? TlsGetValue(m_index) : nullptr; }

void CThreadSlot::Set(void *value) const {
  if (m_bValid) TlsSetValue(m_index, value);
}

// Windows has no fork: there are never handlers to run.
bool RegisterForkHandlers(void (*)(), void (*)(), void (*)()) { return true; }

CBinarySemaphore::CBinarySemaphore() : m_hSemaphore(::CreateSemaphoreW(nullptr, 1, 1, nullptr)) {
  if (m_hSemaphore == nullptr) throw LastSystemError("CreateSemaphoreW");
}

CBinarySemaphore::~CBinarySemaphore() { ::CloseHandle(m_hSemaphore); }

void CBinarySemaphore::Acquire() { ::WaitForSingleObject(m_hSemaphore, INFINITE); }

// At a count of 1 the release fails (ERROR_TOO_MANY_POSTS) and the count stays 1.
void CBinarySemaphore::Release() { ::ReleaseSemaphore(m_hSemaphore, 1, nullptr); }

CAutoResetEvent::CAutoResetEvent() : m_hEvent(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (m_hEvent == nullptr) throw LastSystemError("CreateEventW");
}

CAutoResetEvent::~CAutoResetEvent() { ::CloseHandle(m_hEvent); }

void CAutoResetEvent::Signal() { ::SetEvent(m_hEvent); }

void CAutoResetEvent::Wait() { ::WaitForSingleObject(m_hEvent, INFINITE); }

bool CAutoResetEvent::WaitFor(int timeoutMs) {
  return ::WaitForSingleObject(m_hEvent, TimeoutOf(timeoutMs)) == WAIT_OBJECT_0;
}

CThread::~CThread() {
  if (m_hThread == nullptr) return;
  if (::WaitForSingleObject(m_hThread, 0) != WAIT_OBJECT_0) PinThisModule();
  ::CloseHandle(m_hThread);
}

bool CThread::Start(std::function<void()> body) {
  if (m_hThread != nullptr) return false;
  ThreadStart *start = nullptr;
  try {
    start = new ThreadStart{std::move(body)};
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
  DWORD id = 0;
  // Started suspended: the handle and the ID are in place before the body runs, so that the body
  // itself can ask IsCurrent.
  HANDLE thread = ::CreateThread(nullptr, 0, &ThreadMain, start, CREATE_SUSPENDED, &id);
  if (thread == nullptr) {
    delete start;
    errno = ::GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? ENOMEM : EAGAIN;
    return false;
  }
  m_hThread = thread;
  m_uiId = id;
  ::ResumeThread(thread);
  return true;
}

bool CThread::IsCurrent() const { return m_hThread != nullptr && ::GetCurrentThreadId() == m_uiId; }

bool CThread::WaitEnd(int timeoutMs) {
  if (m_hThread == nullptr) return true;
  if (IsCurrent()) {
    // A thread cannot wait for its own end; it ends on its own once its body returns.
    PinThisModule();
    ::CloseHandle(m_hThread);
    m_hThread = nullptr;
    return false;
  }
  bool bDone = ::WaitForSingleObject(m_hThread, TimeoutOf(timeoutMs)) == WAIT_OBJECT_0;
  // A thread that did not end in time is never terminated (that could leave the heap's lock
  // held): it is detached, and the module stays mapped for it.
  if (!bDone) PinThisModule();
  ::CloseHandle(m_hThread);
  m_hThread = nullptr;
  return bDone;
}

void KeepThisModuleLoaded() { PinThisModule(); }

void SleepMs(unsigned ms) { ::Sleep(ms); }

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

namespace {
// Resolved while the module is loaded, like the POSIX form.
[[maybe_unused]] const bool g_bModuleFilePathResolved = !LoadedModuleFilePathW().empty();
}  // namespace

std::u16string ModuleFilePathW() { return LoadedModuleFilePathW(); }

std::string ModuleFilePath() { return ToUtf8(LoadedModuleFilePathW()); }

std::string SettingsFileFor(const std::string &modulePath, const std::string &defaultName) {
  size_t slash = modulePath.find_last_of("\\/");
  if (slash == std::string::npos) return defaultName;
  std::string name = modulePath.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return modulePath.substr(0, slash + 1) + name + ".ini";
}

std::string ModuleVersionText() {
  // The resource is read in place (FindResource, LoadResource: no file access, nothing loaded), so
  // this is safe while the module is being loaded. Its layout: a header of three 16-bit words, the
  // key "VS_VERSION_INFO" with its zero, padding to 32 bits, then the fixed file information.
  HMODULE module = ThisModule(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
  if (module == nullptr) return std::string();
  HRSRC info =
      ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));  // RT_VERSION
  if (info == nullptr) return std::string();
  HGLOBAL loaded = ::LoadResource(module, info);
  const unsigned char *data =
      loaded != nullptr ? static_cast<const unsigned char *>(::LockResource(loaded)) : nullptr;
  DWORD size = ::SizeofResource(module, info);
  if (data == nullptr) return std::string();
  constexpr wchar_t kKey[] = L"VS_VERSION_INFO";
  size_t offset = 6 + sizeof kKey;
  offset = (offset + 3) & ~static_cast<size_t>(3);
  VS_FIXEDFILEINFO fixed;
  if (size < offset + sizeof fixed) return std::string();
  std::memcpy(&fixed, data + offset, sizeof fixed);
  if (fixed.dwSignature != 0xFEEF04BDu) return std::string();
  return std::to_string(HIWORD(fixed.dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed.dwFileVersionMS)) +
         "." + std::to_string(HIWORD(fixed.dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed.dwFileVersionLS));
}

std::string EnvironmentText(const char *name) {
  std::wstring wideName(name, name + std::strlen(name));  // variable names are ASCII
  const wchar_t *value = ::_wgetenv(wideName.c_str());
  if (value == nullptr) return std::string();
  return ToUtf8(std::u16string(reinterpret_cast<const char16_t *>(value), std::wcslen(value)));
}

std::string CurrentFolder() {
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return std::string();
  std::vector<wchar_t> buffer(size);
  DWORD length = ::GetCurrentDirectoryW(size, buffer.data());
  if (length == 0 || length >= size) return std::string();
  return ToUtf8(std::u16string(buffer.begin(), buffer.begin() + length));
}

bool IsReadableFile(const std::string &path) {
  std::wstring wide = WideOfUtf8(path);
  return !wide.empty() && ::_waccess(wide.c_str(), 4) == 0;  // 4: read permission
}

std::FILE *OpenFileForReading(const std::string &path) {
  // "N": the handle is not inherited by child processes.
  std::wstring wide = WideOfUtf8(path);
  if (wide.empty()) return nullptr;
  return ::_wfopen(wide.c_str(), L"rbN");
}

bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string &content) {
  // A folder cannot be opened this way (that takes FILE_FLAG_BACKUP_SEMANTICS); a pipe or a device
  // opens, but is not a disk file.
  HANDLE file =
      ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool ok = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &size) &&
            static_cast<unsigned long long>(size.QuadPart) <= maxBytes;
  std::string raw;
  if (ok) raw.reserve(static_cast<size_t>(size.QuadPart));
  std::vector<char> chunk(65536);
  while (ok) {
    DWORD n = 0;
    if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) ok = false;
    if (!ok || n == 0) break;
    raw.append(chunk.data(), n);
    if (raw.size() > maxBytes) ok = false;  // grew while being read
  }
  ::CloseHandle(file);
  if (ok) content = std::move(raw);
  return ok;
}

bool CReplacementFile::Create(const std::string &target) {
  m_sTarget = target;
  DWORD attributes = ::GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // An existing target that is no disk file (a device such as NUL or COM1) is written in place.
    HANDLE existing = ::CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE && ::GetFileType(existing) != FILE_TYPE_DISK) {
      m_hFile = existing;
      return true;
    }
    if (existing != INVALID_HANDLE_VALUE) ::CloseHandle(existing);
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16 && m_hFile == nullptr; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".~%06x", static_cast<unsigned>(random()) & 0xFFFFFFu);
    m_sTemp = m_sTarget + suffix;
    HANDLE file =
        ::CreateFileA(m_sTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      m_hFile = file;
    } else if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (m_hFile == nullptr) {
    m_sTemp.clear();
    return false;
  }
  return true;
}

bool CReplacementFile::Write(const char *data, size_t size) {
  if (m_hFile == nullptr) return false;
  while (size > 0) {
    DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!::WriteFile(m_hFile, data, piece, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

bool CReplacementFile::Commit() {
  if (m_hFile == nullptr) return false;
  bool ok = m_sTemp.empty() || ::FlushFileBuffers(m_hFile);
  ok = ::CloseHandle(m_hFile) && ok;
  m_hFile = nullptr;
  if (m_sTemp.empty()) return ok;  // written in place
  if (ok &&
      ::MoveFileExA(m_sTemp.c_str(), m_sTarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    m_sTemp.clear();
    return true;
  }
  return false;
}

CReplacementFile::~CReplacementFile() {
  if (m_hFile != nullptr) ::CloseHandle(m_hFile);
  if (!m_sTemp.empty()) ::DeleteFileA(m_sTemp.c_str());
}

int SocketSendFlags() { return 0; }

int ListenerBindOption() { return SO_EXCLUSIVEADDRUSE; }

void SetSocketNotInherited(intptr_t socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void DebugOutput(const std::u16string &message) {
  // One call per line: the line feed travels with its message, so two threads' lines never mix.
  std::wstring line(message.begin(), message.end());
  line += L'\n';
  ::OutputDebugStringW(line.c_str());
}

void BlockSigPipeInThisThread() {}

CSigPipeGuard::CSigPipeGuard() {}

CSigPipeGuard::~CSigPipeGuard() {}

}  // namespace platform

#endif  // _WIN32
