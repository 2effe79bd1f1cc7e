// The registry tree's operations on items, each as a body run under the tree's lock
// (tree_commit.cpp and tree_shared.cpp take the writes to the store); the operations on XML
// documents and on the whole tree are in tree_documents.cpp. The node helpers are in
// tree_node.cpp, the XML forms in tree_import.cpp, the store records in tree_records.cpp;
// tree_impl.h holds the state they share.
#include "server/tree/registry_tree.h"

#include <shared_mutex>

#include "server/tree/tree_impl.h"

namespace shd {

// Walks down from the root through the first `count` names, so a count of 0 gives the root itself.
// A value met on the way counts as not found, which means that a node given back is a directory.
// No rights are checked here, and `out` stays as it was on failure. The caller holds the tree's
// lock for as long as it uses the node.
int CRegistryTree::Impl::FindNode(const std::vector<std::string> &names, size_t count, Node **out) const {
  Node *node = root.get();
  for (size_t i = 0; i < count; ++i) {
    Node *next = node->byName.Find(names[i]);
    if (!next || next->isValue) return kPathNotFound;
    node = next;
  }
  *out = node;
  return kOk;
}

// A path that can't be split fails with SplitPath's own code, before the tree is looked at.
int CRegistryTree::Impl::FindDir(const std::string &path, Node **out) const {
  std::vector<std::string> names;
  int rc = SplitPath(path, &names);
  if (rc != kOk) return rc;
  return FindNode(names, names.size(), out);
}

// Checks the parent path and the name, then finds the parent directory.
int CRegistryTree::Impl::FindParent(const std::string &parentPath, const std::string &name,
                                    Node **parent) const {
  // Both texts are checked before the walk, so a malformed name is reported even when the parent
  // doesn't exist. The item `name` itself is not looked up: callers do that with Child and decide
  // what a missing one means.
  std::vector<std::string> names;
  int rc = SplitPath(parentPath, &names);
  if (rc != kOk) return rc;
  rc = CheckName(name);
  if (rc != kOk) return rc;
  return FindNode(names, names.size(), parent);
}

// The value `name` of `parentPath`, readable by `user`.
int CRegistryTree::Impl::FindReadableValue(const CUserInfo &user, const std::string &parentPath,
                                           const std::string &name, const Node **out) const {
  Node *parent = nullptr;
  int rc = FindParent(parentPath, name, &parent);
  if (rc != kOk) return rc;
  // A directory of this name is answered like a missing item. The read right is then asked on the
  // value itself, whereas GetValueType and ItemExists ask it on the parent.
  Node *value = Child(parent, name);
  if (!value || !value->isValue) return kPathNotFound;
  if (!Allowed(user, value, kRightRead)) return kAccessDenied;
  *out = value;
  return kOk;
}

int CRegistryTree::Impl::ReadableDir(const CUserInfo &user, const std::string &path, const Node **out) const {
  Node *dir = nullptr;
  int rc = FindDir(path, &dir);
  if (rc != kOk) return rc;
  if (!Allowed(user, dir, kRightRead)) return kAccessDenied;
  *out = dir;
  return kOk;
}

// Writes the type and the one field that belongs to it; the other value fields keep what they
// held, so readers must go by the type. It neither checks rights nor records anything: Set calls
// it between Touch and Put, or on a node not yet attached.
void CRegistryTree::Impl::Store(Node *node, CIncoming &&value) {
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

// Picks the field to compare by the incoming type alone, so the caller must first have made sure
// that the node has the same type, as Set does.
bool CRegistryTree::Impl::SameAsStored(const Node *node, const CIncoming &value) {
  switch (value.type) {
    case ValueType::kString:
      return node->stringValue == value.stringValue;
    case ValueType::kInteger:
      return node->intValue == value.intValue;
    case ValueType::kBoolean:
      return node->boolValue == value.boolValue;
    case ValueType::kFloat:
      // Floats are compared in their text form: two doubles that FormatFloat writes alike count as
      // the same value, and Set then stores nothing.
      return FormatFloat(node->floatValue) == FormatFloat(value.floatValue);
    default:
      return true;
  }
}

// Writes a value, creating it when the name is free. A new value needs the create right on the
// parent, an existing one the write right on itself, and an existing value keeps its type: a
// different one is refused, not converted. `value` may be moved from, so a caller that runs this
// again needs a fresh one. `changes` may be null.
int CRegistryTree::Impl::Set(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                             CIncoming &&value, std::vector<CTreeChange> *changes) {
  Node *parent = nullptr;
  int rc = FindParent(parentPath, name, &parent);
  if (rc != kOk) return rc;
  if (value.type == ValueType::kString && value.stringValue.size() > kMaxValueBytes) return kTooLarge;
  Node *node = Child(parent, name);
  if (!node) {
    if (!Allowed(user, parent, kRightCreate)) return kAccessDenied;
    // The new node lies one level below its parent: a parent at depth kMaxDepth - 1 can still take
    // it, one at kMaxDepth can't.
    if (DepthOf(parent) + 1 > kMaxDepth) return kTooLarge;
    auto created = NewNode(name, true, user, nullptr);
    // Filled while still detached, so the node is complete when it joins the tree. AttachLive
    // takes the ownership, and the raw pointer it returns serves for the rest.
    Store(created.get(), std::move(value));
    Node *raw = AttachLive(parent, std::move(created));
    Put(raw);
    if (changes) changes->push_back(MakeChange(kActionCreated, raw, true));
    return kOk;
  }
  if (!node->isValue) return kAlreadyExists;
  // Asked before the types are compared, so a user without the write right gets kAccessDenied
  // whatever type was sent.
  if (!Allowed(user, node, kRightWrite)) return kAccessDenied;
  if (node->type != value.type) return kWrongType;
  bool changed = !SameAsStored(node, value);
  if (changed) {
    // Touch sees the node with its old value and Put sees it with the new one. RenameDir and
    // SetRights keep the same order around their edits.
    Touch(node);
    Store(node, std::move(value));
    Put(node);
  }
  // Writing the value already there is still reported. Setting 5 over 5 skips Touch, Store and
  // Put, but adds a kActionModified change whose `changed` is false.
  if (changes) changes->push_back(MakeChange(kActionModified, node, changed));
  return kOk;
}

// The shared body of CreateDirectory and CreateValueEx. Unlike Set, it refuses a name that is
// taken, by a value or a directory alike. Arguments are checked first, then the create right, then
// the name, so a user without the right gets kAccessDenied and not kAlreadyExists.
int CRegistryTree::Impl::Create(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                                bool isValue, int type, const std::string &rightsText,
                                std::vector<CTreeChange> *changes) {
  Node *parent = nullptr;
  int rc = FindParent(parentPath, name, &parent);
  if (rc != kOk) return rc;
  // The type is checked for values alone; a directory comes with 0, which is ignored. The range
  // test has to pass before the cast to ValueType below.
  if (isValue && (type < static_cast<int>(ValueType::kString) || type > static_cast<int>(ValueType::kFloat)))
    return kInvalidArgument;
  std::shared_ptr<const std::vector<CRightsEntry>> rights;
  rc = ParseOwnRights(rightsText, &rights);
  if (rc != kOk) return rc;
  if (!Allowed(user, parent, kRightCreate)) return kAccessDenied;
  if (Child(parent, name)) return kAlreadyExists;
  if (DepthOf(parent) + 1 > kMaxDepth) return kTooLarge;
  auto node = NewNode(name, isValue, user, std::move(rights));
  // Just the type is set here; the value itself stays as NewNode made it until a Set call fills
  // it.
  if (isValue) node->type = static_cast<ValueType>(type);
  Node *raw = AttachLive(parent, std::move(node));
  Put(raw);
  if (changes) changes->push_back(MakeChange(kActionCreated, raw, true));
  return kOk;
}

// ---------------------------------------------------------------------------------------------

CRegistryTree::CRegistryTree() : m_impl(std::make_unique<Impl>()) { m_impl->root = Impl::NewRoot(); }

// Defaulted here and not in the class, because destroying the unique_ptr needs the full definition
// of Impl.
CRegistryTree::~CRegistryTree() = default;

// ---- Store ----

int CRegistryTree::StoreWholeTree() {
  // Takes the same way through Retrying and Write as an edit, with the current root as its own
  // replacement. The null list means that no changes are reported.
  return Retrying(nullptr, [&](std::vector<CTreeChange> *) -> int {
    return Write([&]() -> int {
      m_impl->ReplaceAll(m_impl->root.get());
      return kOk;
    });
  });
}

// ---- Directories ----

int CRegistryTree::CreateDirectory(const CUserInfo &user, const std::string &parentPath,
                                   const std::string &name, const std::string &rights,
                                   std::vector<CTreeChange> *changes) {
  // The inner `changes` hides the caller's on purpose: the body must add to the list that Retrying
  // hands it, and not to the caller's own. The other writing operations follow the same pattern.
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Write([&]() -> int { return m_impl->Create(user, parentPath, name, false, 0, rights, changes); });
  });
}

