// The note of a write (the tree changes it reports), which travels with the write's commit on a
// shared store, so that every server notifies its own watchers of another server's write exactly
// as the writing server does. Written as a field list (server/stores/field_codec.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/stores/field_codec.h"
#include "server/tree/tree_types.h"

namespace shd {

// The note of the changes [begin, end) of one write.
std::string EncodeChangeNote(std::vector<CTreeChange>::const_iterator begin,
                             std::vector<CTreeChange>::const_iterator end);
// Appends the changes of a note to `changes`; false (nothing appended) for a text that does not read.
bool DecodeChangeNote(const std::string &note, std::vector<CTreeChange> *changes);

}  // namespace shd
