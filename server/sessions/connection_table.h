// Open connections (caller IDs), their credentials and their notification requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/notifications/notification_sender.h"
#include "server/sessions/password_hash.h"
#include "server/tree/registry_tree.h"
#include "server/service/server_settings.h"
#include "server/sessions/session_store.h"

namespace shd {

// What a rich notification carries in ns:i-sData, chosen by the request's requested data.
enum class RichData { kValue, kType, kPath };

// Thread-safe: m_mutex guards the connections and the request index. Lock order: m_mutex, then a
// sender's own mutex (Enqueue never blocks on the network and never logs). The server calls
// Notify under its publish mutex, so notifications are queued in the order the changes were made. Senders of
// closed connections are joined outside m_mutex, by Reap() and by the destructor.
class CConnectionTable {
 public:
  explicit CConnectionTable(const CServerSettings &settings);
  ~CConnectionTable();
  CConnectionTable(const CConnectionTable &) = delete;
  CConnectionTable &operator=(const CConnectionTable &) = delete;

  // Checks login and password against the users; on kOk a new unpredictable non-zero caller ID.
  // kBadLogin, kInvalidArgument (caller address not empty and not an http(s) URL), kLimitReached.
  int Connect(const std::string &callerAddress, const std::string &login, const std::string &password,
              uint32_t *callerId);
  // kOk and the connection's user when the caller ID is open with this login and password, else
  // kNotAuthenticated. NULL texts stand for "". With shared sessions a caller ID opened on another
  // server is accepted once its password is checked here, and this server becomes its owner.
  int Authenticate(uint32_t callerId, const char *login, const char *password, CUserInfo *user);
  // Closes the connection and drops its requests and its pending notifications.
  int Disconnect(uint32_t callerId);
  // kOk, kBadLogin (unknown login or wrong password), kNotAdministrator.
  int CheckAdministrator(const char *login, const char *password) const;

  // A request of the connection for the section; `rich` with the requested data text ("", "value",
  // "type", "path"; any case). kInvalidArgument (unknown requested data), kLimitReached.
  int AddRequest(uint32_t callerId, const std::string &section, bool onChange, bool rich,
                 const std::string &requestedData, uint32_t *requestId);
  // Any connection's request, by ID. kRequestNotFound.
  int RemoveRequest(uint32_t requestId);
  int RemoveAllRequests(uint32_t callerId);

  // Queues a notification for every request that matches a change and whose user may read it.
  // Each change's header and rich texts are built once and shared by all its notifications.
  // Never throws and never fails the write that made the changes: a connection whose
  // notifications cannot be made (no memory, no sender thread) loses them, with a log line.
  void Notify(const std::vector<CTreeChange> &changes) noexcept;

  // The pending notifications of a connection's sender; false when the connection is unknown or
  // has no sender yet.
  struct SenderStats {
    size_t queued = 0;
    unsigned long long queuedBytes = 0;
    unsigned long long dropped = 0;
  };
  bool GetSenderStats(uint32_t callerId, SenderStats *stats) const;

  // Closes every connection (administrative reset and server stop).
  void Clear();
  // Joins the senders of closed connections whose threads have ended.
  void Reap();
  // The liveness rules, run now and then: a caller ID without a request for session_timeout
  // seconds is closed; a caller whose listener has refused (or not taken) every connection for
  // listener_dead_after seconds loses its notification requests, and its caller ID too with
  // listener_dead_ends_session. Each is logged once.
  void Expire();

  size_t ConnectionCount() const;

  // ---- Shared sessions (store = etcd) ----
  // From now on the caller IDs and notification requests are those of `sessions` (kept in the
  // shared store for every server), not of this table's memory. Called once, before serving.
  void AttachShared(CSessionStore *sessions);
  bool HasShared() const { return m_shared != nullptr; }
  // Ends every session of every server (the administrative reset).
  void EndEverySession();
  // Waits up to `bound` until every notification queued here has been delivered (or dropped);
  // true when none is left.
  bool DrainSenders(std::chrono::milliseconds bound);
  // The pending notifications of all senders, and every notification dropped since the start.
  SenderStats TotalSenderStats() const;

  // Replaces the users (a settings reload). Open connections stay while their user is still there
  // with the same password hash, and take its new groups and administrator flag; the connections
  // of a removed user, or of one whose password changed, are refused from their next request on.
  void SetUsers(std::vector<ServerUser> users);

 private:
  struct Request {
    std::string section;  // canonical (CanonicalPath), made once when added
    bool onChange = false;
    bool rich = false;
    RichData data = RichData::kValue;
  };
  struct Connection {
    uint32_t callerId = 0;
    std::string address;
    std::string login;
    CPasswordHash::Digest credential{};
    CUserInfo user;
    std::string passwordHash;  // of the user at login: a reload that changes it ends the session
    std::map<uint32_t, Request> requests;
    std::unique_ptr<CNotificationSender> sender;  // made with the first notification
    // The last Connect or authenticated request (guarded by the table's mutex).
    std::chrono::steady_clock::time_point lastRequest;
    // Shared sessions: the password was checked here (else the entry only carries the sender of
    // a session this server took over).
    bool verified = true;
  };

  using Users = std::shared_ptr<const std::vector<ServerUser>>;
  Users CurrentUsers() const { return std::atomic_load(&m_users); }
  static const ServerUser *FindUser(const Users &users, const std::string &login);
  // Verifies a password, spending the same time for an unknown login; the user on success.
  bool CheckLogin(const std::string &login, const std::string &password, ServerUser *user) const;
  void RetireLocked(Connection *connection);
  int ConnectShared(const std::string &callerAddress, const ServerUser &user, const std::string &password,
                    uint32_t *callerId);
  int AuthenticateShared(uint32_t callerId, const std::string &login, const std::string &password,
                         CUserInfo *user);
  int AddRequestShared(uint32_t callerId, Request request, uint32_t *requestId);
  void NotifyShared(const std::vector<CTreeChange> &changes) noexcept;
  void ExpireShared();
  uint32_t NewIdLocked(bool forCaller) const;

  Users m_users;  // replaced whole by SetUsers; read with std::atomic_load
  std::atomic<unsigned> m_dummyIterations;
  unsigned long long m_retiredDropped = 0;  // drops of senders already joined; guarded by m_mutex
  const unsigned m_maxConnections;
  const unsigned m_maxRequests;  // notification requests per connection
  const NotifyOptions m_notify;
  // Every connection's sender posts on this pool; declared before the senders' owners so that it
  // is destroyed after them.
  std::unique_ptr<CSenderPool> m_senderPool;
  const int m_sessionTimeout;     // seconds; 0: never
  const int m_listenerDeadAfter;  // seconds; 0: never
  const bool m_listenerDeadEndsSession;
  CSessionStore *m_shared = nullptr;  // set once before serving; owned by the tree's store

  mutable std::mutex m_mutex;
  std::map<uint32_t, Connection> m_connections;                 // guarded by m_mutex
  std::map<uint32_t, uint32_t> m_requestOwner;                  // request ID -> caller ID; guarded by m_mutex
  std::vector<std::unique_ptr<CNotificationSender>> m_retired;  // guarded by m_mutex
};

}  // namespace shd
