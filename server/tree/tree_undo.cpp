// Taking back the writes of a refused commit: each write of a private store records, next to its
// store steps, how to undo each change it makes; when the store refuses the commit, the queued
// writes are undone in memory, last first, and the tree is exactly what it was before them (the
// same nodes, ids, orders, names, values, owners, rights, list places and name index).
#include "server/tree/tree_impl.h"

namespace shd {

namespace {

// Swaps the fields a write changes in place between a node and a pre-image.
void SwapFields(Node *node, CNodeFields *fields) {
  node->name.swap(fields->name);
  const ValueType type = node->type;
  node->type = fields->type;
  fields->type = type;
  std::swap(node->boolValue, fields->boolValue);
  std::swap(node->intValue, fields->intValue);
  std::swap(node->floatValue, fields->floatValue);
  node->stringValue.swap(fields->stringValue);
  std::swap(node->owner, fields->owner);
  node->rights.swap(fields->rights);
}

CChildList &ListOf(Node *parent, const Node *child) { return child->isValue ? parent->values : parent->dirs; }

// The place of `child` in its parent's list (searched from the end, where undone items are).
size_t PlaceOf(const CChildList &list, const Node *child) {
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].get() == child) return i;
  }
  return list.size();
}

}  // namespace

void CChildList::insert(size_t at, Item &&item) {
  if (size() == capacity()) reserve(capacity() * 2 + 4);
  Item *items = begin();
  const size_t count = size();
  if (at == count) {
    new (items + count) Item(std::move(item));
  } else {
    new (items + count) Item(std::move(items[count - 1]));
    for (size_t i = count - 1; i > at; --i) items[i] = std::move(items[i - 1]);
    items[at] = std::move(item);
  }
  ++m_block->size;
}

void CRegistryTree::Impl::Touch(Node *node) {
  if (!undo) return;
  auto fields = std::make_unique<CNodeFields>();
  fields->name = node->name;
  fields->type = node->type;
  fields->boolValue = node->boolValue;
  fields->intValue = node->intValue;
  fields->floatValue = node->floatValue;
  fields->stringValue = node->stringValue;
  fields->owner = node->owner;
  fields->rights = node->rights;
  CUndoStep step;
  step.kind = CUndoStep::kFields;
  step.node = node;
  step.fields = std::move(fields);
  undo->push_back(std::move(step));
}

Node *CRegistryTree::Impl::AttachLive(Node *parent, std::unique_ptr<Node> child) {
  if (undo) {
    undo->emplace_back();
    undo->back().kind = CUndoStep::kAttached;
    undo->back().node = child.get();
  }
  return Attach(parent, std::move(child));
}

std::unique_ptr<Node> CRegistryTree::Impl::DetachLive(Node *node) {
  if (!undo) return Detach(node);
  Node *parent = node->parent;
  undo->emplace_back();
  CUndoStep &step = undo->back();
  step.kind = CUndoStep::kDetached;
  step.node = node;
  step.parent = parent;
  step.position = PlaceOf(ListOf(parent, node), node);
  step.kept = Detach(node);
  return nullptr;
}

void CRegistryTree::Impl::MoveItemsLive(Node *from, Node *to) {
  if (undo) undo->reserve(undo->size() + from->values.size() + from->dirs.size());
  for (auto &v : from->values) AttachLive(to, std::move(v));
  for (auto &d : from->dirs) AttachLive(to, std::move(d));
  from->values.clear();
  from->dirs.clear();
  from->byName.Clear();
}

std::unique_ptr<Node> CRegistryTree::Impl::SlotReplaced(Node *fresh, std::unique_ptr<Node> old) {
  if (!undo) return old;
  // Room was made before the change (see the callers), so nothing here throws.
  undo->emplace_back();
  undo->back().kind = CUndoStep::kSlotReplaced;
  undo->back().node = fresh;
  undo->back().kept = std::move(old);
  return nullptr;
}

std::unique_ptr<Node> CRegistryTree::Impl::ItemsSwapped(Node *dir, std::unique_ptr<Node> holder) {
  if (!undo) return holder;
  undo->emplace_back();
  undo->back().kind = CUndoStep::kItemsSwapped;
  undo->back().parent = dir;
  undo->back().kept = std::move(holder);
  return nullptr;
}

std::unique_ptr<Node> CRegistryTree::Impl::RootReplaced(std::unique_ptr<Node> old) {
  if (!undo) return old;
  undo->emplace_back();
  undo->back().kind = CUndoStep::kRootReplaced;
  undo->back().kept = std::move(old);
  return nullptr;
}

// Each step below either throws before it changes anything (the only allocations are a list's or
// an index's room, taken first) or is taken back whole, so that a failure leaves a sound tree:
// the one between two steps.
bool CRegistryTree::Impl::UndoWrites(std::deque<CWriteUndo> *log) {
  try {
    for (auto write = log->rbegin(); write != log->rend(); ++write) {
      for (auto it = write->steps.rbegin(); it != write->steps.rend(); ++it) {
        CUndoStep &step = *it;
        switch (step.kind) {
          case CUndoStep::kNone:
            break;
          case CUndoStep::kFields: {
            Node *node = step.node;
            Node *parent = node->parent;
            if (parent && node->name != step.fields->name) {
              // A rename: the index holds the node under its new name until now.
              parent->byName.Reserve(parent->byName.Size() + 1);
              parent->byName.Erase(node->name);
              SwapFields(node, step.fields.get());
              parent->byName.Insert(node);
            } else {
              SwapFields(node, step.fields.get());
            }
            break;
          }
          case CUndoStep::kAttached: {
            Node *node = step.node;
            Node *parent = node->parent;
            CChildList &list = ListOf(parent, node);
            const size_t at = PlaceOf(list, node);
            if (at == list.size()) return false;
            parent->byName.Erase(node->name);
            step.kept = std::move(list[at]);
            list.erase(list.begin() + at);
            node->parent = nullptr;
            break;
          }
          case CUndoStep::kDetached: {
            Node *node = step.node;
            Node *parent = step.parent;
            CChildList &list = ListOf(parent, node);
            if (step.position > list.size()) return false;
            if (list.size() == list.capacity()) list.reserve(list.capacity() * 2 + 4);
            if (!parent->byName.Insert(node)) return false;
            node->parent = parent;
            list.insert(step.position, std::move(step.kept));
            break;
          }
          case CUndoStep::kSlotReplaced: {
            Node *fresh = step.node;
            Node *parent = fresh->parent;
            const size_t at = PlaceOf(parent->dirs, fresh);
            if (at == parent->dirs.size()) return false;
            Node *old = step.kept.get();
            old->parent = parent;
            parent->dirs[at].swap(step.kept);  // `kept` now holds the document's directory
            parent->byName.Replace(old);
            fresh->parent = nullptr;
            break;
          }
          case CUndoStep::kItemsSwapped: {
            Node *dir = step.parent;
            Node *holder = step.kept.get();
            // The document's items are undone already: `dir` holds none.
            std::swap(holder->values, dir->values);
            std::swap(holder->dirs, dir->dirs);
            holder->byName.Swap(dir->byName);
            break;
          }
          case CUndoStep::kRootReplaced:
            root.swap(step.kept);
            break;
        }
      }
    }
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace shd
