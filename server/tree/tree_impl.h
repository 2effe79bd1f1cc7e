// Inside the registry tree: the node, the tree's state and the helpers its operations share. Only
// the tree's own files include this (registry_tree.cpp and the tree_*.cpp pieces: tree_node for
// the node helpers, tree_import for the XML forms, tree_records for the store records,
// tree_commit for the private store's commit, tree_shared for the shared store's commit and
// catch-up).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/stores/tree_store.h"
#include "server/tree/commit_queue.h"
#include "server/tree/registry_tree.h"
#include "server/tree/tree_path.h"
#include "server/tree/tree_rights.h"
#include "server/tree/value_text.h"

namespace shd {

class CTreeXmlWriter;
struct CTreeXmlNode;

// Runs an operation body; an exception (only allocation failure can arise) becomes a result.
template <typename F>
inline int Guarded(F &&body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return kInternalError;
  } catch (...) {
    return kInternalError;
  }
}

// Node ids (the store's record keys) and creation orders, unique in the process. The root is
// always id 1; loading a store moves both counters above everything it holds (RaiseNodeCounters).
constexpr uint64_t kRootId = 1;
uint64_t NextNodeId();
uint64_t NextNodeOrder();
void RaiseNodeCounters(uint64_t maxId, uint64_t maxOrder);

struct CTreeNode;

// A text that many nodes share, such as an owner's name: each distinct text is kept once in the
// process, and a CSharedText is a counted reference to it (one pointer; null for the empty text).
// Equal texts are the same entry, so comparing two CSharedTexts compares pointers. Safe to use
// from several threads (the table has its own lock); one CSharedText belongs to one thread at a time.
class CSharedText {
 public:
  CSharedText() = default;
  CSharedText(const CSharedText &other) : m_entry(Retain(other.m_entry)) {}
  CSharedText(CSharedText &&other) noexcept : m_entry(other.m_entry) { other.m_entry = nullptr; }
  CSharedText &operator=(const CSharedText &other) {
    Entry *kept = Retain(other.m_entry);
    Release(m_entry);
    m_entry = kept;
    return *this;
  }
  CSharedText &operator=(CSharedText &&other) noexcept {
    if (this != &other) {
      Release(m_entry);
      m_entry = other.m_entry;
      other.m_entry = nullptr;
    }
    return *this;
  }
  CSharedText &operator=(const std::string &text) {
    Entry *found = Find(text);
    Release(m_entry);
    m_entry = found;
    return *this;
  }
  ~CSharedText() { Release(m_entry); }

  const std::string &str() const;
  operator const std::string &() const { return str(); }
  bool empty() const { return m_entry == nullptr; }

  friend bool operator==(const CSharedText &a, const CSharedText &b) { return a.m_entry == b.m_entry; }
  friend bool operator!=(const CSharedText &a, const CSharedText &b) { return a.m_entry != b.m_entry; }
  friend bool operator==(const CSharedText &a, const std::string &b) { return a.str() == b; }

  struct Entry;  // the kept text and its count (tree_node.cpp)

 private:
  static Entry *Find(const std::string &text);  // the entry of `text`, counted; null for ""
  static Entry *Retain(Entry *entry);
  static void Release(Entry *entry);
  Entry *m_entry = nullptr;
};

// The items of a directory by name: an open-addressing table of the children's pointers, keyed by
// each child's own name (one pointer a slot, at most three quarters full). The table's size and
// count live in its own block, so the index is one pointer in the node, and nothing is allocated
// for a directory that never had items.
class CNameIndex {
 public:
  CNameIndex() = default;
  CNameIndex(const CNameIndex &) = delete;
  CNameIndex &operator=(const CNameIndex &) = delete;
  CNameIndex(CNameIndex &&other) noexcept { Swap(other); }
  CNameIndex &operator=(CNameIndex &&other) noexcept {
    Swap(other);
    return *this;
  }
  ~CNameIndex() { Clear(); }

