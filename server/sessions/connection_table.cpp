/*
 * Opens, checks and ends callers' sessions, and passes their notification requests to a session
 * store. Which caller IDs are open is decided by that store, while m_sessions holds what this
 * server knows of them: a credential digest, the user's rights and a notification sender. Connect
 * pays for the slow password check once; Authenticate then compares digests, and goes through
 * AcceptHere for a caller ID not yet checked here or owned elsewhere. A sender leaves in two
 * steps: it is told to stop and moved to m_retired under m_mutex, then joined without the lock by
 * Reap or the destructor.
 */
#include "server/sessions/connection_table.h"

#include <strings.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "server/base/server_log.h"
#include "server/sessions/memory_sessions.h"

namespace shd {

namespace {

// Refused logins and requests: a client can make them without end.
CLogLimit g_refusedConnects("lines of refused logins and requests");

constexpr size_t kMaxAddressBytes = 2048;
constexpr size_t kMaxSectionBytes = 64 * 1024;

// Only the form of the address is checked; nothing is resolved or contacted. An address of exactly
// 2048 bytes still passes.
bool ValidAddress(const std::string &address) {
  if (address.empty()) return true;  // a session that never asks for notifications
  if (address.size() > kMaxAddressBytes) return false;
  for (unsigned char c : address) {
    // Refuses spaces, line breaks and other control characters. The unsigned char matters: bytes
    // from 0x80 up would be negative as a signed char and would be refused here too.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const bool http = address.compare(0, 7, "http://") == 0 && address.size() > 7;
  const bool https = address.compare(0, 8, "https://") == 0 && address.size() > 8;
  return http || https;
}

// The returns use the comma operator: they store the kind, then yield true. An unknown text
// returns false and leaves `*data` as it was.
bool ParseRichData(const std::string &text, RichData *data) {
  if (text.empty() || strcasecmp(text.c_str(), "value") == 0) return *data = RichData::kValue, true;
  if (strcasecmp(text.c_str(), "type") == 0) return *data = RichData::kType, true;
  if (strcasecmp(text.c_str(), "path") == 0) return *data = RichData::kPath, true;
  return false;
}

// The highest iteration count among the users' hashes, never below kMinIterations, which is also
// the result for an empty list. With counts of kMinIterations and twice that, the result is the
// double. CheckLogin spends this much on an unknown login, so that a quick refusal does not tell
// which logins exist.
unsigned MostIterations(const std::vector<ServerUser> &users) {
  unsigned most = CPasswordHash::kMinIterations;
  for (const ServerUser &u : users) most = std::max(most, CPasswordHash::Iterations(u.passwordHash));
  return most;
}

CUserInfo UserInfoOf(const ServerUser &user) { return CUserInfo{user.name, user.groups, user.admin}; }

bool SameUser(const CUserInfo &info, const ServerUser &user) {
  return info.admin == user.admin && info.name == user.name && info.groups == user.groups;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. The
// pool reads m_notify and m_store reads m_memorySessions, so each of these two must stay declared
// before its reader.
CConnectionTable::CConnectionTable(const SessionOptions &options)
    : m_users(std::make_shared<const std::vector<ServerUser>>(options.users)),
      m_dummyIterations(MostIterations(options.users)),
      m_maxSessions(options.maxSessions),
      m_maxRequests(options.maxRequests),
      m_notify(options.notify),
      m_senderPool(new CSenderPool(options.notifyThreads, m_notify)),
      m_sessionTimeout(options.sessionTimeout),
      m_listenerDeadAfter(options.listenerDeadAfter),
      m_listenerDeadEndsSession(options.listenerDeadEndsSession),
      m_memorySessions(new CMemorySessions()),
      m_store(m_memorySessions.get()) {}

// Clear moves the live senders to m_retired and Reap joins those already finished. The rest are
// swapped out under the lock and joined after it is released, so this waits until each has ended.
// m_senderPool is still alive at that point, as members are destroyed after this body.
CConnectionTable::~CConnectionTable() {
  Clear();
  Reap();
  std::vector<std::unique_ptr<CNotificationSender>> retired;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    retired.swap(m_retired);
  }
  for (auto &sender : retired) sender->Join();
}

// m_store is a plain pointer, written here and read elsewhere without m_mutex, which is why this
// has to happen before other threads use the table.
void CConnectionTable::AttachShared(CSessionStore *sessions) {
  m_store = sessions;
  std::lock_guard<std::mutex> lock(m_mutex);
  // A tree loaded at revision 41 gives 42: the first change the recent list can hold.
  m_recentFrom = sessions->StartRevision() + 1;  // every change after the tree's load comes by here
}

// The result points into the list behind `users`, so it is valid only while the caller keeps that
// shared pointer.
const ServerUser *CConnectionTable::FindUser(const Users &users, const std::string &login) {
  for (const ServerUser &u : *users) {
    if (u.name == login) return &u;
  }
  return nullptr;
}

// Works on one snapshot of the users, so a SetUsers running meanwhile cannot free the entry being
// verified. `*user` is written only on success.
bool CConnectionTable::CheckLogin(const std::string &login, const std::string &password,
                                  ServerUser *user) const {
  const Users users = CurrentUsers();
  const ServerUser *found = FindUser(users, login);
  if (found == nullptr) {
    CPasswordHash::DummyVerify(password, m_dummyIterations.load());
    return false;
  }
  if (!CPasswordHash::Verify(found->passwordHash, password)) return false;
  *user = *found;
  return true;
}

void CConnectionTable::SetUsers(std::vector<ServerUser> users) {
  // Has to come before the next line, which moves `users` away and would leave nothing to count.
  m_dummyIterations.store(MostIterations(users));
  std::atomic_store(&m_users, Users(std::make_shared<const std::vector<ServerUser>>(std::move(users))));
}

int CConnectionTable::Connect(const std::string &callerAddress, const std::string &login,
                              const std::string &password, uint32_t *callerId) {
  *callerId = 0;
  // Checked before the password, so a malformed address does not cost a PBKDF2 run.
  if (!ValidAddress(callerAddress)) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo,
                     "Connect refused for '%s': caller address is not an http(s) URL", login.c_str());
    return kInvalidArgument;
  }
  // PBKDF2 runs outside the lock: it is slow on purpose.
  ServerUser user;
  if (!CheckLogin(login, password, &user)) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "Connect refused: bad login or password for '%s'",
                     login.c_str());
    return kBadLogin;
  }
  Session session;
  session.login = login;
  // Kept so that later requests are compared by digest instead of repeating the slow hash.
  session.credential = CPasswordHash::Credential(password);
  session.user = UserInfoOf(user);
  session.passwordHash = user.passwordHash;
  session.lastRequest = std::chrono::steady_clock::now();
  // The store keeps no secret, only the login: another server checks the password against its
  // own copy of the users before it accepts the caller ID.
  uint32_t id = 0;
  // Called without m_mutex, as the store may wait on the network. The local entry is added only
  // once the store has given an ID, so a refused or failed Connect leaves nothing behind in
  // m_sessions.
  const int rc = m_store->Create(login, callerAddress, m_maxSessions, &id);
  if (rc == kLimitReached) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "Connect refused for '%s': %zu connections open",
                     login.c_str(), m_store->Count());
    return rc;
  }
  if (rc == kStoreError)
    SHD_SLOG_ERROR("Connect of '%s' failed: the session cannot be stored (result %d)", login.c_str(), rc);
  if (rc != kOk) return rc;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[id] = std::move(session);
  }
  *callerId = id;
  SHD_SLOG("caller %u connected as '%s'", id, login.c_str());
  return kOk;
}

