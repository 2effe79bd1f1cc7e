#include "support/log_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "debug_output_capture.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// On Windows the log goes to the debugger output, captured in-process.
using StderrCapture = CDebugOutputCapture;
#else

// Sends standard error (fd 2) into a pipe that a thread of its own drains, so that a writer can
// never block on a full pipe; Stop() puts the old stream back and returns what was written.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_readFd = fds[0];
    m_savedFd = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    m_reader = std::thread([this] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(m_readFd, chunk, sizeof chunk)) > 0) m_text.append(chunk, static_cast<size_t>(n));
    });
  }
  ~StderrCapture() { Stop(); }
  bool IsValid() const { return m_savedFd >= 0; }

  std::string Stop() {
    if (m_savedFd >= 0) {
      ::dup2(m_savedFd, STDERR_FILENO);  // the last write end of the pipe closes: the reader sees EOF
      ::close(m_savedFd);
      m_savedFd = -1;
      m_reader.join();
      ::close(m_readFd);
    }
    return m_text;
  }

 private:
  int m_readFd = -1;
  int m_savedFd = -1;
  std::thread m_reader;
  std::string m_text;
};
#endif

class LogManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { CLogManager::GetInstance().Disable(); }
  CLogManager &Log() { return CLogManager::GetInstance(); }
};

TEST_F(LogManagerTest, OffWritesNothing) {
  EXPECT_FALSE(Log().IsEnabled());
  StderrCapture capture;
  ASSERT_TRUE(capture.IsValid());
  Log().Log("message %d", 1);
  int evaluated = 0;
  SHD_LOG("message %d", ++evaluated);
  Log().Enable();
  Log().Disable();
  Log().Log("message %d", 2);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(evaluated, 0);  // while off, the shorthand does not even evaluate its arguments
}

TEST_F(LogManagerTest, EnabledWritesTheMessageAndALineFeed) {
  StderrCapture capture;
  ASSERT_TRUE(capture.IsValid());
  Log().Enable();
  Log().Log("message");
  Log().Log("Connect error: server error %d", 7);
  SHD_LOG("%s:%u", "host", 55000u);
  EXPECT_EQ(capture.Stop(), "message\nConnect error: server error 7\nhost:55000\n");
}

TEST_F(LogManagerTest, LongMessagesAreWholeUpTo1023CharactersAndCutBeyond) {
  const std::string exact(1023, 'a');
  const std::string overlong = std::string(1023, 'b') + std::string(5000 - 1023, 'c');
  StderrCapture capture;
  ASSERT_TRUE(capture.IsValid());
  Log().Enable();
  Log().Log("%s", exact.c_str());
  Log().Log("%s", overlong.c_str());
  EXPECT_EQ(capture.Stop(), exact + "\n" + std::string(1023, 'b') + "\n");
}

TEST_F(LogManagerTest, EachByteIsOneCharacterOnTheStream) {
  StderrCapture capture;
  ASSERT_TRUE(capture.IsValid());
  Log().Enable();
  Log().Log("caf\xE9");
  Log().Log("\xC3\xA9");  // UTF-8 bytes are shown one character per byte
  EXPECT_EQ(capture.Stop(), "caf\xC3\xA9\n\xC3\x83\xC2\xA9\n");
}

TEST_F(LogManagerTest, LinesOfTwoThreadsNeverInterleave) {
  constexpr int kLines = 300;
  const std::string lineA(1000, 'a');
  const std::string lineB(1000, 'b');
  StderrCapture capture;
  ASSERT_TRUE(capture.IsValid());
  Log().Enable();
  std::atomic<int> ready{0};
  auto writer = [&](const std::string &line) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kLines; ++i) Log().Log("%s", line.c_str());
  };
  std::thread a(writer, std::cref(lineA));
  std::thread b(writer, std::cref(lineB));
  a.join();
  b.join();
  std::string text = capture.Stop();

  int countA = 0;
  int countB = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line == lineA)
      ++countA;
    else if (line == lineB)
      ++countB;
    else
      ADD_FAILURE() << "mixed line of " << line.size() << " characters at offset " << start;
  }
  EXPECT_EQ(start, text.size());  // nothing after the last line feed
  EXPECT_EQ(countA, kLines);
  EXPECT_EQ(countB, kLines);
}

}  // namespace
