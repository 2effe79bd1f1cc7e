// The in-memory registry tree of shd-server: directories holding typed values, each node with an
// owner and rights, plus the XML subtree forms and the dump file. Pure C++; no SOAP in here.
//
// Conventions of every operation below:
// - Results are ServerResult codes (server/result_codes.h); nothing throws out of this class
//   (allocation failure inside an operation gives kInternalError and leaves the tree unchanged).
// - Texts are byte strings, stored and returned exactly as given. Callers convert wide text to
//   UTF-8 before calling and back afterwards.
// - A path is "/" (the root) or "/name/name..."; one trailing "/" is accepted. A name is 1 to
//   kMaxNameBytes bytes, holds no "/" and no control byte (0x00-0x1F, 0x7F), and is not "." or "..".
//   A directory and a value of one directory share one name space.
// - `parentPath` names the directory that holds the item `name`; out-parameters are written only
//   on kOk (except where said).
// - Every mutating operation appends the changes it made, in order, to `changes` (may be null);
//   on failure it appends nothing and the tree is unchanged (all operations are atomic).
// - Rights are checked for every call against the CUserInfo given; administrators pass every check.
//   See server/TREE.md for the rights model, the texts and the XML vocabulary.
//
// Thread safety: every public member may be called from any thread at any time. One internal
// std::shared_mutex guards the whole tree: readers share it, writers hold it alone. The static
// helpers touch no tree state and take no lock, so they are safe to call while notifying.
//
// Persistence: without a store the tree lives in memory only (SaveToFile writes it out). With a
// store (AttachStore) every successful write is also handed to the store and the call returns
// once the store has kept it; concurrent writers' changes are committed together. A write the
// store refuses answers kStoreError, and the tree goes back to what the store holds (the state
// before that write and before any write queued behind it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/result_codes.h"

namespace shd {

class CTreeStore;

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
};

class CRegistryTree {
 public:
  // A tree holding only the root: no owner, rights "g:*=rwcdn-" (everyone may read, write, create,
  // delete and watch; only administrators may change the root's rights).
  CRegistryTree();
  ~CRegistryTree();
  CRegistryTree(const CRegistryTree &) = delete;
  CRegistryTree &operator=(const CRegistryTree &) = delete;

