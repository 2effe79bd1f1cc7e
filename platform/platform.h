// Thin wrappers over the operating system services the library needs: mutexes, a per-thread
// slot, a binary semaphore, an auto-reset event, threads with a bounded end wait, sleep, thread IDs, the
// library's own file path, the environment, files, the debugger output and SIGPIPE protection
// (the listener's socket work is in socket_io.h). Each class states its contract; all of them
// are safe to use from any thread. platform.cpp holds the POSIX forms,
// platform_win32.cpp the Windows ones (kernel events, semaphores and threads, the debugger output).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace platform {

// Plain locks are std::mutex throughout (with std::lock_guard / std::unique_lock); the platform
// adds only what the standard library lacks.

// A mutex that the owning thread may take again; each Lock needs its Unlock. It is fair: threads
// that wait for it are handed it one after the other in the order in which they asked, and the
// thread that releases it cannot take it back before those already waiting (a plain mutex, and a
// Windows kernel mutex alike, lets the releasing thread win again and again, so that one busy
// thread starves the others). Each waiter sleeps on a condition of its own; a release wakes only
// the next one in line, and the one after it, so that it is ready when its turn comes (it polls
// for its turn, yielding the processor, for a little while, then sleeps again; a turn it sees while
// polling costs no wake-up and no wait for the releaser). The same code on every platform
// (recursive_mutex.cpp).
class CRecursiveMutex {
 public:
  CRecursiveMutex() = default;
  CRecursiveMutex(const CRecursiveMutex &) = delete;
  CRecursiveMutex &operator=(const CRecursiveMutex &) = delete;
  void Lock();
  void Unlock();
  // How many threads wait for the mutex now (for tests that line threads up in a known order).
  size_t Waiting();
  // Only in the child of a fork, on the one thread it has: makes the mutex unlocked again, whoever
  // held it in the parent, without touching its old state. A thread of the child that held it must
  // not unlock it afterwards: the child's thread IDs differ from the parent's, so the old owner
  // could not release it anyway.
  void RenewInForkedChild();

 private:
  struct Waiter;  // one thread in line, on its own stack

  std::mutex m_mutex;          // guards the fields below
  std::thread::id m_owner;     // none when free
  unsigned long m_depth = 0;   // Locks of the owner not yet undone
  Waiter *m_pFirst = nullptr;  // the line, first come first
  Waiter *m_pLast = nullptr;
};

// One pointer per thread, initially null, in an operating-system slot (a pthread key, a Windows
// TLS index) rather than in C++ thread_local storage: the tests load hundreds of copies of the
// library into one process, and LeakSanitizer's exit check crashes on the dynamic thread-local
// blocks of that many modules. The slot lives as long as the process (the library is never
// unmapped); when the system has no slot left, Set does nothing and Get gives null.
class CThreadSlot {
 public:
  CThreadSlot();
  CThreadSlot(const CThreadSlot &) = delete;
  CThreadSlot &operator=(const CThreadSlot &) = delete;
  void *Get() const;
  void Set(void *value) const;

 private:
  bool m_bValid = false;
#ifdef _WIN32
  unsigned long m_index = 0;
#else
  pthread_key_t m_key{};
#endif
};

// A semaphore of count 0 or 1, initially 1: a lock that any thread may release, not only the one
// that took it. Release on a count of 1 leaves it at 1.
class CBinarySemaphore {
 public:
#ifdef _WIN32
  // Throws std::system_error when the system has no semaphore to give.
  CBinarySemaphore();
  ~CBinarySemaphore();
  CBinarySemaphore(const CBinarySemaphore &) = delete;
  CBinarySemaphore &operator=(const CBinarySemaphore &) = delete;
#endif
  void Acquire();
  void Release();

 private:
#ifdef _WIN32
  void *m_hSemaphore;  // a kernel semaphore of maximum count 1
#else
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bAvailable = true;
#endif
};

