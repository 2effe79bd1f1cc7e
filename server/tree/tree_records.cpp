// The store records of the tree: a node as a record (CStoreItem), the steps a write records, and
// a tree built back from records.
#include <algorithm>
#include <unordered_map>

#include "server/tree/tree_impl.h"

namespace shd {

CStoreItem CRegistryTree::Impl::ItemOf(const Node *node) {
  CStoreItem item;
  item.id = node->id;
  item.parent = node->parent ? node->parent->id : 0;
  item.order = node->order;
  if (node->parent) item.name = node->name;
  item.isValue = node->isValue;
  item.type = node->isValue ? static_cast<int>(node->type) : 0;
  if (node->isValue) item.value = ValueText(node);
  item.owner = node->owner;
  item.hasRights = node->rights != nullptr;
  if (node->rights) item.rights = FormatRights(*node->rights);
  return item;
}

void CRegistryTree::Impl::Put(const Node *node) {
  if (!steps) return;
  CStoreStep step;
  step.kind = CStoreStep::kPut;
  step.item = ItemOf(node);
  steps->push_back(std::move(step));
}

void CRegistryTree::Impl::PutSubtree(const Node *node) {
  if (!steps) return;
  Put(node);
  for (const auto &v : node->values) Put(v.get());
  for (const auto &d : node->dirs) PutSubtree(d.get());
}

void CRegistryTree::Impl::RemoveSubtree(const Node *node) {
  if (!steps) return;
  CStoreStep step;
  step.kind = CStoreStep::kRemove;
  step.item.id = node->id;
  steps->push_back(std::move(step));
  for (const auto &v : node->values) RemoveSubtree(v.get());
  for (const auto &d : node->dirs) RemoveSubtree(d.get());
}

void CRegistryTree::Impl::ReplaceAll(const Node *root) {
  if (!steps) return;
  CStoreStep clear;
  clear.kind = CStoreStep::kClear;
  steps->push_back(std::move(clear));
  PutSubtree(root);
}

// Builds a tree from store records; kStoreError for records that do not make one (no root,
// a parent that is missing or a value, a name twice in a directory, a value text of the wrong
// type, a rights text that does not read, items that do not hang from the root).
int CRegistryTree::Impl::BuildFromItems(std::vector<CStoreItem> *items, std::unique_ptr<Node> *out) {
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
      if (ParseRights(item.rights, &entries) != kOk) return kStoreError;
      node->rights = std::make_shared<const std::vector<CRightsEntry>>(std::move(entries));
    }
    if (item.isValue) {
      const ValueType type = static_cast<ValueType>(item.type);  // checked whole, before it is kept
      node->type = type;
      int rc = kOk;
      switch (type) {
        case ValueType::kString:
          node->stringValue = std::move(item.value);
          break;
        case ValueType::kInteger:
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
    if (!byId.emplace(item.id, node.get()).second) return kStoreError;
    if (item.id == kRootId) {
      if (item.parent != 0 || item.isValue) return kStoreError;
      root = std::move(node);
    } else {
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
  for (size_t i = 0; i < byOrder.size(); ++i) byOrder[i] = i;
  std::sort(byOrder.begin(), byOrder.end(),
            [&](size_t a, size_t b) { return nodes[a]->order < nodes[b]->order; });
  for (size_t i : byOrder) {
    auto found = byId.find(parents[i]);
    if (found == byId.end() || found->second->isValue) return kStoreError;
    Node *parent = found->second;
    Node *raw = nodes[i].get();
    if (CheckName(raw->name) != kOk || !parent->byName.Insert(raw)) return kStoreError;
    raw->parent = parent;
    (raw->isValue ? parent->values : parent->dirs).push_back(std::move(nodes[i]));
  }
  // Every node must hang from the root (a cycle of parents would not).
  if (CountNodes(root.get()) != byId.size()) return kStoreError;
  RaiseNodeCounters(maxId, maxOrder);
  *out = std::move(root);
  return kOk;
}

}  // namespace shd
