// The registry tree's operations on XML documents (export, import, replace) and on the whole tree
// (reset, the dump form as a file or a text), each as a body run under the tree's lock, as in
// registry_tree.cpp.
#include <shared_mutex>

#include "server/stores/tree_file.h"
#include "server/tree/registry_tree.h"
#include "server/tree/tree_impl.h"
#include "server/tree/tree_xml.h"

namespace shd {

// ---- XML subtrees ----

int CRegistryTree::GetXMLDataTree(const CUserInfo &user, const std::string &path, bool dumpForm,
                                  std::string *xml) const {
  // The text is built in a local string and moved into *xml only on success, after the shared lock
  // is released, so a refused or failed export leaves the caller's string as it was.
  return Guarded([&]() -> int {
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

// The start both XML imports share: the parent path is checked and the document read before the
// lock (the importer owns the nodes; an administrator's document may name their owners); under
// the lock the parent directory is found and c on it checked. `apply(parent, depth, doc)` then
// makes the change, `depth` being the parent's. The document goes after the lock is released,
// with whatever a refusal left in it.
template <class Apply>
int CRegistryTree::ImportXml(const CUserInfo &user, const std::string &parentPath, std::string_view xml,
                             Apply apply) {
  Impl::Imported doc;
  return Guarded([&]() -> int {
    std::vector<std::string> names;
    int rc = SplitPath(parentPath, &names);
    if (rc != kOk) return rc;
    Impl::BuildContext ctx;
    ctx.importer = user.name;
    ctx.documentOwners = user.admin;
    rc = Impl::ParseDocument(xml, m_maxDocumentBytes, ctx, &doc);
    if (rc != kOk) return rc;

    return Write([&]() -> int {
      Node *parent = nullptr;
      int rc = m_impl->FindNode(names, names.size(), &parent);
      if (rc != kOk) return rc;
      // Both imports need the create right on the parent. What replacing takes on top, such as the
      // delete right, is checked by the callback that does it.
      if (!Impl::Allowed(user, parent, kRightCreate)) return kAccessDenied;
      return apply(parent, Impl::DepthOf(parent), doc);
    });
  });
}

int CRegistryTree::AddXMLDataTree(const CUserInfo &user, const std::string &parentPath, std::string_view xml,
                                  std::vector<CTreeChange> *changes) {
  // The document is parsed inside this body because the callback moves nodes out of it; a second
  // run of the body needs a whole document again.
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return ImportXml(user, parentPath, xml, [&](Node *parent, size_t depth, Impl::Imported &doc) -> int {
      std::vector<CTreeChange> local;
      if (!doc.rootForm) {
        if (Impl::Child(parent, doc.top->name)) return kAlreadyExists;
        // Every refusal comes before the first change to the tree. The height counts the top
        // itself: under a parent at depth 3, a directory holding one value has height 2 and
        // reaches depth 5.
        if (depth + Impl::HeightOf(doc.top.get()) > kMaxDepth) return kTooLarge;
        Node *added = m_impl->AttachLive(parent, std::move(doc.top));
        m_impl->PutSubtree(added);
        local.push_back(Impl::MakeChange(kActionCreated, added, true));
      } else {
        Node *holder = doc.holder.get();
        // Values and directories share one name space, so both lists are checked against all the
        // parent's items: a new directory is refused for a value of the same name too.
        for (const auto &v : holder->values) {
          if (Impl::Child(parent, v->name)) return kAlreadyExists;
        }
        for (const auto &d : holder->dirs) {
          if (Impl::Child(parent, d->name)) return kAlreadyExists;
        }
        // The holder stands for the parent, so its own level is taken off: at depth 3, a holder of
        // height 3 reaches 3 + 3 - 1 = 5.
        if (depth + Impl::HeightOf(holder) - 1 > kMaxDepth) return kTooLarge;
        // The pointers are collected before the move, since afterwards the new items are mixed
        // with those the parent already had, and only the new ones are to be stored and reported.
        std::vector<Node *> added;
        for (const auto &v : holder->values) added.push_back(v.get());
        for (const auto &d : holder->dirs) added.push_back(d.get());
        m_impl->MoveItemsLive(holder, parent);
        for (Node *n : added) m_impl->PutSubtree(n);
        for (Node *n : added) local.push_back(Impl::MakeChange(kActionCreated, n, true));
      }
      if (changes) {
        for (auto &c : local) changes->push_back(std::move(c));
      }
      return kOk;
    });
  });
}

// Unlike AddXMLDataTree, a name already there is no refusal when it is a directory: its subtree is
// replaced. A document in root form replaces all the parent's items, while the parent node itself
// stays.
int CRegistryTree::SetXMLDataTree(const CUserInfo &user, const std::string &parentPath, std::string_view xml,
                                  std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    std::unique_ptr<Node> replaced;  // the old subtree, destroyed after the lock is released
    return ImportXml(user, parentPath, xml, [&](Node *parent, size_t depth, Impl::Imported &doc) -> int {
      if (!doc.rootForm) {
        Node *existing = Impl::Child(parent, doc.top->name);
        if (existing && existing->isValue) return kAlreadyExists;
        // The whole old subtree goes, so the delete right is needed on each node in it, not just
        // on its top.
        if (existing && !Impl::AllowedBelow(user, existing, kRightDelete)) return kAccessDenied;
        if (depth + Impl::HeightOf(doc.top.get()) > kMaxDepth) return kTooLarge;
        if (!existing) {
          Node *added = m_impl->AttachLive(parent, std::move(doc.top));
          m_impl->PutSubtree(added);
          if (changes) changes->push_back(Impl::MakeChange(kActionCreated, added, true));
          return kOk;
        }
        // Compared while both subtrees are whole. An identical document is still put in place and
        // reported, with the change marked as no real difference.
        bool changed = !Impl::SameNode(existing, doc.top.get());
        Node *fresh = doc.top.get();
        m_impl->RemoveSubtree(existing);
        // The undo step is recorded only after the slot has changed hands, so its room is taken
        // now; running out of memory here leaves the tree untouched.
        m_impl->UndoRoom(1);
        for (auto &slot : parent->dirs) {
          if (slot.get() == existing) {
            // The old node stays alive in `replaced`, so its order can still be read below. The
            // new directory takes over that order and the same slot, which keeps its place among
            // its siblings.
            replaced = std::move(slot);
            fresh->parent = parent;
            fresh->order = existing->order;
            slot = std::move(doc.top);
            break;
          }
        }
        // The index finds items by the node's own name, so its pointer must move to the new node
        // before the old one is freed. The name is the same, so the table need not grow.
        parent->byName.Replace(fresh);
        replaced->parent = nullptr;
        // With undo recording on, the old subtree moves into the undo step and nothing comes back;
        // otherwise it returns here.
        replaced = m_impl->SlotReplaced(fresh, std::move(replaced));
        m_impl->PutSubtree(fresh);
        if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, fresh, changed));
        return kOk;
      }

      // The document's top stands for the parent itself: its items and (when given) its rights.
      Node *holder = doc.holder.get();
      for (const auto &v : parent->values) {
        if (!Impl::Allowed(user, v.get(), kRightDelete)) return kAccessDenied;
      }
      for (const auto &d : parent->dirs) {
        if (!Impl::AllowedBelow(user, d.get(), kRightDelete)) return kAccessDenied;
      }
      bool newRights = doc.hasRights && !Impl::SameRights(parent, holder);
      if (newRights && !Impl::Allowed(user, parent, kRightAdmin)) return kAccessDenied;
      // An owner given by someone who is not an administrator is passed over without a refusal,
      // whereas new rights without the admin right refuse the whole import.
      bool newOwner = user.admin && doc.hasOwner && holder->owner != parent->owner;
      if (depth + Impl::HeightOf(holder) - 1 > kMaxDepth) return kTooLarge;
      bool changed = newRights || newOwner || !Impl::SameContent(parent, holder);
      // Swap the items: the old ones go into `replaced` (a detached holder) for destruction.
      for (const auto &v : parent->values) m_impl->RemoveSubtree(v.get());
      for (const auto &d : parent->dirs) m_impl->RemoveSubtree(d.get());
      replaced = std::make_unique<Node>();
      if (newRights || newOwner) m_impl->Touch(parent);
      // One step for the swap and one for each item moved in: 2 values and 3 directories take 6.
      m_impl->UndoRoom(1 + holder->values.size() + holder->dirs.size());
      // The index covers both lists, so all three are swapped together. The parent is then empty,
      // and no incoming name can clash with an old one.
      std::swap(replaced->values, parent->values);
      std::swap(replaced->dirs, parent->dirs);
      replaced->byName.Swap(parent->byName);
      // Recorded before the new items are moved in: undo runs backwards, so it takes the new items
      // out first and then swaps the old ones back.
      replaced = m_impl->ItemsSwapped(parent, std::move(replaced));
      m_impl->MoveItemsLive(holder, parent);
      if (newRights) parent->rights = holder->rights;
      if (newOwner) parent->owner = holder->owner;
      // The parent keeps its id and record, which is written again only when its rights or owner
      // changed.
      if (newRights || newOwner) m_impl->Put(parent);
      for (const auto &v : parent->values) m_impl->PutSubtree(v.get());
      for (const auto &d : parent->dirs) m_impl->PutSubtree(d.get());
      if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, parent, changed));
      return kOk;
    });
  });
}

