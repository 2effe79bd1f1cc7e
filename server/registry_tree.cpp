/*
 * Keeps a tree of directories and typed values in memory, guards it with per-node rights, and
 * optionally mirrors it to a store. A mutating call passes through Retrying, which matters only
 * for a shared store, and then Write, which takes the exclusive lock, runs the change and collects
 * the store steps that Put and RemoveSubtree record. With a private store those steps are queued
 * for a committer thread and the caller waits for its ticket; with a shared one the writer commits
 * them itself. Reads take the shared lock. Changes are reported as self-contained CTreeChange
 * records, so watchers can be matched and filtered without the lock.
 */
#include "server/registry_tree.h"

#include <fcntl.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/change_note.h"
#include "server/server_log.h"
#include "server/tree_store.h"
#include "server/tree_xml.h"

namespace shd {

namespace {

// The "C" locale for number texts, whatever the process's global locale is.
locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process; FormatFloat and ParseFloat
  // both pass through it, so the two agree on "." as the decimal point.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The position of a letter is its bit number, so "r" is bit 0 and "a" is bit 5. ParseMemberRights
// and FormatMemberRights both index this table; reordering it would change the meaning of rights
// texts already stored or exported.
const char kRightLetters[] = "rwcdna";

// Runs an operation body; an exception (only allocation failure can arise) becomes a result.
template <typename F>
int Guarded(F &&body) {
  // Locks taken inside the body are released by unwinding before the code is returned, so callers
  // can treat a throw like any other failure.
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return kInternalError;
  } catch (...) {
    return kInternalError;
  }
}

// Accepts a member name that can stand in a rights text. ";" separates entries and "=" ends the
// member there, so a name holding either would not survive FormatRights followed by ParseRights.
int CheckMember(const std::string &member, int memberType) {
  if (member.empty()) return kInvalidArgument;
  if (member.size() > kMaxNameBytes) return kTooLarge;
  for (unsigned char c : member) {
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, would be negative in a
    // signed char and fail the first test.
    if (c < 0x20 || c == 0x7F || c == ';' || c == '=') return kInvalidArgument;
  }
  // "*" stands for everyone and is matched by Evaluate only among group entries, so a user entry
  // of that name is refused.
  if (member == "*" && memberType != kMemberGroup) return kInvalidArgument;
  return kOk;
}

// Compares position by position, so the same entries in another order count as different.
bool SameEntries(const std::vector<CRightsEntry> &a, const std::vector<CRightsEntry> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].memberType != b[i].memberType || a[i].member != b[i].member || a[i].rights != b[i].rights)
      return false;
  }
  return true;
}

// Sets the entry of (type, member) in `entries`, in place when it is there, else at the end.
void PutEntry(std::vector<CRightsEntry> *entries, const CRightsEntry &entry) {
  // Keeps a list at one entry per (type, member). Setting "u:x=r-----" and then "u:x=rw----"
  // leaves a single entry with the second rights at the first one's position.
  for (CRightsEntry &e : *entries) {
    if (e.memberType == entry.memberType && e.member == entry.member) {
      e.rights = entry.rights;
      return;
    }
  }
  entries->push_back(entry);
}

// Strips spaces and tabs but not line breaks, so a number text with a newline around it still
// fails to parse. A text of blanks alone becomes empty.
std::string TrimBlanks(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// Maps a result of the value text and name checks to the code of a document that carries them.
int AsDocumentError(int rc) { return rc == kTooLarge ? kTooLarge : kMalformedXml; }

// Node ids (the store's record keys) and creation orders, unique in the process. The root is
// always id 1; loading a store moves both counters above everything it holds.
constexpr uint64_t kRootId = 1;
// Starts at 2 because 1 belongs to the root. Ids taken by nodes that are later thrown away are
// simply skipped; gaps do no harm.
std::atomic<uint64_t> g_nextId{kRootId + 1};
std::atomic<uint64_t> g_nextOrder{1};

// Relaxed ordering is enough: the counters need distinct numbers and publish no other data.
uint64_t NextId() { return g_nextId.fetch_add(1, std::memory_order_relaxed); }
uint64_t NextOrder() { return g_nextOrder.fetch_add(1, std::memory_order_relaxed); }

// Moves the counter past `seen` but does not lower it: with the counter at 5 and `seen` 9 it
// becomes 10, with the counter at 12 it stays. A failed exchange reloads `current`, so the loop
// tests again against what another thread wrote.
void RaiseAbove(std::atomic<uint64_t> *counter, uint64_t seen) {
  uint64_t current = counter->load(std::memory_order_relaxed);
  while (current <= seen && !counter->compare_exchange_weak(current, seen + 1, std::memory_order_relaxed)) {
  }
}

// This thread's open CDeferredWrites (innermost), if any.
thread_local CRegistryTree::CDeferredWrites *t_deferred = nullptr;

}  // namespace

// One directory or value. Children of a directory are owned by it; `byName` indexes both kinds,
// which share one name space. Guarded by CRegistryTree::m_mutex.
struct CRegistryTree::Node {
  // Every constructed Node draws an id, and NewRoot and BuildFromItems then overwrite it with the
  // id the node must have.
  uint64_t id = NextId();        // the store's key of this node
  // Siblings are sorted by this number when a store is loaded, so it has to rise along the `dirs`
  // and `values` lists. Attach draws a new one for that reason.
  uint64_t order = NextOrder();  // creation order among its siblings (kept by renames and replaces)
  // Unused for the root, which PathOf and MakeChange recognise by its null parent.
  std::string name;
  // Null for the root and for a node that has been detached or not yet hung into a tree.
  Node *parent = nullptr;
  bool isValue = false;
  // Says which one of the four value fields below counts; the others keep their defaults. Set
  // refuses a different type, so it stays fixed once the value exists.
  ValueType type = ValueType::kUnknown;
  int32_t intValue = 0;
  double floatValue = 0.0;
  bool boolValue = false;
  std::string stringValue;
  // The owner holds all rights on the node whatever the list says. An empty owner matches nobody.
  std::string owner;
  // The list itself is immutable and may be shared, so a change of rights installs a new list
  // instead of editing this one.
  std::shared_ptr<const std::vector<CRightsEntry>> rights;  // own list; null: inherited from the parent
  std::vector<std::unique_ptr<Node>> dirs;                  // creation order
  std::vector<std::unique_ptr<Node>> values;                // creation order
  // Holds plain pointers to nodes owned by the two lists above. Whoever adds, removes, renames or
  // swaps a child must update both sides, or a look-up would reach a destroyed node.
  std::unordered_map<std::string, Node *> byName;
};

// The value a setter writes.
struct CIncoming {
  // Selects the one field below that Store and SameAsStored look at. Store moves the string out,
  // so an object of this type can be written once only.
  ValueType type = ValueType::kUnknown;
  int32_t intValue = 0;
  double floatValue = 0.0;
  bool boolValue = false;
  std::string stringValue;
};

// Everything below works on the tree; the caller holds m_mutex as the member's comment says.
struct CRegistryTree::Impl {
  std::unique_ptr<Node> root;

  // The start state: an ownerless root on which everyone may do anything except change rights. The
  // bit for that is left out, so at first only administrators can call SetRights on the root.
  static std::unique_ptr<Node> NewRoot() {
    auto root = std::make_unique<Node>();
    // The id is fixed because the store's records refer to the root by it and BuildFromItems finds
    // the root by it.
    root->id = kRootId;
    root->order = 0;
    CRightsEntry everyone;
    everyone.memberType = kMemberGroup;
    everyone.member = "*";
    everyone.rights = kRightRead | kRightWrite | kRightCreate | kRightDelete | kRightNotify;
    root->rights = std::make_shared<const std::vector<CRightsEntry>>(1, everyone);
    return root;
  }

