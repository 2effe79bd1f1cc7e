#include "server/sessions/connection_table.h"

#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "server/base/server_log.h"

namespace shd {

namespace {

// Refused logins and requests: a client can make them without end.
CLogLimit g_refusedConnects("lines of refused logins and requests");

// A session, or only its notification requests, ended by a liveness rule.
struct EndedSession {
  uint32_t callerId;
  bool session;  // the caller ID is gone (else only its notification requests)
  bool silent;   // for want of requests (else its listener is unreachable)
  size_t requests;
  std::string address;
};

// One line each: the caller ID, or its requests, are gone, so nothing logs it again.
void LogEnded(const EndedSession &e, int sessionTimeout, int listenerDeadAfter) {
  if (e.silent) {
    SHD_SLOG("caller %u expired: no request for %d s (session_timeout); %zu notification request(s) dropped",
             e.callerId, sessionTimeout, e.requests);
  } else {
    SHD_SLOG(
        "caller %u: notification listener %s unreachable for %d s (listener_dead_after): %zu notification "
        "request(s) dropped%s",
        e.callerId, e.address.c_str(), listenerDeadAfter, e.requests, e.session ? ", caller ID closed" : "");
  }
}

constexpr size_t kMaxAddressBytes = 2048;
constexpr size_t kMaxSectionBytes = 64 * 1024;

bool ValidAddress(const std::string &address) {
  if (address.empty()) return true;  // a connection that never asks for notifications
  if (address.size() > kMaxAddressBytes) return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const bool http = address.compare(0, 7, "http://") == 0 && address.size() > 7;
  const bool https = address.compare(0, 8, "https://") == 0 && address.size() > 8;
  return http || https;
}

bool ParseRichData(const std::string &text, RichData *data) {
  if (text.empty() || strcasecmp(text.c_str(), "value") == 0) return *data = RichData::kValue, true;
  if (strcasecmp(text.c_str(), "type") == 0) return *data = RichData::kType, true;
  if (strcasecmp(text.c_str(), "path") == 0) return *data = RichData::kPath, true;
  return false;
}

std::string RichText(RichData data, const CTreeChange &change) {
  switch (data) {
    case RichData::kType:
      return change.isValue ? TypeName(change.type) : "directory";
    case RichData::kPath:
      return ChangeItemPath(change);
    case RichData::kValue:
      break;
  }
  return change.valueText;
}

unsigned MostIterations(const std::vector<ServerUser> &users) {
  unsigned most = CPasswordHash::kMinIterations;
  for (const ServerUser &u : users) most = std::max(most, CPasswordHash::Iterations(u.passwordHash));
  return most;
}

}  // namespace

CConnectionTable::CConnectionTable(const CServerSettings &settings)
    : m_users(std::make_shared<const std::vector<ServerUser>>(settings.users)),
      m_dummyIterations(MostIterations(settings.users)),
      m_maxConnections(settings.maxConnections),
      m_maxRequests(settings.maxNotificationRequests),
      m_notify{settings.notifyTimeout, settings.notifyAttempts, settings.notifyQueueLimit,
               settings.notifyQueueBytes, settings.notifyCaFile},
      m_senderPool(new CSenderPool(settings.notifyThreads, m_notify)),
      m_sessionTimeout(settings.sessionTimeout),
      m_listenerDeadAfter(settings.listenerDeadAfter),
      m_listenerDeadEndsSession(settings.listenerDeadEndsSession) {}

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

const ServerUser *CConnectionTable::FindUser(const Users &users, const std::string &login) {
  for (const ServerUser &u : *users) {
    if (u.name == login) return &u;
  }
  return nullptr;
}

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
  m_dummyIterations.store(MostIterations(users));
  std::atomic_store(&m_users, Users(std::make_shared<const std::vector<ServerUser>>(std::move(users))));
}

uint32_t CConnectionTable::NewIdLocked(bool forCaller) const {
  for (;;) {
    uint32_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&id), sizeof id) != 1) return 0;
    if (id == 0) continue;
    if (forCaller ? m_connections.count(id) == 0 : m_requestOwner.count(id) == 0) return id;
  }
}

