#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using platform::CWorkerThread;

// Generous bound for "this happens", far above any scheduling delay; no test measures speed.
constexpr int kLongMs = 30000;

// What a body shares with its test: kept alive by the body, since a detached thread may outlive
// the test's stack frame.
struct Shared {
  platform::CAutoResetEvent go;
  platform::CAutoResetEvent done;
  std::atomic<int> runs{0};
  std::atomic<int> ownEnd{-1};
};

TEST(WorkerThreadTest, StartsOnceAndNeverAgain) {
  auto shared = std::make_shared<Shared>();
  CWorkerThread worker;
  EXPECT_FALSE(worker.WasStarted());
  EXPECT_EQ(worker.WaitEnd(0), CWorkerThread::EEnd::kEnded);  // nothing to wait for
  ASSERT_EQ(worker.Start([shared] { ++shared->runs; }), CWorkerThread::EStart::kStarted);
  EXPECT_TRUE(worker.WasStarted());
  EXPECT_EQ(worker.Start([shared] { ++shared->runs; }), CWorkerThread::EStart::kAlreadyStarted);
  EXPECT_EQ(worker.WaitEnd(kLongMs), CWorkerThread::EEnd::kEnded);
  EXPECT_FALSE(worker.IsRunning());
  // Ended and joined: still no restart.
  EXPECT_EQ(worker.Start([shared] { ++shared->runs; }), CWorkerThread::EStart::kAlreadyStarted);
  EXPECT_TRUE(worker.WasStarted());
  EXPECT_EQ(shared->runs.load(), 1);
}

TEST(WorkerThreadTest, AWaitThatRunsOutDetachesAndTheBodyFinishesOnItsOwn) {
  auto shared = std::make_shared<Shared>();
  {
    CWorkerThread worker;
    ASSERT_EQ(worker.Start([shared] {
      shared->go.Wait();
      shared->done.Signal();
    }),
              CWorkerThread::EStart::kStarted);
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_EQ(worker.WaitEnd(0), CWorkerThread::EEnd::kDetached);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.WaitEnd(0), CWorkerThread::EEnd::kEnded);  // nothing left to wait for
  }
  shared->go.Signal();
  EXPECT_TRUE(shared->done.WaitFor(kLongMs));
}

TEST(WorkerThreadTest, AWaitFromTheThreadItselfDetachesWithoutWaiting) {
  auto shared = std::make_shared<Shared>();
  CWorkerThread worker;
  CWorkerThread *self = &worker;
  ASSERT_EQ(worker.Start([shared, self] {
    shared->go.Wait();
    // Would wait for itself until the bound, then report a detach, if it did not see itself.
    shared->ownEnd = static_cast<int>(self->WaitEnd(kLongMs));
    shared->done.Signal();
  }),
            CWorkerThread::EStart::kStarted);
  EXPECT_FALSE(worker.IsCurrent());
  shared->go.Signal();
  ASSERT_TRUE(shared->done.WaitFor(kLongMs));
  EXPECT_EQ(shared->ownEnd.load(), static_cast<int>(CWorkerThread::EEnd::kOwnThread));
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(worker.WaitEnd(0), CWorkerThread::EEnd::kEnded);
}

}  // namespace
