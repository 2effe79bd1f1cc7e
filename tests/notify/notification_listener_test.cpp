// The listener on the wire (driven by a raw HTTP client): requests and their answers, hostile and
// compressed requests, a full queue, and the wake-up client. Its start, bind loop, stop bounds and
// TLS: notification_listener_start_test.cpp.
#include "listener_fixture.h"

namespace {

using namespace listenertest;

// One request and what must come of it. The last five fields are compared with the queued command
// only when iResult is 0; in the other rows they are fillers that nothing reads.
struct WireCase {
  const char *label;
  std::string body;
  int iResult;  // expected ns:m-iResult, or -1 for a SOAP Fault
  // Looked for inside the answer, and only when iResult is negative.
  const char *faultText;
  // What is queued (when iResult is 0).
  uint32_t uiRequestID;
  // The number the action ends up as, whether it was sent as a name or as digits: eReplaced gives
  // 4, and the text "2" gives 2, the same as eModified.
  int32_t iAction;
  const char *path, *name, *data;
};

TEST_F(ListenerTest, RequestsOnTheWire) {
  // The same children as a normal request, but with the name first and the caller last, so the
  // listener may not depend on their order.
  const std::string reversed =
      "<ns:Notification><ns:i-sName>n2</ns:i-sName><ns:i-sParentPath>/r/</ns:i-sParentPath>"
      "<ns:i-ActionType>eDeleted</ns:i-ActionType><ns:i-uiRequestID>12</ns:i-uiRequestID>"
      "<ns:i-uiCallerID>7</ns:i-uiCallerID></ns:Notification>";
  // Action numbers from 0 to 4 are accepted, so "5" and "-1" get a Fault just like an unknown
  // word. A request that leaves the action out is queued with 0. An unknown caller is not a Fault:
  // it gets an ordinary answer that carries 107.
  const WireCase cases[] = {
      {"valid", NotificationBody(7, 42, "eReplaced"), 0, "", 42, 4, "/a/b/", "key", ""},
      {"number", NotificationBody(7, 43, "2"), 0, "", 43, 2, "/a/b/", "key", ""},
      {"unknown type", NotificationBody(7, 44, "eUnknownType"), 0, "", 44, 0, "/a/b/", "key", ""},
      {"five", NotificationBody(7, 1, "5"), -1, "", 0, 0, "", "", ""},
      {"minus one", NotificationBody(7, 1, "-1"), -1, "", 0, 0, "", "", ""},
      {"word", NotificationBody(7, 1, "eExploded"), -1, "", 0, 0, "", "", ""},
      {"reversed", reversed, 0, "", 12, 3, "/r/", "n2", ""},
      {"extra child", NotificationBody(7, 45, "eCreated", "ns:Notification", "<ns:i-Extra>x</ns:i-Extra>"), 0,
       "", 45, 1, "/a/b/", "key", ""},
      {"data in plain", NotificationBody(7, 46, "eCreated", "ns:Notification", "<ns:i-sData>d</ns:i-sData>"),
       0, "", 46, 1, "/a/b/", "key", ""},
      {"rich",
       NotificationBody(7, 47, "eModified", "ns:RichNotification", "<ns:i-sData>rich data</ns:i-sData>"), 0,
       "", 47, 2, "/a/b/", "key", "rich data"},
      {"absent texts",
       "<ns:RichNotification><ns:i-uiCallerID>7</ns:i-uiCallerID><ns:i-uiRequestID>48</ns:i-uiRequestID>"
       "</ns:RichNotification>",
       0, "", 48, 0, "", "", ""},
      {"unknown caller", NotificationBody(99, 1, "eCreated"), 107, "", 0, 0, "", "", ""},
      {"unknown method", NotificationBody(7, 1, "eCreated", "ns:Notify"), -1,
       "Method 'ns:Notify' not implemented: method name or namespace not recognized", 0, 0, "", "", ""},
      {"other namespace",
       "<x:Notification xmlns:x=\"urn:other\"><x:i-uiCallerID>7</x:i-uiCallerID></x:Notification>", -1,
       "Method 'x:Notification' not implemented: method name or namespace not recognized", 0, 0, "", "", ""},
  };
  // One listener and one queue serve all the rows, so a refused request must not spoil the ones
  // after it.
  Start();
  for (const WireCase &c : cases) {
    SCOPED_TRACE(c.label);
    std::string answer = Send(c.body);
    if (c.iResult < 0) {
      EXPECT_TRUE(IsFault(answer)) << answer;
      EXPECT_NE(answer.find(c.faultText), std::string::npos) << answer;
    } else {
      EXPECT_EQ(ResultOf(answer), c.iResult) << answer;
    }
    // Popped for refused rows too: null proves that nothing was queued, and no leftover can pass
    // for the next row's command.
    std::unique_ptr<CNotificationCommand> command = m_pQueue->PopFront(false);
    if (c.iResult != 0) {
      EXPECT_EQ(command, nullptr);
      continue;
    }
    // Ends the test here instead of reading the fields through a null pointer.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->GetCallerID(), 7u);
    EXPECT_EQ(command->GetRequestID(), c.uiRequestID);
    EXPECT_EQ(command->GetActionType(), c.iAction);
    EXPECT_STREQ(command->GetParentPath(), c.path);
    EXPECT_STREQ(command->GetName(), c.name);
    EXPECT_STREQ(command->GetData(), c.data);
    // One request must queue exactly one command, so nothing is left after the pop.
    EXPECT_EQ(m_pQueue->Size(), 0u);
  }
}

TEST_F(ListenerTest, UnknownCallerLogsOnlyTheInLine) {
  Start();
  CStderrCapture capture;
  // Logging is switched on only after Start and off before the capture stops, so the text holds
  // just the lines of the two requests.
  CLogManager::GetInstance().Enable();
  EXPECT_EQ(ResultOf(Send(NotificationBody(99, 5, "eCreated"))), 107);
  EXPECT_EQ(ResultOf(Send(NotificationBody(7, 6, "eCreated"))), 0);
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  // Searched as one unbroken piece: the second connection line must directly follow the first IN
  // line, which shows that the refused call wrote no OUT line.
  EXPECT_NE(log.find("Listening() -> connection from 127.  0.  0.  1\nIN ns__Notification(99, 5)\n"
                     "Listening() -> connection from 127.  0.  0.  1\nIN ns__Notification(7, 6)\n"
                     "OUT ns__Notification()\n"),
            std::string::npos)
      << log;
}

TEST_F(ListenerTest, HostileRequestsAreRefusedAndTheListenerKeepsServing) {
  // The filler alone is 1,048,576 + 100 = 1,048,676 bytes, so the request is over 1 MiB before its
  // tags and envelope are counted.
  const std::string big =
      NotificationBody(7, 1, "eCreated", "ns:Notification",
                       "<ns:i-Extra>" + std::string((1u << 20) + 100, 'x') + "</ns:i-Extra>");
  // The same oversized envelope, packed. The long run of one letter shrinks so far that only a
  // limit on the inflated size can catch it.
  const std::string bomb = Gzip(Envelope(big));
  struct Case {
    const char *label;
    std::string request;
  } cases[] = {
      {"GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"malformed XML", Post(Envelope("<ns:Notification><ns:i-uiCallerID>7</ns:i-uiCall"))},
      {"not XML", Post("hello there")},
      {"over 1 MiB", Post(Envelope(big))},
      {"gzip bomb", Post(bomb, "Content-Encoding: gzip\r\n")},
  };
  // Keeps the gzip row honest: a large packed body could be refused for its size on the wire, and
  // the inflated size would go untested.
  ASSERT_LT(bomb.size(), 64u * 1024);
  Start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string answer = Exchange(m_uiPort, c.request);
    EXPECT_EQ(ResultOf(answer), -1) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 300);
    // Has to come before ExpectStillServing, whose own request may fill the queue.
    EXPECT_EQ(m_pQueue->Size(), 0u);
    ExpectStillServing();
    // Clears what ExpectStillServing left behind, so the next row's size check starts from 0
    // again.
    m_pQueue->PopFront(false);
  }
}

