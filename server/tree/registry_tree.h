// The in-memory registry tree of shd-server: directories holding typed values, each node with an
// owner and rights, plus the XML subtree forms and the dump file. Pure C++; no SOAP in here.
//
// Conventions of every operation below:
// - Results are ServerResult codes (server/base/result_codes.h); nothing throws out of this class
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
//   See server/tree/README.md for the rights model, the texts and the XML vocabulary.
//
// Thread safety: every public member may be called from any thread at any time. One internal
// std::shared_mutex guards the whole tree: readers share it, writers hold it alone. The free
// functions of tree_path.h, tree_rights.h, value_text.h and tree_watch.h touch no tree state and take no
// lock, so they are safe to call while notifying.
//
// Persistence: without a store the tree lives in memory only (SaveToFile writes it out). With a
// store (AttachStore) every successful write is also handed to the store and the call returns
// once the store has kept it; concurrent writers' changes are committed together. A write the
// store refuses answers kStoreError, and the tree goes back to what the store holds (the state
// before that write and before any write queued behind it). Whatever the store, the changes of
// the writes it keeps go to one subscriber (Subscribe) in the store's order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/base/result_codes.h"
#include "server/tree/tree_path.h"
#include "server/tree/tree_rights.h"
#include "server/tree/tree_types.h"
#include "server/tree/tree_watch.h"
#include "server/tree/value_text.h"

