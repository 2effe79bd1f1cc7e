// The notification sender on its own: the count and byte bounds of its queue, and a sender whose
// thread cannot be started.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/notifications/notification_sender.h"
#include "service_harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHD_TEST_SANITIZER_RESERVES_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHD_TEST_SANITIZER_RESERVES_MEMORY 1
#endif
#endif

namespace shd_test {
namespace {

using shd::CNotificationSender;
using Result = CNotificationSender::EnqueueResult;

shd::NotifyOptions Options(unsigned queueLimit, unsigned long long queueBytes) {
  shd::NotifyOptions options;
  options.timeoutSeconds = 1;
  options.attempts = 1;
  options.queueLimit = queueLimit;
  options.queueBytes = queueBytes;
  return options;
}

shd::PendingNotification Make(uint32_t requestId, const std::shared_ptr<const shd::ChangeHeader> &header,
                              const std::shared_ptr<const std::string> &data) {
  shd::PendingNotification n;
  n.requestId = requestId;
  n.change = header;
  n.data = data;
  return n;
}

TEST(ServiceNotificationSender, QueueIsBoundedByBytes) {
  StalledListener stalled;  // the first notification waits there; the rest stay queued
  const unsigned long long limit = 100 * 1024;
  CNotificationSender sender(1, stalled.Url(), Options(10000, limit));
  auto header = std::make_shared<const shd::ChangeHeader>(shd::ChangeHeader{2, "/w", "v"});
  auto data = std::make_shared<const std::string>(30 * 1024, 'x');
  const size_t each = Make(1, header, data).Bytes();
  ASSERT_GT(each, data->size());
  unsigned long long dropped = 0;
  for (uint32_t i = 1; i <= 40; ++i) {
    const Result r = sender.Enqueue(Make(i, header, data));
    ASSERT_TRUE(r == Result::kQueued || r == Result::kDropped);
    if (r == Result::kDropped) ++dropped;
    EXPECT_LE(sender.QueuedBytes(), limit) << i;
    EXPECT_EQ(sender.QueuedBytes() % each, 0u) << i;  // whole notifications only
  }
  // At most limit / each wait in the queue and one more is in flight.
  EXPECT_GE(dropped, 40 - limit / each - 1);
  EXPECT_EQ(sender.DroppedCount(), dropped);
  // One notification above the whole limit never goes in, even into an empty queue.
  auto huge = std::make_shared<const std::string>(limit, 'y');
  EXPECT_EQ(sender.Enqueue(Make(99, header, huge)), Result::kDropped);
  sender.RequestStop();
  EXPECT_EQ(sender.QueuedBytes(), 0u);
  EXPECT_EQ(sender.QueuedCount(), 0u);
  EXPECT_EQ(sender.Enqueue(Make(100, header, nullptr)), Result::kStopped);
  sender.Join();
  EXPECT_TRUE(sender.Finished());
}

TEST(ServiceNotificationSender, QueueIsBoundedByCount) {
  StalledListener stalled;
  CNotificationSender sender(2, stalled.Url(), Options(5, 64ull << 20));
  auto header = std::make_shared<const shd::ChangeHeader>(shd::ChangeHeader{1, "/", "a"});
  unsigned queued = 0;
  for (uint32_t i = 1; i <= 30; ++i) {
    if (sender.Enqueue(Make(i, header, nullptr)) == Result::kQueued) ++queued;
    EXPECT_LE(sender.QueuedCount(), 5u);
  }
  EXPECT_LE(queued, 6u);  // five waiting, one taken by the thread
  EXPECT_EQ(sender.DroppedCount(), 30u - queued);
}

// A sender whose thread cannot be made drops its notifications at once instead of keeping them
// in a queue that nobody empties. The address space is limited in a child process so that no
// thread stack fits.
TEST(ServiceNotificationSenderDeathTest, ThreadThatCannotStartDropsInsteadOfQueueing) {
#ifdef SHD_TEST_SANITIZER_RESERVES_MEMORY
  GTEST_SKIP() << "the sanitizer's reservations do not fit under an address space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no cached thread stacks
  auto child = [] {
    CNotificationSender sender(3, "http://127.0.0.1:9/", Options(10000, 64ull << 20));
    auto header = std::make_shared<const shd::ChangeHeader>(shd::ChangeHeader{1, "/", "a"});
    shd::PendingNotification first = Make(1, header, nullptr);
    shd::PendingNotification second = Make(2, header, nullptr);
    long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(10);
    std::fclose(statm);
    struct rlimit old;
    if (getrlimit(RLIMIT_AS, &old) != 0) _exit(11);
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(12);
    const Result a = sender.Enqueue(std::move(first));
    const Result b = sender.Enqueue(std::move(second));
    setrlimit(RLIMIT_AS, &old);
    if (a != Result::kStartFailed) _exit(20 + static_cast<int>(a));
    if (b != Result::kDropped) _exit(30 + static_cast<int>(b));
    if (sender.QueuedCount() != 0 || sender.DroppedCount() != 2) _exit(40);
    if (!sender.Finished()) _exit(41);
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace shd_test
