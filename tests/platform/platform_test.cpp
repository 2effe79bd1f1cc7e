#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "win32_test_support.h"
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous bound for "this happens", far above any scheduling delay; no test measures speed.
constexpr int kLongMs = 30000;

// Each thread sees its own value, null until it sets one, and two slots never share a value.
TEST(ThreadSlotTest, ValuesArePerThreadAndPerSlot) {
  const platform::CThreadSlot first, second;
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(nullptr, first.Get());
  first.Set(&a);
  second.Set(&b);
  EXPECT_EQ(&a, first.Get());
  EXPECT_EQ(&b, second.Get());
  void *seenThere = &c;
  std::thread other([&] {
    seenThere = first.Get();
    first.Set(&c);
  });
  other.join();
  EXPECT_EQ(nullptr, seenThere);
  EXPECT_EQ(&a, first.Get());
  first.Set(nullptr);
  second.Set(nullptr);
  EXPECT_EQ(nullptr, first.Get());
}

// Threads line up for the mutex one by one while the test holds it (each is known to wait before
// the next starts); released, it goes to them in that order, and a holder that releases and asks
// again at once queues behind them instead of taking it back. Each thread takes it twice
// (recursion) and the cycle runs a few times.
TEST(RecursiveMutexTest, HandedToWaitersInArrivalOrderAndTheReleaserQueuesBehindThem) {
  constexpr int kThreads = 6;
  platform::CRecursiveMutex mutex;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> served;
    std::vector<std::thread> threads;
    mutex.Lock();
    mutex.Lock();
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&mutex, &served, i] {
        mutex.Lock();
        mutex.Lock();
        served.push_back(i);
        mutex.Unlock();
        mutex.Unlock();
      });
      // Waits on the condition with the generous bound (the windows suite has no test fixtures).
      const auto deadline = steady_clock::now() + milliseconds(kLongMs);
      while (mutex.Waiting() != static_cast<size_t>(i) + 1 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
      ASSERT_EQ(mutex.Waiting(), static_cast<size_t>(i) + 1);
    }
    mutex.Unlock();
    EXPECT_EQ(mutex.Waiting(), static_cast<size_t>(kThreads));  // still held once
    mutex.Unlock();
    mutex.Lock();  // behind all of them
    served.push_back(kThreads);
    EXPECT_EQ(mutex.Waiting(), 0u);
    mutex.Unlock();
    for (std::thread &t : threads) t.join();
    std::vector<int> expected;
    for (int i = 0; i <= kThreads; ++i) expected.push_back(i);
    EXPECT_EQ(served, expected) << "round " << round;
  }
}

// Many threads take the mutex (twice, recursively) over and over, so that most hand-offs go to a
// next thread in line that polls for its turn: one thread at a time is inside, and every turn
// counts.
TEST(RecursiveMutexTest, ManyThreadsHammeringItAreInsideOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kTurns = 2000;
  platform::CRecursiveMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long turns = 0;  // guarded by the mutex alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTurns; ++i) {
        mutex.Lock();
        mutex.Lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++turns;
        inside.fetch_sub(1);
        mutex.Unlock();
        mutex.Unlock();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(turns, static_cast<long>(kThreads) * kTurns);
  EXPECT_EQ(mutex.Waiting(), 0u);
}

TEST(AutoResetEventTest, SignalBeforeWaitStaysSetForOneWait) {
  platform::CAutoResetEvent event;
  event.Signal();
  event.Signal();  // two signals without a wait count as one
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(0));  // reset by the wait that consumed it
  event.Signal();
  event.Wait();  // returns at once
  EXPECT_FALSE(event.WaitFor(0));
}

TEST(AutoResetEventTest, WaitForTimesOutWithoutSignal) {
  platform::CAutoResetEvent event;
  auto start = steady_clock::now();
  EXPECT_FALSE(event.WaitFor(50));
  EXPECT_GE(steady_clock::now() - start, milliseconds(45));
  EXPECT_FALSE(event.WaitFor(-1));  // a negative time-out does not wait
}

TEST(AutoResetEventTest, OneWaiterReleasedPerSignal) {
  platform::CAutoResetEvent event;
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (event.WaitFor(kLongMs)) released.fetch_add(1);
  };
  std::thread first(waiter);
  std::thread second(waiter);
  event.Signal();
  auto deadline = steady_clock::now() + milliseconds(kLongMs);
  while (released.load() < 1 && steady_clock::now() < deadline) platform::SleepMs(1);
  EXPECT_EQ(released.load(), 1);
  platform::SleepMs(50);
  EXPECT_EQ(released.load(), 1);  // the one signal was used up by the first waiter
  event.Signal();
  first.join();
  second.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(AutoResetEventTest, SignalFromAnotherThreadWakesAWaiter) {
  platform::CAutoResetEvent event;
  std::thread signaller([&] {
    platform::SleepMs(20);
    event.Signal();
  });
  EXPECT_TRUE(event.WaitFor(kLongMs));
  signaller.join();
}

