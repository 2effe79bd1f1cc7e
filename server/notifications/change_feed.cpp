/*
 * Hands each batch of changes to the fan-out under m_mutex, so Hold() waits for a running fan-out
 * to return. A follower thread can also pull in remote commits until it is joined.
 */
#include "server/notifications/change_feed.h"

#include "server/base/server_log.h"

namespace shd {

void CChangeFeed::OnChanges(int64_t, std::vector<CTreeChange> *changes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    m_fanOut(*changes);
  } catch (...) {
    // Their notifications are lost, but the feed goes on, or no later change would notify.
  }
}

void CChangeFeed::FollowRemote(CRegistryTree *tree) {
  // Assigning to a std::thread that is still joinable would terminate the process, so any earlier
  // follower is joined before m_stop is cleared.
  StopFollowing();
  m_stop = false;
  m_follower = std::thread([this, tree] {
    while (!m_stop.load()) {
      if (!tree->WaitRemoteChanges(200)) continue;
      try {
        const int rc = tree->ApplyRemoteChanges();
        if (rc != kOk) SHD_SLOG_ERROR("other servers' changes cannot be applied (result %d)", rc);
      } catch (...) {
        SHD_SLOG_ERROR("other servers' changes cannot be applied (out of memory)");
      }
    }
  });
}

void CChangeFeed::StopFollowing() {
  m_stop = true;
  if (m_follower.joinable()) m_follower.join();
}

}  // namespace shd
