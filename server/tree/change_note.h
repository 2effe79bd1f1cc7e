// Byte-exact texts for what servers sharing one store hand each other: a field list codec, and
// the note of a write (the tree changes it reports), so that every server notifies its own
// watchers of another server's write exactly as the writing server does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/tree/registry_tree.h"

namespace shd {

// Fields are written as "<decimal length>:<bytes>" one after the other; any byte may occur.
class CFieldWriter {
 public:
  void Add(const std::string &field);
  void Add(uint64_t number) { Add(std::to_string(number)); }
  const std::string &Text() const { return m_text; }

 private:
  std::string m_text;
};

class CFieldReader {
 public:
  explicit CFieldReader(const std::string &text) : m_text(text) {}
  // The next field; false at the end or on a malformed text.
  bool Next(std::string *field);
  bool Next(uint64_t *number);
  bool AtEnd() const { return m_pos == m_text.size(); }

 private:
  const std::string &m_text;
  size_t m_pos = 0;
};

// The note of the changes [begin, end) of one write.
std::string EncodeChangeNote(std::vector<CTreeChange>::const_iterator begin,
                             std::vector<CTreeChange>::const_iterator end);
// Appends the changes of a note to `changes`; false (nothing appended) for a text that does not read.
bool DecodeChangeNote(const std::string &note, std::vector<CTreeChange> *changes);

}  // namespace shd
