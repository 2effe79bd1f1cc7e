// The queue and the notifying thread: order, spacing, callback kinds, table changes, stop bounds.
#include "notify/notification_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/stderr_capture.h"
#include "support/log_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// The caller ID is always 7, even for requests a test registers under caller 8 or 9. Those
// commands are still expected to be delivered, so a delivery is matched by request ID alone.
std::unique_ptr<CNotificationCommand> Command(uint32_t requestId, int32_t action = 1,
                                              const char *path = "/p/", const char *name = "n",
                                              const char *data = "") {
  return std::make_unique<CNotificationCommand>(7, requestId, action, path, name, data);
}

// What the callbacks saw. Callbacks are plain C function pointers, so the record is global; each
// test starts with a fresh one (the fixture resets it).
struct Delivery {
  bool bRich;
  uint32_t uiRequestID;
  int32_t iAction;
  // Owned copies, because the callbacks get bare pointers and the tests read the texts long after
  // the callback has returned.
  std::string sPath, sName, sData;
  Clock::time_point at;
};

// One mutex guards both the deliveries and the gate, and one condition variable announces changes
// to either. WaitFor and GatedCallback can therefore wait on it together for different reasons,
// which is why both writers use notify_all.
struct Record {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Delivery> deliveries;
  // Gate: while closed, GatedCallback blocks (after recording its call).
  bool bGateOpen = true;
  CNotificationManager *pManager = nullptr;  // for the callback that changes the table

  void Add(Delivery d) {
    std::lock_guard<std::mutex> lock(mutex);
    deliveries.push_back(std::move(d));
    cv.notify_all();
  }
  // Waits for at least this many deliveries and returns false if the limit passes first. It proves
  // no upper bound, so a test that must rule out extra calls also has to pause and count again.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return deliveries.size() >= count; });
  }
  // Returns a copy, so a test can index it while the notifying thread goes on appending to the
  // original.
  std::vector<Delivery> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return deliveries;
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> lock(mutex);
    bGateOpen = open;
    cv.notify_all();
  }
};
// Atomic: a detached notifying thread may still read it while the next test sets it.
std::atomic<Record *> g_record{nullptr};
// There is no null check, so a callback may run only between SetUp and the end of TearDown.
Record &R() { return *g_record.load(); }

void PlainCallback(uint32_t requestId, int32_t action, const char *path, const char *name) {
  R().Add({false, requestId, action, path, name, "", Clock::now()});
}
void RichCallback(uint32_t requestId, int32_t action, const char *path, const char *name, const char *data) {
  R().Add({true, requestId, action, path, name, data, Clock::now()});
}
// Leaves marks PlainCallback cannot leave for the same command, action -100 and the text "other",
// so a test can tell which of two callbacks registered for one request ran.
void OtherPlainCallback(uint32_t requestId, int32_t, const char *, const char *) {
  R().Add({false, requestId, -100, "", "", "other", Clock::now()});
}
void GatedCallback(uint32_t requestId, int32_t action, const char *path, const char *name) {
  // Recorded before blocking, so once WaitFor(1) returns the notifying thread is known to be
  // inside the callback. Add has released the mutex by the time the next line locks it; holding it
  // across both would deadlock.
  R().Add({false, requestId, action, path, name, "", Clock::now()});
  std::unique_lock<std::mutex> lock(R().mutex);
  // Waiting gives up the mutex, so the test can still take snapshots and open the gate while this
  // callback is held.
  R().cv.wait(lock, [] { return R().bGateOpen; });
}
// Changes the table from inside a callback: must not deadlock against the notifying thread.
void TableChangingCallback(uint32_t requestId, int32_t action, const char *path, const char *name) {
  // Both table calls come before Add, so a test that sees the delivery also sees the changed
  // table. Request 1 is replaced by request 1001 here.
  R().pManager->RemoveRequest(7, requestId);
  R().pManager->AddRequest(7, requestId + 1000, PlainCallback);
  R().Add({false, requestId, action, path, name, "", Clock::now()});
}

