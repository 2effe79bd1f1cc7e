// The connection table over its sessions: after a reload of the users, a session's notifications
// follow its user's rights as the settings hold them now, from its next request on, as its
// requests do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

TEST(SessionTable, NotificationsFollowTheGroupsOfAReloadFromTheNextRequestOn) {
  const shd::CServerSettings settings = TestSettings();
  NotificationListener listener;
  ServerUnderTest server(settings);
  auto send = [&](const std::string &body) { return ResultOf(PostSoap(server.Port(), body)); };
  const unsigned root = server.Connect("root", "root-pw");
  const unsigned alice = server.Connect("alice", "alice-pw", nullptr, listener.Url());
  listener.OnlyFor(alice);
  ASSERT_NE(0u, root);
  ASSERT_NE(0u, alice);
  // /staff is for the group staff (alice's), /open for everyone.
  for (const char *dir : {"staff", "open"}) {
    const std::string rights = std::string(dir) == "staff" ? "g:staff=r---n-" : "g:*=r---n-";
    ASSERT_EQ(shd::kOk,
              send("<ns:CreateDirectory>" + Auth(root, "root", "root-pw") + Text("i-sParentPath", "/") +
                   Text("i-sDirName", dir) + Text("i-sRights", rights) + "</ns:CreateDirectory>"));
    ASSERT_EQ(shd::kOk,
              send("<ns:AddNotificationRequest>" + Auth(alice, "alice", "alice-pw") +
                   Text("i-sNamespaceSection", std::string("/") + dir) + "</ns:AddNotificationRequest>"));
  }
  auto set = [&](const std::string &dir, int value) {
    return send("<ns:SetIntValue>" + Auth(root, "root", "root-pw") + Text("i-sParentPath", "/" + dir) +
                Text("i-sName", "v") + "<ns:i-iValue>" + std::to_string(value) +
                "</ns:i-iValue></ns:SetIntValue>");
  };
  ASSERT_EQ(shd::kOk, set("staff", 1));
  ASSERT_EQ(1u, listener.WaitFor(1).size());

  // alice leaves the group; her next request takes the new list.
  std::vector<shd::ServerUser> users = settings.users;
  for (shd::ServerUser &user : users) {
    if (user.name == "alice") user.groups.clear();
  }
  server.Server().Connections().SetUsers(users);
  ASSERT_EQ(shd::kOk, send("<ns:DirExists>" + Auth(alice, "alice", "alice-pw") + Text("i-sParentPath", "/") +
                           Text("i-sDirName", "open") + "</ns:DirExists>"));
  ASSERT_EQ(shd::kOk, set("staff", 2));
  // A change she may hear, after it: her notifications go out in order, so once it is there, a
  // notification of the change before it would be there too.
  ASSERT_EQ(shd::kOk, set("open", 3));
  const std::vector<std::string> bodies = listener.WaitFor(2);
  ASSERT_EQ(2u, bodies.size());
  EXPECT_EQ("/staff", Field(bodies[0], "i-sParentPath"));
  EXPECT_EQ("/open", Field(bodies[1], "i-sParentPath"));
}

}  // namespace
}  // namespace shd_test
