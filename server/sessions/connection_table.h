// The callers' sessions (caller IDs), their credentials and their notification requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <map>
#include <vector>

#include "server/notifications/notification_sender.h"
#include "server/sessions/password_hash.h"
#include "server/sessions/session_store.h"
#include "server/sessions/users.h"
#include "server/tree/registry_tree.h"

namespace shd {

// What the table is given by the server's settings.
struct SessionOptions {
  std::vector<ServerUser> users;
  unsigned maxSessions = 1000;  // open caller IDs (max_connections)
  unsigned maxRequests = 1000;  // notification requests per caller ID (max_notification_requests)
  int sessionTimeout = 0;       // seconds without a request before a caller ID expires; 0: never
  int listenerDeadAfter = 60;   // seconds a listener may refuse connections before its requests go; 0: never
  bool listenerDeadEndsSession = false;  // ... and its caller ID with them
  unsigned notifyThreads = 16;           // threads posting the notifications of all sessions
  NotifyOptions notify;
};

// The sessions themselves (caller IDs, logins, listener addresses, notification requests) are
// those of a CSessionStore: the table's own memory sessions, or the shared ones the server
// attaches. The table keeps what is this server's own for each: the password checked here, the
// user's rights, the time of its last request and the sender of its notifications. One path
// serves both kinds; ownership at a change's revision decides which server notifies it (with the
// memory sessions, always this one). Where the sessions change only by this server's calls (the
// memory sessions), a request is checked against the table's own entry alone; else the store is
// asked too (a session may have ended on another server, or moved to it).
//
// Thread-safe: m_mutex guards the table's own state. Lock order: m_mutex, then the store's lock
// (Visit, Find), then a sender's own mutex (Enqueue never blocks on the network and never logs).
// Calls of the store that may wait on the network are made without m_mutex. The server calls
// Notify in the order the changes were made, so notifications are queued in that order. Senders
// of ended sessions are joined outside m_mutex, by Reap() and by the destructor.
class CConnectionTable {
 public:
  explicit CConnectionTable(const SessionOptions &options);
  ~CConnectionTable();
  CConnectionTable(const CConnectionTable &) = delete;
  CConnectionTable &operator=(const CConnectionTable &) = delete;

  // Checks login and password against the users; on kOk a new unpredictable non-zero caller ID.
  // kBadLogin, kInvalidArgument (caller address not empty and not an http(s) URL), kLimitReached,
  // kStoreError (shared sessions: the session cannot be stored).
  int Connect(const std::string &callerAddress, const std::string &login, const std::string &password,
              uint32_t *callerId);
  // kOk and the session's user when the caller ID is open with this login and password, else
  // kNotAuthenticated. NULL texts stand for "". With shared sessions a caller ID opened on another
  // server is accepted once its password is checked here, and this server becomes its owner.
  int Authenticate(uint32_t callerId, const char *login, const char *password, CUserInfo *user);
  // Ends the session and drops its requests and its pending notifications.
  int Disconnect(uint32_t callerId);
  // kOk, kBadLogin (unknown login or wrong password), kNotAdministrator.
  int CheckAdministrator(const char *login, const char *password) const;

  // A request of the session for the section; `rich` with the requested data text ("", "value",
  // "type", "path"; any case). kInvalidArgument (unknown requested data), kLimitReached.
  int AddRequest(uint32_t callerId, const std::string &section, bool onChange, bool rich,
                 const std::string &requestedData, uint32_t *requestId);
  // Any session's request, by ID. kRequestNotFound.
  int RemoveRequest(uint32_t requestId);
  int RemoveAllRequests(uint32_t callerId);

  // Queues a notification for every request that matches a change and whose user may read it,
  // on the sessions this server owned at the change's revision (0: now). Each change's header and
  // rich texts are built once and shared by all its notifications. Never throws and never fails
  // the write that made the changes: a session whose notifications cannot be made (no memory, no
  // sender thread) loses them, with a log line.
  void Notify(const std::vector<CTreeChange> &changes) noexcept;

