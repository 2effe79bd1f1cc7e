// Notifications: requests, delivery to the caller address with the right children, eOnChange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

// Drives a running server over SOAP and reads what it sends back to the address a caller gave when
// connecting. A test asks for notifications on a section of the tree, makes writes below it, then
// waits at the listener for a known number of bodies before judging them. The fixture provides one
// connected caller and the directory /w. The limit tests at the end build their own server
// instead, because they need settings of their own. Bodies are matched to requests by request id,
// so the ids returned when requests are added must be kept.
class ServiceNotification : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can count on a nonzero m_id
  // and on /w being there. The listener has to exist before Connect, which passes its URL, while
  // OnlyFor has to wait for the id that Connect returns.
  void SetUp() override {
    m_id = m_server.Connect("alice", "alice-pw", nullptr, m_listener.Url());
    m_listener.OnlyFor(m_id);
    ASSERT_NE(m_id, 0u);
    ASSERT_EQ(Send("<ns:CreateDirectory>" + AuthOf() + Text("i-sParentPath", "/") + Text("i-sDirName", "w") +
                   Text("i-sRights", "") + "</ns:CreateDirectory>"),
              shd::kOk);
  }
  std::string AuthOf() const { return Auth(m_id, "alice", "alice-pw"); }
  int Send(const std::string &body) { return ResultOf(PostSoap(m_server.Port(), body)); }
  // Adds a request on /w and returns its id. The element picks the operation, and extra carries
  // the children that the plain request lacks, such as i-When. A refusal is a non-fatal failure
  // here, so tests that expect one post the request themselves.
  unsigned AddRequest(const std::string &element, const std::string &extra) {
    HttpAnswer answer =
        PostSoap(m_server.Port(), "<ns:" + element + ">" + AuthOf() + Text("i-sNamespaceSection", "/w") +
                                      extra + "</ns:" + element + ">");
    EXPECT_EQ(ResultOf(answer), shd::kOk) << answer.body;
    // The leading zero lets an empty field parse as 0, where std::stoul would throw on an empty
    // string. It does not change a real id, since "017" is read in base 10 as 17.
    return static_cast<unsigned>(std::stoul("0" + Field(answer.body, "m-uiRequestID")));
  }
  // Writes below /w, the section AddRequest watches, and returns the result code. The first write
  // to a name creates the value and later ones modify it, which decides the action type a
  // notification reports.
  int SetInt(const std::string &name, int value) {
    return Send("<ns:SetIntValue>" + AuthOf() + Text("i-sParentPath", "/w") + Text("i-sName", name) +
                "<ns:i-iValue>" + std::to_string(value) + "</ns:i-iValue></ns:SetIntValue>");
  }

  // Declared before the server, so it is built first and destroyed last: the server can still
  // deliver while it shuts down. Keep this order.
  NotificationListener m_listener;
  ServerUnderTest m_server;
  unsigned m_id = 0;
};

TEST_F(ServiceNotification, PlainNotificationCarriesTheChange) {
  const unsigned request = AddRequest("AddNotificationRequest", "");
  ASSERT_NE(request, 0u);
  ASSERT_EQ(SetInt("v", 7), shd::kOk);
  std::vector<std::string> bodies = m_listener.WaitFor(1);
  ASSERT_EQ(bodies.size(), 1u);
  const std::string &n = bodies[0];
  EXPECT_NE(n.find("<ns:Notification"), std::string::npos) << n;
  EXPECT_NE(n.find("urn:SHDNotification"), std::string::npos);
  EXPECT_EQ(Field(n, "i-uiCallerID"), std::to_string(m_id));
  EXPECT_EQ(Field(n, "i-uiRequestID"), std::to_string(request));
  EXPECT_EQ(Field(n, "i-ActionType"), "eCreated");
  EXPECT_EQ(Field(n, "i-sParentPath"), "/w");
  EXPECT_EQ(Field(n, "i-sName"), "v");
  // A plain request gets the action and the place of the change but not the data; the rich variant
  // below adds i-sData.
  EXPECT_FALSE(HasField(n, "i-sData"));
}

