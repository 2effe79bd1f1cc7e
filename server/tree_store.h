// Where shd-server keeps its tree between runs: the storage interface under CRegistryTree.
//
// A store holds one record per tree item (directory or value) and knows nothing of the tree's
// rules: the tree decides (paths, rights, types, order, notifications) and hands the store plain
// records to keep. Nothing here points into the tree or calls back into it, so a store may live in
// another process or on other machines (a cluster store fits the same interface).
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

class CTreeStore {
 public:
  virtual ~CTreeStore() = default;
  // Every record, in no particular order. kOk, or kStoreError when the store cannot be read.
  virtual int Load(std::vector<CStoreItem>* items) = 0;
  // Applies the steps, in order, as one atomic group: on kOk all of them are durable (as the
  // store's sync setting promises); on any other result none of them is applied. kStoreError
  // for an I/O error or a full disk. A store that cannot tell at once whether a group was applied
  // (a remote store whose answer is lost) finds out before it returns: the tree answers the
  // writers by this result and, on a failure, reloads itself from Load.
  virtual int Apply(const std::vector<CStoreStep>& steps) = 0;
  // A line for the log (kind and place), e.g. "sqlite store /var/lib/shd/registry.db".
  virtual std::string Describe() const = 0;
};

// How hard a durable store pushes each commit to the disk (the `sync` setting).
enum class StoreSync { kFull, kNormal, kOff };

// Opens (creating when missing) the SQLite store at `path`. Null with a message on failure.
std::unique_ptr<CTreeStore> OpenSqliteStore(const std::string& path, StoreSync sync, std::string* error);

}  // namespace shd
