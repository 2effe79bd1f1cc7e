// The sessions of a server that shares them with no other (store = memory or sqlite): kept in
// this server's memory, gone at its stop. This server owns every session (the records have no
// owner list, and Self() is the empty name), and every change is in the copy at once, so nothing
// waits and nothing moves.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/sessions/session_store.h"

namespace shd {

class CMemorySessions : public CSessionStore {
 public:
  const std::string &Self() const override { return m_self; }
  bool SharedWithOthers() const override { return false; }
  int Create(const std::string &login, const std::string &address, size_t limit, uint32_t *callerId) override;
  bool Find(uint32_t callerId, CSessionRecord *session, bool withRequests) const override;
  bool Lookup(uint32_t callerId, CSessionRecord *session) override { return Find(callerId, session, false); }
  Holding Holds(uint32_t callerId, const std::string &login) override;
  void WaitReached(int64_t, int) const override {}
  size_t Count() const override;
  int Adopt(uint32_t callerId) override;
  int End(uint32_t callerId) override;
  int EndAll() override;
  int AddRequest(const CRequestRecord &request, size_t limit, uint32_t *requestId) override;
  int RemoveRequest(uint32_t requestId) override;
  int RemoveAllRequests(uint32_t callerId) override;
  void Visit(const std::function<void(const CSessionRecord &)> &visit) const override;
  void Maintain() override {}
  int RecordNotified(const std::vector<CNotifiedMark> &marks) override;
  int64_t StartRevision() const override { return 0; }
  int HandOver() override;
  void Leave() override {}

 private:
  const std::string m_self;
  mutable std::mutex m_mutex;  // guards everything below
  std::map<uint32_t, CSessionRecord> m_sessions;
  std::unordered_map<uint32_t, uint32_t> m_requestOwner;  // request ID -> caller ID
};

}  // namespace shd