TEST_F(ServiceNotification, RichNotificationCarriesTheRequestedData) {
  struct Case {
    const char *requested;
    // The i-sData expected after writing 42 to /w/v. An empty request text gives the same as
    // "value".
    const char *data;
  } cases[] = {{"", "42"}, {"value", "42"}, {"type", "integer"}, {"path", "/w/v"}};
  // Filled in the order of cases, so ids[i] is the request made for cases[i].
  std::vector<unsigned> ids;
  for (const Case &c : cases) {
    ids.push_back(AddRequest("AddRichNotificationRequest",
                             "<ns:i-When>eAlways</ns:i-When>" + Text("i-sRequestedData", c.requested)));
  }
  ASSERT_EQ(SetInt("v", 42), shd::kOk);
  // One write answers four requests, hence four bodies. The loops below look each one up by
  // request id and do not rely on the order in which the four arrive.
  std::vector<std::string> bodies = m_listener.WaitFor(4);
  ASSERT_EQ(bodies.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    bool found = false;
    for (const std::string &n : bodies) {
      if (Field(n, "i-uiRequestID") != std::to_string(ids[i])) continue;
      found = true;
      EXPECT_NE(n.find("<ns:RichNotification"), std::string::npos);
      EXPECT_EQ(Field(n, "i-sData"), cases[i].data) << cases[i].requested;
      EXPECT_EQ(Field(n, "i-sName"), "v");
    }
    EXPECT_TRUE(found) << cases[i].requested;
  }
}

TEST_F(ServiceNotification, UnknownRequestedDataIsRefused) {
  HttpAnswer answer = PostSoap(
      m_server.Port(), "<ns:AddRichNotificationRequest>" + AuthOf() + Text("i-sNamespaceSection", "/w") +
                           "<ns:i-When>eAlways</ns:i-When>" + Text("i-sRequestedData", "owner's secrets") +
                           "</ns:AddRichNotificationRequest>");
  // An unrecognised word is refused when the request is added, so the caller learns of it at once
  // and not through a notification with odd data.
  EXPECT_EQ(ResultOf(answer), shd::kInvalidArgument);
}

TEST_F(ServiceNotification, OnChangeSkipsWritesThatChangeNothing) {
  const unsigned always = AddRequest("AddNotificationRequestEx", "<ns:i-When>eAlways</ns:i-When>");
  const unsigned onChange = AddRequest("AddNotificationRequestEx", "<ns:i-When>eOnChange</ns:i-When>");
  ASSERT_EQ(SetInt("v", 5), shd::kOk);  // created
  ASSERT_EQ(SetInt("v", 5), shd::kOk);  // the same value: not a change
  ASSERT_EQ(SetInt("v", 6), shd::kOk);  // modified
  // Delivery is in order, so once the last one for eOnChange is in, nothing skipped can follow.
  std::vector<std::string> bodies = m_listener.WaitFor(5);
  // Three writes for the eAlways request plus two for eOnChange, which leaves out the repeated 5.
  ASSERT_EQ(bodies.size(), 5u);
  std::vector<std::string> alwaysActions, onChangeActions;
  for (const std::string &n : bodies) {
    const std::string id = Field(n, "i-uiRequestID");
    (id == std::to_string(always) ? alwaysActions : onChangeActions).push_back(Field(n, "i-ActionType"));
    // The choice above files any id other than the first under onChange, so a stray id has to be
    // caught here or it would pass as an eOnChange notification.
    if (id != std::to_string(always)) {
      EXPECT_EQ(id, std::to_string(onChange));
    }
  }
  // eAlways reports the repeated 5 as eModified too: the action tells that a value was written,
  // not that it differs from before.
  EXPECT_EQ(alwaysActions, (std::vector<std::string>{"eCreated", "eModified", "eModified"}));
  EXPECT_EQ(onChangeActions, (std::vector<std::string>{"eCreated", "eModified"}));
}

