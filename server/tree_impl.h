// Inside the registry tree: the node, the tree's state and the helpers its operations share. Only
// the tree's own files include this (registry_tree.cpp and the tree_*.cpp pieces: tree_node for
// the node helpers, tree_import for the XML forms, tree_records for the store records,
// tree_commit for the store's commit and catch-up).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/registry_tree.h"
#include "server/tree_path.h"
#include "server/tree_rights.h"
#include "server/tree_store.h"
#include "server/value_text.h"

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

// One directory or value. Children of a directory are owned by it; `byName` indexes both kinds,
// which share one name space. Guarded by CRegistryTree::m_mutex.
struct CTreeNode {
  uint64_t id = NextNodeId();        // the store's key of this node
  uint64_t order = NextNodeOrder();  // creation order among its siblings (kept by renames and replaces)
  std::string name;
  CTreeNode *parent = nullptr;
  bool isValue = false;
  ValueType type = ValueType::kUnknown;
  int32_t intValue = 0;
  double floatValue = 0.0;
  bool boolValue = false;
  std::string stringValue;
  std::string owner;
  std::shared_ptr<const std::vector<CRightsEntry>> rights;  // own list; null: inherited from the parent
  std::vector<std::unique_ptr<CTreeNode>> dirs;             // creation order
  std::vector<std::unique_ptr<CTreeNode>> values;           // creation order
  std::unordered_map<std::string, CTreeNode *> byName;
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

// The tree's state and the helpers of its operations; the caller holds m_mutex as the member's
// comment says. The static helpers see only the nodes they are given and need no lock.
struct CRegistryTree::Impl {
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
  // Builds the node of element `x` (not yet in any tree) at relative depth `depth` (1 for a top
  // item). The element's texts are moved out of it.
  static int Build(CTreeXmlNode &x, const BuildContext &ctx, size_t depth, std::unique_ptr<Node> *out);
  static int BuildValue(CTreeXmlNode &x, Node *node);
  static int BuildChildren(CTreeXmlNode &x, const BuildContext &ctx, size_t depth, Node *node);

  // A parsed document: either one named top directory, or (top named "/") the content of a
  // directory held in `holder`.
  struct Imported {
    bool rootForm = false;
    std::unique_ptr<Node> top;     // named form
    std::unique_ptr<Node> holder;  // root form: its items, its owner and rights
    bool hasOwner = false;
    bool hasRights = false;
  };

  static int ParseDocument(const std::string &xml, size_t maxBytes, const BuildContext &ctx, Imported *out);

  // ---- Store (tree_commit.cpp) ----
  std::unique_ptr<CTreeStore> store;  // null: the tree lives in memory only
  // The steps of the write in progress (only with a store, under the tree's exclusive lock).
  std::vector<CStoreStep> *steps = nullptr;
  // The tree may differ from the store (a write failed half way): reload it before the next write.
  bool stale = false;
  // Held by each write of a private store around its change (before the tree's lock), and by a
  // failed commit while it builds the store's tree again: that is built with no tree lock held,
  // so readers go on meanwhile, and no write can change the tree before it is put in place.
  std::mutex writeGate;

  // The commit queue: writes enqueue their steps in tree order under the tree's lock, each
  // getting a ticket; the committer thread applies everything queued as one group (a write that
  // finds no commit running and only itself queued commits on its own thread instead). Then the
  // changes of the group's writes are passed to the listener in order, and each of their writers
  // is woken on its own: by the thread that committed when nothing else is queued, else by the
  // answer thread, so that the next commit starts at once. Everything below up to `committer` is
  // guarded by queueMutex (lock order: the tree's lock, queueMutex, answerMutex, a waiter's
  // mutex); the listener is called with none of them held.
  std::mutex queueMutex;
  std::condition_variable queueWake;  // something to commit or to pass on, or stopping
  std::condition_variable idleWake;   // `passingGroups` went to 0
  std::vector<CStoreStep> pending;
  uint64_t pendingFirst = 0;  // the ticket of the first write in `pending`
  bool committing = false;    // a batch is being committed (by the committer or a writer)
  uint64_t lastTicket = 0;    // the latest ticket handed out
  uint64_t doneTicket = 0;    // every ticket up to this one is decided
  std::vector<std::pair<uint64_t, uint64_t>> failedTickets;  // ranges that were not stored
  std::vector<CRegistryTree::CommitWaiter *> waiters;        // writers waiting, tickets above doneTicket
  // Changes handed over with the ticket of their write, in the order they were made.
  struct HandedChanges {
    uint64_t ticket = 0;
    std::vector<CTreeChange> changes;
  };
  std::deque<HandedChanges> handed;
  // Groups of changes taken out of `handed` and not yet passed on (those handed later wait).
  int passingGroups = 0;
  std::function<void(std::vector<CTreeChange> *)> listener;  // changed only while passingGroups is 0
  bool stopping = false;
  std::thread committer;

  // What a decided commit still has to do once the queue's lock is released: the changes to
  // pass on, in order, then the writers to wake with `result`.
  struct Answer {
    std::vector<HandedChanges> passOn;
    std::vector<CRegistryTree::CommitWaiter *> decided;
    int result = 0;
  };
  // Under queueMutex, once doneTicket has moved: takes the writers of every ticket up to it and
  // the changes handed over for them into `answer` (dropping those of tickets above `keptUpTo`,
  // which the store refused). True when the caller delivers it (DeliverHere), which only happens
  // with `deliverHere` and no other answer being delivered or waiting; else it is queued for the
  // answer thread. Either way answers are delivered in the order they were taken.
  bool TakeDecided(uint64_t keptUpTo, int result, bool deliverHere, Answer *answer);
  // Passes the answer's changes on and wakes its writers (no lock held on entry).
  void Deliver(Answer *answer);
  void DeliverHere(Answer *answer);
  // The answers left to the answer thread, in the order they were taken.
  std::mutex answerMutex;
  std::condition_variable answerWake;
  std::deque<Answer> answers;   // guarded by answerMutex
  bool delivering = false;      // an answer is being delivered; guarded by answerMutex
  bool answerStopping = false;  // guarded by answerMutex
  std::thread answerer;
  void AnswerLoop();
  // Whether `ticket` is in a range that was not stored.
  bool TicketFailed(uint64_t ticket) const;

  // ---- Shared store ----
  bool shared = false;  // set once by AttachStore
  // One write at a time (catch-up, change, commit); taken before the tree's lock.
  std::mutex sharedWriteMutex;
  // The changes the write in progress reports, from noteBase on (they travel as its note).
  std::vector<CTreeChange> *noteChanges = nullptr;
  size_t noteBase = 0;
  // Changes of other servers applied but not yet taken (TakeRemoteChanges); under the tree's lock.
  std::vector<CTreeChange> remoteChanges;

  // Brings the tree up to the store's view of the other servers' commits (the caller holds the
  // tree's exclusive lock). kStoreError when the view does not make a tree.
  int CatchUp();
  // Replaces the tree by what the store holds (the caller holds the tree's exclusive lock).
  int ReloadFromStore();
  // Runs `body` (the caller holds the tree's exclusive lock) with the steps it records going to
  // `*into`. A body that throws leaves the tree marked stale: it may differ from the store.
  int Recording(CFunctionRef<int()> body, std::vector<CStoreStep> *into);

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
