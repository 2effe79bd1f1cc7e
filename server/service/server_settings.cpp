/*
 * Turns the text of a settings file into a CServerSettings, driven by one table that gives each
 * [server] key its kind, target member, range, default and reload class. The constructor applies
 * the table's defaults; Load reads the file and hands it to Parse, which applies line after line
 * and leaves to Finish the checks that need the whole file. The first error ends the reading with
 * a message that names the place. Values are also kept as written, by key, so that
 * ChangesNeedingRestart can compare a new file with the running settings.
 */
#include "server/service/server_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <type_traits>
#include <algorithm>

#include "server/sessions/password_hash.h"

namespace shd {

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends reads like one with LF. A text
// of blanks only gives an empty string.
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Accepts plain decimal digits within min and max, both included; *out is written only on success.
bool ToNumber(const std::string &text, unsigned long long min, unsigned long long max,
              unsigned long long *out) {
  // The digit check comes first because strtoull itself accepts leading blanks and a sign, and
  // would turn "-1" into a huge number instead of failing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports an overflow through errno and leaves it alone on success, so an old value has
  // to be cleared before the call.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

// The words are matched exactly, in lower case: "True" is refused. On a refusal *out keeps its
// value, so a bad line does not change the setting.
bool ToBool(const std::string &text, bool *out) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return *out = true, true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return *out = false, true;
  return false;
}

// Empty items are dropped: "a, ,b," gives a and b, and a blank text gives an empty list, which the
// caller has to judge.
std::vector<std::string> SplitList(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = Trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// An empty file succeeds with an empty text: inserting nothing sets the failure flag of the
// buffer, not of `in`. Callers build their message from errno right after a false result, so
// nothing that may change errno belongs in between.
bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return !in.bad();
}

}  // namespace

