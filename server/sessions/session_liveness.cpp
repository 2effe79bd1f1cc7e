// The liveness rules of the connection table (connection_table.h): the sessions of clients that
// are gone end, and this server's state of sessions ended elsewhere goes.
#include "server/sessions/connection_table.h"

#include "server/base/result_codes.h"
#include "server/base/server_log.h"

namespace shd {

// A session, or only its notification requests, ended by a liveness rule.
struct CConnectionTable::EndedSession {
  uint32_t callerId;
  bool session;  // the caller ID is gone (else only its notification requests)
  bool silent;   // for want of requests (else its listener is unreachable)
  size_t requests;
  std::string address;
};

// One line each: the caller ID, or its requests, are gone, so nothing logs it again.
void CConnectionTable::LogEnded(const EndedSession &e) const {
  if (e.silent) {
    SHD_SLOG("caller %u expired: no request for %d s (session_timeout); %zu notification request(s) dropped",
             e.callerId, m_sessionTimeout, e.requests);
  } else {
    SHD_SLOG(
        "caller %u: notification listener %s unreachable for %d s (listener_dead_after): %zu notification "
        "request(s) dropped%s",
        e.callerId, e.address.c_str(), m_listenerDeadAfter, e.requests,
        e.session ? ", caller ID closed" : "");
  }
}

void CConnectionTable::CheckLivenessLocked(const CSessionRecord &record,
                                           std::chrono::steady_clock::time_point now,
                                           std::vector<EndedSession> *ending,
                                           std::vector<CNotifiedMark> *marks) {
  const bool owned = record.Owner() == m_store->Self();
  auto it = m_sessions.find(record.callerId);
  if (it == m_sessions.end()) {
    // A session this server took over without a request of its own yet starts its time now.
    if (!owned) return;
    const Users users = CurrentUsers();
    TakenOverLocked(record.callerId, FindUser(users, record.login)).seen = m_expireRound;
    return;
  }
  Session &session = it->second;
  session.seen = m_expireRound;
  if (!owned) {
    if (session.sender && session.sender->Idle()) {
      // Another server notifies it now; what was queued here has gone out.
      session.sender->RequestStop();
      m_retired.push_back(std::move(session.sender));
    }
    return;
  }
  // A session taken over from a gone owner: what that owner had not notified is queued first.
  if (record.TakenOver() && session.resumedAt != record.resumeAt)
    ResumeTakenOverLocked(record, &session, nullptr);
  CNotifiedMark mark;
  if (m_store->SharedWithOthers() && MarkToRecordLocked(record, &session, &mark)) marks->push_back(mark);
  // The liveness rules are the owner's.
  const size_t requests = record.requests.size();
  std::chrono::steady_clock::duration during{};
  if (m_sessionTimeout > 0 && now - session.lastRequest >= std::chrono::seconds(m_sessionTimeout)) {
    ending->push_back(EndedSession{record.callerId, true, true, requests, record.address});
  } else if (m_listenerDeadAfter > 0 && session.sender && requests > 0 &&
             session.sender->Unreachable(&during) && during >= std::chrono::seconds(m_listenerDeadAfter)) {
    ending->push_back(
        EndedSession{record.callerId, m_listenerDeadEndsSession, false, requests, record.address});
  }
}

void CConnectionTable::Expire() {
  const auto now = std::chrono::steady_clock::now();
  m_store->Maintain();
  std::vector<EndedSession> ending;
  std::vector<CNotifiedMark> marks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_expireRound;
    m_store->Visit([&](const CSessionRecord &record) { CheckLivenessLocked(record, now, &ending, &marks); });
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if (it->second.seen == m_expireRound) {
        ++it;
        continue;
      }
      // Ended on another server (or its lease ran out): this server's state of it goes too.
      RetireLocked(&it->second);
      it = m_sessions.erase(it);
    }
  }
  for (const EndedSession &e : ending) {
    const int rc = e.session ? m_store->End(e.callerId) : m_store->RemoveAllRequests(e.callerId);
    if (rc != kOk) continue;  // tried again at the next round
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_sessions.find(e.callerId);
      if (it != m_sessions.end()) {
        RetireLocked(&it->second);
        if (e.session) m_sessions.erase(it);
      }
    }
    LogEnded(e);
  }
  RecordMarks(marks);
}

}  // namespace shd
