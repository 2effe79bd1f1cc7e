#include "server/tree/change_note.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace shd {

namespace {
constexpr uint64_t kNoteVersion = 1;
}

void CFieldWriter::Add(const std::string &field) {
  m_text += std::to_string(field.size());
  m_text += ':';
  m_text += field;
}

bool CFieldReader::Next(std::string *field) {
  size_t colon = m_text.find(':', m_pos);
  if (colon == std::string::npos || colon == m_pos || colon - m_pos > 20) return false;
  uint64_t length = 0;
  for (size_t i = m_pos; i < colon; ++i) {
    const char c = m_text[i];
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  if (length > m_text.size() - colon - 1) return false;
  field->assign(m_text, colon + 1, static_cast<size_t>(length));
  m_pos = colon + 1 + static_cast<size_t>(length);
  return true;
}

bool CFieldReader::Next(uint64_t *number) {
  std::string text;
  if (!Next(&text) || text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *number = value;
  return true;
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
    out.Add(change->access ? change->access->owner : std::string());
    out.Add(change->access ? FormatRights(change->access->entries) : std::string());
  }
  return out.Text();
}

bool DecodeChangeNote(const std::string &note, std::vector<CTreeChange> *changes) {
  CFieldReader in(note);
  uint64_t version = 0, count = 0;
  if (!in.Next(&version) || version != kNoteVersion || !in.Next(&count)) return false;
  std::vector<CTreeChange> read;
  for (uint64_t i = 0; i < count; ++i) {
    CTreeChange change;
    uint64_t action = 0, isValue = 0, type = 0, changed = 0;
    std::string owner, rights;
    if (!in.Next(&action) || !in.Next(&change.parentPath) || !in.Next(&change.name) || !in.Next(&isValue) ||
        !in.Next(&type) || !in.Next(&change.valueText) || !in.Next(&changed) || !in.Next(&owner) ||
        !in.Next(&rights))
      return false;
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
  if (!in.AtEnd()) return false;
  changes->insert(changes->end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return true;
}

}  // namespace shd
