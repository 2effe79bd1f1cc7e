// Socket deadlines: the watchdog thread shuts an attached socket down once its time has come,
// whether the deadline is sooner than the one the watchdog already waits for, later than one that
// went away before its time, or the last of many made one after the other.
#include "platform/socket_deadline.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fixtures/wait.h"

namespace {

using std::chrono::milliseconds;

// A connected pair of stream sockets; the test watches end 0.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Shut down: reading gives the end of the stream at once, though the peer is still open.
  bool ShutDown() const {
    char byte;
    return recv(fd[0], &byte, 1, MSG_DONTWAIT) == 0;
  }
};

struct DeadlineCase {
  const char *label;
  // Runs before the watched deadline is made; what it returns lives until the case ends.
  std::function<std::shared_ptr<void>()> before;
  milliseconds limit;  // of the watched deadline
};

class SocketDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(SocketDeadlineTest, ShutsItsSocketDownOnceItsTimeHasCome) {
  const DeadlineCase &c = GetParam();
  std::shared_ptr<void> kept = c.before();
  SocketPair watched;
  platform::CSocketDeadline deadline(c.limit);
  deadline.Attach(watched.fd[0]);
  EXPECT_TRUE(shdtest::WaitUntil([&] { return watched.ShutDown(); }));
  EXPECT_TRUE(deadline.Expired());
  deadline.Detach(watched.fd[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketDeadlineTest,
    ::testing::Values(
        // The watchdog waits for an hour; the new deadline is much sooner and must wake it.
        DeadlineCase{"SoonerThanTheOneWaitedFor",
                     [] {
                       struct Far {
                         SocketPair pair;
                         platform::CSocketDeadline deadline{std::chrono::hours(1)};
                         Far() { deadline.Attach(pair.fd[0]); }
                         ~Far() { EXPECT_FALSE(pair.ShutDown()); }  // an hour is not over yet
                       };
                       return std::shared_ptr<void>(std::make_shared<Far>());
                     },
                     milliseconds(100)},
        // The watchdog waits for a deadline that went away before its time; the new one is later
        // and is found when the watchdog wakes for the old one.
        DeadlineCase{"LaterThanOneThatWentAway",
                     [] {
                       platform::CSocketDeadline gone(milliseconds(150));
                       return std::shared_ptr<void>();
                     },
                     milliseconds(400)},
        // Calls one after the other: each deadline made and gone before its time, then one that
        // runs out.
        DeadlineCase{"LastOfManyOneAfterTheOther",
                     [] {
                       for (int i = 0; i < 1000; ++i) {
                         SocketPair pair;
                         platform::CSocketDeadline call(std::chrono::seconds(10));
                         call.Attach(pair.fd[0]);
                         call.Detach(pair.fd[0]);
                       }
                       return std::shared_ptr<void>();
                     },
                     milliseconds(50)}),
    [](const ::testing::TestParamInfo<DeadlineCase> &info) { return std::string(info.param.label); });

}  // namespace

#endif  // _WIN32
