// fork() in a process that uses the library, while it is idle and while another thread is inside
// a call. The child answers every call at once without touching anything of the parent's: 5 for
// the calls (SHDC_Init and SHDC_Close 0, SHDC_IsConnected 0), not a byte on the parent's
// kept-alive connection (a plain request would reach the server, a TLS record would break the
// parent's next one), and no wait for threads it does not have (the end wait is two minutes, far
// beyond the child's bound). The fork itself waits for the call in progress, and the parent goes
// on over its kept-alive connection afterwards. A process that loaded the library but made no call
// forks children that use it as any process would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/capture_server.h"
#include "fixtures/shd_library.h"
#include "fixtures/test_pki.h"
#include "fixtures/wait.h"

namespace {

using shdtest::CannedResponse;
using shdtest::CCaptureServer;

const std::string kConnectBody =
    "<ns:ConnectResult><ns:m-uiCallerID>7</ns:m-uiCallerID><ns:m-iResult>0</ns:m-iResult></ns:ConnectResult>";

std::string IntBody(int value) {
  return "<ns:GetIntValueByNameResult><ns:m-iValue>" + std::to_string(value) +
         "</ns:m-iValue><ns:m-iResult>0</ns:m-iResult></ns:GetIntValueByNameResult>";
}

std::string Ini(uint16_t port, bool tls, const std::string &caFile) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
         "\nSRV_TO=30\nWITH_SSL=" + (tls ? "1" : "0") +
         "\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT=120000\n"
         "SSL_KEY_PASSWORD=pw\nSSL_CA_FILE=" +
         caFile + "\n";
}

// What the child's calls answered, as one line: the parent compares it with the expected one.
std::string ChildReport(CShdLibrary &lib, uint32_t caller, int32_t busyValue) {
  std::string report;
  auto add = [&](const char *name, unsigned result) {
    report += std::string(name) + "=" + std::to_string(result) + " ";
  };
  int32_t value = -1;
  add("GetIntValueByName", lib.GetIntValueByName(caller, "/p", "v", &value));
  add("value", static_cast<unsigned>(value + 1));  // untouched: -1
  add("IsConnected", lib.IsConnected(caller));
  uint32_t id = 9;
  add("Connect", lib.Connect("user", "secret", &id));
  add("id", id);  // untouched
  add("Disconnect", lib.Disconnect(caller));
  add("Init", lib.Init());
  add("Close", lib.Close());
  add("Close", lib.Close());
  add("busyValue", static_cast<unsigned>(busyValue));  // the value the parent's busy call had read
  return report;
}

// In the child: writes `text` to `fd` and ends the process, with 0 when all of it was written.
[[noreturn]] void ReportAndExit(int fd, const std::string &text) {
  const ssize_t written = ::write(fd, text.data(), text.size());
  ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
}

struct ChildOutcome {
  bool ended = false;  // within the wait bound (else it was killed)
  int status = -1;
  std::string text;  // what it reported
};

// Reaps the child (a bounded wait, then SIGKILL) and reads what it wrote to `readEnd`, which is
// closed then.
ChildOutcome CollectChild(pid_t pid, int readEnd) {
  ChildOutcome outcome;
  outcome.ended = shdtest::WaitUntil([&] { return ::waitpid(pid, &outcome.status, WNOHANG) == pid; });
  if (!outcome.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &outcome.status, 0);
  }
  char buffer[1024];
  for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;)
    outcome.text.append(buffer, static_cast<size_t>(n));
  ::close(readEnd);
  return outcome;
}

// Set while a test forks: the answer that the busy call waits for, released by the test's own
// prepare handler. That handler is registered after the library instance was loaded, so it runs
// before the library's, which then has to wait for the call to end.
// One registration per busy test (each after its own instance), and each releases at most once.
std::atomic<std::atomic<bool> *> g_pReleaseOnFork{nullptr};
const std::atomic<bool> *g_pBusyCallDone = nullptr;
std::atomic<bool> g_busyAtFork{false};

void ReleaseHeldAnswer() {
  std::atomic<bool> *release = g_pReleaseOnFork.exchange(nullptr);
  if (release == nullptr) return;
  g_busyAtFork = !g_pBusyCallDone->load();
  release->store(true);
}

struct ForkCase {
  const char *name;
  bool tls;
  bool busy;  // another thread is inside a call when the process forks
};

class Fork : public ::testing::TestWithParam<ForkCase> {
 protected:
  static void SetUpTestSuite() {
    s_pki = new CTestPki();
    const std::string pem = s_pki->Issue("server", "IP:127.0.0.1,DNS:localhost", "pw");
    ASSERT_FALSE(pem.empty());
    ASSERT_TRUE(s_pki->InstallListenerKey(pem));
  }
  static void TearDownTestSuite() {
    delete s_pki;
    s_pki = nullptr;
  }
  static CTestPki *s_pki;
};
CTestPki *Fork::s_pki = nullptr;