  // ---- Node helpers (no lock needed: they see only what they are given) ----
  static std::string PathOf(const Node *node) {
    // Collects names from the node upwards and writes them in reverse: for "/a/b" the list is b,
    // a. The loop stops at the node without a parent, so the root adds no name and itself gives
    // "/".
    std::vector<const std::string *> names;
    for (const Node *n = node; n->parent; n = n->parent) names.push_back(&n->name);
    if (names.empty()) return "/";
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      path += '/';
      path += **it;
    }
    return path;
  }

  static size_t DepthOf(const Node *node) {
    // The root has depth 0, "/a" has 1 and "/a/b" has 2; this is the figure compared with
    // kMaxDepth.
    size_t depth = 0;
    for (const Node *n = node; n->parent; n = n->parent) ++depth;
    return depth;
  }

  // Levels of the subtree: 1 for a value or an empty directory.
  static size_t HeightOf(const Node *node) {
    // A directory holding one value has height 2, and one holding a subdirectory that holds a
    // value has height 3. Together with DepthOf this tells how deep a subtree would reach before
    // it is attached.
    size_t below = 0;
    for (const auto &d : node->dirs) below = std::max(below, HeightOf(d.get()));
    // Values are leaves, so however many there are they add one level, and only where no
    // subdirectory already adds at least that.
    if (below == 0 && !node->values.empty()) below = 1;
    return 1 + below;
  }

  // Finds the nearest list on the way up. That list applies alone: lists of different levels are
  // not merged, so a node with its own list ignores the ones above it.
  static const std::vector<CRightsEntry> &EffectiveList(const Node *node) {
    static const std::vector<CRightsEntry> kNone;
    for (const Node *n = node; n; n = n->parent) {
      if (n->rights) return *n->rights;
    }
    // Reached when no node up to the top has a list, as in a detached subtree; an empty list
    // grants nothing.
    return kNone;
  }

  // Administrators and the owner bypass the list. The check for an empty owner keeps a user with
  // an empty name from owning every ownerless node. EffectiveRights repeats this rule for change
  // records, so the two must be changed together.
  static unsigned RightsOf(const CUserInfo &user, const Node *node) {
    if (user.admin || (!node->owner.empty() && node->owner == user.name)) return kRightsAll;
    return Evaluate(user, EffectiveList(node));
  }

  // A user's own entry decides alone, even if it grants less than the user's groups: with
  // "g:*=rwcdn-;u:x=r-----" user x may only read. Without one, the rights of "*" and of all
  // matching groups are added up, so "g:*=r-----;g:ops=-w----" gives a member of ops both r and w.
  static unsigned Evaluate(const CUserInfo &user, const std::vector<CRightsEntry> &entries) {
    for (const CRightsEntry &e : entries) {
      if (e.memberType == kMemberUser && e.member == user.name) return e.rights;
    }
    unsigned rights = 0;
    for (const CRightsEntry &e : entries) {
      if (e.memberType != kMemberGroup) continue;
      if (e.member == "*") {
        rights |= e.rights;
        continue;
      }
      for (const std::string &g : user.groups) {
        if (g == e.member) {
          rights |= e.rights;
          // One match settles this entry; a group listed twice for the user would add the same
          // bits again.
          break;
        }
      }
    }
    return rights;
  }

  // Requires all bits of `right`, so a combination of rights passes only when the user holds each
  // of them.
  static bool Allowed(const CUserInfo &user, const Node *node, unsigned right) {
    return (RightsOf(user, node) & right) == right;
  }

  // `right` on the node and on every node below it.
  static bool AllowedBelow(const CUserInfo &user, const Node *node, unsigned right) {
    // Used before a subtree is deleted or replaced: a single protected node somewhere inside
    // refuses the operation as a whole, before anything has been changed.
    if (!Allowed(user, node, right)) return false;
    for (const auto &v : node->values) {
      if (!Allowed(user, v.get(), right)) return false;
    }
    for (const auto &d : node->dirs) {
      if (!AllowedBelow(user, d.get(), right)) return false;
    }
    return true;
  }

  // Copies the owner and the effective list out of the tree, so that MayHear can decide later,
  // without the lock and even after the node is gone.
  static std::shared_ptr<const CNodeAccess> AccessOf(const Node *node) {
    auto access = std::make_shared<CNodeAccess>();
    access->owner = node->owner;
    access->entries = EffectiveList(node);
    return access;
  }

  // The text form that goes into store records, XML and change records. The matching Parse
  // functions read it back, so a change of format here must be made there too.
  static std::string ValueText(const Node *node) {
    switch (node->type) {
      case ValueType::kString:
        return node->stringValue;
      case ValueType::kInteger:
        return FormatInt(node->intValue);
      case ValueType::kBoolean:
        return FormatBool(node->boolValue);
      case ValueType::kFloat:
        return FormatFloat(node->floatValue);
      default:
        return std::string();
    }
  }

  // Builds a record that stands on its own. The path and an inherited rights list are found
  // through the parent pointers, so for a deletion or rename it has to be called before the node
  // is detached or renamed.
  static CTreeChange MakeChange(int action, const Node *node, bool changed) {
    CTreeChange change;
    change.action = action;
    // The root has no parent to name and is reported as parent path "/" with an empty name;
    // ItemPath turns that pair back into "/".
    change.parentPath = node->parent ? PathOf(node->parent) : "/";
    change.name = node->parent ? node->name : std::string();
    change.isValue = node->isValue;
    change.type = node->isValue ? node->type : ValueType::kUnknown;
    // A deletion carries no value text; the other actions carry the text as it stands at the
    // moment of the call.
    if (node->isValue && action != kActionDeleted) change.valueText = ValueText(node);
    change.changed = changed;
    change.access = AccessOf(node);
    return change;
  }

  // Tells whether a replacement brings a different value; two values of different types are not
  // equal even if their texts are.
  static bool SameValue(const Node *a, const Node *b) {
    if (a->type != b->type) return false;
    switch (a->type) {
      case ValueType::kString:
        return a->stringValue == b->stringValue;
      case ValueType::kInteger:
        return a->intValue == b->intValue;
      case ValueType::kBoolean:
        return a->boolValue == b->boolValue;
      case ValueType::kFloat:
        // Comparing the texts makes nan equal to nan, where == would report a change each time. It
        // also tells -0 from 0.
        return FormatFloat(a->floatValue) == FormatFloat(b->floatValue);
      default:
        return true;
    }
  }

  static bool SameRights(const Node *a, const Node *b) {
    // Inheriting and having an own list are different states, even if the entries happen to agree:
    // only the first follows later changes of the parent's list.
    if (!a->rights || !b->rights) return !a->rights && !b->rights;
    return SameEntries(*a->rights, *b->rights);
  }

  // Same content below (items, values, owners, rights, order); the nodes' own names and
  // attributes are compared by SameNode.
  static bool SameContent(const Node *a, const Node *b) {
    // Children are paired by index, so the same items in another order count as different content.
    if (a->dirs.size() != b->dirs.size() || a->values.size() != b->values.size()) return false;
    for (size_t i = 0; i < a->values.size(); ++i) {
      if (!SameNode(a->values[i].get(), b->values[i].get())) return false;
    }
    for (size_t i = 0; i < a->dirs.size(); ++i) {
      if (!SameNode(a->dirs[i].get(), b->dirs[i].get())) return false;
    }
    return true;
  }

  // Ids and creation orders are left out on purpose of the comparison: a freshly imported copy has
  // new ones and may still be the same content.
  static bool SameNode(const Node *a, const Node *b) {
    if (a->name != b->name || a->isValue != b->isValue || a->owner != b->owner || !SameRights(a, b))
      return false;
    if (a->isValue) return SameValue(a, b);
    return SameContent(a, b);
  }

  // Hangs `child` into `parent` (its name is free there).
  static Node *Attach(Node *parent, std::unique_ptr<Node> child) {
    // The plain pointer is taken before ownership moves into the list, since `child` is null
    // afterwards.
    Node *raw = child.get();
    // Picks the list by kind. The capacity below grows from 0 to 4, 12, 28 and so on, keeping the
    // cost of many additions low.
    auto &list = raw->isValue ? parent->values : parent->dirs;
    // Room first (growing geometrically), so that nothing can throw once the name is entered.
    if (list.size() == list.capacity()) list.reserve(list.capacity() * 2 + 4);
    // emplace would leave an existing entry alone, so callers must have checked that the name is
    // free; otherwise the node would be in the list but not be found by name.
    parent->byName.emplace(raw->name, raw);
    raw->parent = parent;
    // The new number is higher than those handed out before, which puts the node last among its
    // siblings, in the list as well as after a reload from the store.
    raw->order = NextOrder();
    list.push_back(std::move(child));
    return raw;
  }

  // Unhooks a node and hands its ownership to the caller, who can then let the subtree be
  // destroyed after the tree's lock is released. The node must have a parent, so the root cannot
  // be passed.
  static std::unique_ptr<Node> Detach(Node *node) {
    Node *parent = node->parent;
    auto &list = node->isValue ? parent->values : parent->dirs;
    std::unique_ptr<Node> owned;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == node) {
        owned = std::move(*it);
        list.erase(it);
        break;
      }
    }
    // The node is still alive here, held by `owned`, so its name can be used as the key.
    parent->byName.erase(node->name);
    node->parent = nullptr;
    return owned;
  }

  // ---- Look-ups ----
  int FindNode(const std::vector<std::string> &names, size_t count, Node **out) const {
    // Walks down the first `count` names; a count of 0 gives the root. A missing name and a value
    // where a directory is needed both end in kPathNotFound, and `out` is then left untouched.
    Node *node = root.get();
    for (size_t i = 0; i < count; ++i) {
      auto it = node->byName.find(names[i]);
      if (it == node->byName.end() || it->second->isValue) return kPathNotFound;
      node = it->second;
    }
    *out = node;
    return kOk;
  }

  // A badly formed path is reported as such before the tree is looked at.
  int FindDir(const std::string &path, Node **out) const {
    std::vector<std::string> names;
    int rc = SplitPath(path, &names);
    if (rc != kOk) return rc;
    return FindNode(names, names.size(), out);
  }

  // Checks the parent path and the name, then finds the parent directory.
  int FindParent(const std::string &parentPath, const std::string &name, Node **parent) const {
    // Both texts are checked before the search, so a malformed name gives its own error even when
    // the parent does not exist.
    std::vector<std::string> names;
    int rc = SplitPath(parentPath, &names);
    if (rc != kOk) return rc;
    rc = CheckName(name);
    if (rc != kOk) return rc;
    return FindNode(names, names.size(), parent);
  }

  // Returns a child of either kind, or null; callers test isValue where the kind matters.
  static Node *Child(const Node *dir, const std::string &name) {
    auto it = dir->byName.find(name);
    return it == dir->byName.end() ? nullptr : it->second;
  }

  // The value `name` of `parentPath`, readable by `user`.
  int FindReadableValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                        const Node **out) const {
    // The right is checked on the value itself and not on its parent, so a value's own list or
    // owner can open or close it independently of the directory. A directory of that name counts
    // as not found.
    Node *parent = nullptr;
    int rc = FindParent(parentPath, name, &parent);
    if (rc != kOk) return rc;
    Node *value = Child(parent, name);
    if (!value || !value->isValue) return kPathNotFound;
    if (!Allowed(user, value, kRightRead)) return kAccessDenied;
    *out = value;
    return kOk;
  }

  int ReadableDir(const CUserInfo &user, const std::string &path, const Node **out) const {
    Node *dir = nullptr;
    int rc = FindDir(path, &dir);
    if (rc != kOk) return rc;
    // Checked only once the directory is found, so a missing path gives kPathNotFound whoever
    // asks.
    if (!Allowed(user, dir, kRightRead)) return kAccessDenied;
    *out = dir;
    return kOk;
  }

  // ---- Creation and setting ----
  static std::unique_ptr<Node> NewNode(const std::string &name, bool isValue, const CUserInfo &user,
                                       std::shared_ptr<const std::vector<CRightsEntry>> rights) {
    // The creator becomes the owner and so has all rights on the new node, whatever the list says.
    // Null `rights` makes the node inherit.
    auto node = std::make_unique<Node>();
    node->name = name;
    node->isValue = isValue;
    node->owner = user.name;
    node->rights = std::move(rights);
    return node;
  }

  // Turns a rights text into a node's own list. An empty text leaves null, which means inherit,
  // and not an empty list, which would grant nothing.
  static int ParseOwnRights(const std::string &text, std::shared_ptr<const std::vector<CRightsEntry>> *out) {
    out->reset();
    if (text.empty()) return kOk;
    std::vector<CRightsEntry> entries;
    int rc = ParseRights(text, &entries);
    if (rc != kOk) return rc;
    *out = std::make_shared<const std::vector<CRightsEntry>>(std::move(entries));
    return kOk;
  }

  // Writes the type and the one field that belongs to it, moving a string instead of copying it.
  static void Store(Node *node, CIncoming &&value) {
    node->type = value.type;
    switch (value.type) {
      case ValueType::kString:
        node->stringValue = std::move(value.stringValue);
        break;
      case ValueType::kInteger:
        node->intValue = value.intValue;
        break;
      case ValueType::kBoolean:
        node->boolValue = value.boolValue;
        break;
      case ValueType::kFloat:
        node->floatValue = value.floatValue;
        break;
      default:
        break;
    }
  }

  // Judges by the incoming type alone, so the caller must first have checked that the node has the
  // same type, as Set does.
  static bool SameAsStored(const Node *node, const CIncoming &value) {
    switch (value.type) {
      case ValueType::kString:
        return node->stringValue == value.stringValue;
      case ValueType::kInteger:
        return node->intValue == value.intValue;
      case ValueType::kBoolean:
        return node->boolValue == value.boolValue;
      case ValueType::kFloat:
        // Uses the same text comparison as SameValue, so writing nan over nan is no change.
        return FormatFloat(node->floatValue) == FormatFloat(value.floatValue);
      default:
        return true;
    }
  }

  // Writes a value, creating it if it is missing. The checks come before the first modification
  // because a refused operation is not rolled back: Write drops the recorded steps but leaves the
  // tree as it is.
  int Set(const CUserInfo &user, const std::string &parentPath, const std::string &name, CIncoming &&value,
          std::vector<CTreeChange> *changes) {
    Node *parent = nullptr;
    int rc = FindParent(parentPath, name, &parent);
    if (rc != kOk) return rc;
    if (value.type == ValueType::kString && value.stringValue.size() > kMaxValueBytes) return kTooLarge;
    Node *node = Child(parent, name);
    if (!node) {
      // Creating asks for the create right on the directory, while overwriting asks for the write
      // right on the value itself.
      if (!Allowed(user, parent, kRightCreate)) return kAccessDenied;
      if (DepthOf(parent) + 1 > kMaxDepth) return kTooLarge;
      // No rights list is given, so a value made this way inherits from its directory.
      auto created = NewNode(name, true, user, nullptr);
      Store(created.get(), std::move(value));
      Node *raw = Attach(parent, std::move(created));
      // Recorded after Attach, because the store record contains the parent's id and the final
      // creation order.
      Put(raw);
      if (changes) changes->push_back(MakeChange(kActionCreated, raw, true));
      return kOk;
    }
    // A directory has this name; the two kinds share one name space.
    if (!node->isValue) return kAlreadyExists;
    if (!Allowed(user, node, kRightWrite)) return kAccessDenied;
    // A value keeps the type it was created with; to change it, the value has to be deleted and
    // created again.
    if (node->type != value.type) return kWrongType;
    // Writing the same value again records no store step but is still reported, marked as
    // unchanged.
    bool changed = !SameAsStored(node, value);
    if (changed) {
      Store(node, std::move(value));
      Put(node);
    }
    if (changes) changes->push_back(MakeChange(kActionModified, node, changed));
    return kOk;
  }

  // Shared by directories and values. Malformed arguments are reported before missing rights, and
  // missing rights before an existing name.
  int Create(const CUserInfo &user, const std::string &parentPath, const std::string &name, bool isValue,
             int type, const std::string &rightsText, std::vector<CTreeChange> *changes) {
    Node *parent = nullptr;
    int rc = FindParent(parentPath, name, &parent);
    if (rc != kOk) return rc;
    // The range test relies on the four value types being consecutive, from kString to kFloat.
    if (isValue &&
        (type < static_cast<int>(ValueType::kString) || type > static_cast<int>(ValueType::kFloat)))
      return kInvalidArgument;
    std::shared_ptr<const std::vector<CRightsEntry>> rights;
    rc = ParseOwnRights(rightsText, &rights);
    if (rc != kOk) return rc;
    if (!Allowed(user, parent, kRightCreate)) return kAccessDenied;
    if (Child(parent, name)) return kAlreadyExists;
    if (DepthOf(parent) + 1 > kMaxDepth) return kTooLarge;
    auto node = NewNode(name, isValue, user, std::move(rights));
    // The value starts with the default of its field: an empty string, 0, false or 0.0.
    if (isValue) node->type = static_cast<ValueType>(type);
    Node *raw = Attach(parent, std::move(node));
    Put(raw);
    if (changes) changes->push_back(MakeChange(kActionCreated, raw, true));
    return kOk;
  }

  // ---- XML ----
  static bool Export(CTreeXmlWriter *writer, const Node *node, bool dump, const CUserInfo *user) {
    // A null `user` means no check, as for a dump. One unreadable node makes the whole export
    // fail; the writer then holds a partial text that the caller has to throw away.
    if (user && !Allowed(*user, node, kRightRead)) return false;
    // A named object, because `name` below may refer to it until the element is written.
    const std::string kRootName = "/";
    // A node without a parent is written under the name "/", which ParseDocument recognises as the
    // root form.
    const std::string &name = node->parent ? node->name : kRootName;
    // Owner and rights appear only in the dump form. An inherited list is not written, so it is
    // inherited again after loading.
    const std::string *owner = dump && !node->owner.empty() ? &node->owner : nullptr;
    std::string rightsText;
    if (dump && node->rights) rightsText = FormatRights(*node->rights);
    const std::string *rights = dump && node->rights ? &rightsText : nullptr;
    if (node->isValue) {
      writer->Value(name, TypeName(node->type), ValueText(node), owner, rights);
      return true;
    }
    bool empty = node->dirs.empty() && node->values.empty();
    writer->BeginDirectory(name, owner, rights, empty);
    // An empty directory was written as complete by BeginDirectory, told so by the flag, and must
    // not get an EndDirectory.
    if (empty) return true;
    // Values come before subdirectories; within each kind the list order is the creation order,
    // which an import restores by attaching in document order.
    for (const auto &v : node->values) {
      if (!Export(writer, v.get(), dump, user)) return false;
    }
    for (const auto &d : node->dirs) {
      if (!Export(writer, d.get(), dump, user)) return false;
    }
    writer->EndDirectory();
    return true;
  }

  // How imported nodes get their owners: the importer's name, or (administrators, loads) the
  // document's owner attribute where there is one.
  struct BuildContext {
    // Stays empty when a whole dump is loaded, so elements without an owner attribute end up with
    // no owner.
    std::string importer;
    // Off for ordinary users, who therefore cannot hand imported nodes to someone else.
    bool documentOwners = false;
  };

  static void ApplyOwner(const CTreeXmlNode &x, const BuildContext &ctx, Node *node) {
    node->owner = ctx.documentOwners && x.hasOwner ? x.owner : ctx.importer;
  }

  // Builds the node of element `x` (not yet in any tree) at relative depth `depth` (1 for a top
  // item). The element's texts are moved out of it.
  static int Build(CTreeXmlNode &x, const BuildContext &ctx, size_t depth, std::unique_ptr<Node> *out) {
    // Checked before going deeper, which also bounds the recursion between Build and
    // BuildChildren.
    if (depth > kMaxDepth) return kTooLarge;
    int rc = CheckName(x.name);
    // A bad name inside a document is a fault of the document and becomes kMalformedXml; an
    // overlong one stays kTooLarge.
    if (rc != kOk) return AsDocumentError(rc);
    auto node = std::make_unique<Node>();
    // The name is moved only after it passed the check; from here on the element is partly emptied
    // and cannot be used again.
    node->name = std::move(x.name);
    node->isValue = x.isValue;
    ApplyOwner(x, ctx, node.get());
    if (x.hasRights) {
      // An empty rights attribute gives null here, so it means inherit, just like a missing one.
      rc = ParseOwnRights(x.rights, &node->rights);
      if (rc != kOk) return AsDocumentError(rc);
    }
    if (x.isValue) {
      rc = BuildValue(x, node.get());
      if (rc != kOk) return rc;
    } else {
      rc = BuildChildren(x, ctx, depth, node.get());
      if (rc != kOk) return rc;
    }
    *out = std::move(node);
    return kOk;
  }

  // Strings are taken with their blanks, while numbers and booleans may have spaces or tabs around
  // them.
  static int BuildValue(CTreeXmlNode &x, Node *node) {
    node->type = TypeFromName(x.type);
    int rc = kOk;
    switch (node->type) {
      case ValueType::kString:
        if (x.text.size() > kMaxValueBytes) return kTooLarge;
        node->stringValue = std::move(x.text);
        break;
      case ValueType::kInteger:
        rc = ParseInt(TrimBlanks(x.text), &node->intValue);
        break;
      case ValueType::kBoolean:
        rc = ParseBool(TrimBlanks(x.text), &node->boolValue);
        break;
      case ValueType::kFloat:
        rc = ParseFloat(TrimBlanks(x.text), &node->floatValue);
        break;
      default:
        // The type name of the element is none of the four that TypeFromName knows.
        return kMalformedXml;
    }
    // The parsers answer with argument errors, which would be misleading for a document.
    return rc == kOk ? kOk : kMalformedXml;
  }

  // Adds the elements below `x` to `node` in document order; Attach numbers them in the same
  // order.
  static int BuildChildren(CTreeXmlNode &x, const BuildContext &ctx, size_t depth, Node *node) {
    for (CTreeXmlNode &child : x.children) {
      std::unique_ptr<Node> built;
      int rc = Build(child, ctx, depth + 1, &built);
      if (rc != kOk) return rc;
      // Must come before Attach, which requires a free name. It covers a directory and a value of
      // one name too.
      if (Child(node, built->name)) return kMalformedXml;  // a name twice in one directory
      Attach(node, std::move(built));
    }
    // Frees the emptied elements as the build goes along, so the parsed form and the finished
    // nodes do not both stay in memory to the end.
    x.children.clear();
    return kOk;
  }

  // A parsed document: either one named top directory, or (top named "/") the content of a
  // directory held in `holder`.
  struct Imported {
    // Selects between `top` and `holder`; the other one stays null.
    bool rootForm = false;
    std::unique_ptr<Node> top;     // named form
    std::unique_ptr<Node> holder;  // root form: its items, its owner and rights
    // Set when the document names an owner at all, so that SetXMLDataTree leaves the parent's
    // owner alone otherwise.
    bool hasOwner = false;
    // Set only for a rights text that is not empty; an empty one changes nothing on the directory
    // the document stands for.
    bool hasRights = false;
  };

  // Parses and checks a document without looking at the tree, so callers do it before taking the
  // lock. Rights and free names in the target are checked later.
  static int ParseDocument(const std::string &xml, size_t maxBytes, const BuildContext &ctx, Imported *out) {
    if (xml.size() > maxBytes) return kTooLarge;
    CTreeXmlLimits limits;
    limits.maxDocumentBytes = maxBytes;
    // One level more than the tree allows, because a top element "/" is not itself a level of the
    // tree.
    limits.maxDepth = kMaxDepth + 1;
    CTreeXmlNode top;
    int rc = ReadTreeXml(xml, limits, &top, nullptr);
    if (rc == kXmlTooLarge) return kTooLarge;
    if (rc != kXmlOk) return kMalformedXml;
    // CheckName refuses "/" in names, so this cannot be confused with a directory of that name.
    if (top.name == "/") {
      out->rootForm = true;
      out->holder = std::make_unique<Node>();
      ApplyOwner(top, ctx, out->holder.get());
      out->hasOwner = top.hasOwner;
      out->hasRights = top.hasRights && !top.rights.empty();
      if (top.hasRights) {
        rc = ParseOwnRights(top.rights, &out->holder->rights);
        if (rc != kOk) return AsDocumentError(rc);
      }
      // The holder counts as depth 0, so its items are built at depth 1, like a named top.
      return BuildChildren(top, ctx, 0, out->holder.get());
    }
    return Build(top, ctx, 1, &out->top);
  }

  // Moves the items of `from` into `to`, which has none of their names.
  static void MoveItems(Node *from, Node *to) {
    // Attach gives the items new creation orders and leaves null pointers behind in `from`, which
    // is why its lists and its index are cleared afterwards.
    for (auto &v : from->values) Attach(to, std::move(v));
    for (auto &d : from->dirs) Attach(to, std::move(d));
    from->values.clear();
    from->dirs.clear();
    from->byName.clear();
  }

  // Counts the node itself too, so an empty directory gives 1.
  static size_t CountNodes(const Node *node) {
    size_t count = 1;
    for (const auto &v : node->values) count += CountNodes(v.get());
    for (const auto &d : node->dirs) count += CountNodes(d.get());
    return count;
  }

  // ---- Store ----
  std::unique_ptr<CTreeStore> store;  // null: the tree lives in memory only
  // The steps of the write in progress (only with a store, under the tree's exclusive lock).
  std::vector<CStoreStep> *steps = nullptr;
  // The tree may differ from the store (a write failed half way): reload it before the next write.
  bool stale = false;

  // The commit queue: writes enqueue their steps in tree order under the tree's lock, each
  // getting a ticket; the committer thread applies everything queued as one group.
  std::mutex queueMutex;
  // Waited on by the committer alone, with queueMutex.
  std::condition_variable queueWake;  // something to commit, or stopping
  std::condition_variable doneWake;   // doneTicket moved
  // Guarded by queueMutex, as are the tickets and flags below. Code that needs both locks takes
  // the tree's lock first, as Write and CommitLoop do; the reverse order could deadlock.
  std::vector<CStoreStep> pending;
  uint64_t lastTicket = 0;  // the latest ticket handed out
  uint64_t doneTicket = 0;  // every ticket up to this one is decided
  // Inclusive at both ends. A decided ticket outside all of these ranges was stored.
  std::vector<std::pair<uint64_t, uint64_t>> failedTickets;  // ranges that were not stored
  // Set by the destructor under queueMutex; the committer still handles what is pending before it
  // ends.
  bool stopping = false;
  // Started by AttachStore for a store that is not shared; otherwise it is not joinable and the
  // destructor skips it.
  std::thread committer;

  // ---- Shared store ----
  bool shared = false;  // set once by AttachStore
  // One write at a time (catch-up, change, commit); taken before the tree's lock.
  std::mutex sharedWriteMutex;
  // The changes the write in progress reports, from noteBase on (they travel as its note).
  std::vector<CTreeChange> *noteChanges = nullptr;
  // The caller's list may already hold earlier changes; those before this index do not belong to
  // the write and stay out of its note.
  size_t noteBase = 0;
  // Changes of other servers applied but not yet taken (TakeRemoteChanges); under the tree's lock.
  std::vector<CTreeChange> remoteChanges;

  // Brings the tree up to the store's view of the other servers' commits (the caller holds the
  // tree's exclusive lock). kStoreError when the view does not make a tree.
  int CatchUp() {
    // Other servers' commits arrive as notes. The tree is not patched from them: it is reloaded in
    // full, and the notes serve only to tell local watchers what happened.
    std::vector<std::string> notes;
    bool resync = false;
    store->TakeRemote(&notes, &resync);
    // The common case, with nothing new and a tree known to match the store, costs no reload.
    if (notes.empty() && !resync && !stale) return kOk;
    if (ReloadFromStore() != kOk) return kStoreError;
    // Reported as a replacement of the root, which matches every watched section.
    if (resync) {
      // Single changes are lost: the whole tree may have changed.
      remoteChanges.push_back(MakeChange(kActionReplaced, root.get(), true));
      return kOk;
    }
    for (const std::string &note : notes) {
      // An unreadable note does not fail the catch-up, since the reload already brought the
      // content.
      if (!DecodeChangeNote(note, &remoteChanges)) {
        SHD_SLOG_ERROR("a change note of another server does not read: its watchers' notifications are lost");
      }
    }
    return kOk;
  }

  // Describes a node for the store. The root is written with parent 0 and no name, which is how
  // BuildFromItems expects it.
  static CStoreItem ItemOf(const Node *node) {
    CStoreItem item;
    item.id = node->id;
    item.parent = node->parent ? node->parent->id : 0;
    item.order = node->order;
    if (node->parent) item.name = node->name;
    item.isValue = node->isValue;
    item.type = node->isValue ? static_cast<int>(node->type) : 0;
    if (node->isValue) item.value = ValueText(node);
    item.owner = node->owner;
    // Kept apart from the text, so that an own list without entries is not taken for an inherited
    // one.
    item.hasRights = node->rights != nullptr;
    if (node->rights) item.rights = FormatRights(*node->rights);
    return item;
  }

  // Copies the node's state at this moment, so it belongs after the change. Without a write in
  // progress on a store, `steps` is null and nothing is recorded.
  void Put(const Node *node) {
    if (!steps) return;
    CStoreStep step;
    step.kind = CStoreStep::kPut;
    step.item = ItemOf(node);
    steps->push_back(std::move(step));
  }

  // Records a parent before its children.
  void PutSubtree(const Node *node) {
    if (!steps) return;
    Put(node);
    for (const auto &v : node->values) Put(v.get());
    for (const auto &d : node->dirs) PutSubtree(d.get());
  }

  // Records one removal per node, by id. It has to run while the subtree is still whole, before it
  // is detached or handed over for destruction.
  void RemoveSubtree(const Node *node) {
    if (!steps) return;
    CStoreStep step;
    step.kind = CStoreStep::kRemove;
    step.item.id = node->id;
    steps->push_back(std::move(step));
    for (const auto &v : node->values) RemoveSubtree(v.get());
    for (const auto &d : node->dirs) RemoveSubtree(d.get());
  }

  // Clears the store and writes the given tree in the same list of steps, so the two are handed to
  // the store together.
  void ReplaceAll(const Node *root) {
    if (!steps) return;
    CStoreStep clear;
    clear.kind = CStoreStep::kClear;
    steps->push_back(std::move(clear));
    PutSubtree(root);
  }

  // Builds a tree from store records; kStoreError for records that do not make one (no root,
  // a parent that is missing or a value, a name twice in a directory, a value text of the wrong
  // type, a rights text that does not read, items that do not hang from the root).
  static int BuildFromItems(std::vector<CStoreItem> *items, std::unique_ptr<Node> *out) {
    // Works in two passes: the first turns each record into a node and indexes it by id, the
    // second hangs the nodes under their parents. Records may therefore come in any order,
    // children before parents included.
    std::unordered_map<uint64_t, Node *> byId;
    byId.reserve(items->size());
    std::vector<std::unique_ptr<Node>> nodes;
    nodes.reserve(items->size());
    std::unique_ptr<Node> root;
    uint64_t maxId = kRootId, maxOrder = 0;
    for (CStoreItem &item : *items) {
      auto node = std::make_unique<Node>();
      node->id = item.id;
      node->order = item.order;
      node->name = std::move(item.name);
      node->isValue = item.isValue;
      node->owner = std::move(item.owner);
      if (item.hasRights) {
        std::vector<CRightsEntry> entries;
        // An own list with no entries is accepted here and kept as an empty list, because
        // hasRights says that the node does not inherit.
        if (ParseRights(item.rights, &entries) != kOk) return kStoreError;
        node->rights = std::make_shared<const std::vector<CRightsEntry>>(std::move(entries));
      }
      if (item.isValue) {
        // The number is cast unchecked; the default case below turns away anything that is not a
        // value type.
        node->type = static_cast<ValueType>(item.type);
        int rc = kOk;
        switch (node->type) {
          case ValueType::kString:
            node->stringValue = std::move(item.value);
            break;
          case ValueType::kInteger:
            // Store texts were written by ValueText, so unlike in an XML import no blanks are
            // trimmed.
            rc = ParseInt(item.value, &node->intValue);
            break;
          case ValueType::kBoolean:
            rc = ParseBool(item.value, &node->boolValue);
            break;
          case ValueType::kFloat:
            rc = ParseFloat(item.value, &node->floatValue);
            break;
          default:
            rc = kStoreError;
        }
        if (rc != kOk) return kStoreError;
      }
      maxId = std::max(maxId, item.id);
      maxOrder = std::max(maxOrder, item.order);
      // The plain pointers in the index stay valid when ownership later moves into a parent's
      // list, since the nodes themselves do not move. A repeated id is refused.
      if (!byId.emplace(item.id, node.get()).second) return kStoreError;
      if (item.id == kRootId) {
        if (item.parent != 0 || item.isValue) return kStoreError;
        root = std::move(node);
      } else {
        // Keeps the nodes in the order of the records other than the root's; `parents` is filled
        // in the same order, so index i means the same node in both.
        nodes.push_back(std::move(node));
      }
      item.parent = item.id == kRootId ? 0 : item.parent;
    }
    if (!root) return kStoreError;
    std::vector<uint64_t> parents;
    parents.reserve(nodes.size());
    for (const CStoreItem &item : *items) {
      if (item.id != kRootId) parents.push_back(item.parent);
    }
    std::vector<size_t> byOrder(nodes.size());
    // Indices are sorted instead of the nodes, which would lose step with `parents`. Three nodes
    // with orders 7, 3, 5 give the sequence 1, 2, 0.
    for (size_t i = 0; i < byOrder.size(); ++i) byOrder[i] = i;
    std::sort(byOrder.begin(), byOrder.end(),
              [&](size_t a, size_t b) { return nodes[a]->order < nodes[b]->order; });
    // Hanging the nodes in rising creation order rebuilds each list in its old sequence without
    // sorting the lists one by one.
    for (size_t i : byOrder) {
      auto found = byId.find(parents[i]);
      // The parent id is unknown or belongs to a value, which cannot have children.
      if (found == byId.end() || found->second->isValue) return kStoreError;
      Node *parent = found->second;
      Node *raw = nodes[i].get();
      if (CheckName(raw->name) != kOk || !parent->byName.emplace(raw->name, raw).second) return kStoreError;
      raw->parent = parent;
      (raw->isValue ? parent->values : parent->dirs).push_back(std::move(nodes[i]));
    }
    // Every node must hang from the root (a cycle of parents would not).
    if (CountNodes(root.get()) != byId.size()) return kStoreError;
    // Nodes created from now on get ids and orders above everything loaded, so they do not take
    // the store key of an existing record and they sort after their older siblings.
    RaiseAbove(&g_nextId, maxId);
    RaiseAbove(&g_nextOrder, maxOrder);
    *out = std::move(root);
    return kOk;
  }

  // Replaces the tree by what the store holds (the caller holds the tree's exclusive lock).
  int ReloadFromStore() {
    // The new tree is built aside and swapped in only when complete, so after a failure the old
    // one is still there to read, marked stale. Pointers into the old tree are dead after a
    // success.
    std::vector<CStoreItem> items;
    int rc = store->Load(&items);
    std::unique_ptr<Node> fresh;
    // An attached store with no records at all cannot describe a tree, since the root is a record
    // itself; AttachStore, in contrast, accepts an empty store.
    if (rc == kOk) rc = items.empty() ? kStoreError : BuildFromItems(&items, &fresh);
    if (rc != kOk) {
      stale = true;
      return kStoreError;
    }
    std::swap(root, fresh);
    stale = false;
    return kOk;
  }
};