int CConnectionTable::Connect(const std::string &callerAddress, const std::string &login,
                              const std::string &password, uint32_t *callerId) {
  *callerId = 0;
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
  if (m_shared) return ConnectShared(callerAddress, user, password, callerId);
  Connection connection;
  connection.address = callerAddress;
  connection.login = login;
  connection.credential = CPasswordHash::Credential(password);
  connection.user = CUserInfo{user.name, user.groups, user.admin};
  connection.passwordHash = user.passwordHash;
  connection.lastRequest = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_connections.size() >= m_maxConnections) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "Connect refused for '%s': %zu connections open",
                     login.c_str(), m_connections.size());
    return kLimitReached;
  }
  connection.callerId = NewIdLocked(true);
  if (connection.callerId == 0) return kInternalError;
  *callerId = connection.callerId;
  m_connections.emplace(connection.callerId, std::move(connection));
  SHD_SLOG("caller %u connected as '%s'", *callerId, login.c_str());
  return kOk;
}

int CConnectionTable::Authenticate(uint32_t callerId, const char *login, const char *password,
                                   CUserInfo *user) {
  const std::string loginText = login ? login : "";
  if (m_shared) return AuthenticateShared(callerId, loginText, password ? password : "", user);
  const CPasswordHash::Digest credential = CPasswordHash::Credential(password ? password : "");
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end() || it->second.login != loginText ||
      !CPasswordHash::Equal(it->second.credential, credential)) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u not authenticated",
                     callerId);
    return kNotAuthenticated;
  }
  // The user as the settings know it now: removed, or with another password, ends the session.
  const Users users = CurrentUsers();
  const ServerUser *current = FindUser(users, loginText);
  if (current == nullptr || current->passwordHash != it->second.passwordHash) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo,
                     "request refused: caller %u: user '%s' removed or its password changed", callerId,
                     loginText.c_str());
    return kNotAuthenticated;
  }
  *user = CUserInfo{current->name, current->groups, current->admin};
  it->second.lastRequest = std::chrono::steady_clock::now();
  return kOk;
}

int CConnectionTable::CheckAdministrator(const char *login, const char *password) const {
  ServerUser user;
  if (!CheckLogin(login ? login : "", password ? password : "", &user)) return kBadLogin;
  return user.admin ? kOk : kNotAdministrator;
}

void CConnectionTable::RetireLocked(Connection *connection) {
  for (const auto &entry : connection->requests) m_requestOwner.erase(entry.first);
  connection->requests.clear();
  if (connection->sender) {
    connection->sender->RequestStop();
    m_retired.push_back(std::move(connection->sender));
  }
}

int CConnectionTable::Disconnect(uint32_t callerId) {
  if (m_shared) {
    const int rc = m_shared->End(callerId);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(callerId);
    if (it != m_connections.end()) {
      RetireLocked(&it->second);
      m_connections.erase(it);
    }
    if (rc == kOk) SHD_SLOG("caller %u disconnected", callerId);
    return rc;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end()) return kNotAuthenticated;
  RetireLocked(&it->second);
  m_connections.erase(it);
  SHD_SLOG("caller %u disconnected", callerId);
  return kOk;
}

int CConnectionTable::AddRequest(uint32_t callerId, const std::string &section, bool onChange, bool rich,
                                 const std::string &requestedData, uint32_t *requestId) {
  *requestId = 0;
  Request request;
  request.onChange = onChange;
  request.rich = rich;
  if (section.size() > kMaxSectionBytes) return kTooLarge;
  int rc = CanonicalPath(section, &request.section);
  if (rc != kOk) return rc;
  if (rich && !ParseRichData(requestedData, &request.data)) return kInvalidArgument;
  if (m_shared) return AddRequestShared(callerId, std::move(request), requestId);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end()) return kNotAuthenticated;
  if (it->second.requests.size() >= m_maxRequests) return kLimitReached;
  const uint32_t id = NewIdLocked(false);
  if (id == 0) return kInternalError;
  it->second.requests.emplace(id, std::move(request));
  m_requestOwner.emplace(id, callerId);
  *requestId = id;
  return kOk;
}

