/*
 * Carries the changes of a write as a flat list of fields: a version, a count, then nine fields
 * for each change in a fixed order. EncodeChangeNote and DecodeChangeNote share no table of that
 * order, so a field added, dropped or moved in one must be matched in the other, and kNoteVersion
 * tells notes of different layouts apart.
 */
#include "server/tree/change_note.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "server/tree/tree_rights.h"

namespace shd {

namespace {
constexpr uint64_t kNoteVersion = 1;
}

std::string EncodeChangeNote(std::vector<CTreeChange>::const_iterator begin,
                             std::vector<CTreeChange>::const_iterator end) {
  CFieldWriter out;
  out.Add(kNoteVersion);
  out.Add(static_cast<uint64_t>(end - begin));
  for (auto change = begin; change != end; ++change) {
    out.Add(static_cast<uint64_t>(change->action));
    out.Add(change->parentPath);
    out.Add(change->name);
    out.Add(change->isValue ? 1 : 0);
    out.Add(static_cast<uint64_t>(change->type));
    out.Add(change->valueText);
    out.Add(change->changed ? 1 : 0);
    // A change without access still writes both fields, as empty texts, so the reader stays in
    // step with the next change.
    out.Add(change->access ? change->access->owner : std::string());
    out.Add(change->access ? FormatRights(change->access->entries) : std::string());
  }
  return out.Text();
}

bool DecodeChangeNote(const std::string &note, std::vector<CTreeChange> *changes) {
  CFieldReader in(note);
  uint64_t version = 0, count = 0;
  if (!in.Next(&version) || version != kNoteVersion || !in.Next(&count)) return false;
  // Gathered apart from `changes`, so a note that breaks off halfway adds nothing.
  std::vector<CTreeChange> read;
  for (uint64_t i = 0; i < count; ++i) {
    CTreeChange change;
    uint64_t action = 0, isValue = 0, type = 0, changed = 0;
    std::string owner, rights;
    if (!in.Next(&action) || !in.Next(&change.parentPath) || !in.Next(&change.name) || !in.Next(&isValue) ||
        !in.Next(&type) || !in.Next(&change.valueText) || !in.Next(&changed) || !in.Next(&owner) ||
        !in.Next(&rights))
      return false;
    // Checked at full width, before the casts: 4294967297 narrowed to a 32-bit int would pass as
    // 1.
    if (action < kActionCreated || action > kActionReplaced || type > 4) return false;
    change.action = static_cast<int>(action);
    change.isValue = isValue != 0;
    change.type = static_cast<ValueType>(type);
    change.changed = changed != 0;
    auto access = std::make_shared<CNodeAccess>();
    access->owner = std::move(owner);
    if (ParseRights(rights, &access->entries) != kOk) return false;
    change.access = std::move(access);
    read.push_back(std::move(change));
  }
  // Fields left over after the counted changes refuse the whole note.
  if (!in.AtEnd()) return false;
  changes->insert(changes->end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return true;
}

}  // namespace shd
