// The POSIX forms of the platform layer (the Windows ones are in platform_win32.cpp).
#include "platform/platform.h"

#ifndef _WIN32

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

// The key is created without a destructor function, so whatever a thread stored is not released
// when that thread ends; its owner has to do that.
CThreadSlot::CThreadSlot() { m_bValid = pthread_key_create(&m_key, nullptr) == 0; }

void *CThreadSlot::Get() const { return m_bValid ? pthread_getspecific(m_key) : nullptr; }

void CThreadSlot::Set(void *value) const {
  if (m_bValid) pthread_setspecific(m_key, value);
}

bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

void CBinarySemaphore::Acquire() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The condition is tested again after every wake-up, so a spurious one, or a thread that took
  // the semaphore first, sends this caller back to waiting.
  m_cv.wait(lock, [this] { return m_bAvailable; });
  m_bAvailable = false;
}

void CBinarySemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bAvailable = true;
  }
  // Notified after the mutex is released, so the woken thread does not at once block on it.
  m_cv.notify_one();
}

void CAutoResetEvent::Signal() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignalled = true;
  }
  m_cv.notify_one();
}

void CAutoResetEvent::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_bSignalled; });
  m_bSignalled = false;
}

bool CAutoResetEvent::WaitFor(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A negative timeout counts as 0, which only polls the flag. On a timeout the flag is left
  // alone, so a signal that comes later is kept for the next wait.
  if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                     [this] { return m_bSignalled; }))
    return false;
  m_bSignalled = false;
  return true;
}

CThread::~CThread() {
  if (m_thread.joinable()) m_thread.detach();
}

bool CThread::Start(std::function<void()> body) {
  if (m_thread.joinable()) return false;
  // Each start gets a new State, owned by both this object and the thread's lambda. A thread that
  // was detached can therefore still set bDone after the CThread is gone.
  auto state = std::make_shared<State>();
  try {
    m_thread = std::thread([state, body = std::move(body)]() {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Stored before the body runs, so that IsCurrent already answers true for code the body
        // calls. Until then the ID is the default one, which matches no running thread.
        state->id = std::this_thread::get_id();
      }
      BlockSigPipeInThisThread();
      try {
        body();
      } catch (...) {
        // A thread body must not take the process down; nothing useful can be done here.
      }
      // Reached after a normal return and after an exception alike, so a waiter in WaitEnd is
      // woken in both cases.
      std::lock_guard<std::mutex> lock(state->mutex);
      state->bDone = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error &e) {
    errno = e.code().value();
    return false;
  }
  m_state = std::move(state);
  // A hash of the C++ thread ID cut to 32 bits. It is not the kernel ID that CurrentThreadId
  // gives, so the two must not be compared.
  m_uiId = static_cast<uint32_t>(std::hash<std::thread::id>{}(m_thread.get_id()));
  return true;
}

bool CThread::IsCurrent() const {
  if (!m_state) return false;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->id == std::this_thread::get_id();
}

bool CThread::WaitEnd(int timeoutMs) {
  if (!m_thread.joinable()) return true;
  if (IsCurrent()) {
    // A thread cannot join itself; it ends on its own once its body returns.
    m_thread.detach();
    m_state.reset();
    return false;
  }
  bool bDone;
  {
    // The inner scope releases this lock before m_state is reset below; that reset may destroy the
    // mutex. Once bDone is seen, the join has only the last steps of the thread left to wait for.
    std::unique_lock<std::mutex> lock(m_state->mutex);
    bDone = m_state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                 [this] { return m_state->bDone; });
  }
  if (bDone)
    m_thread.join();
  else
    m_thread.detach();
  m_state.reset();
  return bDone;
}

void KeepThisModuleLoaded() {}

void SleepMs(unsigned ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

namespace {
// Does nothing when called; its address lies inside this module, which lets dladdr name the file
// that holds it.
void ModuleAnchor() {}

std::string ResolveModuleFilePath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void *>(&ModuleAnchor), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return std::string();
  std::string path = info.dli_fname;
  if (path[0] != '/') {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      path = resolved;
      std::free(resolved);
    } else {
      // Used when realpath fails: the relative path is joined to the current folder as it stands,
      // without resolving links or "..".
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
    }
  }
  return path;
}

const std::string &LoadedModuleFilePath() {
  // A function-local static is initialised on first use, so a caller that runs during static
  // initialisation, before the constant below, still gets the resolved path.
  static const std::string path = ResolveModuleFilePath();
  return path;
}

// Resolved while the file is loaded, so that a relative loader path is made absolute against the
// directory current at load, not against whatever directory is current at a later call.
[[maybe_unused]] const bool g_bModuleFilePathResolved = !LoadedModuleFilePath().empty();
}  // namespace

std::string ModuleFilePath() { return LoadedModuleFilePath(); }

std::string SettingsFileFor(const std::string &modulePath, const std::string &defaultName) {
  size_t slash = modulePath.rfind('/');
  if (slash == std::string::npos) return defaultName;
  return modulePath.substr(0, slash + 1) + defaultName;
}

std::string ModuleVersionText() { return std::string(); }

std::string EnvironmentText(const char *name) {
  const char *value = ::secure_getenv(name);
  return value != nullptr ? value : std::string();
}

std::string CurrentFolder() {
  char folder[4096];
  return ::getcwd(folder, sizeof folder) != nullptr ? folder : std::string();
}