// The path goes along to Parse as the name that its messages and warnings begin with.
bool CServerSettings::Load(const std::string &path, std::string *error) {
  std::string text;
  if (!ReadFile(path, &text)) {
    *error = "cannot read settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  return Parse(text, error, path);
}

namespace {

using Key = ServerSettingKey;
using K = ServerSettingKey::EKind;
using R = ServerSettingKey::EReload;
using S = CServerSettings;

// Every key of the [server] section.
const std::vector<ServerSettingKey> kKeys = {
    // clang-format off
    // name                        kind                 target                       min    max          choices                     default       reload             note
    {"listen_address",             K::eText,            &S::listenAddress,           0,     0,           nullptr,                    "127.0.0.1",  R::eRestart,       "\"*\" or empty: every IPv4 address"},
    {"port",                       K::eNumber,          &S::port,                    0,     65535,       nullptr,                    "55100",      R::eRestart,       "0: any free port"},
    {"tls_pem_file",               K::eText,            &S::tlsPemFile,              0,     0,           nullptr,                    nullptr,      R::eReloadWithTls, "TLS on when set; * only when TLS already runs"},
    {"tls_key_password_file",      K::eText,            &S::tlsKeyPasswordFile,      0,     0,           nullptr,                    nullptr,      R::eReloadWithTls, "the key password's file; * only when TLS already runs"},
    {"gzip",                       K::eBool,            &S::gzip,                    0,     0,           nullptr,                    "0",          R::eRestart,       nullptr},
    {"log",                        K::eLogSwitch,       &S::logLevel,                0,     0,           nullptr,                    nullptr,      R::eReload,        "older form of log_level: 0 error, 1 info"},
    {"log_level",                  K::eLogLevel,        &S::logLevel,                0,     0,           "error|warn|info|debug",    "info",       R::eReload,        nullptr},
    {"log_timestamps",             K::eBool,            &S::logTimestamps,           0,     0,           nullptr,                    "0",          R::eReload,        nullptr},
    {"worker_threads",             K::eNumber,          &S::workerThreads,           1,     256,         nullptr,                    "4",          R::eRestart,       nullptr},
    {"max_request_bytes",          K::eNumber,          &S::maxRequestBytes,         1024,  1ull << 30,  nullptr,                    "4194304",    R::eRestart,       nullptr},
    {"recv_timeout",               K::eSeconds,         &S::recvTimeout,             1,     3600,        nullptr,                    "10",         R::eRestart,       nullptr},
    {"send_timeout",               K::eSeconds,         &S::sendTimeout,             1,     3600,        nullptr,                    "10",         R::eRestart,       nullptr},
    {"transfer_timeout",           K::eSeconds,         &S::transferTimeout,         1,     3600,        nullptr,                    "30",         R::eRestart,       nullptr},
    {"idle_timeout",               K::eSeconds,         &S::idleTimeout,             1,     86400,       nullptr,                    "300",        R::eRestart,       nullptr},
    {"max_keepalive_requests",     K::eNumber,          &S::maxKeepAliveRequests,    0,     100000000,   nullptr,                    "0",          R::eRestart,       "0: no cap"},
    {"max_output_bytes",           K::eNumber,          &S::maxOutputBytes,          4096,  1ull << 30,  nullptr,                    "1048576",    R::eRestart,       nullptr},
    {"max_pipelined_requests",     K::eNumber,          &S::maxPipelinedRequests,    1,     100000,      nullptr,                    "32",         R::eRestart,       nullptr},
    {"public_url",                 K::eUrl,             &S::publicUrl,               0,     0,           nullptr,                    nullptr,      R::eRestart,       "empty: the listen address"},
    {"max_connections",            K::eNumber,          &S::maxConnections,          1,     1000000,     nullptr,                    "1000",       R::eRestart,       nullptr},
    {"session_timeout",            K::eSecondsOrNever,  &S::sessionTimeout,          0,     31536000,    nullptr,                    "0",          R::eRestart,       nullptr},
    {"listener_dead_after",        K::eSecondsOrNever,  &S::listenerDeadAfter,       0,     31536000,    nullptr,                    "60",         R::eRestart,       nullptr},
    {"listener_dead_ends_session", K::eBool,            &S::listenerDeadEndsSession, 0,     0,           nullptr,                    "0",          R::eRestart,       nullptr},
    {"max_notification_requests",  K::eNumber,          &S::maxNotificationRequests, 1,     1000000,     nullptr,                    "1000",       R::eRestart,       nullptr},
    {"max_requests_per_connection", K::eNumber,         &S::maxNotificationRequests, 1,     1000000,     nullptr,                    nullptr,      R::eRestart,       "former name of max_notification_requests"},
    {"data_file",                  K::eText,            &S::dataFile,                0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"data_folder",                K::eText,            &S::dataFolder,              0,     0,           nullptr,                    nullptr,      R::eRestart,       "unset: dump and reload are refused"},
    {"default_dump_file",          K::eText,            &S::defaultDumpFile,         0,     0,           nullptr,                    "dump.xml",   R::eRestart,       nullptr},
    {"store",                      K::eChoice,          &S::store,                   0,     0,           "memory|sqlite|etcd",       nullptr,      R::eRestart,       "unset: sqlite with a data_folder, else memory"},
    {"store_path",                 K::eNonEmptyText,    &S::storePath,               0,     0,           nullptr,                    "registry.db", R::eRestart,      nullptr},
    {"sync",                       K::eChoice,          &S::sync,                    0,     0,           "full|normal|off",          "full",       R::eRestart,       nullptr},
    {"etcd_endpoints",             K::eEndpointList,    &S::etcdEndpoints,           0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"etcd_prefix",                K::eNonEmptyText,    &S::etcdPrefix,              0,     0,           nullptr,                    "/shd/",      R::eRestart,       nullptr},
    {"etcd_ca_file",               K::eText,            &S::etcdCaFile,              0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"etcd_cert_file",             K::eText,            &S::etcdCertFile,            0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"etcd_key_file",              K::eText,            &S::etcdKeyFile,             0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"etcd_user",                  K::eText,            &S::etcdUser,                0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"etcd_password_file",         K::eText,            &S::etcdPasswordFile,        0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"etcd_timeout_ms",            K::eNumber,          &S::etcdTimeoutMs,           100,   600000,      nullptr,                    "5000",       R::eRestart,       nullptr},
    {"etcd_commit_timeout_ms",     K::eNumber,          &S::etcdCommitTimeoutMs,     100,   600000,      nullptr,                    "15000",      R::eRestart,       nullptr},
    {"etcd_max_txn_ops",           K::eNumber,          &S::etcdMaxTxnOps,           8,     10000000,    nullptr,                    "128",        R::eRestart,       nullptr},
    {"etcd_max_request_bytes",     K::eNumber,          &S::etcdMaxRequestBytes,     65536, 1ull << 31,  nullptr,                    "1572864",    R::eRestart,       nullptr},
    {"session_lease_ttl",          K::eSeconds,         &S::sessionLeaseTtl,         5,     86400,       nullptr,                    "60",         R::eRestart,       nullptr},
    {"notify_ca_file",             K::eText,            &S::notifyCaFile,            0,     0,           nullptr,                    nullptr,      R::eRestart,       nullptr},
    {"notify_timeout",             K::eSeconds,         &S::notifyTimeout,           1,     3600,        nullptr,                    "2",          R::eRestart,       nullptr},
    {"notify_attempts",            K::eNumber,          &S::notifyAttempts,          1,     100,         nullptr,                    "3",          R::eRestart,       nullptr},
    {"notify_threads",             K::eNumber,          &S::notifyThreads,           1,     1024,        nullptr,                    "16",         R::eRestart,       nullptr},
    {"notify_queue_limit",         K::eNumber,          &S::notifyQueueLimit,        1,     10000000,    nullptr,                    "10000",      R::eRestart,       nullptr},
    {"notify_queue_bytes",         K::eNumber,          &S::notifyQueueBytes,        4096,  1ull << 40,  nullptr,                    "67108864",   R::eRestart,       nullptr},
    // clang-format on
};

// Names match exactly, case included. The pointer leads into the constant table, so it stays valid
// and nobody frees it; an unknown name gives null.
const ServerSettingKey *FindKey(const std::string &name) {
  for (const ServerSettingKey &key : kKeys)
    if (name == key.name) return &key;
  return nullptr;
}

// "memory|sqlite|etcd" as "memory, sqlite or etcd".
std::string ChoiceText(const char *choices) {
  // The last bar is replaced first, while it can still be told from the others: "full|normal|off"
  // becomes "full|normal or off", then "full, normal or off". A single choice has no bar and stays
  // as it is.
  std::string text = choices;
  const size_t last = text.rfind('|');
  if (last != std::string::npos) text.replace(last, 1, " or ");
  for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', bar))
    text.replace(bar, 1, ", ");
  return text;
}

// Compares whole items, so "sql" does not pass for "sqlite", and neither does the text
// "memory|sqlite".
bool IsChoice(const char *choices, const std::string &value) {
  std::stringstream in(choices);
  std::string item;
  while (std::getline(in, item, '|'))
    if (item == value) return true;
  return false;
}

// What a number key's message and --help say of its range: "1 to 3600 seconds".
std::string RangeText(const ServerSettingKey &key) {
  // With min 0 and max 31536000, a key of kind eSecondsOrNever reads "0 (never) to 31536000
  // seconds"; an eNumber key gets no unit.
  std::string text = std::to_string(key.min);
  if (key.kind == K::eSecondsOrNever && key.min == 0) text += " (never)";
  text += " to " + std::to_string(key.max);
  if (key.kind != K::eNumber) text += " seconds";
  return text;
}

// Sets a number into the key's target, whatever its integer type.
void SetNumber(CServerSettings *settings, const ServerSettingKey::Target &target, unsigned long long n) {
  // The lambda is compiled for every member type a target can have, so the assignment has to
  // vanish for strings, lists and the like; bool is integral too and is left out by name. The cast
  // checks nothing: the caller has tested the range, and a row's max must fit its member's type.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(settings->*member)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
          settings->*member = static_cast<T>(n);
      },
      target);
}

