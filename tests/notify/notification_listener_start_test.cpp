// The listener's start and bind loop, its stop bounds and TLS. Its requests and answers on the
// wire: notification_listener_test.cpp.
#include "listener_fixture.h"

namespace {

using namespace listenertest;

TEST_F(ListenerTest, PortTakenMeansTheNextFreePort) {
  Socket blocker = Occupy(0);
  ASSERT_GE(blocker.Fd(), 0);
  uint32_t taken = LocalPort(blocker);
  Start(1, taken);
  EXPECT_GT(m_uiPort, taken);
  EXPECT_LE(m_uiPort, taken + 49);
  EXPECT_EQ(m_listener.GetURL(), "http://127.0.0.1:" + std::to_string(m_uiPort));
  ExpectStillServing();
}

TEST_F(ListenerTest, AllFiftyPortsTakenFailsTheStart) {
  std::vector<Socket> blockers;
  uint32_t base = 0;
  for (int attempt = 0; attempt < 50 && blockers.size() < 50; ++attempt) {
    blockers.clear();
    base = 20000 + static_cast<uint32_t>(std::rand() % 30000);
    for (uint32_t p = base; p < base + 50; ++p) {
      Socket s = Occupy(p);
      if (s.Fd() < 0) break;
      blockers.push_back(std::move(s));
    }
  }
  ASSERT_EQ(blockers.size(), 50u);
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  EXPECT_FALSE(
      m_listener.StartNotificationListening("127.0.0.1", base, 1, 0, 0, m_pQueue, OpenCallerOptions()));
  CLogManager::GetInstance().Disable();
  EXPECT_FALSE(m_listener.IsListening());
  std::string log = capture.Stop();
  EXPECT_NE(log.find("Listening() -> Could not bind listening socket... server not listening\n"),
            std::string::npos);
  // The error number is the one the failed bind left (EADDRINUSE), not a stale one.
  EXPECT_NE(log.find("StartNotificationListening() -> Error (" + std::to_string(EADDRINUSE) +
                     ") creating listening thread...\nOUT StartNotificationListening()\n"),
            std::string::npos)
      << log;
}

TEST_F(ListenerTest, StartLogLinesAndMissingQueue) {
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  EXPECT_FALSE(m_listener.StartNotificationListening("127.0.0.1", 0, 1, 0, 0, nullptr, OpenCallerOptions()));
  Start();
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  std::string expected =
      "IN StartNotificationListening()\n"
      "StartNotificationListening() -> Server is starting...\n"
      "StartNotificationListening() -> Error missing notified object...\n"
      "OUT StartNotificationListening()\n"
      "IN StartNotificationListening()\n"
      "StartNotificationListening() -> Server is starting...\n"
      "Listening() -> Server listening on port " +
      std::to_string(m_uiPort) +
      "\n"
      "StartNotificationListening() -> Listening thread creation succeeded...\n"
      "OUT StartNotificationListening()\n";
  EXPECT_EQ(log, expected);
}

TEST_F(ListenerTest, StopIsBoundedWithASilentPeerConnected) {
  Start();
  Socket silent = Connect(m_uiPort);
  ASSERT_GE(silent.Fd(), 0);
  // Once the listener has accepted the connection, it reads from it.
  ASSERT_TRUE(shdtest::WaitUntil([&] { return PendingAccepts(m_uiPort) == 0; }));
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  auto started = Clock::now();
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(300);
  auto took = Clock::now() - started;
  CLogManager::GetInstance().Disable();
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_FALSE(m_listener.IsListening());
  EXPECT_NE(capture.Stop().find("WaitNotificationListeningEnd() -> Thread did not end in time, detached\n"),
            std::string::npos);
  // The detached thread ends by itself once the silent peer has timed out.
  EXPECT_TRUE(WaitPortClosed(m_uiPort));
}

// The stop wakes the listener's poll through its wake channel: an accept without a time limit ends
// at once, nothing is sent to the listener, and nothing is logged but the end.
TEST_F(ListenerTest, AcceptWithoutTimeLimitStopsThroughTheWakeChannelAndLogsNoNotification) {
  Start(0);
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(8000);
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  EXPECT_EQ(log, "Listening() -> Server has stopped listening !\n");
  EXPECT_TRUE(WaitPortClosed(m_uiPort));
}

// A connection with caller ID 10000 and a request 10000 (IDs that a server may well hand out)
// gets nothing from the stop: no made-up notification is ever queued.
TEST_F(ListenerTest, StopQueuesNothingEvenForAnOpenCaller10000) {
  CListenerOptions options;
  options.isCallerOpen = [](uint32_t id) { return id == 10000; };
  Start(0, 0, std::move(options));
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(8000);
  EXPECT_FALSE(m_listener.IsListening());
  EXPECT_EQ(m_pQueue->PopFront(false), nullptr);
}

// A throwaway PKI: a CA and a certificate for 127.0.0.1 whose encrypted key and certificate sit in
// one PEM, made with the openssl command line.
class TlsFiles {
 public:
  TlsFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shd-notify-tls-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) == nullptr) return;
    m_dir = pattern;
    const std::string d = m_dir;
    const std::string commands =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
        "-addext basicConstraints=critical,CA:TRUE && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf && "
        "openssl pkey -in server.key -aes256 -passout pass:" +
        std::string(kPassword) + " -out enc.key && cat enc.key server.pem > shd.pem";
    m_bValid = std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TlsFiles() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  bool IsValid() const { return m_bValid; }
  std::string Path(const char *name) const { return m_dir + "/" + name; }
  static constexpr const char *kPassword = "Pw4Test1";

 private:
  std::string m_dir;
  bool m_bValid = false;
};