// DirExists and ValueExists: a missing parent is no error, only "does not exist".
int CRegistryTree::ItemExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                              bool wantValue, bool *exists) const {
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    Node *parent = nullptr;
    int rc = m_impl->FindParent(parentPath, name, &parent);
    // Of the failures, a missing parent alone becomes a plain "no"; a malformed path or name is
    // still an error.
    if (rc == kPathNotFound) {
      *exists = false;
      return kOk;
    }
    if (rc != kOk) return rc;
    // The right is asked on the parent, even when the item turns out to be missing. An item of the
    // other kind counts as absent: with a value named "a", DirExists answers false and ValueExists
    // true.
    if (!Impl::Allowed(user, parent, kRightRead)) return kAccessDenied;
    Node *node = Impl::Child(parent, name);
    *exists = node && node->isValue == wantValue;
    return kOk;
  });
}

int CRegistryTree::DirExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                             bool *exists) const {
  return ItemExists(user, parentPath, name, false, exists);
}

// Renames in place, within the same parent, and reports it as two changes: a deletion under the
// old name, then a creation under the new one. One Put on the directory covers the rename; the
// nodes below it are not visited. parent->dirs is left alone, so GetSubdirByIndex finds the
// directory at the same index as before.
int CRegistryTree::RenameDir(const CUserInfo &user, const std::string &parentPath, const std::string &oldName,
                             const std::string &newName, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Write([&]() -> int {
      Node *parent = nullptr;
      int rc = m_impl->FindParent(parentPath, oldName, &parent);
      if (rc != kOk) return rc;
      rc = CheckName(newName);
      if (rc != kOk) return rc;
      Node *node = Impl::Child(parent, oldName);
      if (!node || node->isValue) return kPathNotFound;
      // A rename takes the name away and makes a new one, so it needs both the delete right on the
      // directory and the create right on its parent.
      if (!Impl::Allowed(user, node, kRightDelete) || !Impl::Allowed(user, parent, kRightCreate))
        return kAccessDenied;
      // Renaming to the same name succeeds with no change reported, but only after the checks
      // above. It must leave before the next test, which would find the directory itself and
      // answer kAlreadyExists.
      if (oldName == newName) return kOk;
      if (Impl::Child(parent, newName)) return kAlreadyExists;
      std::vector<CTreeChange> local;
      // Made while the node still has its old name, since MakeChange reads the name from the node.
      local.push_back(Impl::MakeChange(kActionDeleted, node, true));
      std::string renamed = newName;  // copied first: nothing below throws
      parent->byName.Reserve(parent->byName.Size() + 1);
      m_impl->Touch(node);
      // The index is keyed by the name held in the node, so the entry goes out under the old name
      // before the swap and comes back after it. Swapping first would leave an entry filed under a
      // name its node no longer has.
      parent->byName.Erase(oldName);
      node->name.swap(renamed);
      parent->byName.Insert(node);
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
  // `read` runs with the lock still held, so it must copy what it needs into the caller's outputs
  // and not keep the node pointer, which a later write may make invalid.
  return Guarded([&]() -> int {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *dir = nullptr;
    int rc = m_impl->ReadableDir(user, path, &dir);
    return rc != kOk ? rc : read(dir);
  });
}

int CRegistryTree::GetNumberOfSubdirs(const CUserInfo &user, const std::string &path, uint32_t *count) const {
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    *count = static_cast<uint32_t>(dir->dirs.size());
    return kOk;
  });
}