  CTreeNode *Find(const std::string &name) const;
  // Enters `node` under its name; false (and nothing changed) when the name is taken. Throws
  // std::bad_alloc, before any change, when the table must grow and cannot.
  bool Insert(CTreeNode *node);
  // Puts `node` in the slot of the item of the same name (which is there).
  void Replace(CTreeNode *node);
  void Erase(const std::string &name);
  // Room for `count` items, so that inserting up to that many throws nothing.
  void Reserve(size_t count);
  void Clear();
  size_t Size() const { return m_table ? m_table->count : 0; }
  void Swap(CNameIndex &other) noexcept { std::swap(m_table, other.m_table); }

 private:
  struct Table {
    size_t mask;   // slots - 1 (a power of two)
    size_t count;  // items entered
    CTreeNode **Slots() { return reinterpret_cast<CTreeNode **>(this + 1); }
  };
  static Table *NewTable(size_t slots);
  size_t SlotOf(const std::string &name) const;  // the slot holding `name`, or the empty slot it would take
  void Rehash(size_t slots);
  Table *m_table = nullptr;
};

// The items of one kind of a directory in creation order: a vector of owning pointers kept as
// one pointer in the node (its size and capacity live in front of its elements), so that a value,
// which has no items, pays 8 bytes per list. Offers what the tree uses of std::vector.
class CChildList {
 public:
  using Item = std::unique_ptr<CTreeNode>;
  CChildList() = default;
  CChildList(const CChildList &) = delete;
  CChildList &operator=(const CChildList &) = delete;
  CChildList(CChildList &&other) noexcept { std::swap(m_block, other.m_block); }
  CChildList &operator=(CChildList &&other) noexcept {
    std::swap(m_block, other.m_block);
    return *this;
  }
  ~CChildList() { Release(); }

  size_t size() const { return m_block ? m_block->size : 0; }
  size_t capacity() const { return m_block ? m_block->capacity : 0; }
  bool empty() const { return size() == 0; }
  Item *begin() { return m_block ? m_block->Items() : nullptr; }
  Item *end() { return begin() + size(); }
  const Item *begin() const { return m_block ? m_block->Items() : nullptr; }
  const Item *end() const { return begin() + size(); }
  Item &operator[](size_t i) { return begin()[i]; }
  const Item &operator[](size_t i) const { return begin()[i]; }
  void reserve(size_t wanted);
  // The list must have room (reserve) or grow; growing may throw std::bad_alloc before any change.
  void push_back(Item &&item) {
    if (size() == capacity()) reserve(capacity() * 2 + 4);
    new (end()) Item(std::move(item));
    ++m_block->size;
  }
  // Puts `item` at position `at` (0 to size()); with room (reserve), nothing throws.
  void insert(size_t at, Item &&item);
  void erase(Item *at);
  void clear();

 private:
  struct Block {
    size_t size;
    size_t capacity;
    Item *Items() { return reinterpret_cast<Item *>(this + 1); }
  };
  void Release();
  Block *m_block = nullptr;
};

inline void swap(CChildList &a, CChildList &b) noexcept {
  CChildList t(std::move(a));
  a = std::move(b);
  b = std::move(t);
}

// One directory or value. Children of a directory are owned by it; `byName` indexes both kinds,
// which share one name space. Guarded by CRegistryTree::m_mutex.
struct CTreeNode {
  CTreeNode() : type(ValueType::kUnknown) {}
  uint64_t id = NextNodeId();        // the store's key of this node
  uint64_t order = NextNodeOrder();  // creation order among its siblings (kept by renames and replaces)
  std::string name;
  CTreeNode *parent = nullptr;
  bool isValue = false;
  bool boolValue = false;
  ValueType type : 8;  // one byte, so that the flags, the type and intValue share eight
  int32_t intValue = 0;
  double floatValue = 0.0;
  std::string stringValue;
  CSharedText owner;
  std::shared_ptr<const std::vector<CRightsEntry>> rights;  // own list; null: inherited from the parent
  CChildList dirs;                                          // creation order
  CChildList values;                                        // creation order
  CNameIndex byName;
};

// The value a setter writes.
struct CIncoming {
  ValueType type = ValueType::kUnknown;
  int32_t intValue = 0;
  double floatValue = 0.0;
  bool boolValue = false;
  std::string stringValue;
};

// The tree's files name the node as the tree does (CRegistryTree::Node).
using Node = CTreeNode;

