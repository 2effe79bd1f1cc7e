// What the header tells an application to do after result 101: once the server forgot a caller
// ID (here through the administrative reset, as after a restart), calls on it give 101 while
// SHDC_IsConnected still says 1; disconnecting the old ID, connecting again and adding the
// notification requests again brings everything back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "SHDCli.h"
#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"

namespace {

std::atomic<int> g_changes{0};

void SHDC_CALL OnChange(uint32_t, int32_t, const char *, const char *) { ++g_changes; }

bool WaitForChanges(int count) {
  for (int i = 0; i < 3000 && g_changes.load() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return g_changes.load() >= count;
}

TEST(AfterResult101, DisconnectConnectAgainAndWatchAgain) {
  CServerProcess server(CServerProcess::DefaultUsers());
  CShdLibrary lib("SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(server.Port()) +
                  "\nSRV_TO=10\nWITH_SSL=0\nCLI_PORT=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n");
  uint32_t caller = 0, request = 0;
  ASSERT_EQ(lib.Connect("alice", "alice-pw", &caller), SHDC_OK);
  ASSERT_EQ(lib.CreateDirectory(caller, "/", "plant", ""), SHDC_OK);
  ASSERT_EQ(lib.AddNotificationRequest(caller, "/plant", OnChange, &request), SHDC_OK);
  ASSERT_EQ(lib.SetIntValue(caller, "/plant", "speed", 1), SHDC_OK);
  ASSERT_TRUE(WaitForChanges(1));

  ASSERT_EQ(lib.Adm_Restart("alice", "alice-pw"), SHDC_OK);  // the server forgets every caller ID
  EXPECT_EQ(lib.SetIntValue(caller, "/plant", "speed", 2), SHDC_SRV_NOT_AUTHENTICATED);
  EXPECT_EQ(lib.IsConnected(caller), 1);

  // The recipe: forget the old ID (whatever the server answers), connect, watch again.
  lib.Disconnect(caller);
  EXPECT_EQ(lib.IsConnected(caller), 0);
  uint32_t again = 0;
  ASSERT_EQ(lib.Connect("alice", "alice-pw", &again), SHDC_OK);
  ASSERT_EQ(lib.AddNotificationRequest(again, "/plant", OnChange, &request), SHDC_OK);
  const int before = g_changes.load();
  ASSERT_EQ(lib.SetIntValue(again, "/plant", "speed", 3), SHDC_OK);
  EXPECT_TRUE(WaitForChanges(before + 1));
  int32_t speed = 0;
  EXPECT_EQ(lib.GetIntValueByName(again, "/plant", "speed", &speed), SHDC_OK);
  EXPECT_EQ(speed, 3);
  EXPECT_EQ(lib.Disconnect(again), SHDC_OK);
}

}  // namespace