// SetUp does not start the thread. Each test calls Start itself, which lets it fill the table and
// the queue first when it needs a known backlog.
class NotifyingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_record = &m_record;
    m_pQueue = std::make_shared<CNotificationCmdPtrList>();
    m_pManager = std::make_unique<CNotificationManager>();
    m_record.pManager = m_pManager.get();
  }
  void TearDown() override {
    // Must come first: a callback still held at the gate would keep the thread from ending, and
    // the wait below would run to its full limit.
    m_record.SetGate(true);
    m_pManager->StopNotifying();
    m_pManager->WaitNotifyingEnd(30000);
    m_pManager.reset();
    // A detached thread still holds the queue; wait until it has let go before the record goes.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // A count of 1 means only the fixture holds the queue. Until then a callback may still be
    // using m_record, which is destroyed with the fixture.
    while (m_pQueue.use_count() > 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m_pQueue.use_count(), 1);
    g_record = nullptr;
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
  // and fails at its next wait for a delivery.
  void Start() { ASSERT_TRUE(m_pManager->StartNotifying(m_pQueue)); }

  // Declared first so that it is destroyed last, after the manager and the queue.
  Record m_record;
  std::shared_ptr<CNotificationCmdPtrList> m_pQueue;
  std::unique_ptr<CNotificationManager> m_pManager;
};

TEST(NotificationCmdPtrListTest, FirstInFirstOutAndNoWaitOnEmpty) {
  CNotificationCmdPtrList queue;
  EXPECT_EQ(queue.PopFront(false), nullptr);
  queue.PushBack(Command(1));
  queue.PushBack(Command(2));
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.PopFront(true)->GetRequestID(), 1u);
  EXPECT_EQ(queue.PopFront(true)->GetRequestID(), 2u);
  EXPECT_EQ(queue.Size(), 0u);
  // Both appends signalled; the signal left over returns a waiting PopFront with nothing.
  EXPECT_EQ(queue.PopFront(true), nullptr);
}

TEST(NotificationCmdPtrListTest, WakeReleasesAWaitingConsumer) {
  CNotificationCmdPtrList queue;
  std::thread waker([&] {
    // The pause makes it likely, though not certain, that the consumer is already waiting when the
    // wake comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Wake();
  });
  // Null from a waiting PopFront means it was woken without a command, so a consumer has to check
  // the result before using it.
  EXPECT_EQ(queue.PopFront(true), nullptr);
  waker.join();
}

TEST(NotificationCmdPtrListTest, WaitingConsumerGetsTheNextAppend) {
  CNotificationCmdPtrList queue;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.PushBack(Command(9, 3, "/x/", "y", "z"));
  });
  std::unique_ptr<CNotificationCommand> command = queue.PopFront(true);
  // Joined before the ASSERT, because a failed ASSERT returns at once and destroying a thread that
  // is still joinable terminates the process.
  producer.join();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->GetRequestID(), 9u);
  EXPECT_EQ(command->GetCallerID(), 7u);
  EXPECT_STREQ(command->GetParentPath(), "/x/");
  EXPECT_STREQ(command->GetName(), "y");
  EXPECT_STREQ(command->GetData(), "z");
}

TEST(NotificationCommandTest, NullTextsAreEmptyAndActionTypesOutsideTheTableAreZero) {
  CNotificationCommand command(1, 2, 3, nullptr, nullptr, nullptr);
  EXPECT_STREQ(command.GetParentPath(), "");
  EXPECT_STREQ(command.GetName(), "");
  EXPECT_STREQ(command.GetData(), "");
  // Pairs of given and reported action type: 1 to 4 come back unchanged, while 5, 7 and -1 become
  // 0.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                               {4, 4}, {5, 0}, {7, 0}, {-1, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(CNotificationCommand(1, 2, c.first, "", "", "").GetActionType(), c.second) << c.first;
}

TEST_F(NotifyingTest, CallbackKindsCrossedWithNotificationKinds) {
  struct Case {
    bool bRichRequest;
    const char *data;  // "" for ns:Notification
    bool bExpectRich;
    const char *expectData;
  } cases[] = {
      {false, "", false, ""},
      {false, "extra", false, ""},  // the plain callback drops the data
      {true, "", true, ""},         // the rich callback gets an empty text
      {true, "extra", true, "extra"},
  };
  Start();
  // Each case gets its own request ID, 100 to 103, so the delivery at index i can be matched to
  // case i.
  uint32_t id = 100;
  for (const Case &c : cases) {
    if (c.bRichRequest)
      m_pManager->AddRichRequest(7, id, RichCallback);
    else
      m_pManager->AddRequest(7, id, PlainCallback);
    // Queued only after the request is in the table. The thread is already running, and a command
    // whose request is not registered yet would be dropped without a call.
    m_pQueue->PushBack(Command(id, 2, "/dir/", "item", c.data));
    ++id;
  }
  ASSERT_TRUE(m_record.WaitFor(4));
  std::vector<Delivery> got = m_record.Snapshot();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].uiRequestID, 100 + i);
    EXPECT_EQ(got[i].bRich, cases[i].bExpectRich);
    EXPECT_EQ(got[i].sData, cases[i].expectData);
    EXPECT_EQ(got[i].iAction, 2);
    EXPECT_EQ(got[i].sPath, "/dir/");
    EXPECT_EQ(got[i].sName, "item");
  }
}