TEST(BinarySemaphoreTest, ReleasedByAnotherThreadThanTheOneThatAcquired) {
  platform::CBinarySemaphore semaphore;
  semaphore.Acquire();
  std::atomic<bool> acquiredAgain{false};
  std::thread acquirer([&] {
    semaphore.Acquire();
    acquiredAgain = true;
  });
  platform::SleepMs(50);
  EXPECT_FALSE(acquiredAgain.load());  // the count is 0: a second Acquire waits
  std::thread releaser([&] { semaphore.Release(); });
  releaser.join();
  acquirer.join();
  EXPECT_TRUE(acquiredAgain.load());
  // Released by this thread now, although the acquirer thread took it.
  semaphore.Release();
  semaphore.Acquire();
}

TEST(BinarySemaphoreTest, ReleaseOnAFreeSemaphoreLeavesOneCount) {
  platform::CBinarySemaphore semaphore;
  semaphore.Release();
  semaphore.Release();
  semaphore.Acquire();
  auto second = std::async(std::launch::async, [&] { semaphore.Acquire(); });
  EXPECT_EQ(second.wait_for(milliseconds(50)), std::future_status::timeout);
  semaphore.Release();
  EXPECT_EQ(second.wait_for(milliseconds(kLongMs)), std::future_status::ready);
}

// The state a body shares with its test: kept alive by the body itself, since a detached thread may
// outlive the test's stack frame.
struct BodyState {
  platform::CAutoResetEvent go;
  platform::CAutoResetEvent finished;
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> sigPipeBlocked{false};
};

// True once the kernel thread of that ID has left the process.
#ifdef _WIN32
bool WaitUntilThreadGone(uint32_t tid) { return ::WaitUntilThreadGone(tid, kLongMs); }
#else
bool WaitUntilThreadGone(uint32_t tid) {
  std::string task = "/proc/self/task/" + std::to_string(tid);
  auto deadline = steady_clock::now() + milliseconds(kLongMs);
  struct stat info;
  while (::stat(task.c_str(), &info) == 0) {
    if (steady_clock::now() > deadline) return false;
    platform::SleepMs(1);
  }
  return true;
}
#endif

TEST(ThreadTest, EndWaitThatTimesOutDetachesAndTheBodyEndsOnItsOwn) {
  auto state = std::make_shared<BodyState>();
  {
    platform::CThread thread;
    ASSERT_TRUE(thread.Start([state] {
      state->go.Wait();
      state->finished.Signal();
    }));
    EXPECT_TRUE(thread.IsStarted());
    EXPECT_FALSE(thread.Start([] {}));  // one body per thread
    EXPECT_FALSE(thread.WaitEnd(30));
    EXPECT_FALSE(thread.IsStarted());  // detached: nothing left to join
    EXPECT_TRUE(thread.WaitEnd(0));
  }
  // The CThread is gone; the body still runs and finishes once told to.
  state->go.Signal();
  EXPECT_TRUE(state->finished.WaitFor(kLongMs));
}

TEST(ThreadTest, EndWaitOfAFinishedThreadReturnsAtOnce) {
  auto state = std::make_shared<BodyState>();
  platform::CThread thread;
  EXPECT_TRUE(thread.WaitEnd(0));  // never started
  ASSERT_TRUE(thread.Start([state] { state->tid = platform::CurrentThreadId(); }));
  auto deadline = steady_clock::now() + milliseconds(kLongMs);
  while (state->tid.load() == 0 && steady_clock::now() < deadline) platform::SleepMs(1);
  ASSERT_NE(state->tid.load(), 0u);
  ASSERT_TRUE(WaitUntilThreadGone(state->tid.load()));
  EXPECT_TRUE(thread.WaitEnd(0));
  EXPECT_FALSE(thread.IsStarted());
}