TEST_F(ServiceNotification, RemovedRequestsAreSilent) {
  const unsigned request = AddRequest("AddNotificationRequest", "");
  const std::string remove = "<ns:RemoveNotificationRequest>" + AuthOf() + "<ns:i-uiRequestID>" +
                             std::to_string(request) + "</ns:i-uiRequestID></ns:RemoveNotificationRequest>";
  EXPECT_EQ(Send(remove), shd::kOk);
  // The same message sent twice: the first removal succeeds and the second finds nothing, which
  // shows that the id was really dropped.
  EXPECT_EQ(Send(remove), shd::kRequestNotFound);
  // A second request proves delivery works: once its notification is in, the removed one would be too.
  const unsigned marker = AddRequest("AddNotificationRequest", "");
  ASSERT_EQ(SetInt("v", 1), shd::kOk);
  std::vector<std::string> bodies = m_listener.WaitFor(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Field(bodies[0], "i-uiRequestID"), std::to_string(marker));
  EXPECT_EQ(Send("<ns:RemoveAllNotificationRequests>" + AuthOf() + "</ns:RemoveAllNotificationRequests>"),
            shd::kOk);
  // Removing the marker by its id now fails, which is how the test sees that the call before it
  // cleared the caller's remaining request.
  EXPECT_EQ(Send("<ns:RemoveNotificationRequest>" + AuthOf() + "<ns:i-uiRequestID>" + std::to_string(marker) +
                 "</ns:i-uiRequestID></ns:RemoveNotificationRequest>"),
            shd::kRequestNotFound);
}

TEST_F(ServiceNotification, OtherConnectionsHearTheirOwnRequestsOnly) {
  NotificationListener bobListener;
  const unsigned bob = m_server.Connect("bob", "bob-pw", nullptr, bobListener.Url());
  bobListener.OnlyFor(bob);
  ASSERT_NE(bob, 0u);
  // The request names /w/v before that value exists. The write below creates it, so a request can
  // be made for a path that is still to come.
  HttpAnswer added =
      PostSoap(m_server.Port(), "<ns:AddNotificationRequest>" + Auth(bob, "bob", "bob-pw") +
                                    Text("i-sNamespaceSection", "/w/v") + "</ns:AddNotificationRequest>");
  ASSERT_EQ(ResultOf(added), shd::kOk);
  ASSERT_EQ(SetInt("v", 3), shd::kOk);  // alice writes; only bob asked
  std::vector<std::string> bodies = bobListener.WaitFor(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Field(bodies[0], "i-uiCallerID"), std::to_string(bob));
  // Alice has an address and made the write herself, but she added no request, so nothing may
  // reach her listener.
  EXPECT_TRUE(m_listener.Bodies().empty());
}

// Several threads write the same value at once, and the last notification of a round must carry
// the value the tree ends up with. If notifications were queued in another order than the writes
// took effect, a watcher would be left with a stale value.
TEST_F(ServiceNotification, ConcurrentWritersAreNotifiedInTheOrderOfTheirWrites) {
  AddRequest("AddRichNotificationRequest",
             "<ns:i-When>eAlways</ns:i-When>" + Text("i-sRequestedData", "value"));
  constexpr int kWriters = 6;
  constexpr int kWrites = 15;
  // Grows over the rounds, since the listener keeps earlier bodies: 6 * 15 gives 90 after the
  // first round, then 180 and 270.
  size_t expected = 0;
  for (int round = 0; round < 3; ++round) {
    // Counted and checked after the join, because an ASSERT inside the lambda would return from
    // that lambda and not from the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          // Gives each write a number of its own, so the final comparison cannot match by chance:
          // round 2, writer 3, write 4 stores 20304.
          if (SetInt("v", round * 10000 + t * 100 + i) != shd::kOk) ++failures;
        }
      });
    }
    // With the writers joined nothing can alter v any more, so the value read further down is that
    // of the round's last write.
    for (std::thread &writer : writers) writer.join();
    ASSERT_EQ(failures.load(), 0);
    expected += kWriters * kWrites;
    std::vector<std::string> bodies = m_listener.WaitFor(expected, std::chrono::seconds(60));
    ASSERT_EQ(bodies.size(), expected);
    HttpAnswer value =
        PostSoap(m_server.Port(), "<ns:GetIntValueByName>" + AuthOf() + Text("i-sParentPath", "/w") +
                                      Text("i-sName", "v") + "</ns:GetIntValueByName>");
    ASSERT_EQ(ResultOf(value), shd::kOk);
    // The last notification queued is the one of the last write made.
    EXPECT_EQ(Field(bodies.back(), "i-sData"), Field(value.body, "m-iValue")) << "round " << round;
  }
}