// ---------------------------------------------------------------------------------------------

CRegistryTree::CRegistryTree() : m_impl(std::make_unique<Impl>()) { m_impl->root = Impl::NewRoot(); }

// The committer uses this object, so it has to end before the members are destroyed.
CRegistryTree::~CRegistryTree() {
  if (m_impl->committer.joinable()) {
    {
      // The flag is set under the mutex, so the committer cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> lock(m_impl->queueMutex);
      m_impl->stopping = true;
    }
    m_impl->queueWake.notify_all();
    m_impl->committer.join();
  }
}

// ---- Store ----

// Runs `body`, a change of the tree, under the exclusive lock. With a store, the steps the body
// records are queued for the committer in the order of the changes, and the call returns once
// they are kept (or at once inside a CDeferredWrites).
template <class Body>
int CRegistryTree::Write(Body &&body) {
  // A shared store commits in the calling thread and uses neither the queue nor the tickets.
  if (m_impl->shared) return SharedWrite(body);
  uint64_t ticket = 0;
  // Stays 0 without a store or when no step was ever queued; the call then returns without
  // waiting.
  const int rc = Guarded([&]() -> int {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    Impl &impl = *m_impl;
    if (!impl.store) return body();
    // An earlier failure left the tree in doubt; changing it before it matches the store again
    // would build on content that was not kept.
    if (impl.stale && impl.ReloadFromStore() != kOk) return kStoreError;
    std::vector<CStoreStep> steps;
    // Points to a local list, so it must be reset on each way out of the body; Put would otherwise
    // write into a list that is gone.
    impl.steps = &steps;
    int result = kInternalError;
    try {
      result = body();
    } catch (...) {
      // Anything can have happened between the change and its steps: go back to the store.
      impl.steps = nullptr;
      impl.stale = true;
      // Passed on to Guarded, which turns it into kInternalError.
      throw;
    }
    impl.steps = nullptr;
    // The steps are dropped but the tree is not restored, so a body must do all its checks before
    // it changes anything.
    if (result != kOk) return result;
    // A write that changed nothing still waits for the writes queued before it: what it answers
    // about must be kept too.
    std::lock_guard<std::mutex> queue(impl.queueMutex);
    // Still under the tree's lock: that is what makes the queue's order the same as the order of
    // the changes.
    if (!steps.empty()) {
      if (impl.pending.empty()) {
        impl.pending = std::move(steps);
      } else {
        impl.pending.insert(impl.pending.end(), std::make_move_iterator(steps.begin()),
                            std::make_move_iterator(steps.end()));
      }
      // One ticket per write with steps. If two writes got tickets 1 and 2, a following write that
      // changes nothing takes 2 as well and waits until that one is decided.
      ++impl.lastTicket;
      impl.queueWake.notify_one();
    }
    ticket = impl.lastTicket;
    return kOk;
  });
  // Waiting happens with the tree's lock released, so readers and further writers go on and their
  // steps can join the next group.
  if (rc != kOk || ticket == 0) return rc;
  return AfterWrite(ticket);
}