TEST_P(Fork, TheChildIsAnsweredAtOnceAndTheParentGoesOn) {
  const ForkCase &c = GetParam();
  CCaptureServer server;
  shdtest::TlsOptions tls;
  if (c.tls) {
    tls.certFile = s_pki->Folder() + "/server.crt";
    tls.keyFile = s_pki->Folder() + "/server.key";
  }
  ASSERT_TRUE(server.Start(tls));
  CShdLibrary lib(Ini(server.Port(), c.tls, s_pki->CAFile()));
  lib.Init();
  server.Enqueue(CCaptureServer::SoapAnswer(kConnectBody, 200, true));
  uint32_t caller = 0;
  ASSERT_EQ(0u, lib.Connect("user", "secret", &caller));
  ASSERT_EQ(7u, caller);

  // The busy call waits for an answer that only the fork releases.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> busyDone{false};
  int32_t busyValue = -1;
  uint32_t busyResult = 99;
  std::thread busy;
  struct JoinAtEnd {
    std::thread &thread;
    std::atomic<bool> &release;
    ~JoinAtEnd() {
      release = true;
      if (thread.joinable()) thread.join();
    }
  } joinAtEnd{busy, *release};
  if (c.busy) {
    CannedResponse held = CCaptureServer::SoapAnswer(IntBody(5), 200, true);
    held.holdUntil = release;
    server.Enqueue(held);
    busy = std::thread([&] {
      busyResult = lib.GetIntValueByName(caller, "/p", "v", &busyValue);
      busyDone = true;
    });
    ASSERT_TRUE(server.WaitForRequests(2, 30000));
    g_pBusyCallDone = &busyDone;
    g_pReleaseOnFork = release.get();
    ASSERT_EQ(0, ::pthread_atfork(&ReleaseHeldAnswer, nullptr, nullptr));
  }
  const size_t requestsBefore = server.RequestCount();

  int report[2];
  ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
  const pid_t pid = ::fork();
  if (pid == 0) ReportAndExit(report[1], ChildReport(lib, caller, busyValue));
  g_pReleaseOnFork = nullptr;
  ::close(report[1]);
  ASSERT_GT(pid, 0);
  // The fork waited for the busy call: its value was written before the library's lock was free.
  const int32_t valueAtFork = busyValue;
  if (busy.joinable()) busy.join();

  const ChildOutcome child = CollectChild(pid, report[0]);
  const std::string &text = child.text;
  ASSERT_TRUE(child.ended) << "the child did not end; it reported: " << text;
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  const std::string busyPart =
      c.busy ? "busyValue=5 " : "busyValue=" + std::to_string(static_cast<unsigned>(-1)) + " ";
  EXPECT_EQ("GetIntValueByName=5 value=0 IsConnected=0 Connect=5 id=9 Disconnect=5 Init=0 Close=0 Close=0 " +
                busyPart,
            text);

  if (c.busy) {
    EXPECT_TRUE(g_busyAtFork);
    EXPECT_EQ(5, valueAtFork);
    EXPECT_EQ(0u, busyResult);
  }
  // The child wrote nothing; the parent's next call goes out on the same kept-alive connection.
  EXPECT_EQ(requestsBefore, server.RequestCount());
  server.Enqueue(CCaptureServer::SoapAnswer(IntBody(8), 200, true));
  int32_t value = 0;
  EXPECT_EQ(0u, lib.GetIntValueByName(caller, "/p", "v", &value));
  EXPECT_EQ(8, value);
  EXPECT_EQ(requestsBefore + 1, server.RequestCount());
  EXPECT_EQ(1u, server.ConnectionCount());
  EXPECT_EQ(1, lib.IsConnected(caller));
  lib.Close();
}

// The parent loaded the library and never called it (a server that forks its workers first):
// the child connects, reads and closes with its own connection and threads.
TEST(ForkBeforeFirstCall, TheChildUsesTheLibraryAsAnyProcessWould) {
#if defined(__SANITIZE_THREAD__)
  // The capture server's threads make this process multi-threaded, and ThreadSanitizer ends a
  // child of such a process as soon as it starts a thread (the library's listener).
  GTEST_SKIP() << "ThreadSanitizer does not let the child of a threaded process start threads";
#endif
  CCaptureServer server;
  ASSERT_TRUE(server.Start());
  CShdLibrary lib(Ini(server.Port(), false, ""));
  server.Enqueue(CCaptureServer::SoapAnswer(kConnectBody, 200, true));
  server.Enqueue(CCaptureServer::SoapAnswer(IntBody(5), 200, true));

  int report[2];
  ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // One call per statement: the operands of + are evaluated in no set order.
    std::string text = "Init=" + std::to_string(lib.Init());
    uint32_t caller = 0;
    text += " Connect=" + std::to_string(lib.Connect("user", "secret", &caller));
    text += " id=" + std::to_string(caller);
    int32_t value = -1;
    text += " Get=" + std::to_string(lib.GetIntValueByName(caller, "/p", "v", &value));
    text += " value=" + std::to_string(value);
    text += " IsConnected=" + std::to_string(lib.IsConnected(caller));
    text += " Close=" + std::to_string(lib.Close());
    ReportAndExit(report[1], text);
  }
  ::close(report[1]);
  ASSERT_GT(pid, 0);
  const ChildOutcome child = CollectChild(pid, report[0]);
  const std::string &text = child.text;
  ASSERT_TRUE(child.ended) << "the child did not end; it reported: " << text;
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  EXPECT_EQ("Init=0 Connect=0 id=7 Get=0 value=5 IsConnected=1 Close=0", text);
  EXPECT_EQ(2u, server.RequestCount());
}

INSTANTIATE_TEST_SUITE_P(States, Fork,
                         ::testing::Values(ForkCase{"Idle", false, false}, ForkCase{"Busy", false, true},
                                           ForkCase{"IdleTls", true, false}, ForkCase{"BusyTls", true, true}),
                         [](const ::testing::TestParamInfo<ForkCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
