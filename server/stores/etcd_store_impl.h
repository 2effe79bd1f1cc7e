// Inside the etcd store: its view of the prefix and the store itself. etcd_store.cpp has the
// reads of the view and the tree's commits, etcd_store_watch.cpp the whole read of the prefix,
// the watch that brings the other servers' commits, and the guarded writes of the sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/stores/etcd_store.h"

namespace shd {
namespace etcd_detail {

using json = nlohmann::json;

std::string ItemKeyPart(uint64_t id);
bool IdOfKeyPart(const std::string &text, uint64_t *id);
// The compares every write of the tree makes: the head and this server's writer key are where
// this server last saw them.
json UnchangedSince(const std::string &headKey, int64_t headRevision, const std::string &writerKey,
                    int64_t writerRevision);
// An item's record (a field list) and back.
std::string EncodeItem(const CStoreItem &item);
bool DecodeItem(uint64_t id, const std::string &text, CStoreItem *item);
std::string RandomWriterId();

// What the store holds, as this server last saw it.
struct CView {
  std::map<uint64_t, std::string> items;  // id -> record
  std::vector<CEtcdKv> followed;          // the follower's keys (read whole only)
  int64_t revision = 0;                   // etcd revision the view is at
  int64_t headRevision = 0;               // mod revision of the head key (0: none)
  int64_t writerRevision = 0;             // mod revision of this server's writer key (0: none)
};

// One revision of the prefix as the watch brought it.
struct CArrived {
  int64_t revision = 0;
  std::vector<std::pair<uint64_t, std::optional<std::string>>> items;  // put (record) or delete
  bool hasHead = false;
  std::string note;
  std::optional<std::string> writer;  // our writer key's new value, when this revision put it
};

class CEtcdStore : public CEtcdTreeStore {
 public:
  explicit CEtcdStore(const CEtcdOptions &options)
      : m_client(options),
        m_prefix(options.prefix),
        m_itemPrefix(options.prefix + "item/"),
        m_headKey(options.prefix + "head"),
        m_contendedKey(options.prefix + "contended"),
        m_writerName(RandomWriterId()),
        m_writerKey(options.prefix + "writer/" + m_writerName),
        m_idleNote(options.idleNote) {}

  ~CEtcdStore() override {
    m_stop = true;
    if (m_watcher.joinable()) m_watcher.join();
  }

  std::string Describe() const override {
    std::string endpoints;
    for (const auto &e : m_client.Options().endpoints) endpoints += (endpoints.empty() ? "" : ",") + e;
    return "etcd store " + endpoints + " prefix " + m_prefix;
  }

  const std::string &WriterName() const override { return m_writerName; }
  void Follow(CEtcdKeyFollower *follower) override { m_follower = follower; }

  int64_t ViewRevision() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_view.revision;
  }
  int64_t LastCommitRevision() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCommit;
  }

  int Load(std::vector<CStoreItem> *items) override;
  void TakeRemote(std::vector<std::string> *notes, std::vector<int64_t> *revisions, bool *resync) override;
  int CheckCurrent() override;
  bool WaitRemote(int timeoutMs) override;
  bool WaitCatchUp(int timeoutMs) override;

  int Apply(const std::vector<CStoreStep> &steps) override { return Commit(steps, std::string()); }

  int Commit(const std::vector<CStoreStep> &steps, const std::string &note) override;
  int GuardedTxn(const json &compares, const json &ops, int64_t *revision) override;
  bool WaitView(int timeoutMs) override;

 private:
  bool HasRemoteLocked() const {
    if (m_resynced) return true;
    for (const CArrived &batch : m_arrived) {
      if (batch.revision > m_view.revision) return true;
    }
    return false;
  }

  // The final state of each key a commit's steps touch (etcd refuses two operations on one key).
  using Final = std::map<uint64_t, std::optional<std::string>>;
  int BuildCommitLocked(const std::vector<CStoreStep> &steps, const std::string &note, Final *final,
                        std::string *mark, json *txn);
  int SendCommit(const json &txn, json *answer);
  int SettleCommit(json &answer, const std::string &mark, Final *final);
  bool ReadWhole(CView *view, std::string *error);
  void WatchLoop();
  bool OnWatchMessage(const json &message, bool *compacted);

  CEtcdClient m_client;
  const std::string m_prefix, m_itemPrefix, m_headKey, m_contendedKey, m_writerName, m_writerKey;
  const std::string m_idleNote;            // the note of a write that reports no change
  CEtcdKeyFollower *m_follower = nullptr;  // null: every key is the tree's; set before Load
  mutable std::mutex m_mutex;              // guards everything below
  std::condition_variable m_wake;
  bool m_loaded = false;
  CView m_view;
  std::vector<CArrived> m_arrived;  // from the watch, not yet taken
  std::optional<CView> m_resynced;  // a whole new view after a compacted watch
  int64_t m_arrivedRevision = 0;    // the watch has brought everything up to this revision
  int64_t m_needRevision = 0;       // a conflict showed a commit at this revision
  int64_t m_watchFrom = 0;          // the watch resumes from this revision
  int64_t m_writerRevision = 0;     // mod revision of our writer key (0: not written)
  uint64_t m_commits = 0;           // our commit numbers
  int64_t m_lastCommit = 0;         // revision of our last successful Commit
  int64_t m_viewNeed = 0;           // a guarded session write saw the head at this revision
  // When the watch last showed another server losing a race (it puts the contended key then),
  // and how long that server takes from a lost race to its next try.
  std::chrono::steady_clock::time_point m_othersLost{};
  std::chrono::milliseconds m_othersRetry{0};
  // After a commit won against a server that lost: no next commit before this time.
  std::chrono::steady_clock::time_point m_holdUntil{};
  std::chrono::steady_clock::time_point m_lostAt{};  // our last lost race (zero: none pending)
  std::chrono::milliseconds m_ownRetry{0};           // our time from that loss to the next try
  std::atomic<bool> m_stop{false};
  std::thread m_watcher;
};

}  // namespace etcd_detail
}  // namespace shd
