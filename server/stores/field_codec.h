// A byte-exact field list: what the etcd store writes as an item's record, and what the other
// texts servers sharing one store hand each other are made of (change notes, session records).
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace shd
