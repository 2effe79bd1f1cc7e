// The vocabulary of the registry tree: value types, change actions, rights bits, the limits, who
// calls, rights entries, node access and changes. Shared by the tree (server/tree/registry_tree.h) and
// by the free functions of path syntax (tree_path.h), rights (tree_rights.h), value texts
// (value_text.h) and watch matching (tree_watch.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/base/result_codes.h"

namespace shd {

// Numeric values are those of E-SharedDataValueType.
enum class ValueType : int { kUnknown = 0, kString = 1, kInteger = 2, kBoolean = 3, kFloat = 4 };

// Numeric values are those of E-SharedDataActionType.
enum TreeAction : int { kActionCreated = 1, kActionModified = 2, kActionDeleted = 3, kActionReplaced = 4 };

// Numeric values are those of E-MemberType.
enum MemberType : int { kMemberUser = 0, kMemberGroup = 1 };

// Rights bits; a member rights text "rwcdna" lists them in this order, '-' for a missing one.
enum TreeRight : unsigned {
  kRightRead = 1u << 0,    // r: read a value; list / count / test the items of a directory
  kRightWrite = 1u << 1,   // w: set a value
  kRightCreate = 1u << 2,  // c: create items in a directory
  kRightDelete = 1u << 3,  // d: delete (or rename away) this item
  kRightNotify = 1u << 4,  // n: watch (add a notification request on) this item
  kRightAdmin = 1u << 5,   // a: change this item's rights (SetRights)
  kRightsAll = 0x3Fu,
};

// Limits; above them an operation gives kTooLarge.
constexpr size_t kMaxNameBytes = 1024;                     // one directory or value name
constexpr size_t kMaxDepth = 256;                          // names in a path below the root
constexpr size_t kMaxValueBytes = 16u * 1024 * 1024;       // one string value
constexpr size_t kMaxDocumentBytes = 64u * 1024 * 1024;    // one XML document or dump file
constexpr size_t kMaxRightsBytes = 64u * 1024;             // one rights text
constexpr size_t kMaxDumpFileBytes = 1024u * 1024 * 1024;  // a dump file that LoadFromFile reads

// Who calls: filled by the SOAP side from its user settings for each request.
struct CUserInfo {
  std::string name;
  std::vector<std::string> groups;
  bool admin = false;
};

// One entry of a node's rights list. Group "*" (kMemberGroup) stands for every user.
struct CRightsEntry {
  int memberType = kMemberGroup;  // MemberType
  std::string member;
  unsigned rights = 0;  // TreeRight bits
};

// The access of one node at a moment: its owner and its effective rights list (its own list, or
// the inherited one). Immutable once built; shared by changes so that a notifier can check the
// read right of a listener without touching the tree.
struct CNodeAccess {
  std::string owner;                  // empty for the root
  std::vector<CRightsEntry> entries;  // effective list, in order
};

// One change made by a mutating operation, in the order the operation made them.
struct CTreeChange {
  int action = kActionModified;  // TreeAction
  std::string parentPath;        // canonical path of the directory holding the item; "/" for the root itself
  std::string name;              // the item's name; empty for the root itself
  bool isValue = false;
  ValueType type = ValueType::kUnknown;  // of a value; kUnknown for directories
  std::string
      valueText;  // the value's new text form (GetValueAsString form); empty for directories and deletes
  bool changed = true;  // the stored item really changed (false: a set that wrote the same value,
                        // a SetRights that left the rights as they were, a replace by identical content)
  std::shared_ptr<const CNodeAccess> access;  // the item's owner and rights as the change left them
                                              // (before the delete, for deletes); never null
  int64_t revision = 0;  // a shared store's revision that made the change; 0 for the other stores
};

}  // namespace shd
