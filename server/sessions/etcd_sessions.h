// The sessions of the servers sharing an etcd store (server/sessions/session_store.h). Keys under the
// store's prefix:
//   <prefix>session/c/<caller ID, 8 hex digits>   a session: login, listener address, owner; on
//                                                 the session's own lease (no password: each
//                                                 server checks it against its own users)
//   <prefix>session/q/<request ID, 8 hex digits>  a notification request, on its session's lease
//   <prefix>session/n/<caller ID, 8 hex digits>   how far the owner has notified the session
//                                                 (CNotifiedMark), on the session's lease
//   <prefix>session/i/<server>                     one per running server, on a short lease
// Every server keeps a copy of all of them, fed by the etcd store (it follows these keys for the
// sessions, server/stores/etcd_store.h), so that lookups cost no round trip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "server/sessions/session_store.h"
#include "server/stores/etcd_client.h"
#include "server/stores/etcd_store.h"

namespace shd {

class CEtcdSessions : public CSessionStore, public CEtcdKeyFollower {
 public:
  // A transaction ordered with the tree's writes (CEtcdTreeStore::GuardedTxn): `compares` and
  // `ops` plus the store's compare of its view of the head. kOk with the revision that applied
  // it; kConflict when the head has moved (nothing applied); kRefused when one of `compares`
  // failed; kStoreError.
  static constexpr int kRefused = CEtcdTreeStore::kCompareFailed;
  using Guarded =
      std::function<int(const nlohmann::json &compares, const nlohmann::json &ops, int64_t *revision)>;
  // Waits up to `timeoutMs` until the store's view has taken the head a kConflict showed.
  using WaitView = std::function<bool(int timeoutMs)>;

  CEtcdSessions(const CEtcdOptions &options, std::string self, int leaseTtl, Guarded guarded,
                WaitView waitView);
  ~CEtcdSessions() override;

  // Fed by the etcd store: whether a key of the prefix is one of the sessions' (and so no tree
  // record), the copy made again from a whole read of the prefix, one event of the watch (value
  // null: deleted), and the revision the watch has brought everything up to.
  using Kv = CEtcdKv;
  bool Follows(const std::string &key) const override { return key.compare(0, m_root.size(), m_root) == 0; }
  void Reset(const std::vector<Kv> &kvs, int64_t revision) override;
  void OnEvent(const std::string &key, const std::string *value, int64_t revision, int64_t lease) override;
  void Reached(int64_t revision) override;

  const std::string &Self() const override { return m_self; }
  bool SharedWithOthers() const override { return true; }
  int Create(const std::string &login, const std::string &address, size_t limit, uint32_t *callerId) override;
  bool Find(uint32_t callerId, CSessionRecord *session, bool withRequests) const override;
  bool Lookup(uint32_t callerId, CSessionRecord *session) override;
  Holding Holds(uint32_t callerId, const std::string &login) override;
  void WaitReached(int64_t revision, int timeoutMs) const override;
  size_t Count() const override;
  int Adopt(uint32_t callerId) override;
  int End(uint32_t callerId) override;
  int EndAll() override;
  int AddRequest(const CRequestRecord &request, size_t limit, uint32_t *requestId) override;
  int RemoveRequest(uint32_t requestId) override;
  int RemoveAllRequests(uint32_t callerId) override;
  void Visit(const std::function<void(const CSessionRecord &)> &visit) const override;
  void Maintain() override;
  int RecordNotified(const std::vector<CNotifiedMark> &marks) override;
  int64_t StartRevision() const override;
  int HandOver() override;
  void Leave() override;

 private:
  std::string CallerKey(uint32_t id) const;
  std::string RequestKey(uint32_t id) const;
  std::string NotifiedKey(uint32_t id) const;
  std::string InstanceKey(const std::string &name) const { return m_root + "i/" + name; }
  // The session as the store has it now: a read of the store, then Find (with its requests) once
  // the copy here holds everything up to that read (5 s at most). false when there is none, or
  // the store cannot be read.
  bool Current(uint32_t callerId, CSessionRecord *session);
  // One request; kAnswered or the outcome after the commit time-out.
  CEtcdClient::Outcome Send(const std::string &path, const nlohmann::json &body, nlohmann::json *answer);
  int Revoke(int64_t lease, int64_t *revision);
  bool KeepAlive(int64_t lease);  // false when the lease is gone
  bool Presence();                // this server's key and lease; false when etcd cannot be reached
  void ApplyLocked(const std::string &key, const std::string *value, int64_t revision, int64_t lease);
  // Moves sessions to `owner` (one guarded transaction per group): kOk, kConflict, kRefused (a
  // session changed meanwhile), kStoreError. `takeOver`: the sessions' owner is gone, and this
  // server notifies each from its notified mark on (which must be unchanged too).
  int MoveLocked(std::unique_lock<std::mutex> &lock, const std::vector<uint32_t> &ids,
                 const std::string &owner, bool takeOver = false);
  // Adopt of a session whose owner is gone (Maintain).
  int TakeOver(uint32_t callerId, const std::string &gone);

  CEtcdClient m_client;      // its own connection: keep-alives do not wait behind the tree's commits
  const std::string m_root;  // <prefix>session/
  const std::string m_self;
  const int m_leaseTtl;  // seconds, the sessions' leases
  const Guarded m_guarded;
  const WaitView m_waitView;

  mutable std::mutex m_mutex;  // guards everything below
  std::map<uint32_t, CSessionRecord> m_sessions;
  std::map<uint32_t, std::pair<uint32_t, int64_t>> m_requests;  // request ID -> caller ID, mod revision
  std::map<std::string, int64_t> m_instances;                   // running servers -> revision of their key
  std::map<std::string, int64_t> m_deleted;  // keys deleted here before the watch brought it, and when
  int64_t m_reached = 0;                     // the copy holds everything up to this revision
  int64_t m_start = 0;                       // the revision of the first whole read
  // Sessions being taken over -> notified from after this revision, less the notifications of the
  // next one the gone owner had finished.
  std::map<uint32_t, std::pair<int64_t, uint64_t>> m_takingOver;
  mutable std::condition_variable m_reachedWake;
  int64_t m_presenceLease = 0;
  std::chrono::steady_clock::time_point m_lastPresence{}, m_lastKeepAlive{};
  bool m_left = false;
};

}  // namespace shd