TEST_F(NotifyingTest, KeepsOrderAtLeastTenMillisecondsApartAndPassesActionTypes) {
  m_pManager->AddRequest(7, 1, PlainCallback);
  const int32_t actions[] = {0, 1, 2, 3, 4, 6};
  const int32_t expected[] = {0, 1, 2, 3, 4, 0};
  // The whole backlog is queued before Start, so the gaps measured below come from the notifying
  // thread and not from the producer. The name keeps the raw action while the callback gets the
  // mapped one: action 6 arrives with name "6" and type 0.
  for (int32_t action : actions)
    m_pQueue->PushBack(Command(1, action, "/o/", std::to_string(action).c_str()));
  Start();
  ASSERT_TRUE(m_record.WaitFor(6));
  std::vector<Delivery> got = m_record.Snapshot();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i].sName, std::to_string(actions[i]));
    EXPECT_EQ(got[i].iAction, expected[i]);
    if (i > 0) {
      // Each time is taken on entry to the callback, so this compares start with start.
      EXPECT_GE(got[i].at - got[i - 1].at, std::chrono::milliseconds(10));
    }
  }
}

TEST_F(NotifyingTest, ReplacedRemovedAndUnknownRequestsCallOnlyWhatTheTableHolds) {
  m_pManager->AddRequest(7, 1, PlainCallback);
  m_pManager->AddRequest(8, 1, OtherPlainCallback);  // replaces the entry of request 1
  m_pManager->AddRequest(7, 2, PlainCallback);
  // Returns 0 and does remove request 2, as the missing delivery below confirms.
  EXPECT_EQ(m_pManager->RemoveRequest(99, 2), 0u);  // the caller ID is not compared
  m_pManager->AddRequest(7, 3, PlainCallback);
  m_pManager->AddRequest(9, 4, PlainCallback);
  EXPECT_EQ(m_pManager->RemoveAllRequests(7), 0u);  // takes 3, keeps 4 (caller 9) and 1 (caller 8)
  EXPECT_FALSE(m_pManager->HasRequest(3));
  // The three IDs without an entry (2 and 3 removed, 5 never added) go first. If one of them were
  // delivered, it would arrive before 1 and 4 and upset the order checked below.
  for (uint32_t id : {2u, 3u, 5u, 1u, 4u}) m_pQueue->PushBack(Command(id));
  Start();
  ASSERT_TRUE(m_record.WaitFor(2));
  // Leaves time for an unwanted third call, which WaitFor(2) would not notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<Delivery> got = m_record.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].uiRequestID, 1u);
  EXPECT_EQ(got[0].sData, "other");  // only the newer callback
  EXPECT_EQ(got[1].uiRequestID, 4u);
}

TEST_F(NotifyingTest, CallbackMayChangeTheTable) {
  m_pManager->AddRequest(7, 1, TableChangingCallback);
  m_pQueue->PushBack(Command(1));
  m_pQueue->PushBack(Command(1));     // removed by the first delivery: nothing
  m_pQueue->PushBack(Command(1001));  // added by the first delivery
  Start();
  // Deliveries keep the queue's order, so finding 1001 in second place shows that the repeated
  // command for request 1 called nothing.
  ASSERT_TRUE(m_record.WaitFor(2));
  std::vector<Delivery> got = m_record.Snapshot();
  EXPECT_EQ(got[0].uiRequestID, 1u);
  EXPECT_EQ(got[1].uiRequestID, 1001u);
  EXPECT_FALSE(m_pManager->HasRequest(1));
}