// ---- Whole tree ----

void CRegistryTree::Reset(std::vector<CTreeChange> *changes) {
  std::unique_ptr<Node> fresh;
  Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      // Made anew in each run, because the swap below leaves the old tree, or nothing, in `fresh`.
      fresh = Impl::NewRoot();
      return Write([&]() -> int {
        bool changed = !Impl::SameNode(m_impl->root.get(), fresh.get());
        m_impl->UndoRoom(1);
        std::swap(m_impl->root, fresh);  // `fresh` now holds the old tree
        fresh = m_impl->RootReplaced(std::move(fresh));
        m_impl->ReplaceAll(m_impl->root.get());
        if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, m_impl->root.get(), changed));
        return kOk;
      });
    });
  });
}

std::string CRegistryTree::SaveToText() const {
  std::string out;
  // Held for the whole export, so the dump shows a single state of the tree.
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  CTreeXmlWriter writer(&out);
  writer.BeginDocument();
  Impl::Export(&writer, m_impl->root.get(), true, nullptr);
  return out;
}

int CRegistryTree::SaveToFile(const std::string &filePath) const {
  return Guarded([&]() -> int {
    if (filePath.empty()) return kFileError;
    // SaveToText has released the tree's lock by the time the file is written, so writers do not
    // wait for the disk.
    return ReplaceFileWithText(filePath, SaveToText());
  });
}