// A compressed body's raw bytes can hold anything (here the gzip member's header comment looks
// like a start tag with 100 attributes); only the inflated XML is checked.
TEST_F(ListenerTest, CompressedRequestIsJudgedByItsInflatedText) {
  // Builds "<x a0 a1 ... a99>", which Gzip below places in the header of the packed body, outside
  // the compressed data.
  std::string flood = "<x";
  for (int i = 0; i < 100; ++i) flood += " a" + std::to_string(i);
  flood += ">";
  Start();
  const std::string packed = Gzip(Envelope(NotificationBody(7, 10, "eCreated")), flood);
  ASSERT_FALSE(packed.empty());
  std::string answer = Exchange(m_uiPort, Post(packed, "Content-Encoding: gzip\r\n"));
  EXPECT_EQ(ResultOf(answer), 0) << answer.substr(0, 300);
  EXPECT_EQ(m_pQueue->Size(), 1u);
}

TEST_F(ListenerTest, SilentPeerIsDroppedAfterItsTimeOut) {
  Start();
  // Stays open and sends nothing until the test ends, so it is the listener that must give up on
  // it; the peer never closes first.
  Socket silent = Connect(m_uiPort);
  ASSERT_GE(silent.Fd(), 0);
  auto started = Clock::now();
  EXPECT_EQ(ResultOf(Send(NotificationBody(7, 8, "eCreated"))), 0);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));  // no hang
  EXPECT_EQ(m_pQueue->Size(), 1u);
}