// A write on a shared store (the caller, Retrying, holds sharedWriteMutex and has caught up).
// The change is made under the exclusive lock, committed with the lock released, and undone
// (the tree goes back to the store's view) when the commit fails.
template <class Body>
int CRegistryTree::SharedWrite(Body &body) {
  // The steps and the note outlive the locked part, because the commit uses them after the lock is
  // released.
  Impl &impl = *m_impl;
  std::vector<CStoreStep> steps;
  std::string note;
  const int rc = Guarded([&]() -> int {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    if (impl.stale && impl.ReloadFromStore() != kOk) return kStoreError;
    impl.steps = &steps;
    int result = kInternalError;
    try {
      result = body();
    } catch (...) {
      impl.steps = nullptr;
      impl.stale = true;
      throw;
    }
    impl.steps = nullptr;
    // A refusal is checked as well: it may rest on old content, such as a name that another server
    // has deleted meanwhile.
    if (result != kOk || steps.empty()) {
      // Nothing to commit: the answer stands only if the tree was up to date.
      lock.unlock();
      const int current = impl.store->CheckCurrent();
      // If the tree was behind, the store's code replaces the answer; kConflict makes Retrying
      // catch up and run the operation again.
      return current == kOk ? result : current;
    }
    // Tells the other servers what this write changed, for their watchers. The list starts at
    // noteBase, so changes from earlier calls are not sent.
    if (impl.noteChanges) {
      note = EncodeChangeNote(impl.noteChanges->begin() + static_cast<std::ptrdiff_t>(impl.noteBase),
                              impl.noteChanges->end());
    }
    return kOk;
  });
  // With no steps, the code already holds the checked answer from above.
  if (rc != kOk || steps.empty()) return rc;
  int committed = kStoreError;
  try {
    // Readers can meanwhile see the change that is still being committed. Other writers are kept
    // out by sharedWriteMutex, so nothing is built on it.
    committed = impl.store->Commit(steps, note);
  } catch (...) {
    committed = kStoreError;
  }
  if (committed == kOk) return kOk;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  try {
    // Undoes the change by loading the store's content. A failed load marks the tree stale by
    // itself; the handler covers an exception on the way.
    impl.ReloadFromStore();
  } catch (...) {
    impl.stale = true;
  }
  // May be kConflict, on which Retrying starts again, or a final error for the caller.
  return committed;
}

// Runs a mutating operation; with a shared store under sharedWriteMutex, after a catch-up, and
// again (after the next catch-up) while its commit loses races.
template <class F>
int CRegistryTree::Retrying(std::vector<CTreeChange> *changes, F &&operation) {
  // The operation may run several times, so whatever it consumes, such as a parsed document or a
  // string to be moved, has to be built inside it and not captured from outside.
  Impl &impl = *m_impl;
  // Without a shared store there is no race to lose, and the operation runs once with the caller's
  // own list, which may be null.
  if (!impl.shared) return operation(changes);
  return Guarded([&]() -> int {
    std::lock_guard<std::mutex> serial(impl.sharedWriteMutex);
    std::vector<CTreeChange> own;  // the note needs the changes even when the caller does not
    std::vector<CTreeChange> *target = changes ? changes : &own;
    // Marks where this operation's changes begin, both for the note and for dropping them after a
    // lost attempt.
    const size_t base = target->size();
    struct Reset {
      // Clears the pointer when the operation throws; it may point to `own`, which is gone after
      // this scope.
      Impl &impl;
      ~Reset() { impl.noteChanges = nullptr; }
    } reset{impl};
    // The first round gives the wait 1000 and goes on even if it fails; later rounds give it 30000
    // and end with kStoreError, because repeating on old content would only lose again.
    for (int attempt = 0; attempt < kSharedAttempts; ++attempt) {
      // Start from everything the watch is known to bring, this server's own last commit
      // included: a server that just won starts its next write no earlier than the servers
      // that lost to it, so that no server keeps winning. A broken watch delays, not blocks.
      if (!impl.store->WaitCatchUp(attempt == 0 ? 1000 : 30000) && attempt > 0) return kStoreError;
      {
        // Held just for the catch-up: the operation takes the same lock again in SharedWrite, and
        // this mutex is not recursive.
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (impl.CatchUp() != kOk) return kStoreError;
      }
      impl.noteChanges = target;
      impl.noteBase = base;
      const int rc = operation(target);
      impl.noteChanges = nullptr;
      // Success and every error other than a lost race are final.
      if (rc != kConflict) return rc;
      // Takes back the changes reported by the lost attempt, so that the caller does not see them
      // twice.
      target->erase(target->begin() + static_cast<std::ptrdiff_t>(base), target->end());
    }
    SHD_SLOG_ERROR("a write lost the race for the shared store %d times in a row: answered %d", kSharedAttempts,
                   kStoreError);
    return kStoreError;
  });
}