TEST_F(NotifyingTest, StopWithThreeQueuedDeliversAtMostOneMore) {
  m_pManager->AddRequest(7, 1, GatedCallback);
  m_record.SetGate(false);
  m_pQueue->PushBack(Command(1, 1, "/", "first"));
  Start();
  // The thread is now held inside the first callback, so the next three commands are certain to
  // pile up behind it.
  ASSERT_TRUE(m_record.WaitFor(1));
  for (int i = 0; i < 3; ++i) m_pQueue->PushBack(Command(1, 1, "/", "queued"));
  m_pManager->StopNotifying();
  // Opened only after the stop request; the other way round, the thread could work through the
  // queue before it was told to stop.
  m_record.SetGate(true);
  m_pManager->WaitNotifyingEnd(30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(m_record.Snapshot().size(), 2u);
  // The same bound seen from the queue: of the three waiting commands at most one was taken, so
  // two or more remain.
  EXPECT_GE(m_pQueue->Size(), 2u);
}

TEST_F(NotifyingTest, StopOfAnIdleThreadEndsItWithinTheWait) {
  Start();
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  auto started = Clock::now();
  m_pManager->StopNotifying();
  m_pManager->WaitNotifyingEnd(5000);
  CLogManager::GetInstance().Disable();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));  // no hang
  // The sharper check: the detach line is logged when the wait runs out, so its absence means the
  // thread ended within the 5000 ms.
  EXPECT_EQ(capture.Stop().find("detached"), std::string::npos);
}

TEST_F(NotifyingTest, EndWaitDetachesACallbackThatDoesNotReturn) {
  m_pManager->AddRequest(7, 1, GatedCallback);
  m_record.SetGate(false);
  m_pQueue->PushBack(Command(1));
  Start();
  ASSERT_TRUE(m_record.WaitFor(1));
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  auto started = Clock::now();
  m_pManager->StopNotifying();
  m_pManager->WaitNotifyingEnd(100);
  CLogManager::GetInstance().Disable();
  // The callback cannot return while the gate is closed, so the wait has to use up its full 100 ms
  // before it gives up.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));  // no hang
  EXPECT_NE(capture.Stop().find("WaitNotifyingEnd() -> Thread did not end in time, detached\n"),
            std::string::npos);
  // The manager may go while the detached thread still runs; TearDown opens the gate and waits
  // until the thread has dropped its reference to the queue.
  m_pManager.reset();
  // TearDown calls through this pointer, so it must not stay null. The new manager is never
  // started, so stop and wait must also work without a thread.
  m_pManager = std::make_unique<CNotificationManager>();
}

TEST(NotificationManagerStartTest, LogLinesAndRefusals) {
  CStderrCapture capture;
  CLogManager::GetInstance().Enable();
  auto queue = std::make_shared<CNotificationCmdPtrList>();
  {
    CNotificationManager manager;
    // A null queue is refused, yet the "Thread is starting..." line is still logged before the
    // error, as the expected text shows.
    EXPECT_FALSE(manager.StartNotifying(nullptr));
    EXPECT_TRUE(manager.StartNotifying(queue));
    EXPECT_TRUE(manager.StartNotifying(queue));  // a second start starts nothing
    manager.StopNotifying();
    manager.WaitNotifyingEnd(30000);
  }
  CLogManager::GetInstance().Disable();
  std::string log = capture.Stop();
  const char *expected =
      "IN StartNotifying()\n"
      "StartNotifying() -> Thread is starting...\n"
      "StartNotifying() -> Error missing notifier object...\n"
      "OUT StartNotifying()\n"
      "IN StartNotifying()\n"
      "StartNotifying() -> Thread is starting...\n"
      "StartNotifying() -> Notifying thread creation succeeded...\n"
      "OUT StartNotifying()\n"
      "IN StartNotifying()\n";
  // Only the beginning is compared, because what follows the second start's IN line depends on how
  // far the thread has got.
  EXPECT_EQ(log.substr(0, std::string(expected).size()), expected);
  // The thread may or may not have begun by the second start: either line is a success.
  EXPECT_TRUE(log.find("StartNotifying() -> Server is already notifying...") != std::string::npos ||
              log.find("IN StartNotifying()\nOUT StartNotifying()\n") != std::string::npos);
  // The manager is gone and its thread has ended, so neither may still hold a reference to the
  // queue.
  EXPECT_EQ(queue.use_count(), 1);
}

}  // namespace