  // The pending notifications of a session's sender; false when the session is unknown here or
  // has no sender yet.
  struct SenderStats {
    size_t queued = 0;
    unsigned long long queuedBytes = 0;
    unsigned long long dropped = 0;
  };
  bool GetSenderStats(uint32_t callerId, SenderStats *stats) const;

  // Drops this server's state of every session (its sender and pending notifications): at stop.
  // The sessions themselves stay in their store (EndEverySession ends them).
  void Clear();
  // Joins the senders of ended sessions whose threads have ended.
  void Reap();
  // The liveness rules of the sessions this server owns, run now and then: a caller ID without a
  // request for session_timeout seconds is closed; a caller whose listener has refused (or not
  // taken) every connection for listener_dead_after seconds loses its notification requests, and
  // its caller ID too with listener_dead_ends_session. Each is logged once. Also the store's
  // upkeep (CSessionStore::Maintain), and this server's state of sessions ended elsewhere goes.
  void Expire();

  // The open caller IDs (of every server, with shared sessions).
  size_t ConnectionCount() const;

  // From now on the caller IDs and notification requests are those of `sessions` (the shared
  // store's, for every server), not of the table's own memory sessions. Called once, before
  // serving; `sessions` outlives the table.
  void AttachShared(CSessionStore *sessions);
  bool HasShared() const { return m_store != m_memorySessions.get(); }
  // Ends every session (of every server, with shared sessions): the administrative reset.
  void EndEverySession();
  // Waits up to `bound` until every notification queued here has been delivered (or dropped);
  // true when none is left.
  bool DrainSenders(std::chrono::milliseconds bound);
  // Writes how far this server has notified each session it owns now (Expire does it every
  // round): at a stop whose hand-over failed, so that the server taking them over starts exactly
  // after what went out from here.
  void RecordNotified();
  // The pending notifications of all senders, and every notification dropped since the start.
  SenderStats TotalSenderStats() const;

  // Replaces the users (a settings reload). Open sessions stay while their user is still there
  // with the same password hash, and take its new groups and administrator flag from their next
  // request on; the sessions of a removed user, or of one whose password changed, are refused
  // from their next request on.
  void SetUsers(std::vector<ServerUser> users);

 private:
  // This server's own state of a session.
  struct Session {
    std::string login;
    CPasswordHash::Digest credential{};
    CUserInfo user;
    std::string passwordHash;  // of the user at login: a reload that changes it ends the session
    std::unique_ptr<CNotificationSender> sender;  // made with the first notification
    // The last Connect or authenticated request.
    std::chrono::steady_clock::time_point lastRequest;
    // The password was checked here (else the entry only carries the sender and the liveness of
    // a shared session this server took over).
    bool verified = true;
    unsigned seen = 0;  // the round of Expire that last found the session in the store
    // Shared sessions owned here: the last revision the fan-out went through for it, the
    // notifications over before this server's sender (a taken-over session's count goes on), the
    // mark last recorded in the store, and the take-over whose missed changes were queued.
    int64_t handled = 0;
    unsigned long long deliveredBefore = 0, doneBefore = 0;  // the count taken over, the sender's then
    CNotifiedMark recorded;
    int64_t resumedAt = 0;
    // Taken over: the first notifications of this revision that the gone owner had finished
    // already, not to be sent again (counted down as they come by).
    int64_t skipRevision = 0;
    uint64_t skipLeft = 0;
  };
  struct NotifyRound;
  struct EndedSession;