// std::get throws std::bad_variant_access when the row's target is not a member of type T, so a
// kind and its target in the table must agree.
template <class T>
T &Member(CServerSettings *settings, const ServerSettingKey::Target &target) {
  return settings->*std::get<T CServerSettings::*>(target);
}

}  // namespace

// Defaults take the same way through Apply as values from a file, but are not entered in `values`,
// which holds only what a file gave. The result is not looked at, so a default must satisfy its
// own row. Keys with a null default are skipped: "log" and "max_requests_per_connection" share
// their member with another key that sets it, and "store" has to stay unset for Finish to choose.
CServerSettings::CServerSettings() {
  std::string reason;
  for (const ServerSettingKey &key : kKeys) {
    // Rows run in table order, so of two rows with defaults for one member the later would win.
    if (key.defaultValue != nullptr) Apply(key, key.defaultValue, &reason);
  }
}

const std::vector<ServerSettingKey> &CServerSettings::Keys() { return kKeys; }

// Built from the same table that Apply works by, so the ranges and choices shown are the ones
// enforced. A new kind needs a case here and in Apply.
std::string CServerSettings::KeysHelp() {
  std::string text = "settings keys of [server] (* : a reload puts it into force at once):\n";
  for (const ServerSettingKey &key : kKeys) {
    std::string values;
    switch (key.kind) {
      case K::eText:
        values = "text";
        break;
      case K::eNonEmptyText:
        values = "text, not empty";
        break;
      case K::eUrl:
        values = "http(s)://... or empty";
        break;
      case K::eEndpointList:
        values = "http(s)://host:port, ...";
        break;
      case K::eChoice:
      case K::eLogLevel:
        values = ChoiceText(key.choices);
        break;
      case K::eBool:
      case K::eLogSwitch:
        values = "0 or 1";
        break;
      case K::eNumber:
      case K::eSeconds:
      case K::eSecondsOrNever:
        values = RangeText(key);
        break;
    }
    // The star also marks the keys that reload only when TLS already runs; their notes carry that
    // condition. Both prefixes are equally wide, so the names line up.
    std::string line = std::string("  ") + (key.reload == R::eRestart ? "  " : "* ") + key.name;
    // Pads to column 34, where the values start: "port" with its four leading characters is 8 long
    // and gets 26 spaces. A name too long for the column still gets one space.
    line.resize(std::max<size_t>(line.size() + 1, 34), ' ');
    line += values;
    // A null default means the key has none and prints nothing, while an empty string would be
    // shown as the word "empty".
    if (key.defaultValue != nullptr)
      line += std::string("; default ") + (*key.defaultValue ? key.defaultValue : "empty");
    if (key.note != nullptr) line += std::string("; ") + key.note;
    text += line + "\n";
  }
  return text + "  * [user NAME] sections: password_hash, groups, admin\n";
}

