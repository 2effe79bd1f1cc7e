/*
 * Keeps the server's open connections in memory: who is logged in, which notification requests
 * each one holds, and the sender that posts to its listener. Connect verifies the password and
 * hands out a random caller ID; Authenticate checks that ID with the login and password of a
 * request, and Notify matches tree changes against the stored requests and queues them on the
 * senders. One mutex guards the connections, the request owners and the retired senders. Ending a
 * connection only stops its sender; Reap or the destructor joins it later, outside the mutex. The
 * users are a separate immutable snapshot that SetUsers replaces.
 */
#include "server/connection_table.h"

#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <exception>

#include "server/server_log.h"

namespace shd {

namespace {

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

// Case does not matter, and an empty text counts as "value". On false *data is left as it was.
bool ParseRichData(const std::string &text, RichData *data) {
  if (text.empty() || strcasecmp(text.c_str(), "value") == 0) return *data = RichData::kValue, true;
  if (strcasecmp(text.c_str(), "type") == 0) return *data = RichData::kType, true;
  if (strcasecmp(text.c_str(), "path") == 0) return *data = RichData::kPath, true;
  return false;
}

std::string RichText(RichData data, const CTreeChange &change) {
  switch (data) {
    case RichData::kType:
      return change.isValue ? CRegistryTree::TypeName(change.type) : "directory";
    case RichData::kPath:
      return CRegistryTree::ItemPath(change);
    case RichData::kValue:
      break;
  }
  return change.valueText;
}

// The highest iteration count among the users, with kMinIterations as the floor, so an empty list
// still gives a usable count. It sets the work CheckLogin spends on an unknown login.
unsigned MostIterations(const std::vector<ServerUser> &users) {
  unsigned most = CPasswordHash::kMinIterations;
  for (const ServerUser &u : users) most = std::max(most, CPasswordHash::Iterations(u.passwordHash));
  return most;
}

}  // namespace

// Members are initialised in declaration order, so m_notify has to be declared ahead of
// m_senderPool, which is built from it. The values in m_notify are matched by position to the
// fields of NotifyOptions: a field added or moved there shifts them here.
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

// Clear stops the senders without waiting and Reap joins those that have finished. The rest may
// still be in an attempt, so they are swapped out and joined with the mutex released.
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

// The match is exact, and the first entry wins if a name occurs twice. The pointer leads into the
// snapshot, so it is valid only while the caller holds `users`.
const ServerUser *CConnectionTable::FindUser(const Users &users, const std::string &login) {
  for (const ServerUser &u : *users) {
    if (u.name == login) return &u;
  }
  return nullptr;
}

// One snapshot serves the whole check, so a SetUsers running at the same time cannot free the
// entry `found` points to. *user is written only on success, as a copy that outlives the snapshot.
bool CConnectionTable::CheckLogin(const std::string &login, const std::string &password,
                                  ServerUser *user) const {
  const Users users = CurrentUsers();
  const ServerUser *found = FindUser(users, login);
  if (found == nullptr) {
    // An unknown login costs hashing work too, so that a quick refusal does not tell the client
    // which logins exist.
    CPasswordHash::DummyVerify(password, m_dummyIterations.load());
    return false;
  }
  if (!CPasswordHash::Verify(found->passwordHash, password)) return false;
  *user = *found;
  return true;
}

void CConnectionTable::SetUsers(std::vector<ServerUser> users) {
  // Has to come first: the next statement moves the list away.
  m_dummyIterations.store(MostIterations(users));
  // The new list appears whole, by one atomic pointer store. A thread still working with the old
  // snapshot goes on with it, and its last holder frees it.
  std::atomic_store(&m_users, Users(std::make_shared<const std::vector<ServerUser>>(std::move(users))));
}

// Draws random 32-bit IDs until one is free in the map that forCaller selects. 0 means that no ID
// could be made, so a drawn 0 is thrown away. The caller holds m_mutex and must insert the ID
// before releasing it, or another thread could be given the same one.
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
    SHD_SLOG("Connect refused for '%s': caller address is not an http(s) URL", login.c_str());
    return kInvalidArgument;
  }
  // PBKDF2 runs outside the lock: it is slow on purpose.
  ServerUser user;
  if (!CheckLogin(login, password, &user)) {
    SHD_SLOG("Connect refused: bad login or password for '%s'", login.c_str());
    return kBadLogin;
  }
  Connection connection;
  connection.address = callerAddress;
  connection.login = login;
  // Authenticate compares this digest, so the slow password check is not repeated for each
  // request. The stored passwordHash beside it serves to notice a later change of password.
  connection.credential = CPasswordHash::Credential(password);
  connection.user = CUserInfo{user.name, user.groups, user.admin};
  connection.passwordHash = user.passwordHash;
  connection.lastRequest = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  // The limit, the new ID and the insertion share one lock, so two clients cannot both take the
  // last place: with a limit of 100 and 100 connections open, the next one gets kLimitReached.
  if (m_connections.size() >= m_maxConnections) {
    SHD_SLOG("Connect refused for '%s': %zu connections open", login.c_str(), m_connections.size());
    return kLimitReached;
  }
  connection.callerId = NewIdLocked(true);
  if (connection.callerId == 0) return kInternalError;
  *callerId = connection.callerId;
  m_connections.emplace(connection.callerId, std::move(connection));
  SHD_SLOG("caller %u connected as '%s'", *callerId, login.c_str());
  return kOk;
}