  using Users = std::shared_ptr<const std::vector<ServerUser>>;
  Users CurrentUsers() const { return std::atomic_load(&m_users); }
  static const ServerUser *FindUser(const Users &users, const std::string &login);
  // Verifies a password, spending the same time for an unknown login; the user on success.
  bool CheckLogin(const std::string &login, const std::string &password, ServerUser *user) const;
  void RetireLocked(Session *session);
  // This server's state of a session it owns without a request of its own yet (a shared session
  // taken over), with the user `known` here (null: unknown here).
  Session &TakenOverLocked(uint32_t callerId, const ServerUser *known);
  // Authenticate of a session whose password was checked here: kOk (its user now in `user`) or
  // kNotAuthenticated, logged.
  int AcceptCheckedLocked(uint32_t callerId, Session *session, const std::string &login,
                          const CPasswordHash::Digest &credential, const ServerUser *current,
                          CUserInfo *user);
  // Authenticate of a session not yet checked here or owned by another server.
  int AcceptHere(uint32_t callerId, const std::string &login, const std::string &password,
                 const CPasswordHash::Digest &credential, bool checked, bool owned, const ServerUser *current,
                 CUserInfo *user);
  void NotifySessionLocked(const CSessionRecord &record, NotifyRound *round);
  // This server's entry of a session it notifies (made for a session taken over); null when its
  // user is unknown here.
  Session *NotifiedEntryLocked(const CSessionRecord &record, NotifyRound *round);
  // Queues the notifications of one change for the session's matching requests.
  void QueueChangeLocked(const CSessionRecord &record, Session *session, const CTreeChange &change,
                         const std::string &itemPath, NotifyRound *round,
                         std::shared_ptr<const ChangeHeader> *header,
                         std::shared_ptr<const std::string> *rich);
  // A session taken over from a server that is gone: the changes after its mark that went by
  // before this server owned it are queued from the recent changes, in their order.
  // `round` null: outside a fan-out (Expire).
  void ResumeTakenOverLocked(const CSessionRecord &record, Session *session, NotifyRound *round);
  // Keeps the changes of a round among the recent ones.
  void KeepRecentLocked(const std::vector<CTreeChange> &changes);
  // The notified mark of a session this server owns, when it moved since it was last recorded.
  bool MarkToRecordLocked(const CSessionRecord &record, Session *session, CNotifiedMark *mark);
  // Writes the marks of this server's sessions (Expire).
  void RecordMarks(const std::vector<CNotifiedMark> &marks);
  void CheckLivenessLocked(const CSessionRecord &record, std::chrono::steady_clock::time_point now,
                           std::vector<EndedSession> *ending, std::vector<CNotifiedMark> *marks);
  void LogEnded(const EndedSession &ended) const;

  Users m_users;  // replaced whole by SetUsers; read with std::atomic_load
  std::atomic<unsigned> m_dummyIterations;
  unsigned long long m_retiredDropped = 0;  // drops of senders already joined; guarded by m_mutex
  const unsigned m_maxSessions;
  const unsigned m_maxRequests;  // notification requests per caller ID
  const NotifyOptions m_notify;
  // Every session's sender posts on this pool; declared before the senders' owners so that it
  // is destroyed after them.
  std::unique_ptr<CSenderPool> m_senderPool;
  const int m_sessionTimeout;     // seconds; 0: never
  const int m_listenerDeadAfter;  // seconds; 0: never
  const bool m_listenerDeadEndsSession;
  const std::unique_ptr<CSessionStore> m_memorySessions;  // the sessions until AttachShared
  CSessionStore *m_store;  // m_memorySessions or the attached ones; set before serving

  mutable std::mutex m_mutex;
  std::map<uint32_t, Session> m_sessions;                       // by caller ID; guarded by m_mutex
  std::vector<std::unique_ptr<CNotificationSender>> m_retired;  // guarded by m_mutex
  unsigned m_expireRound = 0;                                   // guarded by m_mutex
  // The recent changes of a shared store, in their order, for the sessions taken over: complete
  // from revision m_recentFrom on (older ones dropped by the bounds). Guarded by m_mutex.
  std::deque<CTreeChange> m_recent;
  size_t m_recentBytes = 0;
  int64_t m_recentFrom = 0;
};

}  // namespace shd
