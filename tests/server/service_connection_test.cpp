// Connections: login checks, caller IDs, per-request authentication, disconnect, version.
#include <gtest/gtest.h>

#include <set>

#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

// The request body for creating a directory under "/". The tests below use it as a probe: its
// result shows whether the server still accepts this caller ID with this login and password, so a
// refused probe means a closed or mismatched connection.
std::string CreateDir(unsigned id, const std::string &login, const std::string &password,
                      const std::string &name) {
  return "<ns:CreateDirectory>" + Auth(id, login, password) + Text("i-sParentPath", "/") +
         Text("i-sDirName", name) + Text("i-sRights", "") + "</ns:CreateDirectory>";
}

// The cases cover both halves of the login: "alice-PW" differs from the right password only in
// case and must fail, and so must an empty password, an unknown login with a password valid for
// alice, and an empty pair.
TEST(ServiceConnection, ConnectChecksLoginAndPassword) {
  ServerUnderTest server;
  struct Case {
    const char *login;
    const char *password;
    int expected;
  } cases[] = {
      {"alice", "alice-pw", shd::kOk}, {"alice", "alice-PW", shd::kBadLogin},
      {"alice", "", shd::kBadLogin},   {"nobody", "alice-pw", shd::kBadLogin},
      {"", "", shd::kBadLogin},        {"root", "root-pw", shd::kOk},
  };
  for (const Case &c : cases) {
    // Fresh for each case, so a result left by the case before cannot pass for this one's.
    int result = -1;
    unsigned id = server.Connect(c.login, c.password, &result);
    EXPECT_EQ(result, c.expected) << c.login << " / " << c.password;
    // A non-zero ID must come with success and with nothing else; a failed login has to give 0.
    EXPECT_EQ(id != 0, c.expected == shd::kOk) << c.login;
  }
}

TEST(ServiceConnection, CallerIdsAreNonZeroAndDistinct) {
  ServerUnderTest server;
  std::set<unsigned> ids;
  for (int i = 0; i < 20; ++i) {
    unsigned id = server.Connect("bob", "bob-pw");
    ASSERT_NE(id, 0u);
    ids.insert(id);
  }
  // The set drops duplicates, so 20 entries from 20 logins mean that no ID was repeated.
  EXPECT_EQ(ids.size(), 20u);
  // Not a counter: consecutive IDs would make a neighbour's connection guessable.
  unsigned sequential = 0;
  // The set iterates in ascending order, so the unsigned difference never wraps. IDs 7, 8 and 20
  // would add 1 and then 0; a plain counter would reach 19 over the 20 IDs, while the bound below
  // leaves room for a few chance neighbours.
  for (auto it = ids.begin(); std::next(it) != ids.end(); ++it) sequential += *std::next(it) - *it == 1;
  EXPECT_LT(sequential, 5u);
}

TEST(ServiceConnection, RequestsNeedTheOpenConnectionsCredentials) {
  ServerUnderTest server;
  const unsigned alice = server.Connect("alice", "alice-pw");
  const unsigned bob = server.Connect("bob", "bob-pw");
  ASSERT_NE(alice, 0u);
  // The XOR with a non-zero constant always changes bob's ID, so that case pairs a valid login
  // with an ID that is not his.
  struct Case {
    unsigned id;
    const char *login;
    const char *password;
    int expected;
  } cases[] = {
      {alice, "alice", "alice-pw", shd::kOk},
      {alice, "alice", "wrong", shd::kNotAuthenticated},
      {alice, "bob", "bob-pw", shd::kNotAuthenticated},  // bob's valid login, but not on alice's connection
      {bob ^ 0x5a5a5a5a, "bob", "bob-pw", shd::kNotAuthenticated},
      {0, "alice", "alice-pw", shd::kNotAuthenticated},
  };
  // Numbers the directories d0 to d4, so no case can meet a name that an earlier one created.
  int n = 0;
  for (const Case &c : cases) {
    HttpAnswer answer =
        PostSoap(server.Port(), CreateDir(c.id, c.login, c.password, "d" + std::to_string(n++)));
    // A refused login is still HTTP 200; the refusal is in the result field of the body.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(ResultOf(answer), c.expected) << c.login << " / " << c.password;
  }
}

TEST(ServiceConnection, DisconnectClosesTheCallerId) {
  ServerUnderTest server;
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  const std::string disconnect = "<ns:Disconnect>" + Auth(id, "alice", "alice-pw") + "</ns:Disconnect>";
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), disconnect)), shd::kOk);
  // The same bytes a second time: the first call closed the ID, so even a repeated disconnect no
  // longer authenticates.
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), disconnect)), shd::kNotAuthenticated);
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), CreateDir(id, "alice", "alice-pw", "x"))),
            shd::kNotAuthenticated);
}

TEST(ServiceConnection, CallerAddressMustBeAnHttpUrl) {
  ServerUnderTest server;
  int result = -1;
  // An empty address is accepted too, so a caller need not give one.
  for (const char *address : {"http://127.0.0.1:1234", "https://localhost:9", ""}) {
    EXPECT_NE(server.Connect("bob", "bob-pw", &result, address), 0u) << address;
  }
  // In turn: another scheme, no scheme, no host, and a space in the host.
  for (const char *address : {"file:///etc/passwd", "127.0.0.1:5", "http://", "http://a b"}) {
    EXPECT_EQ(server.Connect("bob", "bob-pw", &result, address), 0u) << address;
    EXPECT_EQ(result, shd::kInvalidArgument);
  }
}

TEST(ServiceConnection, VersionNeedsNoLogin) {
  ServerUnderTest server;
  HttpAnswer answer = PostSoap(server.Port(), "<ns:GetVersion/>");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Field(answer.body, "m-sVersion"), SHD_SERVER_VERSION);
  EXPECT_FALSE(HasField(answer.body, "m-iResult"));
}

TEST(ServiceConnection, ResetCommandClosesEveryConnection) {
  ServerUnderTest server;
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  // The command carries root's login and password itself, with no caller ID, so root needs no open
  // connection.
  HttpAnswer reset =
      PostSoap(server.Port(), "<ns:Command>" + Text("i-sLogin", "root") + Text("i-sPassword", "root-pw") +
                                  "<ns:i-Cmd>eCMDReset</ns:i-Cmd>" + Text("i-sParam1", "") + "</ns:Command>");
  EXPECT_EQ(ResultOf(reset), shd::kOk);
  // Alice's credentials are unchanged, so the refusal comes from her ID having been closed by the
  // reset.
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), CreateDir(id, "alice", "alice-pw", "x"))),
            shd::kNotAuthenticated);
}

}  // namespace
}  // namespace shd_test