int CConnectionTable::RemoveRequest(uint32_t requestId) {
  if (m_shared) return m_shared->RemoveRequest(requestId);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto owner = m_requestOwner.find(requestId);
  if (owner == m_requestOwner.end()) return kRequestNotFound;
  auto it = m_connections.find(owner->second);
  if (it != m_connections.end()) it->second.requests.erase(requestId);
  m_requestOwner.erase(owner);
  return kOk;
}

int CConnectionTable::RemoveAllRequests(uint32_t callerId) {
  if (m_shared) return m_shared->RemoveAllRequests(callerId);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end()) return kNotAuthenticated;
  for (const auto &entry : it->second.requests) m_requestOwner.erase(entry.first);
  it->second.requests.clear();
  return kOk;
}

void CConnectionTable::Notify(const std::vector<CTreeChange> &changes) noexcept {
  if (changes.empty()) return;
  if (m_shared) return NotifyShared(changes);
  // Built at most once per change, on first use, and shared by every notification of it.
  struct Shared {
    std::string itemPath;
    std::shared_ptr<const ChangeHeader> header;
    std::shared_ptr<const std::string> rich[3];  // by RichData
  };
  struct Failure {
    uint32_t callerId;
    bool noThread;  // else no memory
  };
  std::vector<Shared> shared;
  std::vector<Failure> failures;
  try {
    shared.resize(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) shared[i].itemPath = ChangeItemPath(changes[i]);
  } catch (const std::exception &) {
    SHD_SLOG("notifications of %zu changes dropped: out of memory", changes.size());
    return;
  }
  auto note = [&failures](uint32_t callerId, bool noThread) {
    try {
      failures.push_back(Failure{callerId, noThread});
    } catch (...) {
      // The log line is lost, the rest goes on.
    }
  };
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &entry : m_connections) {
      Connection &connection = entry.second;
      if (connection.requests.empty() || connection.address.empty()) continue;
      try {
        for (size_t i = 0; i < changes.size(); ++i) {
          const CTreeChange &change = changes[i];
          if (!MayHearChange(connection.user, change)) continue;
          Shared &made = shared[i];
          for (const auto &req : connection.requests) {
            const Request &request = req.second;
            if (request.onChange && !change.changed) continue;
            if (!WatchMatchesCanonical(request.section, made.itemPath, change)) continue;
            if (!connection.sender) {
              connection.sender.reset(new CNotificationSender(connection.callerId, connection.address,
                                                              m_notify, m_senderPool.get()));
            }
            if (!made.header) {
              made.header = std::make_shared<const ChangeHeader>(
                  ChangeHeader{change.action, change.parentPath, change.name});
            }
            PendingNotification n;
            n.requestId = req.first;
            n.change = made.header;
            if (request.rich) {
              std::shared_ptr<const std::string> &data = made.rich[static_cast<int>(request.data)];
              if (!data) data = std::make_shared<const std::string>(RichText(request.data, change));
              n.data = data;
            }
            const CNotificationSender::EnqueueResult queued = connection.sender->Enqueue(std::move(n));
            if (queued == CNotificationSender::EnqueueResult::kStartFailed) note(connection.callerId, true);
          }
        }
      } catch (const std::exception &) {
        // bad_alloc, or a system_error from a mutex: this connection loses the notifications of
        // these changes; the write itself has been made and is answered as such.
        note(connection.callerId, false);
      }
    }
  }
  for (const Failure &failure : failures) {
    if (failure.noThread) {
      SHD_SLOG("notifications for caller %u dropped: the sender thread cannot be started", failure.callerId);
    } else {
      SHD_SLOG("notifications for caller %u dropped: out of memory", failure.callerId);
    }
  }
}

bool CConnectionTable::GetSenderStats(uint32_t callerId, SenderStats *stats) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end() || !it->second.sender) return false;
  stats->queued = it->second.sender->QueuedCount();
  stats->queuedBytes = it->second.sender->QueuedBytes();
  stats->dropped = it->second.sender->DroppedCount();
  return true;
}

void CConnectionTable::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto &entry : m_connections) RetireLocked(&entry.second);
  m_connections.clear();
  m_requestOwner.clear();
}

