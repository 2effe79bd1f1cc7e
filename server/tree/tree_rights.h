// The rights model of the registry tree: rights texts, member checks and the rights a user has on
// a node of a given access. Pure functions: no tree, no lock, safe while notifying.
#pragma once

#include <string>
#include <vector>

#include "server/tree/tree_types.h"

namespace shd {

// Rights texts. ParseRights reads a creation rights text into entries (kInvalidArgument,
// kTooLarge; "" gives no entries and means "inherit" to the operations). FormatRights writes the
// canonical text. ParseMemberRights reads a 6-character "rwcdna" text into bits.
int ParseRights(const std::string &text, std::vector<CRightsEntry> *entries);
std::string FormatRights(const std::vector<CRightsEntry> &entries);
int ParseMemberRights(const std::string &text, unsigned *rights);
std::string FormatMemberRights(unsigned rights);

// kOk when `member` may name a member of type `memberType` in a rights list: not empty, at most
// kMaxNameBytes (else kTooLarge), no ';' '=' or control byte, "*" only as a group.
int CheckMember(const std::string &member, int memberType);
// Whether two lists hold the same entries in the same order.
bool SameEntries(const std::vector<CRightsEntry> &a, const std::vector<CRightsEntry> &b);
// Sets the entry of (type, member) in `entries`, in place when it is there, else at the end.
void PutEntry(std::vector<CRightsEntry> *entries, const CRightsEntry &entry);

// The rights a rights list gives `user`, owner and administrator aside: a user entry naming the
// user, if any, alone decides; else the union of the entries of the user's groups and of "*".
unsigned EvaluateEntries(const CUserInfo &user, const std::vector<CRightsEntry> &entries);
// The rights `user` has on a node of this access: all for an administrator and for the owner;
// else EvaluateEntries of its list.
unsigned EffectiveRights(const CUserInfo &user, const CNodeAccess &access);

}  // namespace shd
