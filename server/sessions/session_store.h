// The sessions of a server: caller IDs with their login and listener address, and their
// notification requests. Two kinds: CMemorySessions (memory_sessions.h) keeps them in this
// server's memory; CEtcdSessions (etcd_sessions.h) keeps them in the shared store (etcd), so that
// any server of a cluster accepts any open caller ID and a caller keeps its ID and its requests
// when its server goes. CConnectionTable (connection_table.h) serves the callers over one of them
// and keeps only what is this server's own: the senders, the checked passwords, the times of the
// last requests.
//
// Each session has one owner at a time, the server that notifies its listener. With the memory
// sessions that is always this server. With the shared ones ownership moves by a write ordered
// with the tree's writes (the store's revisions), and every change carries the revision that made
// it, so each change of the tree is notified by exactly one server: the one that owned the session
// at that revision.
//
// Every member may be called from any thread: an implementation guards its own state.
#pragma once

#include <openssl/rand.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace shd {

// What a rich notification carries in ns:i-sData, chosen by the request's requested data.
enum class RichData { kValue, kType, kPath };

struct CRequestRecord {
  uint32_t id = 0;
  uint32_t callerId = 0;
  std::string section;  // canonical (CanonicalPath), made once when added
  bool onChange = false;
  bool rich = false;
  RichData data = RichData::kValue;
  int64_t revision = 0;  // shared sessions: the revision that added it (it hears later changes only)
};

// How far a session's owner has notified it: every change up to `revision` has been delivered to
// its listener (or was given up after its attempts, or concerned none of its requests), and
// `delivered` notifications were over in all. Written by the owner now and then.
struct CNotifiedMark {
  uint32_t callerId = 0;
  int64_t revision = 0;  // every change up to this revision is over for the session
  uint64_t delivered = 0;
  // The notifications of the next revision that are over too: they are its first ones, in the
  // order every server makes them (a revision holds a batch of writes, a change may match several
  // requests), so a server that takes the session over skips that many of that revision.
  uint64_t partial = 0;
};

struct CSessionRecord {
  uint32_t callerId = 0;
  std::string login;
  std::string address;   // the listener's URL; empty: no notifications
  int64_t lease = 0;     // shared sessions: the lease that holds the session and its requests
  int64_t revision = 0;  // shared sessions: mod revision of the session's record
  // Who owned the session from which revision on (ascending; the last entry is the owner now).
  // The owner of a change made at revision R is the last entry whose revision is below R. Empty
  // for sessions of one server alone (the memory sessions): the owner is the empty name.
  std::vector<std::pair<int64_t, std::string>> owners;
  std::map<uint32_t, CRequestRecord> requests;  // filled by Visit and by Find(..., true)
  size_t requestCount = 0;                      // always filled by Find
  // Shared sessions: the owner's last record of how far it has notified the session (revision 0:
  // none), and the revision of that record in the store.
  CNotifiedMark notified;
  int64_t notifiedKeyRevision = 0;
  // Set on the server that took the session over from an owner that was gone, at revision
  // `resumeAt` (the last entry of `owners`): it notifies every change after `resumeFrom` (the
  // gone owner's record), also those made before it took the session.
  int64_t resumeFrom = 0, resumeAt = 0;
  uint64_t resumeSkip = 0;  // the notifications of revision resumeFrom + 1 the gone owner finished

  const std::string &Owner() const {
    static const std::string s_none;
    return owners.empty() ? s_none : owners.back().second;
  }
  // The owner of a change made at `revision` (0: now).
  const std::string &OwnerAt(int64_t revision) const {
    if (owners.empty() || revision == 0) return Owner();
    const std::string *owner = &owners.front().second;
    for (const auto &entry : owners) {
      if (entry.first < revision) owner = &entry.second;
    }
    return *owner;
  }
  // The server that notifies a change made at `revision`: its owner, except that the changes a
  // gone owner had not notified belong to the server that took the session over from it.
  const std::string &NotifierAt(int64_t revision) const {
    if (TakenOver() && revision > resumeFrom && revision < resumeAt) return Owner();
    return OwnerAt(revision);
  }
  bool TakenOver() const { return resumeAt != 0 && !owners.empty() && owners.back().first == resumeAt; }
};