// An auto-reset event: Signal releases one waiter; a signal given while nobody waits stays set
// until the next Wait, which then returns at once and clears it. Two signals without a wait in
// between count as one.
class CAutoResetEvent {
 public:
#ifdef _WIN32
  // Throws std::system_error when the system has no event to give.
  CAutoResetEvent();
  ~CAutoResetEvent();
  CAutoResetEvent(const CAutoResetEvent &) = delete;
  CAutoResetEvent &operator=(const CAutoResetEvent &) = delete;
#endif
  void Signal();
  void Wait();
  // Waits at most timeoutMs milliseconds; true when signalled.
  bool WaitFor(int timeoutMs);

 private:
#ifdef _WIN32
  void *m_hEvent;  // a kernel auto-reset event
#else
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bSignalled = false;
#endif
};

// A thread whose end can be awaited for a bounded time. There is no safe forced termination, so a
// thread still running when its end wait times out is detached and left to finish on its own;
// whatever it uses must be kept alive by the thread itself (shared ownership). Destroying a
// CThread that still runs detaches it as well: it never aborts the process. On Windows a thread
// left running pins the module that holds this code, so that unloading it cannot pull the code
// from under the thread.
class CThread {
 public:
  CThread() = default;
  ~CThread();
  CThread(const CThread &) = delete;
  CThread &operator=(const CThread &) = delete;

  // Starts the body on a new thread with SIGPIPE blocked. False when the thread cannot be created
  // (errno holds the reason) or a thread was already started.
  bool Start(std::function<void()> body);
#ifdef _WIN32
  bool IsStarted() const { return m_hThread != nullptr; }
#else
  bool IsStarted() const { return m_thread.joinable(); }
#endif
  uint32_t GetId() const { return m_uiId; }
  // Whether the caller runs on this thread (the body itself, or code that it calls).
  bool IsCurrent() const;
  // Waits at most timeoutMs milliseconds (0: no wait at all) for the body to return. True when it
  // ended and was joined; false when it still runs, in which case it is detached. Called on the
  // thread itself (a stop that the body's own work started), it does not wait for itself: the
  // thread is detached at once and ends when its body returns.
  bool WaitEnd(int timeoutMs);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool bDone = false;
    std::thread::id id;  // the thread's own ID, written by the thread before its body runs
  };
#ifdef _WIN32
  void *m_hThread = nullptr;  // the thread's handle until it is joined or detached
#else
  std::shared_ptr<State> m_state;
  std::thread m_thread;
#endif
  uint32_t m_uiId = 0;
};

// Registers what to do around fork() (pthread_atfork): prepare runs in the forking thread before
// the fork, parent in the parent after it, child in the child, which has only the forking thread.
// Handlers registered by separate calls run in the order the system gives (prepare handlers in
// reverse order of registration), so work whose order matters goes into one registration. False
// when the system refused. Windows has no fork: nothing is registered, and the answer is true.
bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

// Keeps the module that holds this code mapped until the process ends, whatever the application
// unloads: the library's threads may outlive an unload that came without a release, and an unload
// hook that joined them would run under the loader's lock, which a thread needs to end. POSIX: the
// shared library is linked with -z nodelete instead, so this does nothing there.
void KeepThisModuleLoaded();

// Sleeps for ms milliseconds; 0 yields the processor once.
void SleepMs(unsigned ms);

// The kernel's ID of the calling thread (on Windows, GetCurrentThreadId).
uint32_t CurrentThreadId();

// Full path of the file that holds this code (the shared library, or the executable it is linked
// into), absolute; empty when the loader cannot tell. On Windows the path is given in UTF-8.
std::string ModuleFilePath();

#ifdef _WIN32
// The same path in the system's own UTF-16 form (GetModuleFileNameW of this code's module).
std::u16string ModuleFilePathW();
#endif

// The settings file of the module at modulePath (the path ModuleFilePath gives). POSIX:
// defaultName in the module's folder ("/lib/libSHDCli.so" gives "/lib/SHDCli.ini"). Windows: the
// module's own file name with its extension replaced by ".ini", in its folder
// ("C:\\App\\Renamed.dll" gives "C:\\App\\Renamed.ini"); only the file name's extension changes,
// never a ".dll" inside a folder name. defaultName alone when the path names no folder.
std::string SettingsFileFor(const std::string &modulePath, const std::string &defaultName);

// The version of the module that holds this code as its version resource gives it ("1.2.3.4");
// empty where the module has none (POSIX shared libraries have no such resource).
std::string ModuleVersionText();