// Three ways lead to an answer. With unshared sessions, a verified entry settles it without asking
// the store. Otherwise the store says who holds the caller ID: a verified entry owned here is
// settled by AcceptCheckedLocked, and the rest goes to AcceptHere for a password check, a change
// of owner, or both.
int CConnectionTable::Authenticate(uint32_t callerId, const char *login, const char *password,
                                   CUserInfo *user) {
  const std::string loginText = login ? login : "";
  const std::string passwordText = password ? password : "";
  const CPasswordHash::Digest credential = CPasswordHash::Credential(passwordText);
  // The user as the settings know it now: removed, or with another password, ends the session.
  const Users users = CurrentUsers();
  // `current` points into the snapshot held by `users`, which therefore has to live until the end
  // of this call.
  const ServerUser *current = FindUser(users, loginText);
  if (!m_store->SharedWithOthers()) {
    // The sessions change only by this server's calls: an entry here is an open session of this
    // server's.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(callerId);
    if (it != m_sessions.end() && it->second.verified)
      return AcceptCheckedLocked(callerId, &it->second, loginText, credential, current, user);
  }
  const CSessionStore::Holding holding = m_store->Holds(callerId, loginText);
  if (holding == CSessionStore::Holding::kNone || holding == CSessionStore::Holding::kOtherLogin) {
    // Local state is dropped only when the store no longer has the session. On kOtherLogin it
    // stays: a request with a wrong login must not end the session of the caller who owns that ID.
    if (holding == CSessionStore::Holding::kNone) {
      // Ended (on another server, or its lease ran out): this server's state of it goes too.
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_sessions.find(callerId);
      if (it != m_sessions.end() && it->second.verified) {
        RetireLocked(&it->second);
        m_sessions.erase(it);
      }
    }
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u not authenticated",
                     callerId);
    return kNotAuthenticated;
  }
  const bool owned = holding == CSessionStore::Holding::kOwnedHere;
  bool checked = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up afresh, since m_mutex was not held during Holds and the entry may have gone or
    // appeared meanwhile.
    auto it = m_sessions.find(callerId);
    if (it != m_sessions.end() && it->second.verified) {
      if (owned) return AcceptCheckedLocked(callerId, &it->second, loginText, credential, current, user);
      // The password is already proven, but the session belongs to another server. The user goes
      // to `ignored` because `*user` is to be filled only after AcceptHere has dealt with the
      // ownership.
      CUserInfo ignored;
      const int rc = AcceptCheckedLocked(callerId, &it->second, loginText, credential, current, &ignored);
      if (rc != kOk) return rc;
      checked = true;
    }
  }
  return AcceptHere(callerId, loginText, passwordText, credential, checked, owned, current, user);
}