int CRegistryTree::GetSubdirByIndex(const CUserInfo &user, const std::string &path, uint32_t index,
                                    std::string *name) const {
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    // Indexes run from 0, so with three subdirectories 2 is the last and 3 is out of range. Each
    // call takes the lock anew: a caller that counts first and then lists by index may meet this
    // code, or a shifted order, when a write comes in between.
    if (index >= dir->dirs.size()) return kIndexOutOfRange;
    *name = dir->dirs[index]->name;
    return kOk;
  });
}

// Removes a directory with everything below it and reports a single deletion, that of the
// directory itself. All checks come before the first edit, so a refusal leaves the tree as it was.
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
      // Without `force` a directory holding anything is refused before the rights below it are
      // looked at. With it, AllowedBelow must also agree to the delete.
      if (!force && (!node->dirs.empty() || !node->values.empty())) return kNotEmpty;
      if (!Impl::AllowedBelow(user, node, kRightDelete)) return kAccessDenied;
      // MakeChange gets nothing but the node and so finds the parent path through it, which is why
      // it runs before DetachLive. RemoveSubtree too works on the node while it is still in its
      // place.
      CTreeChange change = Impl::MakeChange(kActionDeleted, node, true);
      m_impl->RemoveSubtree(node);
      removed = m_impl->DetachLive(node);
      if (changes) changes->push_back(std::move(change));
      return kOk;
    });
  });
}