bool IsReadableFile(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

// The "e" in the mode opens the file close-on-exec, which keeps it out of programs started by
// exec.
std::FILE *OpenFileForReading(const std::string &path) { return std::fopen(path.c_str(), "re"); }

bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string &content) {
  // Opened without blocking, so that a FIFO without a writer does not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<unsigned long long>(info.st_size) > maxBytes) {
    ::close(fd);
    return false;
  }
  std::string raw;
  raw.reserve(static_cast<size_t>(info.st_size));
  char chunk[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a folder, or a read error
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
    // The size checked above can be out of date for a file that is still growing, so the limit is
    // tested again after each chunk; raw exceeds it by at most one chunk.
    if (raw.size() > maxBytes) ok = false;  // grew while being read
    if (!ok) break;
  }
  ::close(fd);
  // The caller's string is changed only on success; after a failure it keeps its old content.
  if (ok) content = std::move(raw);
  return ok;
}

bool CReplacementFile::Create(const std::string &target) {
  m_sTarget = target;
  struct stat existing;
  bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    // m_sTemp stays empty on this path, which tells Commit not to rename and the destructor that
    // there is nothing to remove.
    m_fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return m_fd >= 0;
  }
  if (exists) {
    // A rename onto a symbolic link would replace the link itself, so the path it leads to becomes
    // the target.
    char *resolved = ::realpath(target.c_str(), nullptr);
    if (resolved != nullptr) {
      m_sTarget = resolved;
      std::free(resolved);
    }
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
    char suffix[16];
    // Keeps 24 random bits as six hex digits: 0x12345678 gives ".~345678", which is 8 characters
    // and a terminator in the 16-byte buffer.
    std::snprintf(suffix, sizeof suffix, ".~%06x", static_cast<unsigned>(random()) & 0xFFFFFFu);
    m_sTemp = m_sTarget + suffix;
    // O_EXCL makes a name already in use fail with EEXIST, and only that is worth another suffix;
    // other errors end the loop. The temporary file lies in the target's folder, so the rename
    // stays within one directory.
    m_fd = ::open(m_sTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd < 0 && errno != EEXIST) break;
  }
  if (m_fd < 0) {
    m_sTemp.clear();
    return false;
  }
  if (exists) {
    // The new file keeps the old one's permissions and, where allowed, its owner.
    ::fchmod(m_fd, existing.st_mode & 07777);
    if (::fchown(m_fd, existing.st_uid, existing.st_gid) != 0) {
    }
  }
  return true;
}

bool CReplacementFile::Write(const char *data, size_t size) {
  if (m_fd < 0) return false;
  // write may take only part of the data: if it accepts 4 of 10 bytes, the next turn sends the
  // remaining 6.
  while (size > 0) {
    ssize_t n = ::write(m_fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CReplacementFile::Commit() {
  if (m_fd < 0) return false;
  // The data is flushed before the rename, so the target's name does not come to refer to content
  // still unwritten. Earlier Write results are not remembered here, so a caller whose Write failed
  // must not commit.
  bool ok = m_sTemp.empty() || ::fsync(m_fd) == 0;
  // close stands first in the condition so that it runs even when the flush failed.
  ok = ::close(m_fd) == 0 && ok;
  m_fd = -1;
  if (m_sTemp.empty()) return ok;  // written in place
  if (ok && std::rename(m_sTemp.c_str(), m_sTarget.c_str()) == 0) {
    // Clearing the name keeps the destructor from unlinking it; after a failed rename it stays
    // set, and the destructor removes the file.
    m_sTemp.clear();
    return true;
  }
  return false;
}

CReplacementFile::~CReplacementFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_sTemp.empty()) ::unlink(m_sTemp.c_str());
}

int SocketSendFlags() { return MSG_NOSIGNAL; }

int ListenerBindOption() { return SO_REUSEADDR; }

void SetSocketNotInherited(intptr_t socket) {
  int fd = static_cast<int>(socket);
  // The present flags are read first so that adding FD_CLOEXEC leaves the others as they are.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void DebugOutput(const std::u16string &message) {
  std::string line;
  line.reserve(message.size() + 1);
  for (size_t i = 0; i < message.size(); ++i) {
    char32_t c = message[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < message.size() && message[i + 1] >= 0xDC00 &&
        message[i + 1] <= 0xDFFF) {
      // Each half of a surrogate pair carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The index then skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (message[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character is
      // written instead.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      line += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte holds the top bits and each following byte six more: 0xE9 becomes C3 A9, and
      // in the three-byte form below 0x20AC becomes E2 82 AC.
      line += static_cast<char>(0xC0 | (c >> 6));
      line += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      line += static_cast<char>(0xE0 | (c >> 12));
      line += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      line += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      line += static_cast<char>(0xF0 | (c >> 18));
      line += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      line += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      line += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  line += '\n';
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // An error drops the rest of the line silently, as there is nowhere left to report it.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void BlockSigPipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CSigPipeGuard::CSigPipeGuard() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Blocking comes before the look at pending signals, so a SIGPIPE raised by the guarded work
  // stays pending for the destructor to collect.
  pthread_sigmask(SIG_BLOCK, &set, &m_oldMask);
  m_bWasBlocked = sigismember(&m_oldMask, SIGPIPE) == 1;
  sigset_t pending;
  sigemptyset(&pending);
  m_bWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

CSigPipeGuard::~CSigPipeGuard() {
  // Consume a SIGPIPE raised during the guarded work (but not one the thread already had
  // pending), so that unblocking does not deliver it and, where the thread keeps SIGPIPE blocked,
  // none of ours is left pending for the application to find.
  if (!m_bWasPending) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    struct timespec zero = {0, 0};
    // The zero timeout makes this a poll: it takes a pending SIGPIPE, and returns -1 once none is
    // left, which ends the loop. It has to run before the old mask comes back, because unblocking
    // would deliver the signal.
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
  }
  if (!m_bWasBlocked) pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
}

}  // namespace platform

#endif  // !_WIN32
