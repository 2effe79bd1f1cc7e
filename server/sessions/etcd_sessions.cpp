/*
 * Keeps a copy in memory of the sessions, requests, notified marks and running servers that etcd
 * holds, and makes the changes to sessions and requests. A change goes to the store first and is
 * then put into the copy by ApplyLocked, at the revision the store gave it. The watch's events
 * come through OnEvent to the same method, which compares revisions, so either may arrive first.
 * Reset loads the copy anew, and Reached tells how far the watch has come, which ends the waits in
 * WaitReached. m_mutex guards the copy and is let go before a call to the store, so what was read
 * under it must be looked up again afterwards.
 */
#include "server/sessions/etcd_sessions.h"

#include <cstdio>
#include <thread>

#include "server/sessions/etcd_session_records.h"
#include "server/stores/field_codec.h"
#include "server/base/result_codes.h"
#include "server/base/server_log.h"

namespace shd {

namespace {

using nlohmann::json;
using namespace session_records;

// Owners kept per session: enough to tell the owner of any change still being notified.
constexpr size_t kOwnersKept = 16;

}  // namespace

// The prefix and "session/" are joined as they are, so a separator between them has to be part of
// options.prefix.
CEtcdSessions::CEtcdSessions(const CEtcdOptions &options, std::string self, int leaseTtl, Guarded guarded,
                             WaitView waitView)
    : m_client(options),
      m_root(options.prefix + "session/"),
      m_self(std::move(self)),
      m_leaseTtl(leaseTtl),
      m_guarded(std::move(guarded)),
      m_waitView(std::move(waitView)) {}

CEtcdSessions::~CEtcdSessions() = default;

// The ID is padded to the eight digits that ParseHex8 reads back: 255 gives "c/000000ff" after the
// root. The ninth byte is the terminator.
std::string CEtcdSessions::CallerKey(uint32_t id) const {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", id);
  return m_root + "c/" + text;
}

std::string CEtcdSessions::RequestKey(uint32_t id) const {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", id);
  return m_root + "q/" + text;
}

std::string CEtcdSessions::NotifiedKey(uint32_t id) const {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", id);
  return m_root + "n/" + text;
}

// Tries again every 50 ms until the store answers or refuses, or commitTimeoutMs has passed. The
// deadline is looked at after a try, so at least one is made. A try whose answer was lost may have
// taken effect, so the same body can reach the store twice: callers that create something must
// recognise their own earlier write.
CEtcdClient::Outcome CEtcdSessions::Send(const std::string &path, const json &body, json *answer) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_client.Options().commitTimeoutMs);
  std::string error;
  for (;;) {
    const CEtcdClient::Outcome outcome = m_client.Post(path, body, answer, &error);
    if (outcome == CEtcdClient::kAnswered) return outcome;
    if (outcome == CEtcdClient::kRefused || std::chrono::steady_clock::now() > deadline) {
      SHD_SLOG_ERROR("sessions in etcd: %s failed: %s", path.c_str(), error.c_str());
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- The copy ----

void CEtcdSessions::ApplyLocked(const std::string &key, const std::string *value, int64_t revision,
                                int64_t lease) {
  // Deletions made by this server are noted in m_deleted, because the watch may still deliver
  // older puts of the same key. With a key deleted at 120, a put of revision 115 arriving late
  // would otherwise bring it back.
  auto deleted = m_deleted.find(key);
  if (deleted != m_deleted.end() && deleted->second >= revision) return;  // an older event of a key gone here
  // The key must begin with m_root. After it, "c/000000ff" splits into kind "c/" and name
  // "000000ff"; the std::min keeps the position inside a key with fewer than two characters left.
  const std::string kind = key.substr(m_root.size(), 2);
  const std::string name = key.substr(m_root.size() + std::min(key.size() - m_root.size(), size_t(2)));
  // Server names are not hex IDs, so these keys are dealt with before ParseHex8 would turn them
  // away.
  if (kind == "i/") {
    if (value)
      m_instances[name] = revision;
    else
      m_instances.erase(name);
    return;
  }
  uint32_t id = 0;
  if (!ParseHex8(name, &id)) return;
  if (kind == "n/") {
    auto it = m_sessions.find(id);
    // A mark is kept inside its session, so one for an unknown session is dropped.
    if (it == m_sessions.end() || it->second.notifiedKeyRevision >= revision) return;
    CNotifiedMark mark;
    if (value && !DecodeNotified(*value, &mark)) return;
    mark.callerId = id;
    it->second.notified = mark;
    // 0 stands for no mark key in the store; MoveLocked then demands that the key does not exist.
    it->second.notifiedKeyRevision = value ? revision : 0;
    return;
  }
  if (kind == "c/") {
    auto it = m_sessions.find(id);
    if (!value) {
      // A deletion older than the record held is out of date: one of revision 120 leaves a record
      // of 130 alone.
      if (it == m_sessions.end() || it->second.revision > revision) return;
      // m_requests is an index over the sessions' own request maps, so both must lose the entries
      // together.
      for (const auto &request : it->second.requests) m_requests.erase(request.first);
      m_sessions.erase(it);
      return;
    }
    SessionFields record;
    if (!DecodeSession(*value, &record)) return;
    if (it != m_sessions.end() && it->second.revision >= revision) return;
    // Updates a known session in place: its requests, mark and earlier owners outlive a new put of
    // the record, such as a move to another server.
    CSessionRecord &session = m_sessions[id];
    session.callerId = id;
    session.login = record.login;
    session.address = record.address;
    session.lease = lease;
    session.revision = revision;
    // Only a change of owner adds an entry, with the revision from which the new owner has the
    // session. Owners (100, A) and (140, B) mean that A had it from 100 and B from 140.
    if (session.owners.empty() || session.owners.back().second != record.owner) {
      session.owners.emplace_back(revision, record.owner);
      if (session.owners.size() > kOwnersKept) session.owners.erase(session.owners.begin());
      // A resume point left by MoveLocked is used once, together with the entry that makes this
      // server the owner. Moves to other servers leave it untouched.
      auto taking = record.owner == m_self ? m_takingOver.find(id) : m_takingOver.end();
      if (taking != m_takingOver.end()) {
        session.resumeFrom = taking->second.first;
        session.resumeSkip = taking->second.second;
        session.resumeAt = revision;
        m_takingOver.erase(taking);
      }
    }
  } else if (kind == "q/") {
    // A deletion carries no value and so no caller ID; the index entry (caller, revision) leads to
    // the session that holds the request.
    auto known = m_requests.find(id);
    if (!value) {
      if (known == m_requests.end() || known->second.second > revision) return;
      auto session = m_sessions.find(known->second.first);
      if (session != m_sessions.end()) session->second.requests.erase(id);
      m_requests.erase(known);
      return;
    }
    CRequestRecord request;
    if (!DecodeRequest(*value, &request)) return;
    request.id = id;
    request.revision = revision;
    if (known != m_requests.end() && known->second.second >= revision) return;
    auto session = m_sessions.find(request.callerId);
    if (session == m_sessions.end()) return;  // its session is gone: the request goes with its lease
    m_requests[id] = {request.callerId, revision};
    session->second.requests[id] = std::move(request);
  }
}

void CEtcdSessions::Reset(const std::vector<Kv> &kvs, int64_t revision) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Set by the first load and kept through later ones, as StartRevision reports it.
  if (m_start == 0) m_start = revision;
  m_reached = std::max(m_reached, revision);
  // Woken waiters still need m_mutex, so they go on only once the new copy is complete.
  m_reachedWake.notify_all();
  // Owner histories go too: after a load a session has one owner entry, at its record's revision.
  // m_takingOver stays, for a move that is under way.
  m_sessions.clear();
  m_requests.clear();
  m_instances.clear();
  m_deleted.clear();
  // Sessions before their requests and marks (the c/ keys sort first, but the caller may give any
  // order).
  for (int pass = 0; pass < 2; ++pass) {
    for (const Kv &kv : kvs) {
      const bool request =
          kv.key.compare(m_root.size(), 2, "q/") == 0 || kv.key.compare(m_root.size(), 2, "n/") == 0;
      // The first pass takes sessions and servers, the second requests and marks, since
      // ApplyLocked drops a request or mark whose session it does not know.
      if (request == (pass == 1)) ApplyLocked(kv.key, &kv.value, kv.revision, kv.lease);
    }
  }
}

// A null value is a deletion. The event does not move m_reached, since more events of the same
// revision may follow; Reached does that.
void CEtcdSessions::OnEvent(const std::string &key, const std::string *value, int64_t revision,
                            int64_t lease) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ApplyLocked(key, value, revision, lease);
}