// ---- Values ----

int CRegistryTree::GetNumberOfValues(const CUserInfo &user, const std::string &path, uint32_t *count) const {
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    *count = static_cast<uint32_t>(dir->values.size());
    return kOk;
  });
}

int CRegistryTree::GetValueInfoByIndex(const CUserInfo &user, const std::string &path, uint32_t index,
                                       std::string *name, ValueType *type) const {
  return InReadableDir(user, path, [&](const Node *dir) -> int {
    // Values have an index of their own, apart from the subdirectories. The read right on the
    // directory is enough here; the rights of the single value are not asked.
    if (index >= dir->values.size()) return kIndexOutOfRange;
    *name = dir->values[index]->name;
    *type = dir->values[index]->type;
    return kOk;
  });
}

int CRegistryTree::CreateValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                               int type, std::vector<CTreeChange> *changes) {
  return CreateValueEx(user, parentPath, name, type, std::string(), changes);
}

int CRegistryTree::CreateValueEx(const CUserInfo &user, const std::string &parentPath,
                                 const std::string &name, int type, const std::string &rights,
                                 std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Write(
        [&]() -> int { return m_impl->Create(user, parentPath, name, true, type, rights, changes); });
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
    // The type is open to whoever may read the parent, while the Get calls for the value's content
    // ask the right on the value.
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
    // Outlives the Write call, so the node is freed after it has returned, as in DeleteDirectory.
    std::unique_ptr<Node> removed;
    return Write([&]() -> int {
      Node *parent = nullptr;
      int rc = m_impl->FindParent(parentPath, name, &parent);
      if (rc != kOk) return rc;
      Node *node = Impl::Child(parent, name);
      if (!node || !node->isValue) return kPathNotFound;
      if (!Impl::Allowed(user, node, kRightDelete)) return kAccessDenied;
      // Taken before the node is detached, while its path can still be told from it.
      CTreeChange change = Impl::MakeChange(kActionDeleted, node, true);
      m_impl->RemoveSubtree(node);
      removed = m_impl->DetachLive(node);
      if (changes) changes->push_back(std::move(change));
      return kOk;
    });
  });
}

int CRegistryTree::SetIntValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                               int32_t value, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      // Built inside the body given to Retrying, because Set may move the content out: another run
      // of the body starts with a full value again. The other setters do the same.
      CIncoming in;
      in.type = ValueType::kInteger;
      in.intValue = value;
      return Write([&]() -> int { return m_impl->Set(user, parentPath, name, std::move(in), changes); });
    });
  });
}