TEST_F(ListenerTest, CompressedAnswerWhenTheLevelIsAboveZero) {
  Start(1, 0, OpenCallerOptions(), 0, 1);
  std::string answer = Send(NotificationBody(7, 9, "eCreated"));
  // Only the header is read, since the body is compressed; the queue size below shows that the
  // request was accepted.
  EXPECT_NE(answer.find("Content-Encoding: gzip"), std::string::npos) << answer.substr(0, 300);
  EXPECT_EQ(m_pQueue->Size(), 1u);
  // The wake-up client speaks compression too: its call is answered, so the stop is quick.
}

// With compression on, the answer is gzip unless the notifier refuses it; a refused one is plain.
TEST_F(ListenerTest, AnswerCodingFollowsAcceptEncoding) {
  Start(1, 0, OpenCallerOptions(), 0, 1);
  // In Accept-Encoding a weight of q=0 means "not acceptable", so naming gzip that way refuses it
  // just as leaving it out of the list does.
  const struct {
    const char *headers;
    bool gzip;
  } cases[] = {
      {"", true},
      {"Accept-Encoding: gzip\r\n", true},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: gzip;q=0\r\n", false},
      {"Accept-Encoding: gzip;q=0, identity\r\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string answer = Send(NotificationBody(kOpenCaller, 5, "eCreated"), c.headers);
    EXPECT_EQ(answer.find("Content-Encoding: gzip") != std::string::npos, c.gzip) << answer;
    // The result can be read as text only from a plain answer.
    if (!c.gzip) {
      EXPECT_EQ(ResultOf(answer), 0) << answer;
    }
    // The coding concerns the answer alone: the notification is queued in every row, and taken out
    // before the next.
    EXPECT_NE(m_pQueue->PopFront(false), nullptr);
  }
}

// A full queue (by count, or by bytes) refuses with 503 and queues nothing; the first refusal
// is logged, later ones at most once per second; once the queue has room, notifications are
// queued again.
TEST_F(ListenerTest, FullQueueAnswers503QueuesNothingAndLogsAtMostOncePerSecond) {
  const std::string big(600, 'd');
  struct Case {
    const char *label;
    // The second row's byte limit has room for three commands, each counted as the object plus 600
    // bytes of data plus 8 for "/a/b/" and "key" (5 + 3). The 10 spare bytes are too few for a
    // fourth.
    size_t maxCount, maxBytes;
    std::string tail;  // of each notification (ns:i-sData of a rich one)
    const char *element;
  } cases[] = {
      {"count", 3, 0, "", "ns:Notification"},
      {"bytes", 0, 3 * (sizeof(CNotificationCommand) + 600 + 8) + 10, "<ns:i-sData>" + big + "</ns:i-sData>",
       "ns:RichNotification"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    m_pQueue = std::make_shared<CNotificationCmdPtrList>();
    // Set before the listener gets the queue, so the first request already meets the limits.
    m_pQueue->SetLimits(c.maxCount, c.maxBytes);
    CNotificationListener listener;
    ASSERT_TRUE(listener.StartNotificationListening("127.0.0.1", 0, 1, 0, 0, m_pQueue, OpenCallerOptions()));
    // The listener was started on port 0, which lets the system choose a free one; the real number
    // is read back from the URL.
    const uint32_t port = PortOf(listener.GetURL());
    auto send = [&](uint32_t request) {
      return ResultOf(Exchange(
          port, Post(Envelope(NotificationBody(kOpenCaller, request, "eCreated", c.element, c.tail)))));
    };
    CStderrCapture capture;
    CLogManager::GetInstance().Enable();
    // Times the twelve requests, because the number of log lines allowed below depends on how long
    // they took.
    const auto started = Clock::now();
    std::vector<int> results;
    for (uint32_t request = 1; request <= 12; ++request) results.push_back(send(request));
    const auto took = Clock::now() - started;
    CLogManager::GetInstance().Disable();
    const std::string log = capture.Stop();
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 503, 503, 503, 503, 503, 503, 503, 503, 503}));
    EXPECT_EQ(m_pQueue->Size(), 3u);
    // Twelve requests less the three that fitted.
    EXPECT_EQ(m_pQueue->Refused(), 9u);
    size_t lines = 0;
    // Counts the refusal lines; the step of one moves past the last hit, so the same line is not
    // found twice.
    for (size_t at = 0; (at = log.find("Notification refused: queue full (limits ", at)) != std::string::npos;
         ++at)
      ++lines;
    EXPECT_GE(lines, 1u) << log;
    // One line for the first refusal and one more for each full second: a run of 0.3 s allows one
    // line, a run of 2.4 s allows three.
    EXPECT_LE(lines, 1u + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()))
        << log;
    // Room again: queued.
    ASSERT_NE(m_pQueue->PopFront(false), nullptr);
    // The pop left two commands, so request 13 fits and brings the queue back to its limit of
    // three.
    EXPECT_EQ(send(13), 0);
    EXPECT_EQ(m_pQueue->Size(), 3u);
    // The stop is requested first and then waited for with a bound, before this row's listener
    // goes out of scope.
    listener.StopNotificationListening();
    listener.WaitNotificationListeningEnd(8000);
  }
}