// To be called once the events up to `revision` have been passed to OnEvent: waiters then rely on
// the copy having them.
void CEtcdSessions::Reached(int64_t revision) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reached = std::max(m_reached, revision);
  m_reachedWake.notify_all();
  // No older put can follow for a deletion at or below this revision, so its note is dropped: one
  // of 120 goes at Reached(120) but stays at Reached(119).
  for (auto it = m_deleted.begin(); it != m_deleted.end();) {
    it = it->second <= revision ? m_deleted.erase(it) : std::next(it);
  }
}

// Copies field by field so that the request map, which may be large, is copied only when asked
// for; requestCount is set either way. The caller gets its own copy and needs no lock to read it.
bool CEtcdSessions::Find(uint32_t callerId, CSessionRecord *session, bool withRequests) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(callerId);
  if (it == m_sessions.end()) return false;
  const CSessionRecord &found = it->second;
  session->callerId = found.callerId;
  session->login = found.login;
  session->address = found.address;
  session->lease = found.lease;
  session->revision = found.revision;
  session->owners = found.owners;
  session->notified = found.notified;
  session->notifiedKeyRevision = found.notifiedKeyRevision;
  session->resumeFrom = found.resumeFrom;
  session->resumeSkip = found.resumeSkip;
  session->resumeAt = found.resumeAt;
  session->requests.clear();
  session->requestCount = found.requests.size();
  if (withRequests) session->requests = found.requests;
  return true;
}