bool CRegistryTree::HasSharedStore() const { return m_impl->shared; }

// Takes no lock, so a thread can sit here without holding up readers or writers. Without a shared
// store it returns false at once.
bool CRegistryTree::WaitRemoteChanges(int timeoutMs) {
  if (!m_impl->shared) return false;
  return m_impl->store->WaitRemote(timeoutMs);
}

int CRegistryTree::ApplyRemoteChanges(std::vector<CTreeChange> *changes) {
  Impl &impl = *m_impl;
  if (!impl.shared) return kOk;
  return Guarded([&]() -> int {
    // Taken first, as in Retrying. Without it, a reload could hit the tree between a writer's
    // change and its commit and wipe out that change.
    std::lock_guard<std::mutex> serial(impl.sharedWriteMutex);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    const int rc = impl.CatchUp();
    // Handed over even when the catch-up failed, since the list may hold changes from earlier
    // catch-ups.
    changes->insert(changes->end(), std::make_move_iterator(impl.remoteChanges.begin()),
                    std::make_move_iterator(impl.remoteChanges.end()));
    impl.remoteChanges.clear();
    return rc;
  });
}

// Collects what catch-ups inside local writes have queued. It starts no catch-up itself, so the
// tree's lock is enough.
void CRegistryTree::TakeRemoteChanges(std::vector<CTreeChange> *changes) {
  if (!m_impl->shared) return;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  changes->insert(changes->end(), std::make_move_iterator(m_impl->remoteChanges.begin()),
                  std::make_move_iterator(m_impl->remoteChanges.end()));
  m_impl->remoteChanges.clear();
}

int CRegistryTree::AfterWrite(uint64_t ticket) {
  // Looks for an open deferral of this tree on this thread, innermost first; those of other trees
  // are passed over.
  for (CDeferredWrites *d = t_deferred; d != nullptr; d = d->m_outer) {
    if (&d->m_tree == this) {
      // The highest ticket is enough, because AfterWrite waits until all tickets up to it are
      // decided.
      d->m_ticket = std::max(d->m_ticket, ticket);
      return kOk;
    }
  }
  Impl &impl = *m_impl;
  std::unique_lock<std::mutex> queue(impl.queueMutex);
  // The condition is tested before sleeping, so a ticket decided in the meantime does not block.
  impl.doneWake.wait(queue, [&] { return impl.doneTicket >= ticket; });
  // doneTicket says only that a decision was made; these ranges tell which decisions were
  // failures.
  for (const auto &range : impl.failedTickets) {
    if (ticket >= range.first && ticket <= range.second) return kStoreError;
  }
  return kOk;
}

// Body of the committer thread. Writes queued while one batch is being applied pile up and form
// the next one, so many small writes share one call of the store.
void CRegistryTree::CommitLoop() {
  Impl &impl = *m_impl;
  for (;;) {
    std::vector<CStoreStep> batch;
    uint64_t upTo = 0;
    {
      std::unique_lock<std::mutex> queue(impl.queueMutex);
      // The predicate covers wake-ups without cause and a stop set before the wait began.
      impl.queueWake.wait(queue, [&] { return impl.stopping || !impl.pending.empty(); });
      if (impl.pending.empty()) return;  // stopping, and everything is decided
      // Leaves an empty queue behind, so writers can go on adding steps during Apply.
      batch.swap(impl.pending);
      // Read together with the swap: exactly the tickets up to this one are in the batch or
      // already decided.
      upTo = impl.lastTicket;
    }
    int rc = kStoreError;
    try {
      // Runs without any lock, so a slow store holds up neither readers nor queueing writers.
      rc = impl.store->Apply(batch);
    } catch (...) {
      rc = kStoreError;
    }
    batch.clear();
    if (rc == kOk) {
      std::lock_guard<std::mutex> queue(impl.queueMutex);
      // Tickets beyond `upTo` stay open; their steps are in the queue for the next round.
      impl.doneTicket = upTo;
      impl.doneWake.notify_all();
      continue;
    }
    // Nothing of the batch is stored: the tree goes back to the store's content, and every write
    // queued so far (this batch and those queued on top of it) fails.
    std::unique_lock<std::shared_mutex> tree(m_mutex);
    // The tree's lock is held from the reload to the end of the bookkeeping, so no writer can
    // queue steps made on the tree that is being thrown away.
    try {
      impl.ReloadFromStore();
    } catch (...) {
      impl.stale = true;
    }
    std::lock_guard<std::mutex> queue(impl.queueMutex);
    // These steps were made on top of changes that were not stored, so they cannot be applied
    // alone.
    impl.pending.clear();
    // With doneTicket 4 and lastTicket 7 the range 5 to 7 fails, including writes that came in
    // while the batch was being applied.
    impl.failedTickets.emplace_back(impl.doneTicket + 1, impl.lastTicket);
    impl.doneTicket = impl.lastTicket;
    impl.doneWake.notify_all();
  }
}

// Connects the tree to its store, once in its life; a second call is refused.
int CRegistryTree::AttachStore(std::unique_ptr<CTreeStore> store, size_t *loadedItems) {
  return Guarded([&]() -> int {
    if (!store || m_impl->store) return kInternalError;
    std::vector<CStoreItem> items;
    // Loading and building happen before the tree's lock is taken, so the current tree stays
    // usable for that time.
    int rc = store->Load(&items);
    if (rc != kOk) return kStoreError;
    *loadedItems = items.size();
    std::unique_ptr<Node> fresh;
    // An empty store leaves the current tree in place; StoreWholeTree can then write it out.
    if (!items.empty()) {
      rc = Impl::BuildFromItems(&items, &fresh);
      if (rc != kOk) return rc;
    }
    items.clear();
    items.shrink_to_fit();
    {
      std::unique_lock<std::shared_mutex> lock(m_mutex);
      // After the swap `fresh` holds the old tree, which is destroyed below, outside the lock.
      if (fresh) std::swap(m_impl->root, fresh);
      // Asked before the next line, which moves the store away.
      m_impl->shared = store->Shared();
      m_impl->store = std::move(store);
      // A shared store commits each write itself (SharedWrite); the others get the group committer.
      if (!m_impl->shared) m_impl->committer = std::thread(&CRegistryTree::CommitLoop, this);
    }
    fresh.reset();
    // The load's records and the replaced tree are freed pieces all over the heap.
    malloc_trim(0);
    return kOk;
  });
}

// Takes the lock because AttachStore sets the pointer under it.
bool CRegistryTree::HasStore() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_impl->store != nullptr;
}

int CRegistryTree::StoreWholeTree() {
  // Nobody is told: the content of the tree does not change, only its copy in the store.
  return Retrying(nullptr, [&](std::vector<CTreeChange> *) -> int {
    return Write([&]() -> int {
      m_impl->ReplaceAll(m_impl->root.get());
      return kOk;
    });
  });
}

// Puts itself at the head of this thread's list, so it must be destroyed on the same thread and in
// reverse order of creation, as a local variable is. With a shared store it has no effect, because
// those writes commit before they return.
CRegistryTree::CDeferredWrites::CDeferredWrites(CRegistryTree &tree) : m_tree(tree), m_outer(t_deferred) {
  t_deferred = this;
}

CRegistryTree::CDeferredWrites::~CDeferredWrites() {
  // The result is lost here; a caller who needs to know whether the writes were kept has to call
  // Wait first.
  Wait();
  t_deferred = m_outer;
}

int CRegistryTree::CDeferredWrites::Wait() {
  const uint64_t ticket = m_ticket;
  // Reset before waiting, so a second call with no writes in between returns kOk at once.
  m_ticket = 0;
  if (ticket == 0) return kOk;
  // Out of the list while waiting, so that AfterWrite waits instead of deferring again.
  CDeferredWrites *saved = t_deferred;
  // An enclosing deferral of the same tree stays in the list. AfterWrite then passes the ticket on
  // to it and returns without waiting, so the outermost one does the waiting.
  t_deferred = m_outer;
  const int rc = m_tree.AfterWrite(ticket);
  t_deferred = saved;
  return rc;
}

// ---- Directories ----

int CRegistryTree::CreateDirectory(const CUserInfo &user, const std::string &parentPath,
                                   const std::string &name, const std::string &rights,
                                   std::vector<CTreeChange> *changes) {
  // The inner `changes` hides the caller's on purpose: under a shared store Retrying may pass a
  // list of its own, from which the note is made even if the caller gave null.
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Write([&]() -> int { return m_impl->Create(user, parentPath, name, false, 0, rights, changes); });
  });
}

// DirExists and ValueExists: a missing parent is no error, only "does not exist".
int CRegistryTree::ItemExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                              bool wantValue, bool *exists) const {
  // A path through a missing directory gives false, while a malformed path or name is still an
  // error.
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    Node *parent = nullptr;
    int rc = m_impl->FindParent(parentPath, name, &parent);
    if (rc == kPathNotFound) {
      *exists = false;
      return kOk;
    }
    if (rc != kOk) return rc;
    // Asks for the read right on the directory, not on the item, so an item the user cannot read
    // is still reported as existing.
    if (!Impl::Allowed(user, parent, kRightRead)) return kAccessDenied;
    // An item of the other kind counts as not existing.
    Node *node = Impl::Child(parent, name);
    *exists = node && node->isValue == wantValue;
    return kOk;
  });
}

int CRegistryTree::DirExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                             bool *exists) const {
  return ItemExists(user, parentPath, name, false, exists);
}

int CRegistryTree::RenameDir(const CUserInfo &user, const std::string &parentPath, const std::string &oldName,
                             const std::string &newName, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Write([&]() -> int {
      Node *parent = nullptr;
      int rc = m_impl->FindParent(parentPath, oldName, &parent);
      if (rc != kOk) return rc;
      // The old name was checked by FindParent, the new one is not yet.
      rc = CheckName(newName);
      if (rc != kOk) return rc;
      Node *node = Impl::Child(parent, oldName);
      if (!node || node->isValue) return kPathNotFound;
      // A rename counts as a deletion plus a creation: it needs the delete right on the directory
      // itself and the create right on its parent.
      if (!Impl::Allowed(user, node, kRightDelete) || !Impl::Allowed(user, parent, kRightCreate))
        return kAccessDenied;
      // Comes after the rights check and reports no change.
      if (oldName == newName) return kOk;
      if (Impl::Child(parent, newName)) return kAlreadyExists;
      std::vector<CTreeChange> local;
      // Built while the node still has its old name; the creation record below is built after the
      // change for the same reason.
      local.push_back(Impl::MakeChange(kActionDeleted, node, true));
      // The new name is entered first: if that throws, the index still has the old one and the
      // node can be found.
      parent->byName.emplace(newName, node);
      parent->byName.erase(oldName);
      node->name = newName;
      // One record is enough however large the subtree is, since the children's records name their
      // parent by id and not by path.
      m_impl->Put(node);
      local.push_back(Impl::MakeChange(kActionCreated, node, true));
      if (changes) {
        for (auto &c : local) changes->push_back(std::move(c));
      }
      return kOk;
    });
  });
}

// Runs `read` on the directory at `path` under the shared lock, once the user may read it.
template <class Read>
int CRegistryTree::InReadableDir(const CUserInfo &user, const std::string &path, Read read) const {
  // `read` runs under the lock and must copy out what it needs; a pointer to the node is not valid
  // afterwards.
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *dir = nullptr;
    int rc = m_impl->ReadableDir(user, path, &dir);
    return rc != kOk ? rc : read(dir);
  });
}

// The number can be out of date by the next call, since each call takes the lock for itself.
int CRegistryTree::GetNumberOfSubdirs(const CUserInfo &user, const std::string &path, uint32_t *count) const {
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    *count = static_cast<uint32_t>(dir->dirs.size());
    return kOk;
  });
}

int CRegistryTree::GetSubdirByIndex(const CUserInfo &user, const std::string &path, uint32_t index,
                                    std::string *name) const {
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    // Counts in creation order. Deleting a directory moves the later ones down by one, so a caller
    // stepping through the indices can miss an entry if others write in between.
    if (index >= dir->dirs.size()) return kIndexOutOfRange;
    *name = dir->dirs[index]->name;
    return kOk;
  });
}

