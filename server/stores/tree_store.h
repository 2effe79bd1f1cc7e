// Where shd-server keeps its tree between runs: the storage interface under CRegistryTree.
//
// A store holds one record per tree item (directory or value) and knows nothing of the tree's
// rules: the tree decides (paths, rights, types, order, notifications) and hands the store plain
// records to keep, and notes it passes on without reading them. Nothing here points into the tree
// or calls back into it, so a store may live in another process or on other machines: a store
// that several servers share (etcd) has the shared role below on top of what every store does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace shd {

// One tree item as stored. `id` is unique and never reused within one store; the root has id 1
// and parent 0. Siblings are ordered by `order` (creation order; a renamed or replaced directory
// keeps its order). `value` is the value's text form (empty for directories).
struct CStoreItem {
  uint64_t id = 0;
  uint64_t parent = 0;
  uint64_t order = 0;
  std::string name;  // empty for the root
  bool isValue = false;
  int type = 0;  // ValueType of a value; 0 for directories
  std::string value;
  std::string owner;
  bool hasRights = false;  // the item has its own rights list (else it inherits)
  std::string rights;      // canonical rights text when hasRights
};

// One step of a change. kPut writes the item (insert or replace by id); kRemove removes the item
// with id `item.id` (only that record: the tree lists every record of a removed subtree); kClear
// removes every record.
struct CStoreStep {
  enum Kind { kPut, kRemove, kClear };
  Kind kind = kPut;
  CStoreItem item;
};

// What every store does: load the records, apply a change or an atomic group of them, say what
// it is. The memory-backed stores (sqlite) are this only.
class CTreeStore {
 public:
  virtual ~CTreeStore() = default;
  // Every record, in no particular order. kOk, or kStoreError when the store cannot be read.
  virtual int Load(std::vector<CStoreItem> *items) = 0;
  // Applies the steps, in order, as one atomic group: on kOk all of them are durable (as the
  // store's sync setting promises); on any other result none of them is applied. kStoreError
  // for an I/O error or a full disk. A store that cannot tell at once whether a group was applied
  // (a remote store whose answer is lost) finds out before it returns: the tree answers the
  // writers by this result and, on a failure, reloads itself from Load.
  virtual int Apply(const std::vector<CStoreStep> &steps) = 0;
  // A line for the log (kind and place), e.g. "sqlite store /var/lib/shd/registry.db".
  virtual std::string Describe() const = 0;
};

// What a shared store adds (several servers write the same store, e.g. etcd): commits that hold
// only on an unchanged view, the other writers' commits as they arrive, revisions and waits. The
// tree finds this role on the store it is given (server/tree/README.md, "Persistence").
class CSharedTreeStore : public CTreeStore {
 public:
  // Applies the steps as one atomic group, but only if nobody else changed the store since this
  // store's view of it (what Load, the last Commit and the last TakeRemote gave). `note` travels
  // with the group to the other servers (TakeRemote gives it to them); the store does not read
  // it. kOk: applied, the view includes it. kConflict: another writer came first; nothing is
  // applied, the view is unchanged, and WaitCatchUp returns once the view can catch up.
  // kTooLarge: the group is above the store's limits. kStoreError: the store cannot be reached;
  // nothing is applied.
  virtual int Commit(const std::vector<CStoreStep> &steps, const std::string &note) = 0;
  // Moves the view forward over everything other writers committed that has arrived, in their
  // order: `notes` gets their notes and `revisions` the store revision of each. `resync` is set
  // when the store lost track of single changes (history compacted away) and the view was read
  // again whole (at ViewRevision()). Load then gives the new view.
  virtual void TakeRemote(std::vector<std::string> *notes, std::vector<int64_t> *revisions, bool *resync) = 0;
  // The revision of the view, and the one of this store's last successful Commit.
  virtual int64_t ViewRevision() const = 0;
  virtual int64_t LastCommitRevision() const = 0;
  // Whether the view holds every commit the store has taken: kOk when it does, kConflict when
  // it does not (WaitCatchUp then waits for them), kStoreError when the store cannot tell. A
  // write that fails or changes nothing asks this before it answers, so that its answer is not
  // one of an out-of-date view.
  virtual int CheckCurrent() = 0;
  // Waits up to `timeoutMs` until TakeRemote has something to give; true when it has.
  virtual bool WaitRemote(int timeoutMs) = 0;
  // Waits up to `timeoutMs` until the other writers' commits that the last Commit or
  // CheckCurrent revealed, and this store's own last commit, have arrived (TakeRemote then
  // brings the view up to them). False on time-out.
  virtual bool WaitCatchUp(int timeoutMs) = 0;
};

// How hard a durable store pushes each commit to the disk (the `sync` setting).
enum class StoreSync { kFull, kNormal, kOff };

// Opens (creating when missing) the SQLite store at `path`. Null with a message on failure.
std::unique_ptr<CTreeStore> OpenSqliteStore(const std::string &path, StoreSync sync, std::string *error);

// Copies the SQLite store at `path` to `target` with SQLite's online backup, while a server may
// be writing it: the copy is the tree of one moment. The copy is written beside `target` and
// renamed over it once complete and on the disk (mode 0600). False with a message on failure;
// *items gets the number of items copied.
bool BackupSqliteStore(const std::string &path, const std::string &target, uint64_t *items,
                       std::string *error);

}  // namespace shd