// A miss in the copy may only mean that the watch is behind. The store is asked, and if it has the
// key, the copy is given up to 5 seconds to reach the revision of that answer. False can therefore
// also mean that the store failed or the wait ran out.
bool CEtcdSessions::Lookup(uint32_t callerId, CSessionRecord *session) {
  if (Find(callerId, session, false)) return true;
  json answer;
  if (Send("/v3/kv/range", {{"key", Base64Encode(CallerKey(callerId))}}, &answer) != CEtcdClient::kAnswered)
    return false;
  if (!answer.contains("kvs") || answer["kvs"].empty()) return false;
  WaitReached(JsonInt(answer["header"]["revision"]), 5000);
  return Find(callerId, session, false);
}

// Answers from the copy when it can, and otherwise reads the store once and looks a second time. A
// store that does not answer gives kNone, as an unknown session does.
CSessionStore::Holding CEtcdSessions::Holds(uint32_t callerId, const std::string &login) {
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_sessions.find(callerId);
      if (it != m_sessions.end()) {
        // The login is checked before the owner, so a wrong login learns nothing of where the
        // session is held.
        if (it->second.login != login) return Holding::kOtherLogin;
        return it->second.Owner() == m_self ? Holding::kOwnedHere : Holding::kOwnedElsewhere;
      }
    }
    if (pass == 1) break;
    // Not in the copy: a session opened on another server a moment ago, as Lookup finds it.
    json answer;
    if (Send("/v3/kv/range", {{"key", Base64Encode(CallerKey(callerId))}}, &answer) != CEtcdClient::kAnswered)
      return Holding::kNone;
    if (!answer.contains("kvs") || answer["kvs"].empty()) return Holding::kNone;
    WaitReached(JsonInt(answer["header"]["revision"]), 5000);
  }
  return Holding::kNone;
}

// The read is made for its header alone, hence count_only: it gives the store's present revision,
// and once the copy has reached it, writes finished before this call are in it. A wait that runs
// out is not reported; Find then returns what the copy has.
bool CEtcdSessions::Current(uint32_t callerId, CSessionRecord *session) {
  json answer;
  if (Send("/v3/kv/range", {{"key", Base64Encode(CallerKey(callerId))}, {"count_only", true}}, &answer) !=
      CEtcdClient::kAnswered)
    return false;
  WaitReached(JsonInt(answer["header"]["revision"]), 5000);
  return Find(callerId, session, true);
}

// Takes m_mutex itself, so the caller must not hold it. Nothing tells a timeout from success,
// which is why callers look in the copy again.
void CEtcdSessions::WaitReached(int64_t revision, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_reachedWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_reached >= revision; });
}

size_t CEtcdSessions::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sessions.size();
}

// `visit` runs under m_mutex: it must not call a method here that locks it, nor keep the reference
// after it returns.
void CEtcdSessions::Visit(const std::function<void(const CSessionRecord &)> &visit) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto &entry : m_sessions) visit(entry.second);
}

// ---- Changes ----

