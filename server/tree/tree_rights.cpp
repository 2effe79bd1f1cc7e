/*
 * Translates rights lists between their text form and entry vectors, and works out which bits a
 * list gives a user. Reading cuts the text at ';', checks each member and merges repeats through
 * PutEntry, so a parsed list has one entry per type and member. A caller asking about access
 * enters at EffectiveRights, which settles administrators and owners before the list is consulted.
 * No state is kept between calls.
 */
#include "server/tree/tree_rights.h"

namespace shd {

namespace {

// The index of a letter is its bit number in TreeRight, for reading and writing alike: "rw----" is
// 3. Reordering the letters would change the meaning of existing texts.
const char kRightLetters[] = "rwcdna";

}  // namespace

int CheckMember(const std::string &member, int memberType) {
  if (member.empty()) return kInvalidArgument;
  if (member.size() > kMaxNameBytes) return kTooLarge;
  for (unsigned char c : member) {
    // ';' and '=' delimit the rights text, so a member holding one would not read back. The
    // unsigned byte lets values from 0x80 up pass; as negative chars they would fall below 0x20.
    if (c < 0x20 || c == 0x7F || c == ';' || c == '=') return kInvalidArgument;
  }
  if (member == "*" && memberType != kMemberGroup) return kInvalidArgument;
  return kOk;
}

bool SameEntries(const std::vector<CRightsEntry> &a, const std::vector<CRightsEntry> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].memberType != b[i].memberType || a[i].member != b[i].member || a[i].rights != b[i].rights)
      return false;
  }
  return true;
}

void PutEntry(std::vector<CRightsEntry> *entries, const CRightsEntry &entry) {
  for (CRightsEntry &e : *entries) {
    if (e.memberType == entry.memberType && e.member == entry.member) {
      e.rights = entry.rights;
      return;
    }
  }
  entries->push_back(entry);
}

int ParseMemberRights(const std::string &text, unsigned *rights) {
  if (text.size() != 6) return kInvalidArgument;
  unsigned bits = 0;
  for (size_t i = 0; i < 6; ++i) {
    if (text[i] == kRightLetters[i]) {
      bits |= 1u << i;
    } else if (text[i] != '-') {
      return kInvalidArgument;
    }
  }
  *rights = bits;
  return kOk;
}

std::string FormatMemberRights(unsigned rights) {
  std::string text(6, '-');
  for (size_t i = 0; i < 6; ++i) {
    if (rights & (1u << i)) text[i] = kRightLetters[i];
  }
  return text;
}

// Entries are gathered aside, so a failure at any item leaves `entries` empty, not half filled.
int ParseRights(const std::string &text, std::vector<CRightsEntry> *entries) {
  entries->clear();
  if (text.size() > kMaxRightsBytes) return kTooLarge;
  if (text.empty()) return kOk;
  std::vector<CRightsEntry> parsed;
  size_t pos = 0;
  for (;;) {
    size_t semi = text.find(';', pos);
    if (semi == std::string::npos) semi = text.size();
    std::string item = text.substr(pos, semi - pos);
    CRightsEntry entry;
    // Six bare letters are short for group "*". Other six-character items are refused below, as
    // the member form needs at least ten.
    if (item.size() == 6 && ParseMemberRights(item, &entry.rights) == kOk) {
      entry.memberType = kMemberGroup;
      entry.member = "*";
    } else {
      if (item.size() < 2 || item[1] != ':' || (item[0] != 'u' && item[0] != 'g')) return kInvalidArgument;
      entry.memberType = item[0] == 'u' ? kMemberUser : kMemberGroup;
      size_t eq = item.find('=', 2);
      if (eq == std::string::npos) return kInvalidArgument;
      entry.member = item.substr(2, eq - 2);
      int rc = CheckMember(entry.member, entry.memberType);
      if (rc != kOk) return rc;
      rc = ParseMemberRights(item.substr(eq + 1), &entry.rights);
      if (rc != kOk) return rc;
    }
    // A repeated member keeps its first place but takes the last rights.
    PutEntry(&parsed, entry);
    if (semi == text.size()) break;
    // After a trailing ';' the next item is empty, and the text is refused.
    pos = semi + 1;
  }
  *entries = std::move(parsed);
  return kOk;
}

std::string FormatRights(const std::vector<CRightsEntry> &entries) {
  std::string text;
  for (const CRightsEntry &e : entries) {
    if (!text.empty()) text += ';';
    text += e.memberType == kMemberUser ? "u:" : "g:";
    text += e.member;
    text += '=';
    text += FormatMemberRights(e.rights);
  }
  return text;
}

unsigned EvaluateEntries(const CUserInfo &user, const std::vector<CRightsEntry> &entries) {
  // A separate first pass lets a user entry win wherever it stands, even to narrow: with
  // "g:*=rw----;u:ann=r-----" ann gets 1, not 3.
  for (const CRightsEntry &e : entries) {
    if (e.memberType == kMemberUser && e.member == user.name) return e.rights;
  }
  unsigned rights = 0;
  for (const CRightsEntry &e : entries) {
    if (e.memberType != kMemberGroup) continue;
    if (e.member == "*") {
      rights |= e.rights;
      continue;
    }
    for (const std::string &g : user.groups) {
      if (g == e.member) {
        rights |= e.rights;
        break;
      }
    }
  }
  return rights;
}

unsigned EffectiveRights(const CUserInfo &user, const CNodeAccess &access) {
  // The root has an empty owner, which must not match a user with an empty name.
  if (user.admin || (!access.owner.empty() && access.owner == user.name)) return kRightsAll;
  return EvaluateEntries(user, access.entries);
}

}  // namespace shd
