// The memory sessions on their own: caller and request IDs, the limits (also under many threads
// at once), the check of every request, and what ending a session takes with it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "server/base/result_codes.h"
#include "server/sessions/memory_sessions.h"

namespace shd_test {
namespace {

using shd::CMemorySessions;
using shd::CRequestRecord;
using shd::CSessionRecord;
using Holding = shd::CSessionStore::Holding;

// Only the two fields that the checks below look at are set; the rest keep their defaults. The id
// is among those: AddRequest gives it out, and the Visit check further down finds it filled in.
CRequestRecord RequestOf(uint32_t callerId, const std::string &section) {
  CRequestRecord request;
  request.callerId = callerId;
  request.section = section;
  return request;
}

// The limit is an argument of each Create call, so 200 sessions of one login fill the store
// exactly and the 201st call, made with the same limit, is refused.
TEST(MemorySessions, CallerIdsAreNonZeroDistinctAndOwnedHereUpToTheLimit) {
  CMemorySessions sessions;
  std::set<uint32_t> ids;
  for (int i = 0; i < 200; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(shd::kOk, sessions.Create("alice", "http://127.0.0.1:1/", 200, &id));
    EXPECT_NE(0u, id);
    ids.insert(id);
  }
  EXPECT_EQ(200u, ids.size());
  EXPECT_EQ(200u, sessions.Count());
  // It starts at 7 so that the 0 checked after the refusal proves that Create clears the output
  // and doesn't leave the caller with an old ID.
  uint32_t refused = 7;
  EXPECT_EQ(shd::kLimitReached, sessions.Create("alice", "", 200, &refused));
  EXPECT_EQ(0u, refused);
  for (uint32_t id : ids) {
    CSessionRecord record;
    ASSERT_TRUE(sessions.Find(id, &record, false));
    EXPECT_EQ(sessions.Self(), record.Owner());
    EXPECT_EQ(sessions.Self(), record.OwnerAt(0));
    EXPECT_EQ(shd::kOk, sessions.Adopt(id));
  }
  // Ending one makes room for one.
  EXPECT_EQ(shd::kOk, sessions.End(*ids.begin()));
  uint32_t id = 0;
  EXPECT_EQ(shd::kOk, sessions.Create("bob", "", 200, &id));
  // One ended and one created bring the count back to 200. Bob holds a single session and is still
  // refused, so the limit counts the sessions of all logins together.
  EXPECT_EQ(shd::kLimitReached, sessions.Create("bob", "", 200, &id));
}

TEST(MemorySessions, HoldsTellsTheRequestsCheckWhatItNeeds) {
  CMemorySessions sessions;
  uint32_t alice = 0, ended = 0;
  ASSERT_EQ(shd::kOk, sessions.Create("alice", "", 10, &alice));
  ASSERT_EQ(shd::kOk, sessions.Create("alice", "", 10, &ended));
  ASSERT_EQ(shd::kOk, sessions.End(ended));
  // A live session is matched against its login, and an empty login is no wildcard: it gives
  // kOtherLogin just as bob's does. An ended session's ID gives kNone even with the login it was
  // made for.
  const struct {
    uint32_t callerId;
    const char *login;
    Holding expected;
  } cases[] = {
      {alice, "alice", Holding::kOwnedHere},
      {alice, "bob", Holding::kOtherLogin},
      {alice, "", Holding::kOtherLogin},
      {ended, "alice", Holding::kNone},
      {alice ^ ended ^ 1u, "alice", Holding::kNone},
  };
  for (const auto &c : cases) EXPECT_EQ(c.expected, sessions.Holds(c.callerId, c.login)) << c.login;
  EXPECT_EQ(shd::kNotAuthenticated, sessions.End(ended));
  EXPECT_EQ(shd::kNotAuthenticated, sessions.Adopt(ended));
}

TEST(MemorySessions, RequestsHaveUniqueIdsAndGoWithTheirSession) {
  CMemorySessions sessions;
  uint32_t a = 0, b = 0, requestId = 0;
  ASSERT_EQ(shd::kOk, sessions.Create("alice", "http://127.0.0.1:1/", 10, &a));
  ASSERT_EQ(shd::kOk, sessions.Create("bob", "http://127.0.0.1:2/", 10, &b));
  EXPECT_EQ(shd::kNotAuthenticated, sessions.AddRequest(RequestOf(a ^ b ^ 1u, "/x"), 3, &requestId));
  std::set<uint32_t> ofA, ofB;
  // The adds alternate between the sessions, so that six distinct IDs show one numbering across
  // both. RemoveRequest depends on that: it is given a request ID and no caller.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(shd::kOk, sessions.AddRequest(RequestOf(a, "/a"), 3, &requestId));
    ofA.insert(requestId);
    ASSERT_EQ(shd::kOk, sessions.AddRequest(RequestOf(b, "/b"), 3, &requestId));
    ofB.insert(requestId);
  }
  // The limit of 3 holds per session: a is full with its three while the store holds six.
  // requestId still has b's last ID here, so the 0 expected next shows that a refusal clears it.
  EXPECT_EQ(shd::kLimitReached, sessions.AddRequest(RequestOf(a, "/a"), 3, &requestId));
  EXPECT_EQ(0u, requestId);
  std::set<uint32_t> all(ofA);
  all.insert(ofB.begin(), ofB.end());
  EXPECT_EQ(6u, all.size());
  EXPECT_EQ(0u, all.count(0));