int CEtcdSessions::Create(const std::string &login, const std::string &address, size_t limit,
                          uint32_t *callerId) {
  *callerId = 0;
  // The cluster's count as this server's copy has it (sessions opened elsewhere a moment ago may
  // not be in it yet).
  if (Count() >= limit) return kLimitReached;
  json answer;
  // The lease comes first because the record is put on it. Being new, it also marks the record as
  // this call's own.
  if (Send("/v3/lease/grant", {{"TTL", std::to_string(m_leaseTtl)}}, &answer) != CEtcdClient::kAnswered)
    return kStoreError;
  const int64_t lease = JsonInt(answer.value("ID", json("0")));
  if (lease == 0) return kStoreError;
  const std::string record = EncodeSession(login, address, m_self);
  // A random ID that no session has: the transaction puts it only while the key has never been
  // created (a try whose answer was lost shows itself by the record holding this lease).
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint32_t id = RandomId();
    // An ID of 0 is taken as a failure to get one, and ends the tries.
    if (id == 0) break;
    const std::string key = CallerKey(id);
    json txn = {{"compare", json::array({Compare(key, "CREATE", "EQUAL", 0)})},
                {"success", json::array({Put(key, record, lease)})},
                {"failure", json::array({Range(key)})}};
    if (Send("/v3/kv/txn", txn, &answer) != CEtcdClient::kAnswered) break;
    int64_t revision = JsonInt(answer["header"]["revision"]);
    bool made = answer.value("succeeded", false);
    if (!made) {
      const json *kv = FirstKv(answer, 0);
      if (kv && JsonInt(kv->value("lease", json("0"))) == lease) {
        made = true;
        // The header has the store's present revision, not that of the earlier put. If that try
        // wrote at 200 and the header says 207, noting 207 would make a later MOD compare in
        // MoveLocked fail.
        revision = JsonInt((*kv)["mod_revision"]);
      }
    }
    // The ID belongs to another session: try a new one on the same lease.
    if (!made) continue;
    {
      // Applied at once so that the session is found here before the watch brings it; the watch's
      // event then has the same revision and is ignored.
      std::lock_guard<std::mutex> lock(m_mutex);
      ApplyLocked(key, &record, revision, lease);
    }
    *callerId = id;
    return kOk;
  }
  int64_t ignored = 0;
  // Frees the lease instead of letting it run out, and with it a record that an unanswered try may
  // have put.
  Revoke(lease, &ignored);
  return kStoreError;
}

// Called with the lock held and returns with it held, but lets it go around each transaction, so
// iterators into m_sessions do not survive the call. IDs not in the copy are skipped. Groups
// commit one by one: when a later one fails, the sessions of the earlier ones have already moved.
int CEtcdSessions::MoveLocked(std::unique_lock<std::mutex> &lock, const std::vector<uint32_t> &ids,
                              const std::string &owner, bool takeOver) {
  // One guarded transaction per group: each record is put again with the new owner, on its own
  // lease, while it is as this server saw it.
  const size_t group = std::max<size_t>(1, (m_client.Options().maxTxnOps - 4) / 2);
  // With maxTxnOps at 128 a group is (128 - 4) / 2 = 62 sessions. A take-over needs two compares
  // for each, 124 in all, which stays within the limit.
  for (size_t start = 0; start < ids.size(); start += group) {
    json compares = json::array(), ops = json::array();
    std::vector<std::pair<std::string, std::string>> puts;
    std::vector<int64_t> leases;
    std::vector<uint32_t> taking;
    for (size_t i = start; i < ids.size() && i < start + group; ++i) {
      auto it = m_sessions.find(ids[i]);
      if (it == m_sessions.end()) continue;
      const CSessionRecord &s = it->second;
      const std::string key = CallerKey(s.callerId);
      // Fails the whole group if a record was written after this copy saw it, so a newer owner is
      // not overwritten.
      compares.push_back(Compare(key, "MOD", "EQUAL", s.revision));
      // Taken over from the notified mark as this copy has it: it must be the last one.
      if (takeOver && s.notifiedKeyRevision != 0)
        compares.push_back(Compare(NotifiedKey(s.callerId), "MOD", "EQUAL", s.notifiedKeyRevision));
      else if (takeOver)
        compares.push_back(Compare(NotifiedKey(s.callerId), "CREATE", "EQUAL", 0));
      if (takeOver) {
        // Everything the gone owner had not notified (after its mark, or since it owned the
        // session when it left none) is this server's: set with the move's owner entry, by
        // whichever applies it first here (this thread or the watch).
        const int64_t since = s.owners.empty() ? 0 : s.owners.back().first;
        // With the owner there since 100, a mark (140, partial 3) resumes at (140, 3). A mark at
        // 90 dates from an earlier owner, so the start is (100, 0).
        m_takingOver[s.callerId] = s.notified.revision >= since
                                       ? std::make_pair(s.notified.revision, s.notified.partial)
                                       : std::make_pair(since, uint64_t{0});
        taking.push_back(s.callerId);
      }
      puts.emplace_back(key, EncodeSession(s.login, s.address, owner));
      leases.push_back(s.lease);
      ops.push_back(Put(key, puts.back().second, s.lease));
    }
    if (ops.empty()) continue;
    // The watch needs m_mutex to bring the copy forward while the transaction runs.
    lock.unlock();
    int64_t revision = 0;
    const int rc = m_guarded(compares, ops, &revision);
    lock.lock();
    if (rc != kOk) {
      // A resume point left behind would be picked up by a later, unrelated move of the session to
      // this server.
      for (uint32_t id : taking) m_takingOver.erase(id);
      return rc;
    }
    // Where the watch was faster, the equal revision makes this a no-op. Resume points not used up
    // by then are dropped below.
    for (size_t i = 0; i < puts.size(); ++i) ApplyLocked(puts[i].first, &puts[i].second, revision, leases[i]);
    for (uint32_t id : taking) m_takingOver.erase(id);
  }
  return kOk;
}

