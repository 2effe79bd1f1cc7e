// A cheap pre-parse check on a connection's raw input: the runtime's XML reader spends time
// quadratic in the number of attributes and namespace declarations of one start tag, so a tag
// with very many of them is refused before it is parsed.
#pragma once

#include <cstddef>

namespace shd {

// Counts the '=' outside quoted values between a '<' and the next '>' (a start tag's attributes
// and namespace declarations, give or take a stray '=' in a comment or processing instruction,
// which only ever counts more). A small state machine fed with every block read, so a tag split
// across reads is counted whole. Not thread-safe: one per connection, used by its worker only.
class CAttributeGuard {
 public:
  static constexpr unsigned kMaxAttributes = 64;

  // Scans a block; false once any tag has gone over the limit (and for every later block).
  bool Feed(const char* data, size_t size);
  // Back to the state before any input (at the start of each request).
  void Reset();
  bool Tripped() const { return m_tripped; }

 private:
  bool m_inTag = false;
  char m_quote = '\0';  // the quote of the attribute value being read, '\0' outside one
  unsigned m_count = 0;  // '=' seen in the current tag
  bool m_tripped = false;
};

}  // namespace shd