int CConnectionTable::AcceptCheckedLocked(uint32_t callerId, Session *session, const std::string &login,
                                          const CPasswordHash::Digest &credential, const ServerUser *current,
                                          CUserInfo *user) {
  // A mismatch refuses this one request and leaves the entry alone, so wrong guesses do not end
  // the session.
  if (session->login != login || !CPasswordHash::Equal(session->credential, credential)) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u not authenticated",
                     callerId);
    return kNotAuthenticated;
  }
  // The stored hash text is compared, so any new hash for the user counts as a changed password,
  // even one made from the same password.
  if (current == nullptr || current->passwordHash != session->passwordHash) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo,
                     "request refused: caller %u: user '%s' removed or its password changed", callerId,
                     login.c_str());
    return kNotAuthenticated;
  }
  // This is where new groups or a new administrator flag from SetUsers reach an open session; the
  // copy is made only when something differs.
  if (!SameUser(session->user, *current)) session->user = UserInfoOf(*current);
  session->lastRequest = std::chrono::steady_clock::now();
  *user = session->user;
  return kOk;
}

int CConnectionTable::AcceptHere(uint32_t callerId, const std::string &login, const std::string &password,
                                 const CPasswordHash::Digest &credential, bool checked, bool owned,
                                 const ServerUser *current, CUserInfo *user) {
  if (!checked) {
    // A caller ID opened on another server (or this server's state of it was only a sender): its
    // password is checked here once, with the full cost of a login.
    if (current == nullptr) {
      SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u: user '%s' removed",
                       callerId, login.c_str());
      return kNotAuthenticated;
    }
    if (!CPasswordHash::Verify(current->passwordHash, password)) {
      SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u not authenticated",
                       callerId);
      return kNotAuthenticated;
    }
    // The lock covers both the lookup and the new entry. Disconnect ends the session in the store
    // first and erases the entry under m_mutex afterwards, so either Find misses the session here
    // or Disconnect removes the entry made below. With the lock taken later, an entry could
    // outlive its session.
    std::lock_guard<std::mutex> lock(m_mutex);
    CSessionRecord record;
    if (!m_store->Find(callerId, &record, false)) {
      // Ended while its password was checked (a Disconnect ends it in the store first).
      SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u not authenticated",
                       callerId);
      return kNotAuthenticated;
    }
    // May be the unverified entry of a session taken over; filling it in place keeps its sender
    // and the notifications queued there.
    Session &session = m_sessions[callerId];
    session.login = login;
    session.credential = credential;
    session.passwordHash = current->passwordHash;
    session.verified = true;
    SHD_SLOG("caller %u (opened on another server) accepted for '%s'", callerId, login.c_str());
  }
  if (!owned) {
    // Made without m_mutex, as it may wait on the network. Only kNotAuthenticated refuses the
    // request; another failure is logged and the request is still accepted.
    const int rc = m_store->Adopt(callerId);
    if (rc == kNotAuthenticated) return rc;
    if (rc != kOk)
      SHD_SLOG_ERROR("caller %u: its session cannot move to this server (result %d)", callerId, rc);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  Session &session = m_sessions[callerId];
  // `current` is not null here: either AcceptCheckedLocked has refused a null one or the check
  // above has.
  session.user = UserInfoOf(*current);
  session.lastRequest = std::chrono::steady_clock::now();
  *user = session.user;
  return kOk;
}