// The value of the environment variable name, empty when it is not set. POSIX: read with
// secure_getenv, so a set-user-ID or set-group-ID program sees none. Windows: read with _wgetenv
// and given in UTF-8 (the form of the paths this layer takes).
std::string EnvironmentText(const char *name);

// The current folder of the process (UTF-8 on Windows); empty when the system cannot tell.
std::string CurrentFolder();

// Whether the file exists and this process may read it. The path as for OpenFileForReading.
bool IsReadableFile(const std::string &path);

// Opens an existing file for reading in binary mode, not inherited by child processes; null when
// it cannot be opened. The path is the one ModuleFilePath gives (UTF-8 on Windows).
std::FILE *OpenFileForReading(const std::string &path);

// Reads a whole file, but only a regular file of at most maxBytes: a pipe or a device could block
// the caller for ever. False when the file cannot be opened or read, is not a regular file, or is
// larger. The path is the caller's 8-bit text, handed to the system unchanged (on Windows, in the
// ANSI code page, as every 8-bit file interface there takes it).
bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string &content);

// A file that takes the place of its target only once its content is complete: the bytes go to a
// temporary file beside the target, which is flushed to disk, closed and renamed over the target
// by Commit. On any failure (or without Commit) the temporary file is removed and an earlier
// target stays as it was. An existing target that cannot be replaced because it is not a regular
// file (a device, a pipe) is written in place. On POSIX a symbolic link is written through (its
// target is replaced) and the new file keeps the old one's permissions and, where allowed, its
// owner; on Windows the new file takes the folder's inherited access rights. Paths as for
// ReadRegularFile.
class CReplacementFile {
 public:
  CReplacementFile() = default;
  ~CReplacementFile();
  CReplacementFile(const CReplacementFile &) = delete;
  CReplacementFile &operator=(const CReplacementFile &) = delete;

  // False when the file cannot be created or opened.
  bool Create(const std::string &target);
  // Writes all bytes; false on any error.
  bool Write(const char *data, size_t size);
  // Flushes, closes and renames; false on any error (the target is then unchanged).
  bool Commit();

 private:
  std::string m_sTarget;
  std::string m_sTemp;  // empty when the target is written in place
#ifdef _WIN32
  void *m_hFile = nullptr;
#else
  int m_fd = -1;
#endif
};

// Sockets, as the SOAP runtime's socket handles held in an integer.
// Flags for every send: MSG_NOSIGNAL on POSIX (a send to a closed peer fails with EPIPE instead of
// raising SIGPIPE); 0 on Windows, which has no such signal.
int SocketSendFlags();
// The socket option a listener sets before it binds: SO_REUSEADDR on POSIX (a restarted program can
// bind while connections of the old one linger); SO_EXCLUSIVEADDRUSE on Windows, where
// SO_REUSEADDR would let a second socket share a port already in use.
int ListenerBindOption();
// Keeps the socket out of child processes (close-on-exec; on Windows, not inheritable).
void SetSocketNotInherited(intptr_t socket);

// Writes one line (the message, then a line feed) to standard error with a single write call, so
// that lines of two threads never mix. The UTF-16 text is written as UTF-8. On Windows the line
// goes to the debugger output instead, as one OutputDebugStringW call.
void DebugOutput(const std::u16string &message);

// Blocks SIGPIPE in the calling thread for good (used by the library's own threads). Windows has no
// SIGPIPE (a write to a closed socket fails with an error): there, this and CSigPipeGuard do nothing.
void BlockSigPipeInThisThread();

// Scoped SIGPIPE protection for work on an application thread: blocks SIGPIPE, and on leaving
// consumes a SIGPIPE that the work raised and restores the thread's signal mask. The process's
// signal handlers are never changed.
class CSigPipeGuard {
 public:
  CSigPipeGuard();
  ~CSigPipeGuard();
  CSigPipeGuard(const CSigPipeGuard &) = delete;
  CSigPipeGuard &operator=(const CSigPipeGuard &) = delete;

#ifndef _WIN32
 private:
  sigset_t m_oldMask;
  bool m_bWasPending = false;
  bool m_bWasBlocked = false;
#endif
};

}  // namespace platform