int CRegistryTree::DeleteDirectory(const CUserInfo &user, const std::string &parentPath,
                                   const std::string &name, bool force, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    std::unique_ptr<Node> removed;  // destroyed after the lock is released
    return Write([&]() -> int {
      Node *parent = nullptr;
      int rc = m_impl->FindParent(parentPath, name, &parent);
      if (rc != kOk) return rc;
      Node *node = Impl::Child(parent, name);
      if (!node || node->isValue) return kPathNotFound;
      if (!Impl::Allowed(user, node, kRightDelete)) return kAccessDenied;
      // Without `force` even a single value keeps the directory.
      if (!force && (!node->dirs.empty() || !node->values.empty())) return kNotEmpty;
      // With `force` the delete right is needed on each node below; the check is complete before
      // anything is removed.
      if (!Impl::AllowedBelow(user, node, kRightDelete)) return kAccessDenied;
      // Built first, because after Detach the path and the inherited rights can no longer be
      // found.
      CTreeChange change = Impl::MakeChange(kActionDeleted, node, true);
      // Also before Detach, since it walks the subtree to record the ids.
      m_impl->RemoveSubtree(node);
      removed = Impl::Detach(node);
      if (changes) changes->push_back(std::move(change));
      return kOk;
    });
  });
}

// ---- Values ----

int CRegistryTree::GetNumberOfValues(const CUserInfo &user, const std::string &path, uint32_t *count) const {
  // Counts values alone; subdirectories are numbered separately by GetNumberOfSubdirs.
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    *count = static_cast<uint32_t>(dir->values.size());
    return kOk;
  });
}

int CRegistryTree::GetValueInfoByIndex(const CUserInfo &user, const std::string &path, uint32_t index,
                                       std::string *name, ValueType *type) const {
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    // Name and type are read under one lock, so they belong to the same value.
    if (index >= dir->values.size()) return kIndexOutOfRange;
    *name = dir->values[index]->name;
    *type = dir->values[index]->type;
    return kOk;
  });
}

int CRegistryTree::CreateValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                               int type, std::vector<CTreeChange> *changes) {
  // No rights text is passed, so the value inherits from its directory.
  return CreateValueEx(user, parentPath, name, type, std::string(), changes);
}

int CRegistryTree::CreateValueEx(const CUserInfo &user, const std::string &parentPath,
                                 const std::string &name, int type, const std::string &rights,
                                 std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    // The value starts with its type's default and is given content by a later Set call.
    return Write([&]() -> int { return m_impl->Create(user, parentPath, name, true, type, rights, changes); });
  });
}

int CRegistryTree::ValueExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                               bool *exists) const {
  return ItemExists(user, parentPath, name, true, exists);
}

int CRegistryTree::GetValueType(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                                ValueType *type) const {
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    Node *parent = nullptr;
    int rc = m_impl->FindParent(parentPath, name, &parent);
    if (rc != kOk) return rc;
    // As in GetValueInfoByIndex, the directory's read right is enough to learn a type; the content
    // needs the read right on the value.
    if (!Impl::Allowed(user, parent, kRightRead)) return kAccessDenied;
    Node *node = Impl::Child(parent, name);
    if (!node || !node->isValue) return kPathNotFound;
    *type = node->type;
    return kOk;
  });
}

int CRegistryTree::DeleteValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                               std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    // Declared outside the locked part, so the node is destroyed after the lock is released.
    std::unique_ptr<Node> removed;
    return Write([&]() -> int {
      Node *parent = nullptr;
      int rc = m_impl->FindParent(parentPath, name, &parent);
      if (rc != kOk) return rc;
      Node *node = Impl::Child(parent, name);
      if (!node || !node->isValue) return kPathNotFound;
      if (!Impl::Allowed(user, node, kRightDelete)) return kAccessDenied;
      CTreeChange change = Impl::MakeChange(kActionDeleted, node, true);
      // For a value this records a single removal.
      m_impl->RemoveSubtree(node);
      removed = Impl::Detach(node);
      if (changes) changes->push_back(std::move(change));
      return kOk;
    });
  });
}

int CRegistryTree::SetIntValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                               int32_t value, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      CIncoming in;
      in.type = ValueType::kInteger;
      in.intValue = value;
      // Set creates the value if it is missing, so no separate creation is needed first.
      return Write([&]() -> int { return m_impl->Set(user, parentPath, name, std::move(in), changes); });
    });
  });
}

int CRegistryTree::SetFloatValue(const CUserInfo &user, const std::string &parentPath,
                                 const std::string &name, double value, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      CIncoming in;
      // Not checked for nan or infinity; FormatFloat and ParseFloat have texts for both.
      in.type = ValueType::kFloat;
      in.floatValue = value;
      return Write([&]() -> int { return m_impl->Set(user, parentPath, name, std::move(in), changes); });
    });
  });
}

int CRegistryTree::SetBoolValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                                bool value, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      CIncoming in;
      in.type = ValueType::kBoolean;
      in.boolValue = value;
      return Write([&]() -> int { return m_impl->Set(user, parentPath, name, std::move(in), changes); });
    });
  });
}

int CRegistryTree::SetStringValue(const CUserInfo &user, const std::string &parentPath,
                                  const std::string &name, const std::string &value,
                                  std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    // Needed in addition to Retrying, which guards nothing when there is no shared store, while
    // copying the string below can run out of memory.
    return Guarded([&]() -> int {
      // Checked before the copy and before the lock, so an oversized text costs neither.
      if (value.size() > kMaxValueBytes) return kTooLarge;
      // A NUL could be stored but never answered whole (SOAP texts end there) nor reloaded from a
      // dump (the reader refuses &#xDC00;).
      if (value.find('\0') != std::string::npos) return kInvalidArgument;
      // Built anew for each attempt, because Set moves the string into the tree and a repeated
      // attempt would find it empty.
      CIncoming in;
      in.type = ValueType::kString;
      in.stringValue = value;
      return Write([&]() -> int { return m_impl->Set(user, parentPath, name, std::move(in), changes); });
    });
  });
}

int CRegistryTree::SetValueAsString(const CUserInfo &user, const std::string &parentPath,
                                    const std::string &name, const std::string &text, int type,
                                    std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      CIncoming in;
      int rc = kOk;
      // Parsed before the lock is taken. The caller names the type; it is not looked up from an
      // existing value, and Set answers kWrongType if the two differ.
      switch (type) {
        case static_cast<int>(ValueType::kString):
          if (text.size() > kMaxValueBytes) return kTooLarge;
          if (text.find('\0') != std::string::npos) return kInvalidArgument;  // as SetStringValue
          in.stringValue = text;
          break;
        case static_cast<int>(ValueType::kInteger):
          // The text must fit exactly: " 5" is refused here, while the same text in an XML
          // document is accepted because BuildValue trims it.
          rc = ParseInt(text, &in.intValue);
          break;
        case static_cast<int>(ValueType::kBoolean):
          rc = ParseBool(text, &in.boolValue);
          break;
        case static_cast<int>(ValueType::kFloat):
          rc = ParseFloat(text, &in.floatValue);
          break;
        default:
          return kInvalidArgument;
      }
      if (rc != kOk) return rc;
      // The cast is valid, since the switch let only the four known numbers through.
      in.type = static_cast<ValueType>(type);
      return Write([&]() -> int { return m_impl->Set(user, parentPath, name, std::move(in), changes); });
    });
  });
}

int CRegistryTree::GetIntValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                               int32_t *value) const {
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *node = nullptr;
    int rc = m_impl->FindReadableValue(user, parentPath, name, &node);
    if (rc != kOk) return rc;
    // The typed getters do not convert; GetValueAsString is the one that reads any type.
    if (node->type != ValueType::kInteger) return kWrongType;
    *value = node->intValue;
    return kOk;
  });
}

int CRegistryTree::GetFloatValue(const CUserInfo &user, const std::string &parentPath,
                                 const std::string &name, double *value) const {
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *node = nullptr;
    int rc = m_impl->FindReadableValue(user, parentPath, name, &node);
    if (rc != kOk) return rc;
    // An integer is not widened to a float here either.
    if (node->type != ValueType::kFloat) return kWrongType;
    *value = node->floatValue;
    return kOk;
  });
}

int CRegistryTree::GetBoolValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                                bool *value) const {
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *node = nullptr;
    int rc = m_impl->FindReadableValue(user, parentPath, name, &node);
    if (rc != kOk) return rc;
    if (node->type != ValueType::kBoolean) return kWrongType;
    *value = node->boolValue;
    return kOk;
  });
}

int CRegistryTree::GetStringValue(const CUserInfo &user, const std::string &parentPath,
                                  const std::string &name, std::string *value) const {
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *node = nullptr;
    int rc = m_impl->FindReadableValue(user, parentPath, name, &node);
    if (rc != kOk) return rc;
    // Applies to numbers and booleans as well: their text is not returned by this getter.
    if (node->type != ValueType::kString) return kWrongType;
    *value = node->stringValue;
    return kOk;
  });
}

int CRegistryTree::GetValueAsString(const CUserInfo &user, const std::string &parentPath,
                                    const std::string &name, std::string *text, ValueType *type) const {
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *node = nullptr;
    int rc = m_impl->FindReadableValue(user, parentPath, name, &node);
    if (rc != kOk) return rc;
    *text = Impl::ValueText(node);
    *type = node->type;
    return kOk;
  });
}

// ---- Rights ----

int CRegistryTree::SetRights(const CUserInfo &user, const std::string &path, const std::string &member,
                             int memberType, const std::string &memberRights,
                             std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      // All texts are checked before the lock is taken; inside Write only the tree decides.
      std::vector<std::string> names;
      int rc = SplitPath(path, &names);
      if (rc != kOk) return rc;
      if (memberType != kMemberUser && memberType != kMemberGroup) return kInvalidArgument;
      rc = CheckMember(member, memberType);
      if (rc != kOk) return rc;
      CRightsEntry entry;
      entry.memberType = memberType;
      entry.member = member;
      rc = ParseMemberRights(memberRights, &entry.rights);
      if (rc != kOk) return rc;

      return Write([&]() -> int {
        Node *node = nullptr;
        // "/" has no names and means the root, which has no parent to look it up in.
        if (names.empty()) {
          node = m_impl->root.get();
        } else {
          Node *parent = nullptr;
          // FindNode accepts directories only, so the last name is looked up separately; that way
          // rights can also be set on a value.
          rc = m_impl->FindNode(names, names.size() - 1, &parent);
          if (rc != kOk) return rc;
          node = Impl::Child(parent, names.back());
          if (!node) return kPathNotFound;
        }
        if (!Impl::Allowed(user, node, kRightAdmin)) return kAccessDenied;
        // Starts from a copy of the list in force. If the node inherited "g:*=r-----" and
        // "u:x=rw----" is set, it gets the own list "g:*=r-----;u:x=rw----" and no longer follows
        // changes made further up.
        std::vector<CRightsEntry> entries = Impl::EffectiveList(node);
        PutEntry(&entries, entry);
        // Going from an inherited to an own list is a change even when the entries are equal.
        bool changed = !node->rights || !SameEntries(*node->rights, entries);
        if (changed) {
          // A new list replaces the pointer, so another holder of the old one is not affected.
          node->rights = std::make_shared<const std::vector<CRightsEntry>>(std::move(entries));
          m_impl->Put(node);
        }
        if (changes) changes->push_back(Impl::MakeChange(kActionModified, node, changed));
        return kOk;
      });
    });
  });
}

// ---- XML subtrees ----

int CRegistryTree::GetXMLDataTree(const CUserInfo &user, const std::string &path, bool dumpForm,
                                  std::string *xml) const {
  return Guarded([&]() -> int {
    // Collected in a local text, so the caller's string is untouched when a node deep inside turns
    // out to be unreadable.
    std::string out;
    {
      std::shared_lock<std::shared_mutex> lock(m_mutex);
      Node *dir = nullptr;
      int rc = m_impl->FindDir(path, &dir);
      if (rc != kOk) return rc;
      CTreeXmlWriter writer(&out);
      writer.BeginDocument();
      if (!Impl::Export(&writer, dir, dumpForm, &user)) return kAccessDenied;
    }
    *xml = std::move(out);
    return kOk;
  });
}