int CRegistryTree::LoadFromFile(const std::string &filePath, std::vector<CTreeChange> *changes) {
  return Guarded([&]() -> int {
    std::string text;
    const int rc = ReadRegularFile(filePath, kMaxDumpFileBytes, &text);
    if (rc != kOk) return rc;
    return LoadFromText(text, changes);
  });
}

int CRegistryTree::LoadFromText(const std::string &xml, std::vector<CTreeChange> *changes) {
  return Retrying(changes, [&](std::vector<CTreeChange> *changes) -> int {
    return Guarded([&]() -> int {
      Impl::Imported doc;
      Impl::BuildContext ctx;
      // The importer's name stays empty, so owners come only from the document.
      ctx.documentOwners = true;
      int rc = Impl::ParseDocument(xml, kMaxDumpFileBytes, ctx, &doc);
      if (rc != kOk) return rc;
      // A dump has the top named "/"; a document with one named directory is refused before the
      // tree is touched.
      if (!doc.rootForm) return kMalformedXml;
      std::unique_ptr<Node> old;  // the replaced tree, destroyed after the lock is released
      return Write([&]() -> int {
        auto root = Impl::NewRoot();
        if (doc.hasRights) root->rights = doc.holder->rights;
        root->owner = doc.holder->owner;
        // The new root is not live yet, so its items are moved without undo steps; the single root
        // replacement below covers them all.
        Impl::MoveItems(doc.holder.get(), root.get());
        bool changed = !Impl::SameNode(m_impl->root.get(), root.get());
        m_impl->UndoRoom(1);
        old = std::move(m_impl->root);
        m_impl->root = std::move(root);
        old = m_impl->RootReplaced(std::move(old));
        m_impl->ReplaceAll(m_impl->root.get());
        if (changes) changes->push_back(Impl::MakeChange(kActionReplaced, m_impl->root.get(), changed));
        return kOk;
      });
    });
  });
}

}  // namespace shd