// A wrong ID, login or password gives the same result, and null texts count as empty. Success
// renews lastRequest, which Expire measures from, and fills *user with the groups and admin flag
// of the current settings, not those seen at Connect.
int CConnectionTable::Authenticate(uint32_t callerId, const char *login, const char *password,
                                   CUserInfo *user) const {
  const std::string loginText = login ? login : "";
  const CPasswordHash::Digest credential = CPasswordHash::Credential(password ? password : "");
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end() || it->second.login != loginText ||
      !CPasswordHash::Equal(it->second.credential, credential)) {
    SHD_SLOG("request refused: caller %u not authenticated", callerId);
    return kNotAuthenticated;
  }
  // The user as the settings know it now: removed, or with another password, ends the session.
  const Users users = CurrentUsers();
  const ServerUser *current = FindUser(users, loginText);
  // The refused connection stays in the table until Disconnect, Expire or Clear takes it out.
  if (current == nullptr || current->passwordHash != it->second.passwordHash) {
    SHD_SLOG("request refused: caller %u: user '%s' removed or its password changed", callerId,
             loginText.c_str());
    return kNotAuthenticated;
  }
  *user = CUserInfo{current->name, current->groups, current->admin};
  it->second.lastRequest = std::chrono::steady_clock::now();
  return kOk;
}

// Works without a connection, so the password goes through the full slow check on each call.
int CConnectionTable::CheckAdministrator(const char *login, const char *password) const {
  ServerUser user;
  if (!CheckLogin(login ? login : "", password ? password : "", &user)) return kBadLogin;
  return user.admin ? kOk : kNotAdministrator;
}

// Cuts a connection's ties to the rest of the table, with m_mutex held. The owner entries go first
// because their IDs are read from connection->requests. Moving the sender to m_retired leaves
// connection->sender null; its thread is not waited for here, since that could hold the mutex for
// a whole network attempt. Removing the connection itself is left to the caller.
void CConnectionTable::RetireLocked(Connection *connection) {
  for (const auto &entry : connection->requests) m_requestOwner.erase(entry.first);
  connection->requests.clear();
  if (connection->sender) {
    connection->sender->RequestStop();
    m_retired.push_back(std::move(connection->sender));
  }
}

int CConnectionTable::Disconnect(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end()) return kNotAuthenticated;
  RetireLocked(&it->second);
  m_connections.erase(it);
  SHD_SLOG("caller %u disconnected", callerId);
  return kOk;
}