int CRegistryTree::AddXMLDataTree(const CUserInfo &user, const std::string &parentPath,
                                  const std::string &xml, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    Impl::Imported doc;  // destroyed after the lock is released (holds the leftovers of a refusal)
    return Guarded([&]() -> int {
      std::vector<std::string> names;
      int rc = SplitPath(parentPath, &names);
      if (rc != kOk) return rc;
      Impl::BuildContext ctx;
      ctx.importer = user.name;
      // Only an administrator's document can set owners; for others the attribute is ignored and
      // the importer owns everything.
      ctx.documentOwners = user.admin;
      // Parsing a large document takes time and needs no tree, so it is done before the lock.
      rc = Impl::ParseDocument(xml, kMaxDocumentBytes, ctx, &doc);
      if (rc != kOk) return rc;

      return Write([&]() -> int {
        Node *parent = nullptr;
        int rc = m_impl->FindNode(names, names.size(), &parent);
        if (rc != kOk) return rc;
        if (!Impl::Allowed(user, parent, kRightCreate)) return kAccessDenied;
        size_t depth = Impl::DepthOf(parent);
        std::vector<CTreeChange> local;
        if (!doc.rootForm) {
          if (Impl::Child(parent, doc.top->name)) return kAlreadyExists;
          // A parent at depth 2 and a subtree of height 3 would reach depth 5.
          if (depth + Impl::HeightOf(doc.top.get()) > kMaxDepth) return kTooLarge;
          Node *added = Impl::Attach(parent, std::move(doc.top));
          // After Attach, so that the top record carries the right parent id and order.
          m_impl->PutSubtree(added);
          local.push_back(Impl::MakeChange(kActionCreated, added, true));
        } else {
          Node *holder = doc.holder.get();
          // All names are checked before the first item is moved, so a clash leaves the tree as it
          // was.
          for (const auto &item : holder->byName) {
            if (Impl::Child(parent, item.first)) return kAlreadyExists;
          }
          // The holder itself is not added, hence the minus one: at depth 2 a holder with a single
          // value has height 2 and reaches depth 3.
          if (depth + Impl::HeightOf(holder) - 1 > kMaxDepth) return kTooLarge;
          // Remembered before the move, since afterwards the new items stand among the old ones in
          // the parent's lists. The pointers stay valid because only ownership moves.
          std::vector<Node *> added;
          for (const auto &v : holder->values) added.push_back(v.get());
          for (const auto &d : holder->dirs) added.push_back(d.get());
          Impl::MoveItems(holder, parent);
          for (Node *n : added) m_impl->PutSubtree(n);
          // One change per top item; what lies below is covered by its directory's record.
          for (Node *n : added) local.push_back(Impl::MakeChange(kActionCreated, n, true));
        }
        // Handed over last, once every item is in place and recorded.
        if (changes) {
          for (auto &c : local) changes->push_back(std::move(c));
        }
        return kOk;
      });
    });
  });
}

int CRegistryTree::SetXMLDataTree(const CUserInfo &user, const std::string &parentPath,
                                  const std::string &xml, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    // Belongs to one attempt: the write below empties it, so a retry has to parse the text again.
    Impl::Imported doc;
    std::unique_ptr<Node> replaced;  // the old subtree, destroyed after the lock is released
    return Guarded([&]() -> int {
      std::vector<std::string> names;
      int rc = SplitPath(parentPath, &names);
      if (rc != kOk) return rc;
      Impl::BuildContext ctx;
      ctx.importer = user.name;
      ctx.documentOwners = user.admin;
      rc = Impl::ParseDocument(xml, kMaxDocumentBytes, ctx, &doc);
      if (rc != kOk) return rc;

      return Write([&]() -> int {
        Node *parent = nullptr;
        int rc = m_impl->FindNode(names, names.size(), &parent);
        if (rc != kOk) return rc;
        if (!Impl::Allowed(user, parent, kRightCreate)) return kAccessDenied;
        size_t depth = Impl::DepthOf(parent);

        if (!doc.rootForm) {
          Node *existing = Impl::Child(parent, doc.top->name);
          // A directory in the document does not replace a value of the same name.
          if (existing && existing->isValue) return kAlreadyExists;
          // Replacing removes the old subtree, so the delete right is needed on the whole of it.
          if (existing && !Impl::AllowedBelow(user, existing, kRightDelete)) return kAccessDenied;
          if (depth + Impl::HeightOf(doc.top.get()) > kMaxDepth) return kTooLarge;
          if (!existing) {
            Node *added = Impl::Attach(parent, std::move(doc.top));
            m_impl->PutSubtree(added);
            if (changes) changes->push_back(Impl::MakeChange(kActionCreated, added, true));
            return kOk;
          }
          // Compared while the old subtree is still in place. Owners count too, so the same
          // content imported by another user can be a change.
          bool changed = !Impl::SameNode(existing, doc.top.get());
          // Kept as a plain pointer, since doc.top is emptied when the slot is filled.
          Node *fresh = doc.top.get();
          // Removals are recorded before the new nodes are put. The new subtree has ids of its
          // own, so the two do not touch the same records.
          m_impl->RemoveSubtree(existing);
          // The new directory takes over the slot and the order of the old one, so it keeps its
          // index among its siblings, now and after a reload.
          for (auto &slot : parent->dirs) {
            if (slot.get() == existing) {
              replaced = std::move(slot);
              fresh->parent = parent;
              fresh->order = existing->order;
              slot = std::move(doc.top);
              break;
            }
          }
          // Overwrites the entry, which still points to the old directory and would outlive it.
          parent->byName[fresh->name] = fresh;
          replaced->parent = nullptr;
          m_impl->PutSubtree(fresh);
          // Reported as a replacement even for equal content; the flag then says that nothing
          // differs.
          if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, fresh, changed));
          return kOk;
        }

        // The document's top stands for the parent itself: its items and (when given) its rights.
        Node *holder = doc.holder.get();
        // Everything below the parent is going to be removed, but the parent itself stays, so the
        // delete right is asked of its items and not of it.
        for (const auto &v : parent->values) {
          if (!Impl::Allowed(user, v.get(), kRightDelete)) return kAccessDenied;
        }
        for (const auto &d : parent->dirs) {
          if (!Impl::AllowedBelow(user, d.get(), kRightDelete)) return kAccessDenied;
        }
        // Without a rights text in the document the parent keeps the list it has or inherits.
        bool newRights = doc.hasRights && !Impl::SameRights(parent, holder);
        // Replacing the parent's list is what SetRights does, so it asks for the same right.
        if (newRights && !Impl::Allowed(user, parent, kRightAdmin)) return kAccessDenied;
        bool newOwner = user.admin && doc.hasOwner && holder->owner != parent->owner;
        if (depth + Impl::HeightOf(holder) - 1 > kMaxDepth) return kTooLarge;
        // Taken before the swap, while both sides can still be compared.
        bool changed = newRights || newOwner || !Impl::SameContent(parent, holder);
        // Swap the items: the old ones go into `replaced` (a detached holder) for destruction.
        for (const auto &v : parent->values) m_impl->RemoveSubtree(v.get());
        for (const auto &d : parent->dirs) m_impl->RemoveSubtree(d.get());
        replaced = std::make_unique<Node>();
        // Swapping the lists and the index together keeps them consistent with each other, and
        // leaves the parent empty so that MoveItems cannot meet a name already in use.
        std::swap(replaced->values, parent->values);
        std::swap(replaced->dirs, parent->dirs);
        std::swap(replaced->byName, parent->byName);
        Impl::MoveItems(holder, parent);
        if (newRights) parent->rights = holder->rights;
        if (newOwner) parent->owner = holder->owner;
        // The parent keeps its id, so its record needs writing only when its own attributes
        // changed; the new items refer to it by that id.
        if (newRights || newOwner) m_impl->Put(parent);
        for (const auto &v : parent->values) m_impl->PutSubtree(v.get());
        for (const auto &d : parent->dirs) m_impl->PutSubtree(d.get());
        if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, parent, changed));
        return kOk;
      });
    });
  });
}

// ---- Whole tree ----

void CRegistryTree::Reset(std::vector<CTreeChange> *changes) {
  // Outside the locked part, because after the swap it holds the whole old tree, whose destruction
  // would otherwise hold up every reader.
  std::unique_ptr<Node> fresh;
  Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      fresh = Impl::NewRoot();
      return Write([&]() -> int {
        // The comparison has to come before the swap.
        bool changed = !Impl::SameNode(m_impl->root.get(), fresh.get());
        std::swap(m_impl->root, fresh);  // `fresh` now holds the old tree
        // Everything is written anew, since none of the old records remain valid.
        m_impl->ReplaceAll(m_impl->root.get());
        if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, m_impl->root.get(), changed));
        return kOk;
      });
    });
  });
}

std::string CRegistryTree::SaveToText() const {
  std::string out;
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  CTreeXmlWriter writer(&out);
  writer.BeginDocument();
  // No user is passed, so the dump contains the whole tree, with owners and own rights, whoever
  // asks.
  Impl::Export(&writer, m_impl->root.get(), true, nullptr);
  return out;
}

int CRegistryTree::SaveToFile(const std::string &filePath) const {
  return Guarded([&]() -> int {
    if (filePath.empty()) return kFileError;
    // The lock is released again when SaveToText returns, so the slow file work below does not
    // block writers.
    std::string text = SaveToText();
    // In the same folder as the target, because rename replaces a file atomically only within one
    // file system. Readers of the path see the old file or the complete new one.
    std::string temp = filePath + ".tmpXXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) return kFileError;
    bool ok = true;
    size_t done = 0;
    // write may take only part of the text; the loop goes on from where it stopped.
    while (ok && done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 counts as a failure as well, which keeps the loop from turning for ever.
      if (n <= 0)
        ok = false;
      else
        done += static_cast<size_t>(n);
    }
    // Has to come before the rename: after a crash the name could otherwise point to a file whose
    // content did not reach the disk.
    if (ok && fsync(fd) != 0) ok = false;
    // Evaluated even after an earlier failure, so the descriptor is closed in any case; an error
    // reported only at closing counts too.
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), filePath.c_str()) != 0) ok = false;
    if (!ok) {
      // Leaves no half-written file behind; the target has not been touched.
      unlink(temp.c_str());
      return kFileError;
    }
    // Make the rename itself durable.
    std::string folder = ".";
    // "/a.xml" gives "/", "data/a.xml" gives "data", and a bare name keeps ".".
    size_t slash = filePath.rfind('/');
    if (slash != std::string::npos) folder = slash == 0 ? "/" : filePath.substr(0, slash);
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A best effort: the new file is already in place, so a folder that cannot be opened or synced
    // does not turn the save into a failure.
    if (dirFd >= 0) {
      fsync(dirFd);
      close(dirFd);
    }
    return kOk;
  });
}

int CRegistryTree::LoadFromFile(const std::string &filePath, std::vector<CTreeChange> *changes) {
  return Guarded([&]() -> int {
    // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer; anything but a regular
    // file is refused before it is read, and the regular file is then read blocking.
    int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return kFileError;
    struct stat st;
    // Asks the open descriptor and not the path, so the answer concerns the very file that is read
    // below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return kFileError;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(fd);
      return kFileError;
    }
    // Refuses an oversized file before reading any of it.
    if (static_cast<unsigned long long>(st.st_size) > kMaxDumpFileBytes) {
      close(fd);
      return kTooLarge;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return kFileError;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
      // Tested again while reading, since the file may have grown after fstat.
      if (text.size() > kMaxDumpFileBytes) {
        close(fd);
        return kTooLarge;
      }
    }
    close(fd);
    // The file is closed by now, so a long load does not keep it open.
    return LoadFromText(text, changes);
  });
}

int CRegistryTree::LoadFromText(const std::string &xml, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      // Lives inside the operation because the write below takes it apart; each attempt parses
      // anew.
      Impl::Imported doc;
      Impl::BuildContext ctx;
      // The document comes from a dump, so its owners are taken over. The importer's name stays
      // empty, leaving elements without the attribute ownerless.
      ctx.documentOwners = true;
      int rc = Impl::ParseDocument(xml, kMaxDumpFileBytes, ctx, &doc);
      if (rc != kOk) return rc;
      // A whole tree must have "/" as its top; a document with a named directory belongs to
      // AddXMLDataTree or SetXMLDataTree.
      if (!doc.rootForm) return kMalformedXml;
      std::unique_ptr<Node> old;  // the replaced tree, destroyed after the lock is released
      return Write([&]() -> int {
        // The holder cannot become the root itself, as it has an ordinary id. The new root also
        // brings the default rights, which stay if the document gives none.
        auto root = Impl::NewRoot();
        if (doc.hasRights) root->rights = doc.holder->rights;
        root->owner = doc.holder->owner;
        Impl::MoveItems(doc.holder.get(), root.get());
        // Compared before the old root is moved away.
        bool changed = !Impl::SameNode(m_impl->root.get(), root.get());
        old = std::move(m_impl->root);
        m_impl->root = std::move(root);
        m_impl->ReplaceAll(m_impl->root.get());
        if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, m_impl->root.get(), changed));
        return kOk;
      });
    });
  });
}

// ---- Watching ----