void CConnectionTable::Reap() {
  std::vector<std::unique_ptr<CNotificationSender>> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto finished =
        std::stable_partition(m_retired.begin(), m_retired.end(),
                              [](const std::unique_ptr<CNotificationSender> &s) { return !s->Finished(); });
    for (auto it = finished; it != m_retired.end(); ++it) done.push_back(std::move(*it));
    m_retired.erase(finished, m_retired.end());
  }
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
  for (const auto &entry : m_connections) {
    if (entry.second.sender) add(*entry.second.sender);
  }
  for (const auto &sender : m_retired) add(*sender);
  return total;
}

void CConnectionTable::Expire() {
  if (m_shared) return ExpireShared();
  const auto now = std::chrono::steady_clock::now();
  std::vector<EndedSession> ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      Connection &connection = it->second;
      if (m_sessionTimeout > 0 && now - connection.lastRequest >= std::chrono::seconds(m_sessionTimeout)) {
        ended.push_back(
            EndedSession{connection.callerId, true, true, connection.requests.size(), connection.address});
        RetireLocked(&connection);
        it = m_connections.erase(it);
        continue;
      }
      std::chrono::steady_clock::duration during{};
      if (m_listenerDeadAfter > 0 && connection.sender && !connection.requests.empty() &&
          connection.sender->Unreachable(&during) && during >= std::chrono::seconds(m_listenerDeadAfter)) {
        ended.push_back(EndedSession{connection.callerId, m_listenerDeadEndsSession, false,
                                     connection.requests.size(), connection.address});
        RetireLocked(&connection);
        if (m_listenerDeadEndsSession) {
          it = m_connections.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (const EndedSession &e : ended) LogEnded(e, m_sessionTimeout, m_listenerDeadAfter);
}

size_t CConnectionTable::ConnectionCount() const {
  if (m_shared) return m_shared->Count();
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}

// ---- Shared sessions ----

void CConnectionTable::AttachShared(CSessionStore *sessions) { m_shared = sessions; }

int CConnectionTable::ConnectShared(const std::string &callerAddress, const ServerUser &user,
                                    const std::string &password, uint32_t *callerId) {
  if (m_shared->Count() >= m_maxConnections) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "Connect refused for '%s': %zu connections open",
                     user.name.c_str(), m_shared->Count());
    return kLimitReached;
  }
  // The store keeps no secret, only the login: another server checks the password against its
  // own copy of the users before it accepts the caller ID.
  const int rc = m_shared->Create(user.name, callerAddress, callerId);
  if (rc != kOk) {
    SHD_SLOG_ERROR("Connect of '%s' failed: the session cannot be stored (result %d)", user.name.c_str(), rc);
    return rc;
  }
  Connection connection;
  connection.callerId = *callerId;
  connection.address = callerAddress;
  connection.login = user.name;
  connection.credential = CPasswordHash::Credential(password);
  connection.user = CUserInfo{user.name, user.groups, user.admin};
  connection.passwordHash = user.passwordHash;
  connection.lastRequest = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connections[*callerId] = std::move(connection);
  SHD_SLOG("caller %u connected as '%s'", *callerId, user.name.c_str());
  return kOk;
}

