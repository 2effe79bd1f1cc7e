// The node helpers of the tree: paths, depths, rights on nodes, comparisons, hanging nodes in
// and out. No lock: they see only what they are given.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>

#include "server/tree/tree_impl.h"

namespace shd {

namespace {

// Both counters start just above the values NewRoot gives the root (id kRootId, order 0), so the
// numbers drawn for other nodes do not collide with it.
std::atomic<uint64_t> g_nextId{kRootId + 1};
std::atomic<uint64_t> g_nextOrder{1};

// Lifts the counter to `seen` + 1 unless it is already above `seen`: 5 with `seen` 9 becomes 10,
// with `seen` 4 it stays 5. A failed exchange reloads `current`, so a concurrent draw that got
// past `seen` ends the loop and is not set back.
void RaiseAbove(std::atomic<uint64_t> *counter, uint64_t seen) {
  uint64_t current = counter->load(std::memory_order_relaxed);
  while (current <= seen && !counter->compare_exchange_weak(current, seen + 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

uint64_t NextNodeId() { return g_nextId.fetch_add(1, std::memory_order_relaxed); }
uint64_t NextNodeOrder() { return g_nextOrder.fetch_add(1, std::memory_order_relaxed); }

void RaiseNodeCounters(uint64_t maxId, uint64_t maxOrder) {
  RaiseAbove(&g_nextId, maxId);
  RaiseAbove(&g_nextOrder, maxOrder);
}

// ---- CSharedText: one entry per distinct text, counted, under one lock ----

struct CSharedText::Entry {
  // Must not change while the entry is in the table, whose key is a view of these bytes.
  std::string text;
  size_t references = 0;
};

namespace {

struct CSharedTextTable {
  std::mutex mutex;
  std::unordered_map<std::string_view, CSharedText::Entry *> entries;  // keyed by the entry's own text
};

CSharedTextTable &SharedTexts() {
  static CSharedTextTable *table = new CSharedTextTable;  // never destroyed: nodes may outlive main
  return *table;
}

}  // namespace

const std::string &CSharedText::str() const {
  static const std::string kEmpty;
  return m_entry ? m_entry->text : kEmpty;
}

// The entry comes back with one reference already counted for the caller, to be given up through
// Release. Empty text has no entry: null stands for it, and str(), Retain and Release accept null.
CSharedText::Entry *CSharedText::Find(const std::string &text) {
  if (text.empty()) return nullptr;
  CSharedTextTable &table = SharedTexts();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.entries.find(std::string_view(text));
  if (found != table.entries.end()) {
    ++found->second->references;
    return found->second;
  }
  auto entry = std::make_unique<Entry>();
  entry->text = text;
  entry->references = 1;
  // The key views the entry's own text, since the caller's string may die first. Until release()
  // the unique_ptr frees the entry should emplace throw.
  table.entries.emplace(std::string_view(entry->text), entry.get());
  return entry.release();
}

// The caller must already hold a reference; otherwise a Release on another thread could delete the
// entry before the lock is taken here.
CSharedText::Entry *CSharedText::Retain(Entry *entry) {
  if (!entry) return nullptr;
  std::lock_guard<std::mutex> lock(SharedTexts().mutex);
  ++entry->references;
  return entry;
}

void CSharedText::Release(Entry *entry) {
  if (!entry) return;
  CSharedTextTable &table = SharedTexts();
  std::unique_lock<std::mutex> lock(table.mutex);
  // The count and the table change under one lock, so Find cannot hand out an entry whose count
  // has reached zero. The erase precedes the delete because the key views the entry's text.
  if (--entry->references > 0) return;
  table.entries.erase(std::string_view(entry->text));
  lock.unlock();
  delete entry;
}

// ---- CNameIndex: linear probing over the children's pointers ----

namespace {

size_t HashOf(const std::string &name) { return std::hash<std::string_view>()(std::string_view(name)); }

}  // namespace

// Header and slots share one allocation, freed by one operator delete. `slots` must be a power of
// two, because `mask` (slots - 1) stands in for the modulo when probing. The slots are set to null
// since an empty slot is what ends a probe.
CNameIndex::Table *CNameIndex::NewTable(size_t slots) {
  void *memory = ::operator new(sizeof(Table) + slots * sizeof(CTreeNode *));
  Table *table = new (memory) Table{slots - 1, 0};
  CTreeNode **slot = table->Slots();
  for (size_t i = 0; i < slots; ++i) slot[i] = nullptr;
  return table;
}

// Gives the slot that holds `name`, or the empty slot where it would go. There must be a table,
// and the loop ends for an absent name because Reserve leaves at least a quarter of the slots
// empty.
size_t CNameIndex::SlotOf(const std::string &name) const {
  CTreeNode **slots = m_table->Slots();
  const size_t mask = m_table->mask;
  size_t i = HashOf(name) & mask;
  while (slots[i] && slots[i]->name != name) i = (i + 1) & mask;
  return i;
}

CTreeNode *CNameIndex::Find(const std::string &name) const {
  if (!m_table) return nullptr;
  return m_table->Slots()[SlotOf(name)];
}

void CNameIndex::Rehash(size_t slots) {
  Table *old = m_table;
  m_table = NewTable(slots);
  if (!old) return;
  CTreeNode **from = old->Slots();
  // A slot depends on the mask, so each pointer is placed anew by its node's name. The nodes must
  // therefore still be alive here.
  for (size_t i = 0; i <= old->mask; ++i) {
    if (from[i]) m_table->Slots()[SlotOf(from[i]->name)] = from[i];
  }
  m_table->count = old->count;
  ::operator delete(old);
}

// Keeps the table at most three quarters full. With 4 slots a count of 3 fits (12 <= 12), but 4
// does not (16 > 12), so the size doubles to 8.
void CNameIndex::Reserve(size_t count) {
  const size_t slots = m_table ? m_table->mask + 1 : 0;
  if (count * 4 <= slots * 3) return;
  size_t wanted = slots ? slots : 4;
  while (count * 4 > wanted * 3) wanted *= 2;
  Rehash(wanted);
}

bool CNameIndex::Insert(CTreeNode *node) {
  if (Find(node->name)) return false;
  Reserve(Size() + 1);
  // The slot is searched only after Reserve, since a rehash gives every name a new place.
  m_table->Slots()[SlotOf(node->name)] = node;
  ++m_table->count;
  return true;
}

// Meant for a name already entered: the pointer in its slot is exchanged and `count` stays as it
// is.
void CNameIndex::Replace(CTreeNode *node) {
  if (m_table) m_table->Slots()[SlotOf(node->name)] = node;
}

void CNameIndex::Erase(const std::string &name) {
  if (!m_table) return;
  CTreeNode **slots = m_table->Slots();
  const size_t mask = m_table->mask;
  size_t hole = SlotOf(name);
  if (!slots[hole]) return;
  // Backward shift: each following item of the run moves into the hole unless its own home slot
  // lies cyclically after the hole (then it is found where it is).
  for (size_t j = (hole + 1) & mask; slots[j]; j = (j + 1) & mask) {
    const size_t home = HashOf(slots[j]->name) & mask;
    // The second form covers a run that wraps past the table's end. With 8 slots, hole 6 and j 0,
    // an item with home 7 stays (6 < 7), while one with home 6 moves into the hole; left at 0, it
    // would be cut off by the empty slot 6.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    hole = j;
  }
  slots[hole] = nullptr;
  --m_table->count;  // the table stays: a rename erases, then inserts without allocating
}

void CNameIndex::Clear() {
  ::operator delete(m_table);
  m_table = nullptr;
}

// ---- CChildList ----

void CChildList::reserve(size_t wanted) {
  // Grows only; a smaller wish leaves the block alone. Growing moves the items to another block,
  // so pointers to items obtained earlier become invalid.
  if (wanted <= capacity()) return;
  void *memory = ::operator new(sizeof(Block) + wanted * sizeof(Item));
  Block *fresh = new (memory) Block{0, wanted};
  const size_t count = size();
  Item *from = begin();
  for (size_t i = 0; i < count; ++i) {
    new (fresh->Items() + i) Item(std::move(from[i]));
    from[i].~Item();
  }
  fresh->size = count;
  ::operator delete(m_block);
  m_block = fresh;
}

// `at` must point at an item of this list. The later items move down one place, which keeps their
// order, and the emptied last one is destroyed.
void CChildList::erase(Item *at) {
  Item *last = end() - 1;
  for (Item *p = at; p < last; ++p) *p = std::move(p[1]);
  last->~Item();
  --m_block->size;
}

void CChildList::clear() {
  if (!m_block) return;
  // Destroyed front to back, as a vector's elements are; the block stays.
  for (size_t i = 0; i < m_block->size; ++i) m_block->Items()[i].~Item();
  m_block->size = 0;
}

void CChildList::Release() {
  clear();
  ::operator delete(m_block);
  m_block = nullptr;
}

// A fresh root has a rights list of its own, so that a node below without any list on its way up
// still finds this one in EffectiveList.
std::unique_ptr<Node> CRegistryTree::Impl::NewRoot() {
  auto root = std::make_unique<Node>();
  root->id = kRootId;
  root->order = 0;
  CRightsEntry everyone;
  everyone.memberType = kMemberGroup;
  everyone.member = "*";
  everyone.rights = kRightRead | kRightWrite | kRightCreate | kRightDelete | kRightNotify;
  root->rights = std::make_shared<const std::vector<CRightsEntry>>(1, everyone);
  return root;
}

std::string CRegistryTree::Impl::PathOf(const Node *node) {
  std::vector<const std::string *> names;
  // The root's own name is left out, and the names are gathered from the node upwards, hence the
  // reversed walk below. A detached node has no parent either and gives "/".
  for (const Node *n = node; n->parent; n = n->parent) names.push_back(&n->name);
  if (names.empty()) return "/";
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    path += '/';
    path += **it;
  }
  return path;
}

size_t CRegistryTree::Impl::DepthOf(const Node *node) {
  size_t depth = 0;
  for (const Node *n = node; n->parent; n = n->parent) ++depth;
  return depth;
}

// Levels of the subtree: 1 for a value or an empty directory.
size_t CRegistryTree::Impl::HeightOf(const Node *node) {
  // A value adds a level only where no directory does: a directory holding one value has height 2,
  // and its parent has 3.
  size_t below = 0;
  for (const auto &d : node->dirs) below = std::max(below, HeightOf(d.get()));
  if (below == 0 && !node->values.empty()) below = 1;
  return 1 + below;
}

// The nearest list on the way up replaces those above it; lists are not merged. The reference
// points into the node that holds the list, so it must not be used after that list is replaced.
const std::vector<CRightsEntry> &CRegistryTree::Impl::EffectiveList(const Node *node) {
  static const std::vector<CRightsEntry> kNone;
  for (const Node *n = node; n; n = n->parent) {
    if (n->rights) return *n->rights;
  }
  return kNone;
}

// Ownership counts for the node itself and is not inherited from a parent, unlike the list. The
// check for an empty owner keeps a user with an empty name from matching nodes without one.
unsigned CRegistryTree::Impl::RightsOf(const CUserInfo &user, const Node *node) {
  if (user.admin || (!node->owner.empty() && node->owner == user.name)) return kRightsAll;
  return EvaluateEntries(user, EffectiveList(node));
}

bool CRegistryTree::Impl::Allowed(const CUserInfo &user, const Node *node, unsigned right) {
  // `right` may combine several bits, and all of them must be granted.
  return (RightsOf(user, node) & right) == right;
}

// `right` on the node and on every node below it.
bool CRegistryTree::Impl::AllowedBelow(const CUserInfo &user, const Node *node, unsigned right) {
  if (!Allowed(user, node, right)) return false;
  for (const auto &v : node->values) {
    if (!Allowed(user, v.get(), right)) return false;
  }
  for (const auto &d : node->dirs) {
    if (!AllowedBelow(user, d.get(), right)) return false;
  }
  return true;
}

std::shared_ptr<const CNodeAccess> CRegistryTree::Impl::AccessOf(const Node *node) {
  auto access = std::make_shared<CNodeAccess>();
  access->owner = node->owner;
  access->entries = EffectiveList(node);
  return access;
}

std::string CRegistryTree::Impl::ValueText(const Node *node) {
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

// Must run while the node still hangs in the tree: the path, the name and the inherited rights are
// found through `parent`, and after Detach the change would read like one of the root. A deletion
// carries no value text.
CTreeChange CRegistryTree::Impl::MakeChange(int action, const Node *node, bool changed) {
  CTreeChange change;
  change.action = action;
  change.parentPath = node->parent ? PathOf(node->parent) : "/";
  change.name = node->parent ? node->name : std::string();
  change.isValue = node->isValue;
  change.type = node->isValue ? node->type : ValueType::kUnknown;
  if (node->isValue && action != kActionDeleted) change.valueText = ValueText(node);
  change.changed = changed;
  change.access = AccessOf(node);
  return change;
}

bool CRegistryTree::Impl::SameValue(const Node *a, const Node *b) {
  if (a->type != b->type) return false;
  switch (a->type) {
    case ValueType::kString:
      return a->stringValue == b->stringValue;
    case ValueType::kInteger:
      return a->intValue == b->intValue;
    case ValueType::kBoolean:
      return a->boolValue == b->boolValue;
    case ValueType::kFloat:
      // Compared by their text form, so two floats that are written alike count as the same value.
      return FormatFloat(a->floatValue) == FormatFloat(b->floatValue);
    default:
      return true;
  }
}

bool CRegistryTree::Impl::SameRights(const Node *a, const Node *b) {
  // Compares the nodes' own lists, not the effective ones: a node that inherits differs from one
  // that holds an equal list itself.
  if (!a->rights || !b->rights) return !a->rights && !b->rights;
  return SameEntries(*a->rights, *b->rights);
}

// Same content below (items, values, owners, rights, order); the nodes' own names and
// attributes are compared by SameNode.
bool CRegistryTree::Impl::SameContent(const Node *a, const Node *b) {
  if (a->dirs.size() != b->dirs.size() || a->values.size() != b->values.size()) return false;
  for (size_t i = 0; i < a->values.size(); ++i) {
    if (!SameNode(a->values[i].get(), b->values[i].get())) return false;
  }
  for (size_t i = 0; i < a->dirs.size(); ++i) {
    if (!SameNode(a->dirs[i].get(), b->dirs[i].get())) return false;
  }
  return true;
}

// Recurses through SameContent for directories. The ids and order numbers are not compared, so a
// rebuilt copy can equal its source.
bool CRegistryTree::Impl::SameNode(const Node *a, const Node *b) {
  if (a->name != b->name || a->isValue != b->isValue || a->owner != b->owner || !SameRights(a, b))
    return false;
  if (a->isValue) return SameValue(a, b);
  return SameContent(a, b);
}

// Hangs `child` into `parent` (its name is free there).
Node *CRegistryTree::Impl::Attach(Node *parent, std::unique_ptr<Node> child) {
  Node *raw = child.get();
  auto &list = raw->isValue ? parent->values : parent->dirs;
  // Room first (growing geometrically), so that nothing can throw once the name is entered.
  if (list.size() == list.capacity()) list.reserve(list.capacity() * 2 + 4);
  parent->byName.Insert(raw);
  raw->parent = parent;
  // A node gets a new order number each time it is hung in, also when it is only moved.
  raw->order = NextNodeOrder();
  list.push_back(std::move(child));
  return raw;
}

// The node must have a parent. It is found by pointer in a linear pass, and ownership goes to the
// caller; dropping the result destroys the subtree.
std::unique_ptr<Node> CRegistryTree::Impl::Detach(Node *node) {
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
  // Erase reads names through the pointers in the index, so the node has to be alive here; `owned`
  // sees to that.
  parent->byName.Erase(node->name);
  node->parent = nullptr;
  return owned;
}

// Values and directories share one index, so a value and a directory of the same name cannot both
// be found in one parent.
Node *CRegistryTree::Impl::Child(const Node *dir, const std::string &name) { return dir->byName.Find(name); }

std::unique_ptr<Node> CRegistryTree::Impl::NewNode(const std::string &name, bool isValue,
                                                   const CUserInfo &user,
                                                   std::shared_ptr<const std::vector<CRightsEntry>> rights) {
  auto node = std::make_unique<Node>();
  node->name = name;
  node->isValue = isValue;
  node->owner = user.name;
  node->rights = std::move(rights);
  return node;
}

int CRegistryTree::Impl::ParseOwnRights(const std::string &text,
                                        std::shared_ptr<const std::vector<CRightsEntry>> *out) {
  // Reset first, so a failed parse leaves null and not the former list. Empty text also gives
  // null, which means that the node inherits its rights.
  out->reset();
  if (text.empty()) return kOk;
  std::vector<CRightsEntry> entries;
  int rc = ParseRights(text, &entries);
  if (rc != kOk) return rc;
  *out = std::make_shared<const std::vector<CRightsEntry>>(std::move(entries));
  return kOk;
}

// Moves the items of `from` into `to`, which has none of their names.
void CRegistryTree::Impl::MoveItems(Node *from, Node *to) {
  for (auto &v : from->values) Attach(to, std::move(v));
  for (auto &d : from->dirs) Attach(to, std::move(d));
  from->values.clear();
  from->dirs.clear();
  // The index still points at the moved nodes, which now belong to `to`; Clear drops the table
  // without touching them.
  from->byName.Clear();
}

size_t CRegistryTree::Impl::CountNodes(const Node *node) {
  // The node itself counts, so a directory with two values gives 3.
  size_t count = 1;
  for (const auto &v : node->values) count += CountNodes(v.get());
  for (const auto &d : node->dirs) count += CountNodes(d.get());
  return count;
}

}  // namespace shd
