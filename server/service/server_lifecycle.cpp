// CRegistryServer around its requests: the tree opened on its store with the sessions and the
// change feed beside it, the threads that keep the connections and the other servers' changes
// going, the stop request, and the hand-over of the sessions at a clean stop.
#include <algorithm>

#include "server/base/server_log.h"
#include "server/service/registry_server.h"
#include "server/service/tree_startup.h"
#include "server/sessions/session_store.h"

namespace shd {

// The tree on the store the settings name, the sessions beside it, and the change feed from the
// tree to the connection table's notifications.
bool CRegistryServer::OpenTree(std::string *error) {
  if (m_feed) m_feed->StopFollowing();
  m_tree.reset(new CRegistryTree());  // the old tree (and its store) goes before its sessions
  m_sessions.reset();
  m_tree->SetMaxDocumentBytes(m_settings.maxRequestBytes);  // one limit for a document and its request
  SessionOptions sessions;
  sessions.users = m_settings.users;
  sessions.maxSessions = m_settings.maxConnections;
  sessions.maxRequests = m_settings.maxNotificationRequests;
  sessions.sessionTimeout = m_settings.sessionTimeout;
  sessions.listenerDeadAfter = m_settings.listenerDeadAfter;
  sessions.listenerDeadEndsSession = m_settings.listenerDeadEndsSession;
  sessions.notifyThreads = m_settings.notifyThreads;
  sessions.notify =
      NotifyOptions{m_settings.notifyTimeout, m_settings.notifyAttempts, m_settings.notifyQueueLimit,
                    m_settings.notifyQueueBytes, m_settings.notifyCaFile};
  m_connections.reset(new CConnectionTable(sessions));
  m_feed = std::make_unique<CChangeFeed>(
      [connections = m_connections.get()](const std::vector<CTreeChange> &changes) {
        connections->Notify(changes);
      });
  m_tree->Subscribe(m_feed.get());
  if (!LoadStartTree(m_settings, m_tree.get(), error, &m_sessions)) return false;
  if (m_sessions) {
    // Caller IDs and notification requests live in the shared store, for every server.
    m_connections->AttachShared(m_sessions.get());
    m_sessions->Maintain();
  }
  return true;
}

// The housekeeping thread, and with a shared store the feed's thread that brings in the other
// servers' changes.
void CRegistryServer::StartHousekeeping() {
  m_housekeeping = std::thread(&CRegistryServer::HousekeepingLoop, this);
  if (m_tree->HasSharedStore()) m_feed->FollowRemote(m_tree.get());
}

void CRegistryServer::HandOverSessions() {
  CSessionStore *sessions = m_sessions.get();
  // Every change before the hand-over is notified from here, every later one by the server that
  // takes the sessions: the notifications queued here go out first, and the hand-over holds only
  // while no other server has written since (else this server notifies that write too, and tries
  // again).
  const auto drain = std::chrono::seconds(
      std::min(30, m_settings.notifyTimeout * static_cast<int>(m_settings.notifyAttempts) + 1));
  int rc = kConflict;
  for (int attempt = 0; attempt < 100 && rc == kConflict; ++attempt) {
    const int applied = m_tree->ApplyRemoteChanges();
    if (applied != kOk) SHD_SLOG_ERROR("other servers' changes cannot be applied (result %d)", applied);
    if (!m_connections->DrainSenders(drain)) SHD_SLOG("notifications still queued at stop are dropped");
    rc = sessions->HandOver();
    if (rc == kConflict) m_tree->WaitRemoteChanges(200);
  }
  if (rc != kOk) {
    SHD_SLOG("the sessions could not be handed over (result %d): the next server takes them over", rc);
    // It notifies each from where this server left off.
    m_connections->RecordNotified();
  }
  sessions->Leave();
}

void CRegistryServer::RequestStop() {
  std::lock_guard<std::mutex> lock(m_stopMutex);
  m_stopRequested = true;
  m_stopWake.notify_all();
}

bool CRegistryServer::WaitStopRequested(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  return m_stopWake.wait_for(lock, timeout, [this] { return m_stopRequested; });
}

void CRegistryServer::HousekeepingLoop() {
  std::unique_lock<std::mutex> lock(m_housekeepingMutex);
  while (!m_closing) {
    m_housekeepingWake.wait_for(lock, std::chrono::milliseconds(200));
    if (m_closing) break;
    lock.unlock();
    m_connections->Reap();
    m_connections->Expire();
    CLogLimit::FlushAll();
    lock.lock();
  }
}

}  // namespace shd
