// The one path of the tree's changes to the notifications: the tree hands the changes of every
// write its store keeps (and, on a shared store, of every other server's commit it takes in) to
// the feed, in the store's order, before the write answers; the feed hands them on to one
// fan-out, the sessions' (which queues each matching request's notification). Whatever the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/tree/registry_tree.h"

namespace shd {

class CChangeFeed : public CRegistryTree::CChangeSubscriber {
 public:
  using FanOut = std::function<void(const std::vector<CTreeChange> &changes)>;
  explicit CChangeFeed(FanOut fanOut) : m_fanOut(std::move(fanOut)) {}
  ~CChangeFeed() override { StopFollowing(); }
  CChangeFeed(const CChangeFeed &) = delete;
  CChangeFeed &operator=(const CChangeFeed &) = delete;

  // The fan-out tells sessions' owners apart by each change's own revision; the sequence only
  // orders the calls, which the tree makes one at a time.
  void OnChanges(int64_t sequence, std::vector<CTreeChange> *changes) override;
  // While the returned lock is held no change is handed on: what ends every session holds it,
  // so that a change is queued for the sessions before they end, or finds none.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(m_mutex); }

  // On a shared store: a thread that brings the other servers' commits into `tree` as they
  // arrive (the tree hands their changes to its subscriber), until StopFollowing.
  void FollowRemote(CRegistryTree *tree);
  void StopFollowing();

 private:
  const FanOut m_fanOut;
  std::mutex m_mutex;  // held while changes are handed on
  std::atomic<bool> m_stop{false};
  std::thread m_follower;
};

}  // namespace shd