// A random non-zero ID (OpenSSL's RAND_bytes); 0 when no random bytes can be had.
inline uint32_t RandomId() {
  for (;;) {
    uint32_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&id), sizeof id) != 1) return 0;
    if (id != 0) return id;
  }
}

class CSessionStore {
 public:
  virtual ~CSessionStore() = default;
  // This server's name among the owners.
  virtual const std::string &Self() const = 0;
  // Whether the sessions also change other than by this server's calls (other servers, leases
  // running out): then every request asks the store (Holds). Else what this server made and has
  // not ended is open, and this server's.
  virtual bool SharedWithOthers() const = 0;
  // A new session owned by this server, under a caller ID no other session has or had in the
  // store, while fewer than `limit` are open. kOk, kLimitReached, kStoreError, kInternalError (no
  // random bytes).
  virtual int Create(const std::string &login, const std::string &address, size_t limit,
                     uint32_t *callerId) = 0;
  // The session, as the store's copy here has it; false when there is none.
  virtual bool Find(uint32_t callerId, CSessionRecord *session, bool withRequests = false) const = 0;
  // Find, and on a miss a read of the store itself: a session opened on another server a moment
  // ago is found once this server's copy has caught up with it (5 s at most).
  virtual bool Lookup(uint32_t callerId, CSessionRecord *session) = 0;
  // The check of a request, as Lookup finds the session but without copying it: none, open under
  // another login, open and owned by this server, open and owned by another.
  enum class Holding { kNone, kOtherLogin, kOwnedHere, kOwnedElsewhere };
  virtual Holding Holds(uint32_t callerId, const std::string &login) = 0;
  // Waits up to `timeoutMs` until the copy holds everything the store had at `revision`.
  virtual void WaitReached(int64_t revision, int timeoutMs) const = 0;
  virtual size_t Count() const = 0;
  // Makes this server the session's owner. kOk (also when it is already), kNotAuthenticated (the
  // session is gone), kStoreError.
  virtual int Adopt(uint32_t callerId) = 0;
  // Records how far this server has notified sessions it owns (CNotifiedMark), so that a server
  // taking one over after this one is gone notifies every change after it. kOk, kStoreError.
  virtual int RecordNotified(const std::vector<CNotifiedMark> &marks) = 0;
  // The revision the copy held when the server started following the store (0: no revisions).
  virtual int64_t StartRevision() const = 0;
  // Ends the session and its requests everywhere. kOk, kNotAuthenticated (none), kStoreError.
  virtual int End(uint32_t callerId) = 0;
  // Ends every session (the administrative reset). kOk, kStoreError.
  virtual int EndAll() = 0;
  // A new request of the session (request.callerId), under an ID unique in the store, while the
  // session has fewer than `limit` (counted as the store has them now, with what another server
  // added a moment ago). kOk, kNotAuthenticated, kLimitReached, kStoreError, kInternalError.
  virtual int AddRequest(const CRequestRecord &request, size_t limit, uint32_t *requestId) = 0;
  // kOk, kRequestNotFound, kStoreError.
  virtual int RemoveRequest(uint32_t requestId) = 0;
  // kOk, kNotAuthenticated, kStoreError.
  virtual int RemoveAllRequests(uint32_t callerId) = 0;
  // Calls `visit` for every session with its requests, in ascending caller ID, with the store's
  // copy locked: `visit` must not call back into this store.
  virtual void Visit(const std::function<void(const CSessionRecord &)> &visit) const = 0;
  // Keeps the leases of this server's sessions and its own presence alive, and takes over the
  // sessions of servers that are gone. Called now and then (every 200 ms) by one thread.
  virtual void Maintain() = 0;
  // At a clean stop: gives this server's sessions to another running server. kOk (also when
  // there is no session or no other server), kConflict (another write came first: bring the tree
  // up to date, notify, and call again), kStoreError.
  virtual int HandOver() = 0;
  // After the last HandOver: this server is gone for the others (its sessions not handed over are
  // taken over by the next server to look).
  virtual void Leave() = 0;
};

}  // namespace shd