TEST_F(ListenerTest, TlsNotificationDeliveredAndPlainClientRefused) {
  TlsFiles files;
  ASSERT_TRUE(files.IsValid());
  CListenerOptions options = OpenCallerOptions();
  options.sKeyFile = files.Path("shd.pem");
  options.sKeyPassword = TlsFiles::kPassword;
  options.sCAFile = files.Path("ca.pem");
  Start(1, 0, std::move(options), 1, 0);
  EXPECT_EQ(m_listener.GetURL(), "https://127.0.0.1:" + std::to_string(m_uiPort));
  auto sendTls = [&](uint32_t request) {
    CSOAPNotificationWrapper wrapper;
    EXPECT_EQ(wrapper.Initialize(m_listener.GetURL(), 2, 2, true, 0, files.Path("ca.pem")), 0);
    return wrapper.Notification(kOpenCaller, request, 1, "/t/", "tls", "");
  };
  EXPECT_EQ(sendTls(1), 0);
  std::string plain = Send(NotificationBody(7, 2, "eCreated"));
  EXPECT_EQ(ResultOf(plain), -1);
  EXPECT_EQ(sendTls(3), 0);
  std::vector<uint32_t> ids;
  while (auto command = m_pQueue->PopFront(false)) ids.push_back(command->GetRequestID());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));
  // The stop of a TLS listener sends nothing either.
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  m_listener.StopNotificationListening();
  m_listener.WaitNotificationListeningEnd(8000);
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  EXPECT_EQ(log.find("Notification"), std::string::npos) << log;
  EXPECT_NE(log.find("Listening() -> Server has stopped listening !\n"), std::string::npos) << log;
}

TEST_F(ListenerTest, TlsStartFailsWithAWrongPassword) {
  TlsFiles files;
  ASSERT_TRUE(files.IsValid());
  CListenerOptions options = OpenCallerOptions();
  options.sKeyFile = files.Path("shd.pem");
  options.sKeyPassword = "wrong";
  CStderrCapture capture;
  EXPECT_FALSE(m_listener.StartNotificationListening("127.0.0.1", 0, 1, 1, 0, m_pQueue, std::move(options)));
  EXPECT_FALSE(m_listener.IsListening());
  EXPECT_FALSE(capture.Stop().empty());  // the runtime's fault description, written with the log off
}

}  // namespace
