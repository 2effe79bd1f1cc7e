/*
 * Keeps the sessions in a map by caller ID, with each session's requests inside its record, and
 * beside it an index from request ID to caller ID, so that a request can be removed by its ID
 * alone. One mutex guards both maps, and a method that changes requests updates both under a
 * single lock, so they agree whenever the lock is free. IDs are drawn at random and drawn again
 * while taken.
 */
#include "server/sessions/memory_sessions.h"

#include "server/base/result_codes.h"

namespace shd {

int CMemorySessions::Create(const std::string &login, const std::string &address, size_t limit,
                            uint32_t *callerId) {
  *callerId = 0;
  CSessionRecord session;
  session.login = login;
  session.address = address;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_sessions.size() >= limit) return kLimitReached;
  do {
    session.callerId = RandomId();
    // 0 is how RandomId reports failure here, so no session has the ID 0, and *callerId is still 0
    // on this path.
    if (session.callerId == 0) return kInternalError;
  } while (m_sessions.count(session.callerId) != 0);
  *callerId = session.callerId;
  m_sessions.emplace(session.callerId, std::move(session));
  return kOk;
}

// Copies the record out under the lock, so the result stays usable after the session ends. Only
// the fields below are written; when the session is not found, *session is untouched.
bool CMemorySessions::Find(uint32_t callerId, CSessionRecord *session, bool withRequests) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(callerId);
  if (it == m_sessions.end()) return false;
  const CSessionRecord &found = it->second;
  session->callerId = found.callerId;
  session->login = found.login;
  session->address = found.address;
  session->owners = found.owners;
  session->requests.clear();
  // The count is filled in even without withRequests, which spares callers that need only the
  // number a copy of the map.
  session->requestCount = found.requests.size();
  if (withRequests) session->requests = found.requests;
  return true;
}

CSessionStore::Holding CMemorySessions::Holds(uint32_t callerId, const std::string &login) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(callerId);
  if (it == m_sessions.end()) return Holding::kNone;
  return it->second.login == login ? Holding::kOwnedHere : Holding::kOtherLogin;
}

size_t CMemorySessions::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sessions.size();
}

int CMemorySessions::Adopt(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sessions.count(callerId) != 0 ? kOk : kNotAuthenticated;
}

int CMemorySessions::End(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(callerId);
  if (it == m_sessions.end()) return kNotAuthenticated;
  // The index entries go first, while the record still lists its request IDs.
  for (const auto &entry : it->second.requests) m_requestOwner.erase(entry.first);
  m_sessions.erase(it);
  return kOk;
}

int CMemorySessions::EndAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sessions.clear();
  m_requestOwner.clear();
  return kOk;
}

int CMemorySessions::AddRequest(const CRequestRecord &request, size_t limit, uint32_t *requestId) {
  *requestId = 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(request.callerId);
  if (it == m_sessions.end()) return kNotAuthenticated;
  if (it->second.requests.size() >= limit) return kLimitReached;
  uint32_t id = 0;
  do {
    id = RandomId();
    if (id == 0) return kInternalError;
  } while (m_requestOwner.count(id) != 0);
  CRequestRecord &added = it->second.requests.emplace(id, request).first->second;
  // The caller's record was copied in as given, so the new ID is set on the stored copy.
  added.id = id;
  m_requestOwner.emplace(id, request.callerId);
  *requestId = id;
  return kOk;
}

int CMemorySessions::RemoveRequest(uint32_t requestId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto owner = m_requestOwner.find(requestId);
  if (owner == m_requestOwner.end()) return kRequestNotFound;
  auto it = m_sessions.find(owner->second);
  if (it != m_sessions.end()) it->second.requests.erase(requestId);
  m_requestOwner.erase(owner);
  return kOk;
}

int CMemorySessions::RemoveAllRequests(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(callerId);
  if (it == m_sessions.end()) return kNotAuthenticated;
  for (const auto &entry : it->second.requests) m_requestOwner.erase(entry.first);
  it->second.requests.clear();
  return kOk;
}

// The callback runs under the lock: calling a locking method of this store from it would deadlock.
// Records come in ascending caller ID, which the fan-out's forward-only cursor relies on.
void CMemorySessions::Visit(const std::function<void(const CSessionRecord &)> &visit) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto &entry : m_sessions) visit(entry.second);
}

int CMemorySessions::HandOver() { return kOk; }

// Nobody takes over a session of one server alone: nothing to record.
int CMemorySessions::RecordNotified(const std::vector<CNotifiedMark> &) { return kOk; }

}  // namespace shd