// Verifies the password at full cost on each call and neither needs nor opens a session.
int CConnectionTable::CheckAdministrator(const char *login, const char *password) const {
  ServerUser user;
  if (!CheckLogin(login ? login : "", password ? password : "", &user)) return kBadLogin;
  return user.admin ? kOk : kNotAdministrator;
}

// Needs m_mutex held. It only asks the sender to stop and never waits for it, so it can run under
// the lock. The session entry stays, without a sender, for the caller to erase.
void CConnectionTable::RetireLocked(Session *session) {
  if (session->sender) {
    session->sender->RequestStop();
    m_retired.push_back(std::move(session->sender));
  }
}

int CConnectionTable::Disconnect(uint32_t callerId) {
  // The store comes first; AcceptHere relies on this order. The local state below is dropped
  // whatever the result, so a failure in the store still stops the notifications from here.
  const int rc = m_store->End(callerId);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(callerId);
    if (it != m_sessions.end()) {
      RetireLocked(&it->second);
      m_sessions.erase(it);
    }
  }
  if (rc == kOk) SHD_SLOG("caller %u disconnected", callerId);
  return rc;
}

int CConnectionTable::AddRequest(uint32_t callerId, const std::string &section, bool onChange, bool rich,
                                 const std::string &requestedData, uint32_t *requestId) {
  *requestId = 0;
  CRequestRecord request;
  request.callerId = callerId;
  request.onChange = onChange;
  request.rich = rich;
  // Tested before the path is parsed, to bound that work. Exactly 65536 bytes are still accepted.
  if (section.size() > kMaxSectionBytes) return kTooLarge;
  int rc = CanonicalPath(section, &request.section);
  if (rc != kOk) return rc;
  // Without `rich` the requested data text is not looked at, so an unknown word in it is no error.
  if (rich && !ParseRichData(requestedData, &request.data)) return kInvalidArgument;
  return m_store->AddRequest(request, m_maxRequests, requestId);
}