int CRegistryTree::CheckWatch(const CUserInfo &user, const std::string &section) const {
  // A section may be watched before it exists. The deepest existing node on its path then decides:
  // with only "/a" present, watching "/a/b/c" needs the notify right on "/a".
  return Guarded([&]() -> int {
    std::vector<std::string> names;
    int rc = SplitPath(section, &names);
    if (rc != kOk) return rc;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *node = m_impl->root.get();
    for (const std::string &name : names) {
      // A value has no children, so it stands for everything written after it in the path.
      if (node->isValue) break;
      const Node *child = Impl::Child(node, name);
      if (!child) break;
      node = child;
    }
    return static_cast<int>(Impl::Allowed(user, node, kRightNotify) ? kOk : kAccessDenied);
  });
}

namespace {
// `path` is `top` or lies below it (both canonical).
bool Within(const std::string &path, const std::string &top) {
  // Handled apart, since the test for a "/" after the prefix would fail for a top that is itself
  // "/".
  if (top == "/") return true;
  if (path.size() < top.size() || path.compare(0, top.size(), top) != 0) return false;
  // The next character has to be a separator: "/a/b" lies within "/a", but "/ab" does not,
  // although it starts with the same text.
  return path.size() == top.size() || path[top.size()] == '/';
}
}  // namespace

bool CRegistryTree::Matches(const std::string &section, const CTreeChange &change) {
  try {
    std::string watched;
    // A section that is not a valid path matches nothing.
    if (CanonicalPath(section, &watched) != kOk) return false;
    return MatchesCanonical(watched, ItemPath(change), change);
  } catch (...) {
    return false;
  }
}

// For callers who check many changes against one section: both paths are already prepared and are
// not parsed again.
bool CRegistryTree::MatchesCanonical(const std::string &canonicalSection, const std::string &itemPath,
                                     const CTreeChange &change) {
  if (Within(itemPath, canonicalSection)) return true;
  // A directory created, deleted or replaced above the section affects it as well: someone
  // watching "/a/b" hears that "/a" was deleted, but not that the rights of "/a" were modified. A
  // value has nothing below it and is left out.
  return !change.isValue && change.action != kActionModified && Within(canonicalSection, itemPath);
}

// Judges by the rights recorded in the change, that is, those in force when it was made, not by
// the present tree.
bool CRegistryTree::MayHear(const CUserInfo &user, const CTreeChange &change) {
  if (user.admin) return true;
  // Without recorded rights only administrators are told.
  if (!change.access) return false;
  return (EffectiveRights(user, *change.access) & kRightRead) != 0;
}

// Joins the two parts that MakeChange separated: "/" and "a" give "/a", "/a" and "b" give "/a/b",
// and an empty name stands for the parent path itself.
std::string CRegistryTree::ItemPath(const CTreeChange &change) {
  if (change.name.empty()) return change.parentPath.empty() ? "/" : change.parentPath;
  if (change.parentPath == "/" || change.parentPath.empty()) return "/" + change.name;
  return change.parentPath + "/" + change.name;
}

// ---- Helpers ----

int CRegistryTree::SplitPath(const std::string &path, std::vector<std::string> *names) {
  // Cleared first, so after an error the list holds no more than the names read before it.
  names->clear();
  if (path.empty() || path[0] != '/') return kInvalidArgument;
  // The longest path that could pass: kMaxDepth names, each with its slash, plus one trailing
  // slash. Anything longer is refused without being split.
  if (path.size() > 1 + kMaxDepth * (kMaxNameBytes + 1)) return kTooLarge;
  if (path == "/") return kOk;
  size_t end = path.size();
  // "/a/b/" is read like "/a/b", but "/a//b" and "//" yield an empty name, which CheckName
  // refuses.
  if (path[end - 1] == '/') --end;  // one trailing "/"
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos || slash > end) slash = end;
    std::string name = path.substr(pos, slash - pos);
    int rc = CheckName(name);
    if (rc != kOk) return rc;
    // Tested before adding, so exactly kMaxDepth names are allowed.
    if (names->size() == kMaxDepth) return kTooLarge;
    names->push_back(std::move(name));
    if (slash >= end) break;
    pos = slash + 1;
  }
  return kOk;
}

// Gives one spelling per path, without the trailing slash, so that paths can be compared as plain
// strings: "/a/b/" becomes "/a/b".
int CRegistryTree::CanonicalPath(const std::string &path, std::string *canonical) {
  std::vector<std::string> names;
  int rc = SplitPath(path, &names);
  if (rc != kOk) return rc;
  std::string out;
  for (const std::string &n : names) {
    out += '/';
    out += n;
  }
  *canonical = out.empty() ? "/" : out;
  return kOk;
}

// Keeps names usable as path parts: "/" would split them. Bytes from 0x80 up are allowed, so UTF-8
// names pass, and the limit counts bytes, not characters.
int CRegistryTree::CheckName(const std::string &name) {
  if (name.empty()) return kInvalidArgument;
  if (name.size() > kMaxNameBytes) return kTooLarge;
  if (name == "." || name == "..") return kInvalidArgument;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/') return kInvalidArgument;
  }
  return kOk;
}

int CRegistryTree::ParseMemberRights(const std::string &text, unsigned *rights) {
  // A rights text has one fixed place per right, with "-" for one not granted.
  if (text.size() != 6) return kInvalidArgument;
  unsigned bits = 0;
  for (size_t i = 0; i < 6; ++i) {
    // The letter must stand in its own place: "rw--n-" gives 1 + 2 + 16 = 19, while "wr----" is
    // refused.
    if (text[i] == kRightLetters[i]) {
      bits |= 1u << i;
    } else if (text[i] != '-') {
      return kInvalidArgument;
    }
  }
  *rights = bits;
  return kOk;
}

std::string CRegistryTree::FormatMemberRights(unsigned rights) {
  // Starts with nothing granted and fills in the letters; bits above the sixth are ignored, so the
  // text keeps the length ParseMemberRights demands.
  std::string text(6, '-');
  for (size_t i = 0; i < 6; ++i) {
    if (rights & (1u << i)) text[i] = kRightLetters[i];
  }
  return text;
}

// Reads entries separated by ";", each "u:name=rights" or "g:name=rights", or bare rights for
// everyone. The result is built aside, so after an error the caller's list is empty, not half
// filled.
int CRegistryTree::ParseRights(const std::string &text, std::vector<CRightsEntry> *entries) {
  entries->clear();
  if (text.size() > kMaxRightsBytes) return kTooLarge;
  if (text.empty()) return kOk;
  std::vector<CRightsEntry> parsed;
  size_t pos = 0;
  for (;;) {
    // The last entry has no ";" after it and ends with the text. A trailing ";" produces an empty
    // entry, which is refused.
    size_t semi = text.find(';', pos);
    if (semi == std::string::npos) semi = text.size();
    std::string item = text.substr(pos, semi - pos);
    CRightsEntry entry;
    // Bare rights such as "rwcdn-" are short for "g:*=rwcdn-". A six-character entry that is not a
    // rights text goes on to the long form.
    if (item.size() == 6 && ParseMemberRights(item, &entry.rights) == kOk) {
      entry.memberType = kMemberGroup;
      entry.member = "*";
    } else {
      if (item.size() < 2 || item[1] != ':' || (item[0] != 'u' && item[0] != 'g')) return kInvalidArgument;
      entry.memberType = item[0] == 'u' ? kMemberUser : kMemberGroup;
      // The first "=" ends the member; CheckMember rules out names that contain one.
      size_t eq = item.find('=', 2);
      if (eq == std::string::npos) return kInvalidArgument;
      entry.member = item.substr(2, eq - 2);
      int rc = CheckMember(entry.member, entry.memberType);
      if (rc != kOk) return rc;
      rc = ParseMemberRights(item.substr(eq + 1), &entry.rights);
      if (rc != kOk) return rc;
    }
    // A member given twice keeps its first position and its last rights.
    PutEntry(&parsed, entry);
    if (semi == text.size()) break;
    pos = semi + 1;
  }
  *entries = std::move(parsed);
  return kOk;
}

// Writes the long form throughout, "*" included, so a text read in the short form comes back as
// "g:*=...".
std::string CRegistryTree::FormatRights(const std::vector<CRightsEntry> &entries) {
  std::string text;
  for (const CRightsEntry &e : entries) {
    if (!text.empty()) text += ';';
    text += e.memberType == kMemberUser ? "u:" : "g:";
    text += e.member;
    text += '=';
    text += FormatMemberRights(e.rights);
  }
  return text;
}

// The rule of RightsOf, applied to the copy kept in a change record instead of a node.
unsigned CRegistryTree::EffectiveRights(const CUserInfo &user, const CNodeAccess &access) {
  if (user.admin || (!access.owner.empty() && access.owner == user.name)) return kRightsAll;
  return Impl::Evaluate(user, access.entries);
}

std::string CRegistryTree::FormatInt(int32_t value) { return std::to_string(value); }

std::string CRegistryTree::FormatFloat(double value) {
  // Fixed spellings, so the texts do not depend on the C library and lose the sign of a nan.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // uselocale changes the locale of this thread alone, so others are not disturbed; the previous
  // one is put back right after. A process locale with a decimal comma would otherwise leak into
  // stored texts.
  locale_t previous = uselocale(CLocale());
  // 17 significant digits bring an IEEE double back exactly when parsed; the price is texts like
  // 0.10000000000000001 for 0.1.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  uselocale(previous);
  return buffer;
}

std::string CRegistryTree::FormatBool(bool value) { return value ? "true" : "false"; }

int CRegistryTree::ParseInt(const std::string &text, int32_t *value) {
  size_t i = 0;
  bool negative = false;
  // One optional sign is consumed, so "+5" is accepted and "--5" is not.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Covers the empty text as well as a sign with no digits.
  if (i == text.size()) return kInvalidArgument;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return kInvalidArgument;
    magnitude = magnitude * 10 + (text[i] - '0');
    // 2147483648 is the largest magnitude an int32_t can need. Stopping as soon as it is passed
    // keeps the 64-bit number from overflowing however long the text is.
    if (magnitude > 2147483648LL) return kInvalidArgument;
  }
  int64_t result = negative ? -magnitude : magnitude;
  // Decides the one case the loop lets through for either sign: "-2147483648" fits, "2147483648"
  // does not.
  if (result > INT32_MAX || result < INT32_MIN) return kInvalidArgument;
  *value = static_cast<int32_t>(result);
  return kOk;
}

int CRegistryTree::ParseFloat(const std::string &text, double *value) {
  // strtod would skip leading white space; refusing it keeps the text form strict, as in ParseInt.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return kInvalidArgument;
  if (text.find('\0') != std::string::npos) return kInvalidArgument;
  char *end = nullptr;
  // The function sets errno only on an error, so an old value has to be cleared first.
  errno = 0;
  double result = strtod_l(text.c_str(), &end, CLocale());
  // The whole text must have been used, so "1.5x" is refused.
  if (end != text.c_str() + text.size()) return kInvalidArgument;
  // ERANGE is also reported for numbers too small to represent. Those are accepted with the
  // rounded result, so "1e400" is refused and "1e-400" is not.
  if (errno == ERANGE && std::isinf(result)) return kInvalidArgument;  // overflow, not a written "inf"
  *value = result;
  return kOk;
}

int CRegistryTree::ParseBool(const std::string &text, bool *value) {
  auto equals = [&](const char *word) {
    // strcasecmp stops at a NUL; the length test rejects "true" followed by a NUL and further
    // bytes.
    return strcasecmp(text.c_str(), word) == 0 && text.size() == strlen(word);
  };
  // "TRUE" and "True" pass too, as do "1" and "0", but words like "yes" do not.
  if (equals("true") || text == "1") {
    *value = true;
  } else if (equals("false") || text == "0") {
    *value = false;
  } else {
    return kInvalidArgument;
  }
  return kOk;
}

// These words are the type names in XML documents. TypeFromName reads them back, so both must be
// changed together.
const char *CRegistryTree::TypeName(ValueType type) {
  switch (type) {
    case ValueType::kString:
      return "string";
    case ValueType::kInteger:
      return "integer";
    case ValueType::kBoolean:
      return "boolean";
    case ValueType::kFloat:
      return "float";
    default:
      return "unknown";
  }
}

ValueType CRegistryTree::TypeFromName(const std::string &name) {
  // Compared exactly, so "String" is unknown, and BuildValue then refuses the document.
  if (name == "string") return ValueType::kString;
  if (name == "integer") return ValueType::kInteger;
  if (name == "boolean") return ValueType::kBoolean;
  if (name == "float") return ValueType::kFloat;
  return ValueType::kUnknown;
}

size_t CRegistryTree::NodeCount() const {
  // The whole tree is walked under the shared lock, so the cost grows with its size. The root is
  // counted: an empty tree gives 1.
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return Impl::CountNodes(m_impl->root.get());
}

}  // namespace shd