// Converts the value by the key's kind and stores it in the key's member. On a refusal it returns
// false with a reason that starts with the key's name, a form Parse relies on to avoid printing
// the name twice. The value is expected to be trimmed already, since no case here strips blanks.
bool CServerSettings::Apply(const ServerSettingKey &key, const std::string &value, std::string *reason) {
  const std::string name = key.name;
  switch (key.kind) {
    case K::eText:
      Member<std::string>(this, key.target) = value;
      return true;
    case K::eNonEmptyText:
      if (value.empty()) return *reason = name + " must not be empty", false;
      Member<std::string>(this, key.target) = value;
      return true;
    case K::eUrl:
      // compare with a length tests only the beginning, and a value shorter than the prefix just
      // compares unequal. The scheme has to be in lower case.
      if (!value.empty() && value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
        return *reason = name + " must start with http:// or https://", false;
      Member<std::string>(this, key.target) = value;
      return true;
    case K::eEndpointList: {
      std::vector<std::string> &list = Member<std::vector<std::string>>(this, key.target);
      // The list is replaced, not extended, so a key given twice keeps only the later endpoints. A
      // value such as "," leaves nothing after the split and is refused.
      list = SplitList(value);
      if (list.empty()) return *reason = name + " must name at least one endpoint", false;
      return true;
    }
    case K::eChoice:
      if (!IsChoice(key.choices, value)) return *reason = name + " must be " + ChoiceText(key.choices), false;
      Member<std::string>(this, key.target) = value;
      return true;
    case K::eBool:
      if (!ToBool(value, &Member<bool>(this, key.target))) return *reason = name + " must be 0 or 1", false;
      return true;
    // Writes the same member as log_level, so with both keys in a file the later line decides. The
    // repeat warning does not cover this, as it goes by the key's name.
    case K::eLogSwitch: {
      bool on = false;
      if (!ToBool(value, &on)) return *reason = name + " must be 0 or 1", false;
      Member<ELogLevel>(this, key.target) = on ? ELogLevel::eInfo : ELogLevel::eError;
      return true;
    }
    case K::eLogLevel:
      if (!CServerLog::ParseLevel(value.c_str(), &Member<ELogLevel>(this, key.target)))
        return *reason = name + " must be " + ChoiceText(key.choices), false;
      return true;
    case K::eNumber:
    case K::eSeconds:
    case K::eSecondsOrNever: {
      unsigned long long n = 0;
      // A value that is no number and one out of range get the same message: worker_threads = 0
      // and worker_threads = x both say "must be 1 to 256".
      if (!ToNumber(value, key.min, key.max, &n)) return *reason = name + " must be " + RangeText(key), false;
      SetNumber(this, key.target, n);
      return true;
    }
  }
  return false;
}

// Reads line by line and stops at the first error, with the settings applied so far left in place;
// a caller should drop the object after a failure. Call it once on a freshly built object: `users`
// is not emptied here, and userLines matches it by index only when both start empty.
bool CServerSettings::Parse(const std::string &text, std::string *error, const std::string &fileName) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  enum { kNone, kServer, kUser } section = kNone;
  // Where each key was last given ("[user x] key" for a user's keys): for the place of a message
  // about a value, and for the warning about a key given twice.
  std::map<std::string, int> keyLines;
  // Runs parallel to `users`: entry i is the line of the section header of users[i].
  std::vector<int> userLines;
  std::string key;  // the key of the line being read; empty on a section line
  warnings.clear();
  values.clear();
  const std::string place = fileName.empty() ? std::string("settings") : fileName;
  auto at = [&](int line) { return place + ":" + std::to_string(line) + ": "; };
  // "file:line: key: reason"; a message that starts with the key's name loses that start.
  auto fail = [&](const std::string &what) {
    std::string reason = what;
    if (!key.empty() && reason.compare(0, key.size() + 1, key + " ") == 0) reason.erase(0, key.size() + 1);
    *error = at(lineNo) + (key.empty() ? "" : key + ": ") + reason;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    // Cleared before anything can fail, or an error in a section header would be blamed on the key
    // of an earlier line.
    key.clear();
    std::string line = Trim(raw);
    // Comments take whole lines only: a # or ; further along a line belongs to the value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("malformed section header");
      std::string head = Trim(line.substr(1, line.size() - 2));
      // A second [server] section is allowed and simply continues the first; only a user's section
      // may not be repeated.
      if (head == "server") {
        section = kServer;
      } else if (head.compare(0, 5, "user ") == 0) {
        std::string name = Trim(head.substr(5));
        if (name.empty()) return fail("user section without a name");
        for (size_t i = 0; i < users.size(); ++i) {
          if (users[i].name == name)
            return fail("user '" + name + "' defined twice (first on line " + std::to_string(userLines[i]) +
                        ")");
        }
        // The user is added before its keys are read, because the key lines that follow fill
        // users.back(). The empty hash marks it as incomplete until then, which Finish checks.
        users.push_back(ServerUser{name, std::string(), {}, false});
        userLines.push_back(lineNo);
        section = kUser;
      } else {
        return fail("unknown section [" + head + "]");
      }
      continue;
    }
    // Splits at the first equals sign, so a value may itself contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    {
      // The user's name is part of the entry, so password_hash under two users is no repeat, while
      // the same key twice under one user is.
      const std::string where = section == kUser ? "[user " + users.back().name + "] " + key : key;
      auto given = keyLines.find(where);
      if (given != keyLines.end()) {
        warnings.push_back(at(lineNo) + where + ": given again (first on line " +
                           std::to_string(given->second) + "); this later value counts");
      }
      keyLines[where] = lineNo;
      // Keeps the text as written, for the comparison in ChangesNeedingRestart. A repeated key
      // overwrites its entry here just as Apply overwrites the member, so both hold the later
      // value.
      if (section == kServer) values[key] = value;
    }

    if (section == kUser) {
      ServerUser &user = users.back();
      if (key == "password_hash") {
        // Only the form of the hash is checked here. That a user has one at all can be told only
        // at the end of the file, in Finish.
        if (!CPasswordHash::IsWellFormed(value)) return fail("malformed password_hash (use --hash-password)");
        user.passwordHash = value;
      } else if (key == "groups") {
        user.groups = SplitList(value);
      } else if (key == "admin") {
        if (!ToBool(value, &user.admin)) return fail("admin must be 0 or 1");
      } else {
        return fail("unknown user key '" + key + "'");  // names the key: a typo shows
      }
      continue;
    }
    // Reached when a key stands before the first section header; `section` never goes back to
    // kNone afterwards.
    if (section != kServer) return fail("key outside of a section");
    const ServerSettingKey *known = FindKey(key);
    if (known == nullptr) return fail("unknown key '" + key + "'");
    std::string reason;
    if (!Apply(*known, value, &reason)) return fail(reason);
  }
  // The line maps go along so that a check made after the last line can still point at the line
  // concerned.
  return Finish(place, keyLines, userLines, error);
}

