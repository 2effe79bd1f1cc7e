// The shared store of shd-server on etcd: several servers on the same endpoints and prefix
// serve one tree. Keys under the prefix:
//   <prefix>item/<16 hex digits of the id>   one tree item (a field list, see etcd_store.cpp)
//   <prefix>head                             the note of the last write (its changes); every
//                                            write puts it, so its mod revision orders writes
//   <prefix>writer/<random id>               the last commit number of one running server
// Other keys under the prefix (the sessions') belong to a follower that the store feeds from
// its reads and its watch.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/stores/etcd_client.h"
#include "server/stores/tree_store.h"

namespace shd {

// One key of the prefix as etcd holds it.
struct CEtcdKv {
  std::string key, value;
  int64_t revision = 0;  // mod revision
  int64_t lease = 0;
};

// Keys under the store's prefix that are no tree records (the sessions'), fed in revision order:
// every whole read of the prefix (at the first Load and after a compacted watch) as a Reset,
// then each watched event, then the revision the watch has reached. Called on the store's
// threads (the loader's, then the watcher's), before the tree takes the revisions that follow,
// so that the follower knows each revision before the tree's changes of it are notified.
class CEtcdKeyFollower {
 public:
  virtual ~CEtcdKeyFollower() = default;
  // Whether `key` is one of the follower's.
  virtual bool Follows(const std::string &key) const = 0;
  virtual void Reset(const std::vector<CEtcdKv> &kvs, int64_t revision) = 0;
  // One event of the watch (value null: deleted).
  virtual void OnEvent(const std::string &key, const std::string *value, int64_t revision, int64_t lease) = 0;
  // The watch has brought everything up to `revision`.
  virtual void Reached(int64_t revision) = 0;
};

class CEtcdTreeStore : public CSharedTreeStore {
 public:
  // What GuardedTxn answers when one of the caller's own compares failed (nothing applied).
  static constexpr int kCompareFailed = -1;
  // The name of this server among the store's writers (its writer key's last part).
  virtual const std::string &WriterName() const = 0;
  // Feeds `follower` (kept by the caller, alive while the store is) with its keys; set before
  // the first Load.
  virtual void Follow(CEtcdKeyFollower *follower) = 0;
  // A transaction ordered with the tree's writes: `compares` and `ops` plus the compare of the
  // view's head; it puts the head (with the options' idle note) and this server's writer key,
  // as a tree write does. kOk with the revision that applied it; kConflict when the head has
  // moved (nothing applied; WaitView then waits for it); kCompareFailed; kStoreError.
  virtual int GuardedTxn(const nlohmann::json &compares, const nlohmann::json &ops, int64_t *revision) = 0;
  // Waits up to `timeoutMs` until the view has taken the head a kConflict of GuardedTxn showed.
  virtual bool WaitView(int timeoutMs) = 0;
};

// Connects to etcd and reads nothing yet (the tree's AttachStore loads). Null with a message when
// the options cannot work (no endpoint, an empty prefix).
std::unique_ptr<CEtcdTreeStore> OpenEtcdStore(const CEtcdOptions &options, std::string *error);

}  // namespace shd
