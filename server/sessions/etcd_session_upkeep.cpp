// The upkeep of the etcd sessions (etcd_sessions.h): the leases of this server's sessions and
// of its presence, the notified marks, the take-over of the sessions of servers that are gone,
// and the hand-over at a clean stop.
#include <thread>

#include "server/base/result_codes.h"
#include "server/base/server_log.h"
#include "server/sessions/etcd_session_records.h"
#include "server/sessions/etcd_sessions.h"
#include "server/stores/field_codec.h"

namespace shd {

namespace {

using nlohmann::json;
using namespace session_records;

// A running server's key lives on a lease of this many seconds, renewed every second: a server
// that dies is seen gone within it, and its sessions are taken over.
constexpr int kPresenceTtl = 5;

}  // namespace

bool CEtcdSessions::KeepAlive(int64_t lease) {
  json answer;
  if (Send("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, &answer) != CEtcdClient::kAnswered)
    return true;
  // The gateway answers {"result": {...}}; a lease that is gone has no TTL.
  const json &result = answer.contains("result") ? answer["result"] : answer;
  return JsonInt(result.value("TTL", json("0"))) > 0;
}

bool CEtcdSessions::Presence() {
  if (m_presenceLease != 0 && KeepAlive(m_presenceLease)) return true;
  json answer;
  if (Send("/v3/lease/grant", {{"TTL", std::to_string(kPresenceTtl)}}, &answer) != CEtcdClient::kAnswered)
    return false;
  const int64_t lease = JsonInt(answer.value("ID", json("0")));
  if (lease == 0) return false;
  const std::string key = InstanceKey(m_self);
  if (Send("/v3/kv/put", Put(key, "1", lease)["request_put"], &answer) != CEtcdClient::kAnswered)
    return false;
  m_presenceLease = lease;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_instances[m_self] = JsonInt(answer["header"]["revision"]);
  return true;
}

void CEtcdSessions::Maintain() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_left) return;
  }
  if (now - m_lastPresence >= std::chrono::seconds(1)) {
    if (Presence()) m_lastPresence = now;
  }
  // The leases of this server's sessions, a third of their time apart.
  if (now - m_lastKeepAlive >= std::chrono::milliseconds(m_leaseTtl * 1000 / 3)) {
    m_lastKeepAlive = now;
    std::vector<std::pair<uint32_t, int64_t>> owned;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto &entry : m_sessions) {
        if (entry.second.Owner() == m_self) owned.emplace_back(entry.first, entry.second.lease);
      }
    }
    for (const auto &session : owned) {
      if (!KeepAlive(session.second)) SHD_SLOG("caller %u: its lease in etcd has expired", session.first);
    }
  }
  // Sessions whose owner is gone (its key's lease ran out: it died, or left without handing
  // them over) are taken over; when several servers try, one wins and the others see it.
  std::vector<uint32_t> orphans;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_instances.count(m_self) == 0) return;  // not present ourselves: do not take anything
    for (const auto &entry : m_sessions) {
      const std::string &owner = entry.second.Owner();
      if (owner != m_self && m_instances.count(owner) == 0) orphans.push_back(entry.first);
    }
  }
  for (uint32_t id : orphans) {
    std::string owner;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_sessions.find(id);
      if (it == m_sessions.end()) continue;
      owner = it->second.Owner();
      if (m_instances.count(owner) != 0 || owner == m_self) continue;
    }
    TakeOver(id, owner);
  }
}

int CEtcdSessions::TakeOver(uint32_t callerId, const std::string &gone) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto it = m_sessions.find(callerId);
    if (it == m_sessions.end()) return kNotAuthenticated;
    if (it->second.Owner() != gone) return kOk;  // another server was first
    const int rc = MoveLocked(lock, {callerId}, m_self, true);
    if (rc == kOk) {
      it = m_sessions.find(callerId);
      const int64_t from = it == m_sessions.end() ? 0 : it->second.resumeFrom;
      SHD_SLOG("caller %u taken over from server %s, which is gone: notified from revision %lld on", callerId,
               gone.c_str(), static_cast<long long>(from + 1));
      return rc;
    }
    if (rc == kStoreError) return rc;
    lock.unlock();
    // Another write came first (the head moved, or the session or its mark changed): once this
    // server has taken it in, look again.
    if (rc == kConflict)
      m_waitView(5000);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  return kStoreError;
}

int CEtcdSessions::RecordNotified(const std::vector<CNotifiedMark> &marks) {
  // Plain puts on the sessions' leases, as many per transaction as etcd takes; a session ended
  // meanwhile gets no mark (its caller key must still be there).
  const size_t group = std::max<size_t>(1, m_client.Options().maxTxnOps / 2);
  for (size_t start = 0; start < marks.size(); start += group) {
    json compares = json::array(), ops = json::array();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t i = start; i < marks.size() && i < start + group; ++i) {
        auto it = m_sessions.find(marks[i].callerId);
        if (it == m_sessions.end() || it->second.Owner() != m_self) continue;
        compares.push_back(Compare(CallerKey(marks[i].callerId), "VERSION", "GREATER", 0));
        ops.push_back(Put(NotifiedKey(marks[i].callerId), EncodeNotified(marks[i]), it->second.lease));
      }
    }
    if (ops.empty()) continue;
    json answer;
    if (Send("/v3/kv/txn", {{"compare", compares}, {"success", ops}}, &answer) != CEtcdClient::kAnswered ||
        !answer.value("succeeded", false))
      return kStoreError;
  }
  return kOk;
}

int64_t CEtcdSessions::StartRevision() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_start;
}

int CEtcdSessions::HandOver() {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::string target;
  for (const auto &entry : m_instances) {
    if (entry.first != m_self) {
      target = entry.first;
      break;
    }
  }
  std::vector<uint32_t> owned;
  for (const auto &entry : m_sessions) {
    if (entry.second.Owner() == m_self) owned.push_back(entry.first);
  }
  if (owned.empty() || target.empty()) return kOk;
  const int rc = MoveLocked(lock, owned, target);
  if (rc == kOk) SHD_SLOG("%zu caller(s) handed over to server %s", owned.size(), target.c_str());
  return rc == kRefused ? kConflict : rc;
}

void CEtcdSessions::Leave() {
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_left = true;
    lease = m_presenceLease;
    m_instances.erase(m_self);
  }
  int64_t ignored = 0;
  if (lease != 0) Revoke(lease, &ignored);
}

}  // namespace shd
