// Sessions shared by the servers of a cluster: caller IDs and notification requests kept in the
// shared store (etcd) instead of one server's memory, so that any server accepts any open caller
// ID and a caller keeps its ID and its requests when its server goes.
//
// Each session has one owner at a time, the server that notifies its listener. Ownership moves
// by a write ordered with the tree's writes (the store's revisions), and every change carries the
// revision that made it, so each change of the tree is notified by exactly one server: the one
// that owned the session at that revision.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace shd {

struct CSharedRequest {
  uint32_t id = 0;
  uint32_t callerId = 0;
  std::string section;  // canonical
  bool onChange = false;
  bool rich = false;
  int data = 0;  // RichData
};

struct CSharedSession {
  uint32_t callerId = 0;
  std::string login;
  std::string address;
  int64_t lease = 0;
  int64_t revision = 0;  // mod revision of the session's record
  // Who owned the session from which revision on (ascending; the last entry is the owner now).
  // The owner of a change made at revision R is the last entry whose revision is below R.
  std::vector<std::pair<int64_t, std::string>> owners;
  std::map<uint32_t, CSharedRequest> requests;  // filled by Visit and by Find(..., true)
  size_t requestCount = 0;                      // always filled by Find

  const std::string &Owner() const {
    static const std::string s_none;
    return owners.empty() ? s_none : owners.back().second;
  }
  // The owner of a change made at `revision` (0: now).
  const std::string &OwnerAt(int64_t revision) const;
};

class CSessionStore {
 public:
  virtual ~CSessionStore() = default;
  // This server's name among the owners.
  virtual const std::string &Self() const = 0;
  // A new session owned by this server, under a caller ID no other session has or had in the
  // store. kOk, kStoreError.
  virtual int Create(const std::string &login, const std::string &address, uint32_t *callerId) = 0;
  // The session, as the store's copy here has it; false when there is none.
  virtual bool Find(uint32_t callerId, CSharedSession *session, bool withRequests = false) const = 0;
  // Find, and on a miss a read of the store itself: a session opened on another server a moment
  // ago is found once this server's copy has caught up with it (5 s at most).
  virtual bool Lookup(uint32_t callerId, CSharedSession *session) = 0;
  // The session as the store has it now: a read of the store, then Find (with its requests) once
  // the copy here holds everything up to that read (5 s at most). For decisions that must see
  // what another server changed a moment ago, such as the count limit of notification requests.
  // false when there is none, or the store cannot be read.
  virtual bool Current(uint32_t callerId, CSharedSession *session) = 0;
  // Waits up to `timeoutMs` until the copy holds everything the store had at `revision`.
  virtual void WaitReached(int64_t revision, int timeoutMs) const = 0;
  virtual size_t Count() const = 0;
  // Makes this server the session's owner. kOk (also when it is already), kNotAuthenticated (the
  // session is gone), kStoreError.
  virtual int Adopt(uint32_t callerId) = 0;
  // Ends the session and its requests everywhere. kOk, kNotAuthenticated (none), kStoreError.
  virtual int End(uint32_t callerId) = 0;
  // Ends every session (the administrative reset). kOk, kStoreError.
  virtual int EndAll() = 0;
  // A new request of the session, under an ID unique in the store. kOk, kNotAuthenticated,
  // kStoreError.
  virtual int AddRequest(const CSharedRequest &request, uint32_t *requestId) = 0;
  // kOk, kRequestNotFound, kStoreError.
  virtual int RemoveRequest(uint32_t requestId) = 0;
  // kOk, kNotAuthenticated, kStoreError.
  virtual int RemoveAllRequests(uint32_t callerId) = 0;
  // Calls `visit` for every session with its requests, with the store's copy locked: `visit`
  // must not call back into this store.
  virtual void Visit(const std::function<void(const CSharedSession &)> &visit) const = 0;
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