// A stop that the body's own work starts: the end wait on the thread itself neither waits (the
// day-long bound would hold the test) nor joins, and the thread ends when its body returns.
TEST(ThreadTest, EndWaitOnTheThreadItselfDetachesItAtOnce) {
  auto state = std::make_shared<BodyState>();
  auto thread = std::make_shared<platform::CThread>();
  // IsCurrent, then WaitEnd, as the thread itself sees them.
  auto seen = std::make_shared<std::promise<std::pair<bool, bool>>>();
  std::future<std::pair<bool, bool>> result = seen->get_future();
  ASSERT_TRUE(thread->Start([thread, state, seen] {
    state->go.Wait();
    const bool bCurrent = thread->IsCurrent();
    seen->set_value({bCurrent, thread->WaitEnd(24 * 3600 * 1000)});
    state->tid = platform::CurrentThreadId();
  }));
  EXPECT_FALSE(thread->IsCurrent());
  state->go.Signal();
  ASSERT_EQ(result.wait_for(milliseconds(kLongMs)), std::future_status::ready);
  const std::pair<bool, bool> got = result.get();
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second);  // detached, not joined
  auto deadline = steady_clock::now() + milliseconds(kLongMs);
  while (state->tid.load() == 0 && steady_clock::now() < deadline) platform::SleepMs(1);
  ASSERT_NE(state->tid.load(), 0u);
  EXPECT_TRUE(WaitUntilThreadGone(state->tid.load()));
}

TEST(ThreadTest, BodyRunsWithSigPipeBlockedAndMayThrow) {
  auto state = std::make_shared<BodyState>();
  platform::CThread thread;
  ASSERT_TRUE(thread.Start([state] {
#ifndef _WIN32
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    state->sigPipeBlocked = sigismember(&mask, SIGPIPE) == 1;
#endif
    throw std::runtime_error("escapes the body");
  }));
  EXPECT_TRUE(thread.WaitEnd(kLongMs));
#ifndef _WIN32
  EXPECT_TRUE(state->sigPipeBlocked.load());  // Windows has no SIGPIPE to block
#endif
}

// The tests below need POSIX facilities (/proc, realpath, signal masks, fork for the death tests);
// Windows has no SIGPIPE at all, and its module path is tested in windows/tests/platform.
#ifndef _WIN32

TEST(ModuleFilePathTest, NamesThisTestBinaryAbsolutely) {
  char *exe = ::realpath("/proc/self/exe", nullptr);
  ASSERT_NE(exe, nullptr);
  std::string expected = exe;
  std::free(exe);

  std::string path = platform::ModuleFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  char *resolved = ::realpath(path.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr) << path;
  EXPECT_EQ(std::string(resolved), expected);
  std::free(resolved);

  // Fixed when the code was loaded: a later change of the current directory does not move it.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  std::string afterChdir = platform::ModuleFilePath();
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(afterChdir, path);
}

bool SigPipeIn(const sigset_t &set) { return sigismember(&set, SIGPIPE) == 1; }

bool SigPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return SigPipeIn(pending);
}

bool SigPipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return SigPipeIn(mask);
}

// Writes to a stream socket whose peer is closed, without MSG_NOSIGNAL: the kernel raises SIGPIPE.
bool WriteToClosedPeer() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  ::close(fds[1]);
  ssize_t n = ::write(fds[0], "x", 1);
  int error = errno;
  ::close(fds[0]);
  return n == -1 && error == EPIPE;
}

void SetSigPipeBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Each case runs in a child process with SIGPIPE at its default action, which ends the process:
// a guard that lets the signal through kills the child and fails the expectation. The exit code
// tells which check failed.
class SigPipeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SigPipeGuardTest, WriteToAClosedPeerInsideTheGuardDoesNotKill) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        SetSigPipeBlocked(false);
        {
          platform::CSigPipeGuard guard;
          if (!WriteToClosedPeer()) std::_Exit(2);
        }
        if (SigPipePending()) std::_Exit(3);
        if (SigPipeBlocked()) std::_Exit(4);  // the mask is as before
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SigPipeGuardTest, WithoutTheGuardTheSameWriteKills) {
  // Shows that the child's set-up really raises a deadly SIGPIPE, so the test above can fail.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        SetSigPipeBlocked(false);
        WriteToClosedPeer();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST_F(SigPipeGuardTest, ThreadThatAlreadyBlocksSigPipeKeepsItsMaskAndGetsNoSignalOfOurs) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        SetSigPipeBlocked(true);
        {
          platform::CSigPipeGuard guard;
          if (!WriteToClosedPeer()) std::_Exit(2);
        }
        if (SigPipePending()) std::_Exit(3);
        if (!SigPipeBlocked()) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SigPipeGuardTest, SigPipeTheApplicationHadPendingStaysPending) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        SetSigPipeBlocked(true);
        if (!WriteToClosedPeer() || !SigPipePending()) std::_Exit(2);
        {
          platform::CSigPipeGuard guard;
          if (!WriteToClosedPeer()) std::_Exit(3);
        }
        if (!SigPipePending()) std::_Exit(4);  // the application's own signal is not taken away
        if (!SigPipeBlocked()) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif  // !_WIN32

}  // namespace