// Moves the session here whoever owns it, without takeOver: the mark is not compared and no resume
// point is set. The session is looked up anew on each try, because the lock was let go in between.
// After 32 tries that lost to other writes it gives up with kStoreError.
int CEtcdSessions::Adopt(uint32_t callerId) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto it = m_sessions.find(callerId);
    if (it == m_sessions.end()) return kNotAuthenticated;
    if (it->second.Owner() == m_self) return kOk;
    const int rc = MoveLocked(lock, {callerId}, m_self);
    if (rc == kOk || rc == kStoreError) {
      if (rc == kOk) SHD_SLOG("caller %u: this server notifies it from now on", callerId);
      return rc;
    }
    // Let go for the wait, since the view can hardly advance while the watch is kept from the
    // copy.
    lock.unlock();
    // Another write came first (the tree's head moved, or the session changed): once this
    // server has taken it in, look again.
    if (rc == kConflict)
      m_waitView(5000);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  return kStoreError;
}

// `revision` is set only on success. A failure does not prove that the lease still exists, so End
// checks the record itself.
int CEtcdSessions::Revoke(int64_t lease, int64_t *revision) {
  json answer;
  if (Send("/v3/lease/revoke", {{"ID", std::to_string(lease)}}, &answer) != CEtcdClient::kAnswered) {
    // A lease already gone (revoked by a try whose answer was lost, or expired) is refused so.
    return kStoreError;
  }
  *revision = JsonInt(answer["header"]["revision"]);
  return kOk;
}

int CEtcdSessions::End(uint32_t callerId) {
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(callerId);
    if (it == m_sessions.end()) return kNotAuthenticated;
    lease = it->second.lease;
  }
  // The lease holds the session and its requests: revoking it deletes them all at once.
  int64_t revision = 0;
  if (Revoke(lease, &revision) != kOk) {
    // Gone already (expired, or a lost answer): the record says whether the session is.
    json answer;
    if (Send("/v3/kv/range", {{"key", Base64Encode(CallerKey(callerId))}}, &answer) != CEtcdClient::kAnswered)
      return kStoreError;
    // The record is still there, so the session has not ended, and the copy is left as it is.
    if (answer.contains("kvs") && !answer["kvs"].empty()) return kStoreError;
    // The revision at which the key was seen missing serves as that of the deletion: it is not
    // older than the real one.
    revision = JsonInt(answer["header"]["revision"]);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(callerId);
  if (it != m_sessions.end()) {
    // Collected first, because ApplyLocked removes the session together with its request map.
    std::vector<uint32_t> requests;
    for (const auto &entry : it->second.requests) requests.push_back(entry.first);
    const std::string key = CallerKey(callerId);
    ApplyLocked(key, nullptr, revision, 0);
    m_deleted[key] = revision;
    for (uint32_t id : requests) m_deleted[RequestKey(id)] = revision;
  }
  return kOk;
}

// The IDs are copied out because End locks m_mutex itself. A failure does not stop the rest but is
// reported at the end; a session that ended meanwhile counts as done.
int CEtcdSessions::EndAll() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_sessions) ids.push_back(entry.first);
  }
  int result = kOk;
  for (uint32_t id : ids) {
    const int rc = End(id);
    if (rc == kStoreError) result = rc;
  }
  return result;
}