// Fills in what depends on several keys and checks their combinations, which may stand in the file
// in any order. The steps depend on each other: the store is chosen before the etcd check, and the
// etcd password is read before the user is checked against it.
bool CServerSettings::Finish(const std::string &place, const std::map<std::string, int> &keyLines,
                             const std::vector<int> &userLines, std::string *error) {
  auto at = [&](int line) { return place + ":" + std::to_string(line) + ": "; };
  // A check after the whole file was read, at the line where `name` was given.
  auto failAt = [&](const std::string &name, const std::string &reason) {
    // Without an entry in keyLines the key was not given in the file, and the message names the
    // file alone, with no line.
    auto found = keyLines.find(name);
    *error = (found != keyLines.end() ? at(found->second) : place + ": ") + name + ": " + reason;
    return false;
  };
  // A data folder makes the durable store the default; without one the tree lives in memory.
  if (store.empty()) store = dataFolder.empty() ? "memory" : "sqlite";
  for (size_t i = 0; i < users.size(); ++i) {
    if (users[i].passwordHash.empty()) {
      *error = at(userLines[i]) + "[user " + users[i].name + "]: has no password_hash (use --hash-password)";
      return false;
    }
  }
  // An endpoint list that is given but empty was refused by Apply already; this catches the key
  // that is not there at all.
  if (store == "etcd" && etcdEndpoints.empty()) return failAt("store", "etcd needs etcd_endpoints");
  if (!etcdPasswordFile.empty()) {
    std::string secret;
    if (!ReadFile(etcdPasswordFile, &secret))
      return failAt("etcd_password_file", "cannot read " + etcdPasswordFile + ": " + std::strerror(errno));
    // Only the first line counts, so the newline an editor adds does not become part of the
    // password. Blanks are kept, unlike in the settings file. With no line end, find_first_of
    // gives npos and substr takes the whole text.
    etcdPassword = secret.substr(0, secret.find_first_of("\r\n"));
  }
  // Also catches a password file whose first line is empty, as etcdPassword is then empty too.
  if (!etcdUser.empty() && etcdPassword.empty()) return failAt("etcd_user", "needs etcd_password_file");
  if (!tlsKeyPasswordFile.empty()) {
    std::string secret;
    if (!ReadFile(tlsKeyPasswordFile, &secret))
      return failAt("tls_key_password_file",
                    "cannot read " + tlsKeyPasswordFile + ": " + std::strerror(errno));
    // The first line only, as for the etcd password, but an empty one is accepted here.
    size_t end = secret.find_first_of("\r\n");
    tlsKeyPassword = secret.substr(0, end);
  }
  return true;
}