  // Visit and Find show each request under its session, with its ID.
  size_t seen = 0;
  // The checks run inside the callback, where a Visit that showed nothing would pass them all; the
  // count of 2 x 3 = 6 rules that out.
  sessions.Visit([&](const CSessionRecord &record) {
    const std::set<uint32_t> &expected = record.callerId == a ? ofA : ofB;
    for (const auto &entry : record.requests) {
      EXPECT_EQ(1u, expected.count(entry.first));
      EXPECT_EQ(entry.first, entry.second.id);
      EXPECT_EQ(record.callerId, entry.second.callerId);
      EXPECT_EQ(record.callerId == a ? "/a" : "/b", entry.second.section);
      ++seen;
    }
  });
  EXPECT_EQ(6u, seen);
  CSessionRecord record;
  // With false, Find gives requestCount but leaves the requests map empty; with true it fills the
  // map as well.
  ASSERT_TRUE(sessions.Find(a, &record, false));
  EXPECT_EQ(3u, record.requestCount);
  EXPECT_TRUE(record.requests.empty());
  ASSERT_TRUE(sessions.Find(a, &record, true));
  EXPECT_EQ(3u, record.requests.size());
  EXPECT_EQ("http://127.0.0.1:1/", record.address);

  // Any session's request by its ID; once only.
  const uint32_t removed = *ofB.begin();
  EXPECT_EQ(shd::kOk, sessions.RemoveRequest(removed));
  EXPECT_EQ(shd::kRequestNotFound, sessions.RemoveRequest(removed));
  EXPECT_EQ(shd::kOk, sessions.AddRequest(RequestOf(b, "/b"), 3, &requestId));
  // All of a session's requests, and the ended session's with it.
  EXPECT_EQ(shd::kOk, sessions.RemoveAllRequests(a));
  for (uint32_t id : ofA) EXPECT_EQ(shd::kRequestNotFound, sessions.RemoveRequest(id));
  ASSERT_EQ(shd::kOk, sessions.End(b));
  EXPECT_EQ(shd::kRequestNotFound, sessions.RemoveRequest(requestId));
  EXPECT_EQ(shd::kNotAuthenticated, sessions.RemoveAllRequests(b));
  // Session a is still open here, with its requests already removed; EndAll takes it too, so its
  // ID no longer accepts a request.
  EXPECT_EQ(shd::kOk, sessions.EndAll());
  EXPECT_EQ(0u, sessions.Count());
  EXPECT_EQ(shd::kNotAuthenticated, sessions.AddRequest(RequestOf(a, "/a"), 3, &requestId));
}

// Many threads at once: a limit is never passed, the count and the insert being one step.
TEST(MemorySessions, LimitsHoldUnderManyThreadsAtOnce) {
  CMemorySessions sessions;
  uint32_t owner = 0;
  ASSERT_EQ(shd::kOk, sessions.Create("alice", "", 1000, &owner));
  constexpr int kThreads = 16, kTries = 50;
  // 16 threads with 50 tries each make 800 attempts of either kind, well above 300 and 200, so
  // both limits are reached while the threads compete.
  constexpr size_t kSessions = 300, kRequests = 200;
  // The threads only count; the results are compared after the join. others collects any result
  // that is neither kOk nor kLimitReached.
  std::atomic<int> made{0}, added{0}, others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTries; ++i) {
        uint32_t id = 0;
        const int created = sessions.Create("bob", "", kSessions, &id);
        if (created == shd::kOk) ++made;
        if (created != shd::kOk && created != shd::kLimitReached) ++others;
        const int requested = sessions.AddRequest(RequestOf(owner, "/w"), kRequests, &id);
        if (requested == shd::kOk) ++added;
        if (requested != shd::kOk && requested != shd::kLimitReached) ++others;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(0, others.load());
  EXPECT_EQ(static_cast<int>(kSessions) - 1, made.load());  // the owner's session counts too
  EXPECT_EQ(kSessions, sessions.Count());
  EXPECT_EQ(static_cast<int>(kRequests), added.load());
  CSessionRecord record;
  ASSERT_TRUE(sessions.Find(owner, &record, false));
  EXPECT_EQ(kRequests, record.requestCount);
}

}  // namespace
}  // namespace shd_test