int CEtcdSessions::AddRequest(const CRequestRecord &given, size_t limit, uint32_t *requestId) {
  *requestId = 0;
  // The count is the session's: what another server added a moment ago counts too, so it is read
  // from the store as it is now, not from the copy the watch may not have brought up to date.
  CSessionRecord session;
  // Current fails both for a store that does not answer and for an unknown session. If the copy
  // still has the session, it is taken to be the store.
  if (!Current(given.callerId, &session))
    return Find(given.callerId, &session, false) ? kStoreError : kNotAuthenticated;
  if (session.requestCount >= limit) return kLimitReached;
  // On the session's lease, the request is deleted with the session when End revokes it or it
  // expires.
  const int64_t lease = session.lease;
  const std::string caller = CallerKey(given.callerId);
  for (int attempt = 0; attempt < 16; ++attempt) {
    CRequestRecord request = given;
    request.id = RandomId();
    if (request.id == 0) break;
    const std::string key = RequestKey(request.id);
    const std::string value = EncodeRequest(request);
    // Only while the session is there, under an ID never used.
    json txn = {{"compare",
                 json::array({Compare(key, "CREATE", "EQUAL", 0), Compare(caller, "VERSION", "GREATER", 0)})},
                {"success", json::array({Put(key, value, lease)})},
                {"failure", json::array({Range(key), Range(caller)})}};
    json answer;
    if (Send("/v3/kv/txn", txn, &answer) != CEtcdClient::kAnswered) return kStoreError;
    int64_t revision = JsonInt(answer["header"]["revision"]);
    bool made = answer.value("succeeded", false);
    if (!made) {
      const json *kv = FirstKv(answer, 0);
      std::string stored;
      // The lease alone proves nothing here, unlike in Create: the session's requests share it.
      // The stored value must match as well.
      if (kv && Base64Decode(kv->value("value", ""), &stored) && stored == value &&
          JsonInt(kv->value("lease", json("0"))) == lease) {
        made = true;  // a try whose answer was lost
        revision = JsonInt((*kv)["mod_revision"]);
      } else if (!FirstKv(answer, 1)) {
        // The second range, of the caller's key, came back empty: the session has ended. Otherwise
        // the ID was taken, and the next try draws another.
        return kNotAuthenticated;
      }
    }
    if (!made) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    ApplyLocked(key, &value, revision, lease);
    *requestId = request.id;
    return kOk;
  }
  return kStoreError;
}

int CEtcdSessions::RemoveRequest(uint32_t requestId) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Goes by the copy alone, so a request the watch has not brought yet is reported as not found.
    if (m_requests.count(requestId) == 0) return kRequestNotFound;
  }
  const std::string key = RequestKey(requestId);
  json answer;
  if (Send("/v3/kv/deleterange", {{"key", Base64Encode(key)}}, &answer) != CEtcdClient::kAnswered)
    return kStoreError;
  const int64_t revision = JsonInt(answer["header"]["revision"]);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Applied before the note in m_deleted: the other way round, ApplyLocked would find a note of
  // the same revision and skip the deletion.
  ApplyLocked(key, nullptr, revision, 0);
  m_deleted[key] = revision;
  return kOk;
}

int CEtcdSessions::RemoveAllRequests(uint32_t callerId) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(callerId);
    if (it == m_sessions.end()) return kNotAuthenticated;
    for (const auto &entry : it->second.requests) ids.push_back(entry.first);
  }
  const size_t group = std::max<size_t>(1, m_client.Options().maxTxnOps - 1);
  // One operation per request: with maxTxnOps at 128 a group is 127, so 300 requests go in
  // transactions of 127, 127 and 46. If one fails, the groups before it stay deleted.
  for (size_t start = 0; start < ids.size(); start += group) {
    json ops = json::array();
    for (size_t i = start; i < ids.size() && i < start + group; ++i)
      ops.push_back({{"request_delete_range", {{"key", Base64Encode(RequestKey(ids[i]))}}}});
    json answer;
    // With no compares the success branch runs in any case.
    if (Send("/v3/kv/txn", {{"success", ops}}, &answer) != CEtcdClient::kAnswered) return kStoreError;
    // The deletions of one transaction share a single revision, which is noted for each key of the
    // group.
    const int64_t revision = JsonInt(answer["header"]["revision"]);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = start; i < ids.size() && i < start + group; ++i) {
      const std::string key = RequestKey(ids[i]);
      ApplyLocked(key, nullptr, revision, 0);
      m_deleted[key] = revision;
    }
  }
  return kOk;
}

}  // namespace shd