int CRegistryTree::SetFloatValue(const CUserInfo &user, const std::string &parentPath,
                                 const std::string &name, double value, std::vector<CTreeChange> *changes) {
  // Creates the value if it is missing, like the other setters. Whether a float differs from the
  // stored one is decided later, by SameAsStored.
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      CIncoming in;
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
    return Guarded([&]() -> int {
      // Exactly kMaxValueBytes still passes. Testing here spares the copy below for a text that
      // Set would refuse anyway, and makes kTooLarge win over a missing parent.
      if (value.size() > kMaxValueBytes) return kTooLarge;
      // A NUL could be stored but never answered whole (SOAP texts end there) nor reloaded from a
      // dump (the reader refuses &#xDC00;).
      if (value.find('\0') != std::string::npos) return kInvalidArgument;
      CIncoming in;
      in.type = ValueType::kString;
      in.stringValue = value;
      return Write([&]() -> int { return m_impl->Set(user, parentPath, name, std::move(in), changes); });
    });
  });
}

// Turns the text into the type asked for and then goes the way of the typed setters. The type must
// be that of an existing value: "12" sent as a string to an integer value gives kWrongType, and
// sent as an integer it is stored as 12.
int CRegistryTree::SetValueAsString(const CUserInfo &user, const std::string &parentPath,
                                    const std::string &name, const std::string &text, int type,
                                    std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      CIncoming in;
      int rc = kOk;
      // The text is parsed before Write is entered, so one that doesn't parse fails without
      // touching the tree, whatever the path or the rights.
      switch (type) {
        case static_cast<int>(ValueType::kString):
          if (text.size() > kMaxValueBytes) return kTooLarge;
          if (text.find('\0') != std::string::npos) return kInvalidArgument;  // as SetStringValue
          in.stringValue = text;
          break;
        case static_cast<int>(ValueType::kInteger):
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
    // The typed getters don't convert: an integer value is refused by GetFloatValue. The rights
    // were checked before this, so a user who may not read the value doesn't learn that the type
    // was wrong.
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
    if (node->type != ValueType::kString) return kWrongType;
    *value = node->stringValue;
    return kOk;
  });
}

// Reads a value of whatever type as text and gives the type with it, so it has no kWrongType case.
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
  // Sets one member's rights on a directory or a value. Everything that depends on the arguments
  // alone is checked before Write, and the node and the admin right on it inside.
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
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
        // No names means the root, which has no parent to look it up in.
        if (names.empty()) {
          node = m_impl->root.get();
        } else {
          Node *parent = nullptr;
          // The last name is left out of the walk because FindNode refuses values, and rights can
          // be set on a value too. For the names a, b, c it walks to b, and Child then finds c,
          // whatever its kind.
          rc = m_impl->FindNode(names, names.size() - 1, &parent);
          if (rc != kOk) return rc;
          node = Impl::Child(parent, names.back());
          if (!node) return kPathNotFound;
        }
        if (!Impl::Allowed(user, node, kRightAdmin)) return kAccessDenied;
        // Starts from the list EffectiveList gives and not from node->rights, which may be null.
        // The node ends up with a complete list of its own, in which the one entry is put.
        std::vector<CRightsEntry> entries = Impl::EffectiveList(node);
        PutEntry(&entries, entry);
        // A node without its own list counts as changed even if the entry adds nothing, because it
        // gains that list now.
        bool changed = !node->rights || !SameEntries(*node->rights, entries);
        if (changed) {
          m_impl->Touch(node);
          // A new list replaces the old one instead of being edited in place, so whoever still
          // shares the old list goes on seeing it unaltered.
          node->rights = std::make_shared<const std::vector<CRightsEntry>>(std::move(entries));
          m_impl->Put(node);
        }
        if (changes) changes->push_back(Impl::MakeChange(kActionModified, node, changed));
        return kOk;
      });
    });
  });
}

// ---- Watching ----

int CRegistryTree::CheckWatch(const CUserInfo &user, const std::string &section) const {
  return Guarded([&]() -> int {
    std::vector<std::string> names;
    int rc = SplitPath(section, &names);
    if (rc != kOk) return rc;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const Node *node = m_impl->root.get();
    for (const std::string &name : names) {
      // A value has nothing below it, so names that follow are judged by the value's own rights.
      if (node->isValue) break;
      const Node *child = Impl::Child(node, name);
      if (!child) break;
      node = child;
    }
    return static_cast<int>(Impl::Allowed(user, node, kRightNotify) ? kOk : kAccessDenied);
  });
}

// Gives the count at one moment; it may be out of date once the shared lock is released on return.
size_t CRegistryTree::NodeCount() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return Impl::CountNodes(m_impl->root.get());
}

}  // namespace shd