// A request is held in two maps that must agree: the connection's own, which Notify walks, and
// m_requestOwner, which lets RemoveRequest find the connection from the request ID alone.
// *requestId stays 0 unless the result is kOk.
int CConnectionTable::AddRequest(uint32_t callerId, const std::string &section, bool onChange, bool rich,
                                 const std::string &requestedData, uint32_t *requestId) {
  *requestId = 0;
  Request request;
  request.onChange = onChange;
  request.rich = rich;
  // The length is bounded before CanonicalPath works on the text. The canonical form is what
  // Notify later hands to MatchesCanonical.
  if (section.size() > kMaxSectionBytes) return kTooLarge;
  int rc = CRegistryTree::CanonicalPath(section, &request.section);
  if (rc != kOk) return rc;
  if (rich && !ParseRichData(requestedData, &request.data)) return kInvalidArgument;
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

// Both map entries go under one lock. Notifications of this request that are already queued stay
// with the sender and may still be delivered.
int CConnectionTable::RemoveRequest(uint32_t requestId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto owner = m_requestOwner.find(requestId);
  if (owner == m_requestOwner.end()) return kRequestNotFound;
  auto it = m_connections.find(owner->second);
  if (it != m_connections.end()) it->second.requests.erase(requestId);
  m_requestOwner.erase(owner);
  return kOk;
}

// Unlike RetireLocked this keeps the sender, so its queue still goes out and later requests of the
// connection use it again.
int CConnectionTable::RemoveAllRequests(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(callerId);
  if (it == m_connections.end()) return kNotAuthenticated;
  for (const auto &entry : it->second.requests) m_requestOwner.erase(entry.first);
  it->second.requests.clear();
  return kOk;
}

// Queues one notification for each pair of change and matching request: 2 changes that both match
// 3 requests of a connection give 6. Nothing is posted here, and no exception may leave, because
// the tree has already been changed.
void CConnectionTable::Notify(const std::vector<CTreeChange> &changes) noexcept {
  if (changes.empty()) return;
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
    for (size_t i = 0; i < changes.size(); ++i) shared[i].itemPath = CRegistryTree::ItemPath(changes[i]);
  } catch (const std::exception &) {
    SHD_SLOG("notifications of %zu changes dropped: out of memory", changes.size());
    return;
  }
  // Keeps a failure for logging once the mutex is released. It must not throw: one of its calls
  // sits in a catch block, from where an exception would leave this noexcept function and end the
  // process.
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
      // Without an address there is nowhere to post, so such a connection may hold requests but
      // gets no sender.
      if (connection.requests.empty() || connection.address.empty()) continue;
      // The try is inside the loop over connections, so a failure costs one connection its
      // remaining notifications and the next one is still served. A shared part whose construction
      // failed is still null and is tried again then.
      try {
        for (size_t i = 0; i < changes.size(); ++i) {
          const CTreeChange &change = changes[i];
          if (!CRegistryTree::MayHear(connection.user, change)) continue;
          Shared &made = shared[i];
          for (const auto &req : connection.requests) {
            const Request &request = req.second;
            if (request.onChange && !change.changed) continue;
            if (!CRegistryTree::MatchesCanonical(request.section, made.itemPath, change)) continue;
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
              // A reference into `made`, so the text built here also serves later requests for the
              // same data. The enumerators index an array of 3; a further RichData value would
              // need a larger one.
              std::shared_ptr<const std::string> &data = made.rich[static_cast<int>(request.data)];
              if (!data) data = std::make_shared<const std::string>(RichText(request.data, change));
              n.data = data;
            }
            const CNotificationSender::EnqueueResult queued = connection.sender->Enqueue(std::move(n));
            // Drops for a full queue are not noted here, because the sender counts and logs those
            // itself.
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

// False for an unknown caller and also for one whose sender does not exist, for instance before
// its first matching change. The three figures are read one after another, so the sender may move
// on between them.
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

// The partition puts running senders in front so that one erase cuts off the finished ones: with A
// running, B finished and C running, the order becomes A, C, B, and B is taken out.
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
  // Joined outside the mutex so that other calls are not held up. The drop counts are saved
  // afterwards, as the senders are destroyed on return.
  for (auto &sender : done) sender->Join();
  unsigned long long dropped = 0;
  for (auto &sender : done) dropped += sender->DroppedCount();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_retiredDropped += dropped;
}

// A drop is counted in a live sender, in a retired one not yet reaped, or in m_retiredDropped once
// its sender is gone; the total adds all three.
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

// Applies two time limits, each switched off by 0. With a session timeout of 600, a connection
// last used exactly 600 s ago ends.
void CConnectionTable::Expire() {
  const auto now = std::chrono::steady_clock::now();
  struct Ended {
    uint32_t callerId;
    bool session;  // the caller ID is gone (else only its notification requests)
    bool silent;   // for want of requests (else its listener is unreachable)
    size_t requests;
    std::string address;
  };
  std::vector<Ended> ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      Connection &connection = it->second;
      // A connection renewed after `now` was taken gives a negative difference and stays.
      if (m_sessionTimeout > 0 && now - connection.lastRequest >= std::chrono::seconds(m_sessionTimeout)) {
        ended.push_back(
            Ended{connection.callerId, true, true, connection.requests.size(), connection.address});
        RetireLocked(&connection);
        it = m_connections.erase(it);
        continue;
      }
      std::chrono::steady_clock::duration during{};
      if (m_listenerDeadAfter > 0 && connection.sender && !connection.requests.empty() &&
          connection.sender->Unreachable(&during) && during >= std::chrono::seconds(m_listenerDeadAfter)) {
        // Recorded before RetireLocked, which empties the requests being counted.
        ended.push_back(Ended{connection.callerId, m_listenerDeadEndsSession, false,
                              connection.requests.size(), connection.address});
        RetireLocked(&connection);
        // If the session is kept, its sender is now null and its requests are gone, so the next
        // pass does not report it again. A later request can bring a new sender.
        if (m_listenerDeadEndsSession) {
          it = m_connections.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // One line each: the caller ID, or its requests, are gone, so nothing logs it again.
  for (const Ended &e : ended) {
    if (e.silent) {
      SHD_SLOG(
          "caller %u expired: no request for %d s (session_timeout); %zu notification request(s) dropped",
          e.callerId, m_sessionTimeout, e.requests);
    } else {
      SHD_SLOG(
          "caller %u: notification listener %s unreachable for %d s (listener_dead_after): %zu notification "
          "request(s) dropped%s",
          e.callerId, e.address.c_str(), m_listenerDeadAfter, e.requests,
          e.session ? ", caller ID closed" : "");
    }
  }
}

size_t CConnectionTable::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}

}  // namespace shd