// Forty requests for the value of one large string turn each write into forty notifications of
// over 256 KiB. The queue must stay within its byte limit by dropping notifications, while the
// writes themselves still succeed.
TEST(ServiceNotificationLimits, RichRequestsOnLargeValuesStayWithinTheQueueBytes) {
  StalledListener stalled;  // notifications pile up: the first attempt waits for its time-outs
  shd::CServerSettings settings = TestSettings();
  // Room for the 256 KiB value in a request; what is under test is the 1 MiB notification queue
  // set below, not the request size.
  settings.maxRequestBytes = 4u << 20;
  settings.notifyTimeout = 1;
  settings.notifyAttempts = 1;
  settings.notifyQueueBytes = 1u << 20;
  ServerUnderTest server(settings);
  const unsigned id = server.Connect("alice", "alice-pw", nullptr, stalled.Url());
  ASSERT_NE(id, 0u);
  const std::string auth = Auth(id, "alice", "alice-pw");
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    HttpAnswer added =
        PostSoap(server.Port(), "<ns:AddRichNotificationRequest>" + auth + Text("i-sNamespaceSection", "/") +
                                    "<ns:i-When>eAlways</ns:i-When>" + Text("i-sRequestedData", "value") +
                                    "</ns:AddRichNotificationRequest>");
    ASSERT_EQ(ResultOf(added), shd::kOk) << added.body;
  }
  constexpr int kWrites = 3;
  const std::string big(256 * 1024, 'x');
  for (int round = 0; round < kWrites; ++round) {
    // The appended letter makes the value differ in each round, and the last one, 'c', is what the
    // final read looks for.
    HttpAnswer set = PostSoap(
        server.Port(), "<ns:SetStringValue>" + auth + Text("i-sParentPath", "/") + Text("i-sName", "big") +
                           Text("i-sValue", big + char('a' + round)) + "</ns:SetStringValue>");
    EXPECT_EQ(ResultOf(set), shd::kOk) << "round " << round;
    shd::CConnectionTable::SenderStats stats;
    ASSERT_TRUE(server.Server().Connections().GetSenderStats(id, &stats));
    EXPECT_LE(stats.queuedBytes, settings.notifyQueueBytes) << "round " << round;
    EXPECT_LE(stats.queued, 4u) << "round " << round;  // four 256 KiB notifications are above 1 MiB
  }
  shd::CConnectionTable::SenderStats stats;
  ASSERT_TRUE(server.Server().Connections().GetSenderStats(id, &stats));
  // 120 notifications were made; a few are queued and at most a couple taken by the sender.
  EXPECT_GE(stats.dropped, static_cast<unsigned long long>(kRequests * kWrites - 8));
  // The writes were made.
  HttpAnswer value = PostSoap(server.Port(), "<ns:GetStringValueByName>" + auth + Text("i-sParentPath", "/") +
                                                 Text("i-sName", "big") + "</ns:GetStringValueByName>");
  ASSERT_EQ(ResultOf(value), shd::kOk);
  EXPECT_EQ(Field(value.body, "m-sValue"), big + 'c');
}

// With a limit of two, the third request is refused although it is identical to the first two:
// repeated requests on one section are counted separately, not merged. The limit holds per
// connected caller.
TEST(ServiceNotificationLimits, NotificationRequestsPerCallerAreLimited) {
  shd::CServerSettings settings = TestSettings();
  settings.maxNotificationRequests = 2;
  ServerUnderTest server(settings);
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  const std::string add = "<ns:AddNotificationRequest>" + Auth(id, "alice", "alice-pw") +
                          Text("i-sNamespaceSection", "/") + "</ns:AddNotificationRequest>";
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), add)), shd::kOk);
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), add)), shd::kOk);
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), add)), shd::kLimitReached);
  // Another caller has its own allowance.
  const unsigned other = server.Connect("bob", "bob-pw");
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), "<ns:AddNotificationRequest>" + Auth(other, "bob", "bob-pw") +
                                                 Text("i-sNamespaceSection", "/") +
                                                 "</ns:AddNotificationRequest>")),
            shd::kOk);
}

}  // namespace
}  // namespace shd_test