namespace shd {

class CTreeStore;
struct CStoreStep;
struct CTreeNode;

// A reference to a callable that the caller keeps alive for the call (an operation's lambda), so
// that the tree's write path takes the operations' bodies without being a template.
template <class Signature>
class CFunctionRef;
template <class R, class... Args>
class CFunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, CFunctionRef>::value>>
  CFunctionRef(F &&f)  // NOLINT(google-explicit-constructor): stands for the callable it refers to
      : m_object(const_cast<void *>(static_cast<const void *>(std::addressof(f)))),
        m_call([](void *object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F> *>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

 private:
  void *m_object;
  R (*m_call)(void *, Args...);
};

class CRegistryTree {
 public:
  // A tree holding only the root: no owner, rights "g:*=rwcdn-" (everyone may read, write, create,
  // delete and watch; only administrators may change the root's rights).
  CRegistryTree();
  ~CRegistryTree();
  CRegistryTree(const CRegistryTree &) = delete;
  CRegistryTree &operator=(const CRegistryTree &) = delete;

  // The largest XML document that AddXMLDataTree and SetXMLDataTree take (kTooLarge above it);
  // kMaxDocumentBytes until set. The server sets its max_request_bytes: a document arrives inside
  // one request, so the request limit is the one limit, and whatever GetXMLDataTree exports within
  // it can be sent back. Set before the tree is shared.
  void SetMaxDocumentBytes(size_t bytes) { m_maxDocumentBytes = bytes; }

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
  // kTooLarge (document, depth, name, value). All or nothing. `xml` is read where it lies (a
  // request's text is not copied) and must stay until the call returns.
  int AddXMLDataTree(const CUserInfo &user, const std::string &parentPath, std::string_view xml,
                     std::vector<CTreeChange> *changes);
  // Replaces the directory named by the document's top directory under `parentPath` (creates it
  // when missing). A top directory named "/" replaces the contents of the parent itself (and its own
  // rights, when the document gives them). Needs c on the parent and d on every node that goes away.
  // Reports replaced for an existing directory (`changed` false when the content is identical),
  // created for a new one. Failures as AddXMLDataTree. All or nothing.
  int SetXMLDataTree(const CUserInfo &user, const std::string &parentPath, std::string_view xml,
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
  // Number of nodes (directories and values, root included); for tests and statistics.
  size_t NodeCount() const;

  // Whether the writes of a commit the store refuses are taken back in memory (the default), or
  // the tree is read back from the store, which is otherwise done only where an undo cannot be
  // made. For the tests and the benchmark of that fallback; set it before writing.
  void SetUndoRefusedWrites(bool undo);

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
  bool HasStore() const { return m_hasStore.load(std::memory_order_acquire); }

  // ---- Changes ----
  // Where the changes of the tree's writes go (server/notifications/change_feed.h subscribes
  // the sessions' notifications): one call per write that reports changes, and with a shared
  // store one per catch-up on other servers' commits, in the order the store took them, before
  // the write returns. Nothing of a write that fails or that its store refuses. `sequence`
  // grows with each call: a shared store's revision of the changes, else the write's number.
  // The subscriber is called with no lock of the tree held and may not call back into the
  // tree's writes.
  class CChangeSubscriber {
   public:
    virtual ~CChangeSubscriber() = default;
    virtual void OnChanges(int64_t sequence, std::vector<CTreeChange> *changes) = 0;
  };
  // Set it before the first write and clear it (null) after the last.
  void Subscribe(CChangeSubscriber *subscriber) { m_subscriber.store(subscriber, std::memory_order_release); }

  // ---- Shared stores (several servers on one store, e.g. etcd) ----
  // With a shared store a write first brings the tree up to what the other servers committed,
  // makes its change, and commits it in one store transaction that holds only if nobody else
  // committed in between; a lost race runs the whole operation again on the tree brought up to
  // date, after a short random pause that grows with the losses (so that servers racing each
  // other fall out of step), for kSharedRetrySeconds (then kStoreError): a write that keeps losing
  // only fails when the other servers write without a break for that long. The writes that arrive
  // while a commit travels are committed together next (one transaction, split only at the
  // store's limits); reads go on during a commit and may see a write whose commit is still in
  // progress. The other servers' changes a write catches up on reach the subscriber before the
  // write's own.
  static constexpr int kSharedRetrySeconds = 30;
  // Whether the attached store is shared.
  bool HasSharedStore() const;
  // Waits up to `timeoutMs` for changes other servers committed; true when some have arrived.
  // No lock held while waiting.
  bool WaitRemoteChanges(int timeoutMs);
  // Applies what other servers committed and has arrived, in their order, and hands their
  // changes to the subscriber. kOk, or kStoreError when the store's records do not make a tree.
  int ApplyRemoteChanges();

  // While one is alive, this thread's writes on `tree` return as soon as they are queued for the
  // store; Wait() then waits until all of them are kept and gives kOk or kStoreError. Without a
  // private store Wait() gives kOk at once.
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
  // The write path (tree_commit.cpp, tree_shared.cpp). Write runs `body`, a change of the tree,
  // under the exclusive lock, and hands its steps to the store and its changes to the
  // subscriber; Retrying runs a whole operation (again while a shared store's commit loses
  // races) with the changes it reports going to `changes` and to the subscriber.
  int Write(CFunctionRef<int()> body);
  int MemoryWrite(CFunctionRef<int()> body);
  int QueuedWrite(CFunctionRef<int()> body);
  int SharedWrite(CFunctionRef<int()> body);
  int Retrying(std::vector<CTreeChange> *changes, CFunctionRef<int(std::vector<CTreeChange> *)> operation);
  int SharedRetrying(std::vector<CTreeChange> *changes,
                     CFunctionRef<int(std::vector<CTreeChange> *)> operation);
  int AfterWrite(uint64_t ticket);
  // Hands `changes` to the subscriber (none: dropped); an exception of it loses only them.
  void Feed(int64_t sequence, std::vector<CTreeChange> *changes);
  int ItemExists(const CUserInfo &user, const std::string &parentPath, const std::string &name,
                 bool wantValue, bool *exists) const;
  using Node = CTreeNode;
  template <class Read>
  int InReadableDir(const CUserInfo &user, const std::string &path, Read read) const;
  template <class Apply>
  int ImportXml(const CUserInfo &user, const std::string &parentPath, std::string_view xml, Apply apply);
  struct Impl;

  mutable std::shared_mutex m_mutex;  // guards everything *m_impl holds
  std::unique_ptr<Impl> m_impl;
  std::atomic<bool> m_hasStore{false};  // set once by AttachStore
  std::atomic<CChangeSubscriber *> m_subscriber{nullptr};
  size_t m_maxDocumentBytes = kMaxDocumentBytes;
};

}  // namespace shd