int CConnectionTable::AuthenticateShared(uint32_t callerId, const std::string &login,
                                         const std::string &password, CUserInfo *user) {
  CSharedSession session;
  const Users users = CurrentUsers();
  const ServerUser *current = FindUser(users, login);
  if (!m_shared->Lookup(callerId, &session) || session.login != login) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(callerId);
    if (it != m_connections.end() && it->second.verified) {
      RetireLocked(&it->second);
      m_connections.erase(it);
    }
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u not authenticated",
                     callerId);
    return kNotAuthenticated;
  }
  if (current == nullptr) {
    SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u: user '%s' removed",
                     callerId, login.c_str());
    return kNotAuthenticated;
  }
  const CPasswordHash::Digest credential = CPasswordHash::Credential(password);
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(callerId);
    known = it != m_connections.end() && it->second.verified && it->second.login == login &&
            CPasswordHash::Equal(it->second.credential, credential);
    if (known && it->second.passwordHash != current->passwordHash) {
      // A reload changed the user's password here: this server refuses the session, as a single
      // server does (another server accepts it only with the password its own users hold).
      SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo,
                       "request refused: caller %u: user '%s' removed or its password changed", callerId,
                       login.c_str());
      return kNotAuthenticated;
    }
  }
  if (!known) {
    // A caller ID opened on another server (or this server's copy of it was only a sender): its
    // password is checked here once, with the full cost of a login.
    if (!CPasswordHash::Verify(current->passwordHash, password)) {
      SHD_SLOG_LIMITED(g_refusedConnects, ELogLevel::eInfo, "request refused: caller %u not authenticated",
                       callerId);
      return kNotAuthenticated;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Connection &connection = m_connections[callerId];
    connection.callerId = callerId;
    connection.address = session.address;
    connection.login = login;
    connection.credential = credential;
    connection.passwordHash = current->passwordHash;
    connection.verified = true;
    SHD_SLOG("caller %u (opened on another server) accepted for '%s'", callerId, login.c_str());
  }
  if (session.Owner() != m_shared->Self()) {
    const int rc = m_shared->Adopt(callerId);
    if (rc == kNotAuthenticated) return rc;
    if (rc != kOk)
      SHD_SLOG_ERROR("caller %u: its session cannot move to this server (result %d)", callerId, rc);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  Connection &connection = m_connections[callerId];
  connection.user = CUserInfo{current->name, current->groups, current->admin};
  connection.lastRequest = std::chrono::steady_clock::now();
  *user = connection.user;
  return kOk;
}

int CConnectionTable::AddRequestShared(uint32_t callerId, Request request, uint32_t *requestId) {
  // The count is the session's: what another server added a moment ago counts too, so it is read
  // from the store as it is now, not from the copy the watch may not have brought up to date.
  CSharedSession session;
  if (!m_shared->Current(callerId, &session)) {
    if (!m_shared->Find(callerId, &session)) return kNotAuthenticated;
    return kStoreError;
  }
  if (session.requestCount >= m_maxRequests) return kLimitReached;
  CSharedRequest shared;
  shared.callerId = callerId;
  shared.section = std::move(request.section);
  shared.onChange = request.onChange;
  shared.rich = request.rich;
  shared.data = static_cast<int>(request.data);
  return m_shared->AddRequest(shared, requestId);
}

void CConnectionTable::NotifyShared(const std::vector<CTreeChange> &changes) noexcept {
  std::vector<std::string> itemPaths;
  std::vector<std::shared_ptr<const ChangeHeader>> headers(changes.size());
  std::vector<std::array<std::shared_ptr<const std::string>, 3>> rich(changes.size());
  std::vector<uint32_t> failed;
  try {
    itemPaths.reserve(changes.size());
    for (const CTreeChange &change : changes) itemPaths.push_back(ChangeItemPath(change));
  } catch (const std::exception &) {
    SHD_SLOG("notifications of %zu changes dropped: out of memory", changes.size());
    return;
  }
  const std::string &self = m_shared->Self();
  const Users users = CurrentUsers();
  // Who owned each session at a change's revision is known once the copy of the sessions has
  // every revision before it (this server's own commit may come before its watch brings them).
  int64_t latest = 0;
  for (const CTreeChange &change : changes) latest = std::max(latest, change.revision);
  if (latest > 0) m_shared->WaitReached(latest - 1, 1000);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shared->Visit([&](const CSharedSession &session) {
    if (session.requests.empty() || session.address.empty()) return;
    try {
      Connection *connection = nullptr;
      for (size_t i = 0; i < changes.size(); ++i) {
        const CTreeChange &change = changes[i];
        // Exactly one server notifies each change: the session's owner at the change's revision.
        if (session.OwnerAt(change.revision) != self) continue;
        if (connection == nullptr) {
          auto it = m_connections.find(session.callerId);
          if (it == m_connections.end()) {
            const ServerUser *known = FindUser(users, session.login);
            if (known == nullptr) return;
            Connection made;
            made.callerId = session.callerId;
            made.address = session.address;
            made.login = session.login;
            made.user = CUserInfo{known->name, known->groups, known->admin};
            made.passwordHash = known->passwordHash;
            made.lastRequest = std::chrono::steady_clock::now();
            made.verified = false;
            it = m_connections.emplace(session.callerId, std::move(made)).first;
          }
          connection = &it->second;
        }
        if (!MayHearChange(connection->user, change)) continue;
        for (const auto &entry : session.requests) {
          const CSharedRequest &request = entry.second;
          if (request.onChange && !change.changed) continue;
          if (!WatchMatchesCanonical(request.section, itemPaths[i], change)) continue;
          if (!connection->sender) {
            connection->sender.reset(new CNotificationSender(connection->callerId, connection->address,
                                                             m_notify, m_senderPool.get()));
          }
          if (!headers[i])
            headers[i] = std::make_shared<const ChangeHeader>(
                ChangeHeader{change.action, change.parentPath, change.name});
          PendingNotification n;
          n.requestId = entry.first;
          n.change = headers[i];
          if (request.rich) {
            std::shared_ptr<const std::string> &data = rich[i][static_cast<size_t>(request.data)];
            if (!data)
              data =
                  std::make_shared<const std::string>(RichText(static_cast<RichData>(request.data), change));
            n.data = data;
          }
          if (connection->sender->Enqueue(std::move(n)) == CNotificationSender::EnqueueResult::kStartFailed)
            failed.push_back(session.callerId);
        }
      }
    } catch (const std::exception &) {
      failed.push_back(session.callerId);
    }
  });
  for (uint32_t id : failed) SHD_SLOG("notifications for caller %u dropped", id);
}

void CConnectionTable::ExpireShared() {
  const auto now = std::chrono::steady_clock::now();
  m_shared->Maintain();
  std::vector<EndedSession> ending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      CSharedSession session;
      if (!m_shared->Find(it->first, &session)) {
        // Ended on another server (or its lease ran out): this server's copy goes too.
        RetireLocked(&it->second);
        it = m_connections.erase(it);
        continue;
      }
      Connection &connection = it->second;
      if (session.Owner() == m_shared->Self()) {
        // The liveness rules are the owner's.
        if (m_sessionTimeout > 0 && now - connection.lastRequest >= std::chrono::seconds(m_sessionTimeout)) {
          ending.push_back(EndedSession{it->first, true, true, session.requestCount, session.address});
        } else {
          std::chrono::steady_clock::duration during{};
          if (m_listenerDeadAfter > 0 && connection.sender && session.requestCount > 0 &&
              connection.sender->Unreachable(&during) &&
              during >= std::chrono::seconds(m_listenerDeadAfter)) {
            ending.push_back(EndedSession{it->first, m_listenerDeadEndsSession, false, session.requestCount,
                                          session.address});
          }
        }
      } else if (connection.sender && connection.sender->Idle()) {
        // Another server notifies it now; what was queued here has gone out.
        connection.sender->RequestStop();
        m_retired.push_back(std::move(connection.sender));
      }
      ++it;
    }
  }
  // A session this server took over without a request of its own yet starts its time now.
  std::vector<uint32_t> adopted;
  m_shared->Visit([&](const CSharedSession &session) {
    if (session.Owner() == m_shared->Self()) adopted.push_back(session.callerId);
  });
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Users users = CurrentUsers();
    for (uint32_t id : adopted) {
      if (m_connections.count(id) != 0) continue;
      CSharedSession session;
      if (!m_shared->Find(id, &session)) continue;
      const ServerUser *known = FindUser(users, session.login);
      Connection made;
      made.callerId = id;
      made.address = session.address;
      made.login = session.login;
      if (known) made.user = CUserInfo{known->name, known->groups, known->admin};
      if (known) made.passwordHash = known->passwordHash;
      made.lastRequest = now;
      made.verified = false;
      m_connections.emplace(id, std::move(made));
    }
  }
  for (const EndedSession &e : ending) {
    const int rc = e.session ? m_shared->End(e.callerId) : m_shared->RemoveAllRequests(e.callerId);
    if (rc != kOk) continue;  // tried again at the next round
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_connections.find(e.callerId);
      if (it != m_connections.end()) {
        RetireLocked(&it->second);
        if (e.session) m_connections.erase(it);
      }
    }
    LogEnded(e, m_sessionTimeout, m_listenerDeadAfter);
  }
}

void CConnectionTable::EndEverySession() {
  if (m_shared) m_shared->EndAll();
  Clear();
}

bool CConnectionTable::DrainSenders(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool idle = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto &entry : m_connections) {
        if (entry.second.sender && !entry.second.sender->Idle()) idle = false;
      }
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace shd