  // ---- Directories ----
  // Creates directory `name` in `parentPath` with the rights text `rights` (empty: inherit).
  // Needs c on the parent. kPathNotFound, kAlreadyExists (a directory or value of that name),
  // kAccessDenied, kInvalidArgument (name, path or rights text), kTooLarge (name, depth).
  int CreateDirectory(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                      const std::string &rights, std::vector<CTreeChange> *changes);
  // Whether directory `name` exists in `parentPath` (false, kOk, when the parent is missing too).
  // Needs r on the parent when it exists.
  int DirExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                bool *exists) const;
  // Renames directory `oldName` of `parentPath` to `newName`, keeping its place in the index order.
  // Needs d on the directory and c on the parent. Reports a deleted change for the old name and a
  // created one for the new. Renaming to the same name is kOk and changes nothing.
  // kPathNotFound, kAlreadyExists (newName taken), kAccessDenied, kInvalidArgument, kTooLarge.
  int RenameDir(const CUserInfo &user, const std::string &parentPath, const std::string &oldName,
                const std::string &newName, std::vector<CTreeChange> *changes);
  // Number of sub-directories of the directory at `path`. Needs r on it.
  int GetNumberOfSubdirs(const CUserInfo &user, const std::string &path, uint32_t *count) const;
  // Name of sub-directory `index` (0-based, creation order) of `path`. Needs r on it. kIndexOutOfRange.
  int GetSubdirByIndex(const CUserInfo &user, const std::string &path, uint32_t index,
                       std::string *name) const;
  // Deletes directory `name` of `parentPath`. Without force a directory that holds anything gives
  // kNotEmpty; with force everything below goes too. Needs d on every node removed.
  // Reports one deleted change, for the directory.
  int DeleteDirectory(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                      bool force, std::vector<CTreeChange> *changes);

  // ---- Values ----
  // Number of values of the directory at `path`. Needs r on it.
  int GetNumberOfValues(const CUserInfo &user, const std::string &path, uint32_t *count) const;
  // Name and type of value `index` (0-based, creation order) of `path`. Needs r on it. kIndexOutOfRange.
  int GetValueInfoByIndex(const CUserInfo &user, const std::string &path, uint32_t index, std::string *name,
                          ValueType *type) const;
  // Creates value `name` of type `type` (1..4; anything else kInvalidArgument) with its zero value
  // ("", 0, false, 0.0). CreateValueEx gives it the rights text `rights` (empty: inherit).
  // Needs c on the parent. kPathNotFound, kAlreadyExists, kAccessDenied, kInvalidArgument, kTooLarge.
  int CreateValue(const CUserInfo &user, const std::string &parentPath, const std::string &name, int type,
                  std::vector<CTreeChange> *changes);
  int CreateValueEx(const CUserInfo &user, const std::string &parentPath, const std::string &name, int type,
                    const std::string &rights, std::vector<CTreeChange> *changes);
  // Whether value `name` exists in `parentPath` (false, kOk, when the parent is missing too).
  // Needs r on the parent when it exists.
  int ValueExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                  bool *exists) const;
  // Type of value `name`. Needs r on the parent. kPathNotFound.
  int GetValueType(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                   ValueType *type) const;
  // Deletes value `name`. Needs d on it. kPathNotFound, kAccessDenied.
  int DeleteValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                  std::vector<CTreeChange> *changes);

  // Setters: a missing value is created with the setter's type, the caller as owner and inherited
  // rights (needs c on the parent; reports created); an existing one needs w on it and must have
  // that type (else kWrongType); it reports modified, `changed` false when the value stays the same.
  // A name taken by a directory gives kAlreadyExists. String values above kMaxValueBytes: kTooLarge.
  int SetIntValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                  int32_t value, std::vector<CTreeChange> *changes);
  int SetFloatValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                    double value, std::vector<CTreeChange> *changes);
  int SetBoolValue(const CUserInfo &user, const std::string &parentPath, const std::string &name, bool value,
                   std::vector<CTreeChange> *changes);
  int SetStringValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                     const std::string &value, std::vector<CTreeChange> *changes);
  // Sets from the text form of `type` (1..4, else kInvalidArgument): a text that does not read as
  // that type gives kInvalidArgument. Otherwise as the setters above.
  int SetValueAsString(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                       const std::string &text, int type, std::vector<CTreeChange> *changes);

  // Getters: need r on the value. kPathNotFound (no value of that name), kWrongType, kAccessDenied.
  int GetIntValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                  int32_t *value) const;
  int GetFloatValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                    double *value) const;
  int GetBoolValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                   bool *value) const;
  int GetStringValue(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                     std::string *value) const;
  // Any type: its text form (FormatValueText) and its type.
  int GetValueAsString(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                       std::string *text, ValueType *type) const;

  // ---- Rights ----
  // Sets the rights of member `member` (memberType 0 user, 1 group; group "*" = everyone) on the
  // node at `path` (a directory, or a value "/dir/value") to the 6-character text `memberRights`
  // ("rwcdna" with '-' for a missing right). A node that inherited its rights first gets a copy of
  // the inherited list. Needs a on the node. Reports one modified change for the node.
  // kPathNotFound, kAccessDenied, kInvalidArgument (member empty or with ';' '=' or control bytes,
  // memberType not 0/1, rights text not 6 valid characters).
  int SetRights(const CUserInfo &user, const std::string &path, const std::string &member, int memberType,
                const std::string &memberRights, std::vector<CTreeChange> *changes);

  // ---- XML subtrees ----
  // The XML text of the directory at `path` with everything below it (the root's top element is
  // named "/"). `dumpForm` (GetXMLDataTreeEx) adds the owner and the own rights of every node.
  // Needs r on every node exported, else kAccessDenied. kPathNotFound, kInvalidArgument.
  int GetXMLDataTree(const CUserInfo &user, const std::string &path, bool dumpForm, std::string *xml) const;
  // Adds the document's top directory, with all inside, under `parentPath`. A top directory named
  // "/" (the form an export of the root has) stands for the parent itself: its items are added into
  // it (its own owner and rights attributes are ignored). Needs c on the parent; the importer owns
  // every imported node (administrators: the document's owner attributes, where given), and rights
  // attributes become the nodes' rights. kAlreadyExists when a top item's name is taken (by a
  // directory or a value). Reports one created change per top item added.
  // kMalformedXml (also for a document that breaks the vocabulary), kPathNotFound, kAccessDenied,
  // kTooLarge (document, depth, name, value). All or nothing.
  int AddXMLDataTree(const CUserInfo &user, const std::string &parentPath, const std::string &xml,
                     std::vector<CTreeChange> *changes);
  // Replaces the directory named by the document's top directory under `parentPath` (creates it
  // when missing). A top directory named "/" replaces the contents of the parent itself (and its own
  // rights, when the document gives them). Needs c on the parent and d on every node that goes away.
  // Reports replaced for an existing directory (`changed` false when the content is identical),
  // created for a new one. Failures as AddXMLDataTree. All or nothing.
  int SetXMLDataTree(const CUserInfo &user, const std::string &parentPath, const std::string &xml,
                     std::vector<CTreeChange> *changes);

  // ---- Whole tree (administration; no rights checks) ----
  // Back to a tree holding only the root with its default rights. Reports replaced for the root.
  void Reset(std::vector<CTreeChange> *changes);
  // Writes the dump form of the whole tree to `filePath` atomically (a temporary file in the same
  // folder, flushed to disk, then renamed over `filePath`). kFileError.
  int SaveToFile(const std::string &filePath) const;
  // Replaces the whole tree by the dump in `filePath` (a document whose top directory is "/").
  // A file that cannot be read gives kFileError, a bad document kMalformedXml, a file above
  // kMaxDumpFileBytes kTooLarge; then the tree stays as it was. Reports replaced for the root.
  // Nodes get the document's owners (none where it gives none); a root without rights gets the default.
  int LoadFromFile(const std::string &filePath, std::vector<CTreeChange> *changes);
  // The same on a text: the dump form of the whole tree, and its replacement.
  std::string SaveToText() const;
  int LoadFromText(const std::string &xml, std::vector<CTreeChange> *changes);

  // ---- Watching ----
  // Whether `user` may watch `section` (a path; it need not exist yet): needs n on the deepest
  // existing node of that path. kInvalidArgument for a malformed section.
  int CheckWatch(const CUserInfo &user, const std::string &section) const;
  // Whether a change concerns a watched section. A section is a path; it matches changes of the
  // item at that path and of everything below it, and changes of a directory above it that
  // created, deleted or replaced that directory (its content went with it). A malformed section
  // matches nothing. Static: no lock, no tree access.
  static bool Matches(const std::string &section, const CTreeChange &change);
  // The same for a section already in canonical form (CanonicalPath) and the change's ItemPath,
  // both computed once by a caller that tests many sections against many changes. No allocation.
  static bool MatchesCanonical(const std::string &canonicalSection, const std::string &itemPath,
                               const CTreeChange &change);
  // Whether `user` may hear of `change`: r on the item, judged by the access the change carries.
  static bool MayHear(const CUserInfo &user, const CTreeChange &change);
  // "/a/b" for a change of item b in /a; "/" for the root itself.
  static std::string ItemPath(const CTreeChange &change);

  // ---- Helpers (static, no tree access) ----
  // Canonical form of a path ("/a/b", no trailing "/"; "/" for the root). kInvalidArgument, kTooLarge.
  static int CanonicalPath(const std::string &path, std::string *canonical);
  // Splits a path into its names (empty for the root). kInvalidArgument, kTooLarge.
  static int SplitPath(const std::string &path, std::vector<std::string> *names);
  // kOk when `name` is a valid item name; kInvalidArgument or kTooLarge.
  static int CheckName(const std::string &name);
  // Rights texts. ParseRights reads a creation rights text into entries (kInvalidArgument,
  // kTooLarge; "" gives no entries and means "inherit" to the operations). FormatRights writes the
  // canonical text. ParseMemberRights reads a 6-character "rwcdna" text into bits.
  static int ParseRights(const std::string &text, std::vector<CRightsEntry> *entries);
  static std::string FormatRights(const std::vector<CRightsEntry> &entries);
  static int ParseMemberRights(const std::string &text, unsigned *rights);
  static std::string FormatMemberRights(unsigned rights);
  // The rights `user` has on a node of this access: all for an administrator and for the owner;
  // else a user entry naming the user, if any, alone decides; else the union of the entries of the
  // user's groups and of "*".
  static unsigned EffectiveRights(const CUserInfo &user, const CNodeAccess &access);
  // Value text forms. Format: "%d"; "%.17g" in the C locale with "inf", "-inf", "nan"; "true" /
  // "false"; a string as is. Parse: integers strictly (optional sign, digits, in range); floats by
  // strtod in the C locale, whole text, no leading space, overflow refused, inf/nan accepted;
  // booleans "true", "false", "1", "0" in any case; strings as is. kInvalidArgument.
  static std::string FormatInt(int32_t value);
  static std::string FormatFloat(double value);
  static std::string FormatBool(bool value);
  static int ParseInt(const std::string &text, int32_t *value);
  static int ParseFloat(const std::string &text, double *value);
  static int ParseBool(const std::string &text, bool *value);
  // "string", "integer", "boolean", "float" (the XML type attribute); kUnknown for anything else.
  static const char *TypeName(ValueType type);
  static ValueType TypeFromName(const std::string &name);

  // Number of nodes (directories and values, root included); for tests and statistics.
  size_t NodeCount() const;

  // ---- Store ----
  // Puts the tree on `store`, which the tree keeps from then on (call once, before any other
  // thread uses the tree). A store holding records replaces the tree by them; an empty store
  // (`*loadedItems` 0) leaves the tree as it is and receives nothing yet (see StoreWholeTree).
  // kStoreError when the store cannot be read or its records do not make a tree; then no store
  // is attached.
  int AttachStore(std::unique_ptr<CTreeStore> store, size_t *loadedItems);
  // Replaces everything the attached store holds by the whole tree (a new store's first content).
  // kOk without a store.
  int StoreWholeTree();
  // Whether a store is attached.
  bool HasStore() const;

  // ---- Shared stores (several servers on one store, e.g. etcd) ----
  // With a shared store a write first brings the tree up to what the other servers committed,
  // makes its change, and commits it in one store transaction that holds only if nobody else
  // committed in between; a lost race runs the whole operation again on the tree brought up to
  // date, at most kSharedAttempts times (then kStoreError). Writes of one tree are made one at a
  // time; reads go on during a commit and may see a write whose commit is still in progress.
  static constexpr int kSharedAttempts = 64;
  // Whether the attached store is shared.
  bool HasSharedStore() const;
  // Waits up to `timeoutMs` for changes other servers committed; true when some have arrived.
  // No lock held while waiting.
  bool WaitRemoteChanges(int timeoutMs);
  // Applies what other servers committed and has arrived, in their order, and appends their
  // changes to `changes` (with those applied by this tree's own writes since the last call, see
  // TakeRemoteChanges). kOk, or kStoreError when the store's records do not make a tree.
  int ApplyRemoteChanges(std::vector<CTreeChange> *changes);
  // The changes of other servers that this tree's writes applied before their own (a write
  // first catches up) and nobody has taken yet, in order. The caller notifies them before the
  // write's own changes, so that watchers hear every change in the order the store took them.
  void TakeRemoteChanges(std::vector<CTreeChange> *changes);

  // While one is alive, this thread's writes on `tree` return as soon as they are queued for the
  // store; Wait() then waits until all of them are kept and gives kOk or kStoreError. A caller
  // that serialises its writes under a lock of its own waits outside that lock, so that the
  // writes of concurrent callers share one commit. Without a store Wait() gives kOk at once.
  class CDeferredWrites {
   public:
    explicit CDeferredWrites(CRegistryTree &tree);
    ~CDeferredWrites();
    CDeferredWrites(const CDeferredWrites &) = delete;
    CDeferredWrites &operator=(const CDeferredWrites &) = delete;
    int Wait();

   private:
    friend class CRegistryTree;
    CRegistryTree &m_tree;
    uint64_t m_ticket = 0;
    CDeferredWrites *m_outer = nullptr;
  };

 private:
  template <class Body>
  int Write(Body &&body);
  template <class Body>
  int SharedWrite(Body &body);
  template <class F>
  int Retrying(std::vector<CTreeChange> *changes, F &&operation);
  int AfterWrite(uint64_t ticket);
  void CommitLoop();
  int ItemExists(const CUserInfo &user, const std::string &parentPath, const std::string &name, bool wantValue,
                 bool *exists) const;
  struct Node;
  template <class Read>
  int InReadableDir(const CUserInfo &user, const std::string &path, Read read) const;
  struct Impl;

  mutable std::shared_mutex m_mutex;  // guards everything *m_impl holds
  std::unique_ptr<Impl> m_impl;
};

}  // namespace shd
