// Lines that can repeat without end go through a CLogLimit: one line per interval, and the next
// line (or the summary once the interval is over) says how many were left out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/stderr_capture.h"
#include "server/base/server_log.h"

namespace {

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServerLogLimit, OneLinePerIntervalWithTheCountLeftOut) {
  using std::chrono::seconds;
  shd::CLogLimit limit("test lines", seconds(10));
  const auto t0 = std::chrono::steady_clock::now();
  // At (seconds after t0, repeated n times): lines written, and the count the written one carries.
  const struct {
    int at;
    int times;
    int written;
    unsigned long long carried;
  } steps[] = {
      {0, 1, 1, 0},     // the first line goes out
      {1, 500, 0, 0},   // the rest of its interval is counted
      {9, 250, 0, 0},   //
      {10, 1, 1, 750},  // the next interval's first line says how many were left out
      {10, 3, 0, 0},    //
      {25, 1, 1, 3},    // a quiet interval in between changes nothing
      {26, 1, 0, 0},
  };
  for (const auto &step : steps) {
    int written = 0;
    unsigned long long carried = 0;
    for (int i = 0; i < step.times; ++i) {
      unsigned long long suppressed = 99;
      if (limit.Allow(t0 + seconds(step.at), &suppressed)) {
        ++written;
        carried = suppressed;
      }
    }
    EXPECT_EQ(written, step.written) << "at " << step.at;
    EXPECT_EQ(carried, step.carried) << "at " << step.at;
  }
  // One line left out at 26 s: the summary says so once its interval is over, and only once.
  CStderrCapture capture;
  ASSERT_TRUE(capture.IsValid());
  limit.Flush(t0 + seconds(30));
  limit.Flush(t0 + seconds(40));
  limit.Flush(t0 + seconds(60));
  const std::string text = capture.Stop();
  EXPECT_EQ(Count(text, "1 more test lines left out in the last 10 s"), 1u) << text;
  EXPECT_EQ(Count(text, "shd-server:"), 1u) << text;
}

TEST(ServerLogLimit, ManyThreadsWriteOneLineAndCountTheRest) {
  shd::CLogLimit limit("flood lines", std::chrono::hours(1));
  CStderrCapture capture;
  ASSERT_TRUE(capture.IsValid());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&limit, t] {
      for (int i = 0; i < 1000; ++i) SHD_SLOG_LIMITED(limit, shd::ELogLevel::eInfo, "flood %d/%d", t, i);
    });
  }
  for (std::thread &thread : threads) thread.join();
  unsigned long long suppressed = 0;
  // Past the interval: the next line carries the count of all the others.
  ASSERT_TRUE(limit.Allow(std::chrono::steady_clock::now() + std::chrono::hours(2), &suppressed));
  const std::string text = capture.Stop();
  EXPECT_EQ(Count(text, "shd-server: flood "), 1u) << text.substr(0, 2000);
  EXPECT_EQ(suppressed, 7999u);
}

}  // namespace