TEST_F(ListenerTest, WrapperOutcomesAndLogLines) {
  Start();
  uint32_t closedPort = 0;
  {
    // Takes a free port, notes its number and closes it at the end of the block, so that a later
    // connection there finds no listener.
    Socket closed = Occupy(0);
    closedPort = LocalPort(closed);
  }
  std::string url = m_listener.GetURL();
  // A malformed endpoint already fails in Initialize. A well-formed one with nobody listening
  // passes it and fails only in the call, with 1, while a refusal by the server comes back as the
  // server's own number, 107.
  struct Case {
    const char *label;
    std::string endpoint;
    uint32_t caller;
    const char *data;
    int iInit, iResult;
    const char *logLine;
  } cases[] = {
      {"empty endpoint", "", 7, "", 1, 1, "Notification: invalid client endpoint rejected: ''\n"},
      {"no colon", "localhost", 7, "", 1, 1, "Notification: invalid client endpoint rejected: 'localhost'\n"},
      {"queued", url, 7, "", 0, 0, ""},
      {"queued rich", url, 7, "more", 0, 0, ""},
      {"unknown caller", url, 99, "", 0, 107, "Notification error: server error 107\n"},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort), 7, "", 0, 1,
       "Notification error: soap error '"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CStderrCapture capture;
    CLogManager::GetInstance().Enable();
    // New for each row, so a failed Initialize cannot affect the next one.
    CSOAPNotificationWrapper wrapper;
    EXPECT_EQ(wrapper.Initialize(c.endpoint, 2, 2, false, 0, ""), c.iInit);
    // Called even when Initialize failed: the wrapper must then return 1 and log the missing
    // initialisation.
    int result = wrapper.Notification(c.caller, 31, 3, "/w/", "k", c.data);
    CLogManager::GetInstance().Disable();
    std::string log = capture.Stop();
    EXPECT_EQ(result, c.iResult);
    if (c.iInit != 0) {
      EXPECT_NE(log.find("Notification error: missing initialisation\n"), std::string::npos);
    }
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    std::unique_ptr<CNotificationCommand> command = m_pQueue->PopFront(false);
    // A command must be in the queue exactly when the call reported 0.
    EXPECT_EQ(command != nullptr, c.iResult == 0);
    if (command) {
      EXPECT_STREQ(command->GetData(), c.data);
    }
  }
}

}  // namespace