// Called on the newly read settings with the running ones as argument; returns one text per key
// that differs and cannot be put into force by a reload.
std::vector<std::string> CServerSettings::ChangesNeedingRestart(const CServerSettings &running) const {
  // What a reload puts into force at once is what the table marks so: the users (their sections,
  // no key here), the log's level and time stamps, and a renewed TLS certificate and key of a
  // server that runs with TLS (switching TLS on takes a restart). Every other key is read once,
  // at start.
  const bool tlsRenewable = !running.tlsPemFile.empty();
  auto reloadable = [&](const std::string &name) {
    const ServerSettingKey *key = FindKey(name);
    // A name without a row counts as needing a restart, the cautious answer.
    if (key == nullptr) return false;
    return key->reload == R::eReload || (key->reload == R::eReloadWithTls && tlsRenewable);
  };
  std::vector<std::string> changed;
  std::map<std::string, std::pair<std::string, std::string>> both;  // key: running value, new value
  // Merges both files by key, so a key that only one of them gives is compared too. The missing
  // side is then an empty string, which is why the counts below, not the texts, tell "not set"
  // from a value given as empty.
  for (const auto &entry : running.values) both[entry.first].first = entry.second;
  for (const auto &entry : values) both[entry.first].second = entry.second;
  for (const auto &entry : both) {
    // The texts are compared, not their meaning: "10" against "010" is a change, and so is a key
    // newly written out with its default value.
    const bool wasGiven = running.values.count(entry.first) != 0, isGiven = values.count(entry.first) != 0;
    if (reloadable(entry.first) || (wasGiven == isGiven && entry.second.first == entry.second.second))
      continue;
    // A port line that was removed reads: port ('55100' -> not set).
    changed.push_back(entry.first + " (" + (wasGiven ? "'" + entry.second.first + "'" : "not set") + " -> " +
                      (isGiven ? "'" + entry.second.second + "'" : "not set") + ")");
  }
  return changed;
}

// An absolute store_path, or any path when there is no data folder, is used as it is; otherwise it
// is taken within the folder.
std::string CServerSettings::StoreFile() const {
  if (storePath[0] == '/' || dataFolder.empty()) return storePath;
  // "/data" and "/data/" both give "/data/registry.db". back() needs a text that is not empty,
  // which the test above ensures.
  return dataFolder + (dataFolder.back() == '/' ? "" : "/") + storePath;
}

}  // namespace shd