// One change of a write as it can be taken back: a node's own fields before the change, an item
// hung in, an item taken out (kept, with its place), a directory put in another's slot, a
// directory's items swapped out, or the whole tree replaced. Whatever left the tree is owned
// here until the write's commit is decided, so that the pointers of earlier steps stay valid.
// Kept apart from the nodes: a node pays nothing for it.
struct CNodeFields {
  std::string name;
  ValueType type = ValueType::kUnknown;
  bool boolValue = false;
  int32_t intValue = 0;
  double floatValue = 0.0;
  std::string stringValue;
  CSharedText owner;
  std::shared_ptr<const std::vector<CRightsEntry>> rights;
};

struct CUndoStep {
  enum Kind { kNone, kFields, kAttached, kDetached, kSlotReplaced, kItemsSwapped, kRootReplaced };
  Kind kind = kNone;
  Node *node = nullptr;                 // the node changed, hung in, taken out or put in a slot
  Node *parent = nullptr;               // kDetached: where it hung; kItemsSwapped: the directory
  size_t position = 0;                  // kDetached: its place in its list
  std::unique_ptr<Node> kept;           // what left the tree
  std::unique_ptr<CNodeFields> fields;  // kFields: the node's fields before the change
};

// The undo steps of one write, in the order made, under the ticket of its commit.
struct CWriteUndo {
  uint64_t ticket = 0;
  std::vector<CUndoStep> steps;
};

// The changes of the operation this thread runs (set by Retrying around it): where its body
// reports them, and whether that list is the caller's (the subscriber gets a copy) or the
// tree's own (the subscriber gets them).
struct CWriteChanges {
  std::vector<CTreeChange> *list = nullptr;
  bool callers = false;
};
extern thread_local CWriteChanges t_writeChanges;

// The tree's state and the helpers of its operations; the caller holds m_mutex as the member's
// comment says. The static helpers see only the nodes they are given and need no lock.
struct CRegistryTree::Impl {
  Impl();
  ~Impl();  // where Committer is known (tree_commit.cpp)
  std::unique_ptr<Node> root;

  // ---- Nodes (tree_node.cpp) ----
  // A root with its default rights (no owner, "g:*=rwcdn-").
  static std::unique_ptr<Node> NewRoot();
  static std::unique_ptr<Node> NewNode(const std::string &name, bool isValue, const CUserInfo &user,
                                       std::shared_ptr<const std::vector<CRightsEntry>> rights);
  // An own rights list from a rights text; "" gives none (inherit).
  static int ParseOwnRights(const std::string &text, std::shared_ptr<const std::vector<CRightsEntry>> *out);
  static std::string PathOf(const Node *node);
  static size_t DepthOf(const Node *node);
  // Levels of the subtree: 1 for a value or an empty directory.
  static size_t HeightOf(const Node *node);
  static size_t CountNodes(const Node *node);
  static const std::vector<CRightsEntry> &EffectiveList(const Node *node);
  static unsigned RightsOf(const CUserInfo &user, const Node *node);
  static bool Allowed(const CUserInfo &user, const Node *node, unsigned right);
  // `right` on the node and on every node below it.
  static bool AllowedBelow(const CUserInfo &user, const Node *node, unsigned right);
  static std::shared_ptr<const CNodeAccess> AccessOf(const Node *node);
  static std::string ValueText(const Node *node);
  static CTreeChange MakeChange(int action, const Node *node, bool changed);
  static bool SameValue(const Node *a, const Node *b);
  static bool SameRights(const Node *a, const Node *b);
  // Same content below (items, values, owners, rights, order); the nodes' own names and
  // attributes are compared by SameNode.
  static bool SameContent(const Node *a, const Node *b);
  static bool SameNode(const Node *a, const Node *b);
  static Node *Child(const Node *dir, const std::string &name);
  // Hangs `child` into `parent` (its name is free there).
  static Node *Attach(Node *parent, std::unique_ptr<Node> child);
  static std::unique_ptr<Node> Detach(Node *node);
  // Moves the items of `from` into `to`, which has none of their names.
  static void MoveItems(Node *from, Node *to);