int CConnectionTable::RemoveRequest(uint32_t requestId) { return m_store->RemoveRequest(requestId); }

int CConnectionTable::RemoveAllRequests(uint32_t callerId) { return m_store->RemoveAllRequests(callerId); }

// Needs m_mutex held. With `verified` false, Authenticate does not accept the entry as it stands
// but has the password checked first. emplace leaves an existing entry untouched and returns that
// one.
CConnectionTable::Session &CConnectionTable::TakenOverLocked(uint32_t callerId, const ServerUser *known) {
  Session made;
  if (known != nullptr) made.login = known->name;
  if (known != nullptr) made.user = UserInfoOf(*known);
  if (known != nullptr) made.passwordHash = known->passwordHash;
  made.lastRequest = std::chrono::steady_clock::now();
  made.verified = false;
  return m_sessions.emplace(callerId, std::move(made)).first->second;
}

bool CConnectionTable::GetSenderStats(uint32_t callerId, SenderStats *stats) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(callerId);
  if (it == m_sessions.end() || !it->second.sender) return false;
  stats->queued = it->second.sender->QueuedCount();
  stats->queuedBytes = it->second.sender->QueuedBytes();
  stats->dropped = it->second.sender->DroppedCount();
  return true;
}

void CConnectionTable::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto &entry : m_sessions) RetireLocked(&entry.second);
  m_sessions.clear();
}

// After EndAll the store is asked about each local entry, rather than clearing the map, because a
// session opened since then must keep its entry.
void CConnectionTable::EndEverySession() {
  m_store->EndAll();
  // This server's state of every session that ended (a Connect made meanwhile keeps its own).
  std::lock_guard<std::mutex> lock(m_mutex);
  CSessionRecord record;
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    if (m_store->Find(it->first, &record, false)) {
      ++it;
      continue;
    }
    RetireLocked(&it->second);
    it = m_sessions.erase(it);
  }
}

void CConnectionTable::Reap() {
  std::vector<std::unique_ptr<CNotificationSender>> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Running senders move to the front and finished ones to the back: A finished, B running, C
    // finished becomes B, A, C, and A and C are taken out.
    auto finished =
        std::stable_partition(m_retired.begin(), m_retired.end(),
                              [](const std::unique_ptr<CNotificationSender> &s) { return !s->Finished(); });
    for (auto it = finished; it != m_retired.end(); ++it) done.push_back(std::move(*it));
    m_retired.erase(finished, m_retired.end());
  }
  // Joined without m_mutex, so that requests are not held up. The drops are read after the join,
  // when the counts no longer move, and added to m_retiredDropped so the total survives the
  // senders.
  for (auto &sender : done) sender->Join();
  unsigned long long dropped = 0;
  for (auto &sender : done) dropped += sender->DroppedCount();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_retiredDropped += dropped;
}

CConnectionTable::SenderStats CConnectionTable::TotalSenderStats() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  SenderStats total;
  total.dropped = m_retiredDropped;
  auto add = [&total](const CNotificationSender &sender) {
    total.queued += sender.QueuedCount();
    total.queuedBytes += sender.QueuedBytes();
    total.dropped += sender.DroppedCount();
  };
  for (const auto &entry : m_sessions) {
    if (entry.second.sender) add(*entry.second.sender);
  }
  // Retired senders not yet joined still count, both for what they have queued and for what they
  // dropped.
  for (const auto &sender : m_retired) add(*sender);
  return total;
}

size_t CConnectionTable::ConnectionCount() const { return m_store->Count(); }

// Polls every 10 ms and releases m_mutex between rounds so that other calls can go on. The senders
// are looked at before the deadline, so a bound of 0 still gives one true answer. Retired senders
// are not waited for.
bool CConnectionTable::DrainSenders(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool idle = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto &entry : m_sessions) {
        if (entry.second.sender && !entry.second.sender->Idle()) idle = false;
      }
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace shd