  // ---- Undo of a refused write (tree_undo.cpp) ----
  // The undo steps of the write in progress (only with a private store, under the exclusive
  // lock); null: nothing is recorded. Each helper records its step before it changes the tree,
  // so that an allocation failure leaves the tree as it was.
  std::vector<CUndoStep> *undo = nullptr;
  // Before changing `node`'s name, value, owner or rights.
  void Touch(Node *node);
  // Room for `count` more steps, taken before a change whose step must not fail to be recorded.
  void UndoRoom(size_t count) {
    if (undo) undo->reserve(undo->size() + count);
  }
  // Attach, Detach and MoveItems of the live tree, recorded. Detach gives the node back only
  // when nothing is recorded (else the undo step keeps it until the commit is decided).
  Node *AttachLive(Node *parent, std::unique_ptr<Node> child);
  std::unique_ptr<Node> DetachLive(Node *node);
  void MoveItemsLive(Node *from, Node *to);
  // `fresh` took the slot of `old` (a directory of `fresh->parent`); `old` is kept or given back.
  std::unique_ptr<Node> SlotReplaced(Node *fresh, std::unique_ptr<Node> old);
  // The items of `dir` were swapped into `holder`, which is kept or given back.
  std::unique_ptr<Node> ItemsSwapped(Node *dir, std::unique_ptr<Node> holder);
  // The root was replaced; `old` is kept or given back.
  std::unique_ptr<Node> RootReplaced(std::unique_ptr<Node> old);
  // The queued writes' undo steps, by ticket (guarded by undoMutex; changed under the tree's
  // exclusive lock too). `undoLostUpTo`: the writes up to this ticket cannot be undone (the tree
  // was reloaded under them, or their steps could not be kept). Lock order: the tree's lock,
  // undoMutex, the commit queue's lock.
  std::mutex undoMutex;
  std::deque<CWriteUndo> undoLog;
  uint64_t undoLostUpTo = 0;
  bool undoRefused = true;  // SetUndoRefusedWrites
  // Takes back every write of `log`, last first (the caller holds the tree's exclusive lock).
  // False when a step could not be taken back (allocation failure): the tree is then between
  // two of the writes and has to be reloaded. What left the tree on the way is moved into the
  // log, to be freed after the lock is released.
  bool UndoWrites(std::deque<CWriteUndo> *log);

  // ---- Look-ups, creation and setting (registry_tree.cpp) ----
  int FindNode(const std::vector<std::string> &names, size_t count, Node **out) const;
  int FindDir(const std::string &path, Node **out) const;
  // Checks the parent path and the name, then finds the parent directory.
  int FindParent(const std::string &parentPath, const std::string &name, Node **parent) const;
  // The value `name` of `parentPath`, readable by `user`.
  int FindReadableValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                        const Node **out) const;
  int ReadableDir(const CUserInfo &user, const std::string &path, const Node **out) const;
  static void Store(Node *node, CIncoming &&value);
  static bool SameAsStored(const Node *node, const CIncoming &value);
  int Set(const CUserInfo &user, const std::string &parentPath, const std::string &name, CIncoming &&value,
          std::vector<CTreeChange> *changes);
  int Create(const CUserInfo &user, const std::string &parentPath, const std::string &name, bool isValue,
             int type, const std::string &rightsText, std::vector<CTreeChange> *changes);

  // ---- XML forms (tree_import.cpp) ----
  static bool Export(CTreeXmlWriter *writer, const Node *node, bool dump, const CUserInfo *user);

  // How imported nodes get their owners: the importer's name, or (administrators, loads) the
  // document's owner attribute where there is one.
  struct BuildContext {
    std::string importer;
    bool documentOwners = false;
  };

  static void ApplyOwner(const CTreeXmlNode &x, const BuildContext &ctx, Node *node);
  // Makes the node of element `x` (not yet in any tree, without its items) at relative depth
  // `depth` (1 for a top item). The element's texts are moved out of it.
  static int BuildNode(CTreeXmlNode &x, const BuildContext &ctx, size_t depth, std::unique_ptr<Node> *out);
  static int BuildValue(CTreeXmlNode &x, Node *node);

  // A parsed document: either one named top directory, or (top named "/") the content of a
  // directory held in `holder`.
  struct Imported {
    bool rootForm = false;
    std::unique_ptr<Node> top;     // named form
    std::unique_ptr<Node> holder;  // root form: its items, its owner and rights
    bool hasOwner = false;
    bool hasRights = false;
  };

  // Builds the nodes of a document while it is read (tree_import.cpp).
  class NodeBuilder;
  static int ParseDocument(std::string_view xml, size_t maxBytes, const BuildContext &ctx, Imported *out);

  // ---- Store (tree_commit.cpp) ----
  std::unique_ptr<CTreeStore> store;  // null: the tree lives in memory only
  // The steps of the write in progress (only with a store, under the tree's exclusive lock).
  std::vector<CStoreStep> *steps = nullptr;
  // The tree may differ from the store (a write failed half way): reload it before the next write.
  bool stale = false;
  // Held by each write around its change (before the tree's lock), and by a refused commit
  // while it builds the store's tree again: that is built with no tree lock held, so readers go
  // on meanwhile, and no write can change the tree before it is put in place. Without a store,
  // also while the write's changes go to the subscriber, so that they go in the writes' order.
  std::mutex writeGate;
  int64_t memorySequence = 0;  // the writes handed on without a store; under writeGate

  // The group committer of a private store (commit_queue.h): each write queues its steps and
  // changes in tree order under the tree's lock, and Committer commits, hands kept changes to
  // the subscriber and takes refused writes back.
  class Committer;
  std::unique_ptr<Committer> committer;
  std::unique_ptr<CCommitQueue> queue;

  // ---- Shared store (tree_shared.cpp) ----
  CSharedTreeStore *shared = nullptr;  // the store's shared role; set once by AttachStore
  // One batch at a time (catch-up, changes, commits, their changes handed on); taken before the
  // tree's lock.
  std::mutex sharedWriteMutex;
  // One operation waiting in, or run by, a batch of a shared store: the writers queue theirs
  // and the first that finds no batch running runs every queued one, on its thread, and
  // commits them together (tree_shared.cpp).
  struct SharedJob {
    explicit SharedJob(CFunctionRef<int(std::vector<CTreeChange> *)> op) : operation(op) {}
    CFunctionRef<int(std::vector<CTreeChange> *)> operation;
    std::vector<CTreeChange> *target = nullptr;  // where its changes go, from base on
    size_t base = 0;
    std::vector<CStoreStep> steps;  // of its last run
    int result = kOk;               // of its last run, then its answer
    bool decided = false;           // under jobMutex
    std::condition_variable wake;
  };
  std::mutex jobMutex;            // guards jobs and leading
  std::vector<SharedJob *> jobs;  // queued, in arrival order
  bool leading = false;           // a writer runs a batch
  SharedJob *job = nullptr;       // the one being run (SharedWrite records into it)
  class SharedBatch;              // runs and commits one batch (tree_shared.cpp)
  // Changes of other servers applied but not yet handed on; under the tree's lock.
  std::vector<CTreeChange> remoteChanges;

  // Brings the tree up to the store's view of the other servers' commits (the caller holds the
  // tree's exclusive lock). kStoreError when the view does not make a tree.
  int CatchUp();
  // Replaces the tree by what the store holds (the caller holds the tree's exclusive lock).
  int ReloadFromStore();
  // Runs `body` (the caller holds the tree's exclusive lock) with the steps it records going to
  // `*into`. A body that throws leaves the tree marked stale: it may differ from the store.
  // With `undoInto`, the body's undo steps go there.
  int Recording(CFunctionRef<int()> body, std::vector<CStoreStep> *into,
                std::vector<CUndoStep> *undoInto = nullptr);

  // ---- Store records (tree_records.cpp) ----
  // A node as the store keeps it.
  static CStoreItem ItemOf(const Node *node);
  // The steps of the write in progress (nothing without a store): a node put, a subtree put or
  // removed, everything replaced by the subtree of `root`.
  void Put(const Node *node);
  void PutSubtree(const Node *node);
  void RemoveSubtree(const Node *node);
  void ReplaceAll(const Node *root);

  // Builds a tree from store records; kStoreError for records that do not make one (no root,
  // a parent that is missing or a value, a name twice in a directory, a value text of the wrong
  // type, a rights text that does not read, items that do not hang from the root).
  static int BuildFromItems(std::vector<CStoreItem> *items, std::unique_ptr<Node> *out);
};

}  // namespace shd
