#include "server/service/server_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "server/sessions/password_hash.h"

namespace shd {

namespace {

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ToULong(const std::string &text, unsigned long min, unsigned long max, unsigned long *out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ToBool(const std::string &text, bool *out) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return *out = true, true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return *out = false, true;
  return false;
}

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

bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return !in.bad();
}

}  // namespace

bool CServerSettings::Load(const std::string &path, std::string *error) {
  std::string text;
  if (!ReadFile(path, &text)) {
    *error = "cannot read settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  return Parse(text, error, path);
}

bool CServerSettings::Parse(const std::string &text, std::string *error, const std::string &fileName) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  enum { kNone, kServer, kUser } section = kNone;
  std::string passwordFile;
  std::string etcdPasswordFile;
  // Where each key was last given ("[user x] key" for a user's keys): for the place of a message
  // about a value, and for the warning about a key given twice.
  std::map<std::string, int> keyLines;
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
  // The same for a check after the whole file was read, at the line where `name` was given.
  auto failAt = [&](const std::string &name, const std::string &reason) {
    auto found = keyLines.find(name);
    *error = (found != keyLines.end() ? at(found->second) : place + ": ") + name + ": " + reason;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    key.clear();
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("malformed section header");
      std::string head = Trim(line.substr(1, line.size() - 2));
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
        users.push_back(ServerUser{name, std::string(), {}, false});
        userLines.push_back(lineNo);
        section = kUser;
      } else {
        return fail("unknown section [" + head + "]");
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    unsigned long n = 0;
    {
      const std::string where = section == kUser ? "[user " + users.back().name + "] " + key : key;
      auto given = keyLines.find(where);
      if (given != keyLines.end()) {
        warnings.push_back(at(lineNo) + where + ": given again (first on line " +
                           std::to_string(given->second) + "); this later value counts");
      }
      keyLines[where] = lineNo;
      if (section == kServer) values[key] = value;
    }

    if (section == kUser) {
      ServerUser &user = users.back();
      if (key == "password_hash") {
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
    if (section != kServer) return fail("key outside of a section");
    if (key == "listen_address") {
      listenAddress = value;
    } else if (key == "port") {
      if (!ToULong(value, 0, 65535, &n)) return fail("port must be 0 to 65535");
      port = static_cast<unsigned>(n);
    } else if (key == "tls_pem_file") {
      tlsPemFile = value;
    } else if (key == "tls_key_password_file") {
      passwordFile = value;
    } else if (key == "gzip") {
      if (!ToBool(value, &gzip)) return fail("gzip must be 0 or 1");
    } else if (key == "log") {
      bool on = false;
      if (!ToBool(value, &on)) return fail("log must be 0 or 1");
      logLevel = on ? ELogLevel::eInfo : ELogLevel::eError;
    } else if (key == "log_level") {
      if (!CServerLog::ParseLevel(value.c_str(), &logLevel))
        return fail("log_level must be error, warn, info or debug");
    } else if (key == "log_timestamps") {
      if (!ToBool(value, &logTimestamps)) return fail("log_timestamps must be 0 or 1");
    } else if (key == "worker_threads") {
      if (!ToULong(value, 1, 256, &n)) return fail("worker_threads must be 1 to 256");
      workerThreads = static_cast<unsigned>(n);
    } else if (key == "max_request_bytes") {
      if (!ToULong(value, 1024, 1UL << 30, &n)) return fail("max_request_bytes must be 1024 to 1073741824");
      maxRequestBytes = n;
    } else if (key == "recv_timeout" || key == "send_timeout" || key == "transfer_timeout" ||
               key == "notify_timeout") {
      if (!ToULong(value, 1, 3600, &n)) return fail(key + " must be 1 to 3600 seconds");
      int seconds = static_cast<int>(n);
      (key == "recv_timeout"       ? recvTimeout
       : key == "send_timeout"     ? sendTimeout
       : key == "transfer_timeout" ? transferTimeout
                                   : notifyTimeout) = seconds;
    } else if (key == "idle_timeout") {
      if (!ToULong(value, 1, 86400, &n)) return fail("idle_timeout must be 1 to 86400 seconds");
      idleTimeout = static_cast<int>(n);
    } else if (key == "max_keepalive_requests") {
      if (!ToULong(value, 0, 100000000, &n)) return fail("max_keepalive_requests must be 0 to 100000000");
      maxKeepAliveRequests = static_cast<unsigned>(n);
    } else if (key == "max_output_bytes") {
      if (!ToULong(value, 4096, 1UL << 30, &n)) return fail("max_output_bytes must be 4096 to 1073741824");
      maxOutputBytes = n;
    } else if (key == "max_pipelined_requests") {
      if (!ToULong(value, 1, 100000, &n)) return fail("max_pipelined_requests must be 1 to 100000");
      maxPipelinedRequests = static_cast<unsigned>(n);
    } else if (key == "public_url") {
      if (!value.empty() && value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
        return fail("public_url must start with http:// or https://");
      publicUrl = value;
    } else if (key == "session_timeout" || key == "listener_dead_after") {
      if (!ToULong(value, 0, 31536000, &n)) return fail(key + " must be 0 (never) to 31536000 seconds");
      (key == "session_timeout" ? sessionTimeout : listenerDeadAfter) = static_cast<int>(n);
    } else if (key == "listener_dead_ends_session") {
      if (!ToBool(value, &listenerDeadEndsSession)) return fail("listener_dead_ends_session must be 0 or 1");
    } else if (key == "max_connections") {
      if (!ToULong(value, 1, 1000000, &n)) return fail("max_connections must be 1 to 1000000");
      maxConnections = static_cast<unsigned>(n);
    } else if (key == "max_notification_requests" || key == "max_requests_per_connection") {
      // The second name is the setting's former one, still accepted.
      if (!ToULong(value, 1, 1000000, &n)) return fail(key + " must be 1 to 1000000");
      maxNotificationRequests = static_cast<unsigned>(n);
    } else if (key == "data_file") {
      dataFile = value;
    } else if (key == "data_folder") {
      dataFolder = value;
    } else if (key == "default_dump_file") {
      defaultDumpFile = value;
    } else if (key == "store") {
      if (value != "memory" && value != "sqlite" && value != "etcd")
        return fail("store must be memory, sqlite or etcd");
      store = value;
    } else if (key == "store_path") {
      if (value.empty()) return fail("store_path must not be empty");
      storePath = value;
    } else if (key == "sync") {
      if (value != "full" && value != "normal" && value != "off")
        return fail("sync must be full, normal or off");
      sync = value;
    } else if (key == "etcd_endpoints") {
      etcdEndpoints = SplitList(value);
      if (etcdEndpoints.empty()) return fail("etcd_endpoints must name at least one endpoint");
    } else if (key == "etcd_prefix") {
      if (value.empty()) return fail("etcd_prefix must not be empty");
      etcdPrefix = value;
    } else if (key == "etcd_ca_file") {
      etcdCaFile = value;
    } else if (key == "etcd_cert_file") {
      etcdCertFile = value;
    } else if (key == "etcd_key_file") {
      etcdKeyFile = value;
    } else if (key == "etcd_user") {
      etcdUser = value;
    } else if (key == "etcd_password_file") {
      etcdPasswordFile = value;
    } else if (key == "etcd_timeout_ms" || key == "etcd_commit_timeout_ms") {
      if (!ToULong(value, 100, 600000, &n)) return fail(key + " must be 100 to 600000");
      (key == "etcd_timeout_ms" ? etcdTimeoutMs : etcdCommitTimeoutMs) = static_cast<unsigned>(n);
    } else if (key == "session_lease_ttl") {
      if (!ToULong(value, 5, 86400, &n)) return fail("session_lease_ttl must be 5 to 86400 seconds");
      sessionLeaseTtl = static_cast<int>(n);
    } else if (key == "etcd_max_txn_ops") {
      if (!ToULong(value, 8, 10000000, &n)) return fail("etcd_max_txn_ops must be 8 to 10000000");
      etcdMaxTxnOps = n;
    } else if (key == "etcd_max_request_bytes") {
      if (!ToULong(value, 65536, 1UL << 31, &n))
        return fail("etcd_max_request_bytes must be 65536 to 2147483648");
      etcdMaxRequestBytes = n;
    } else if (key == "notify_ca_file") {
      notifyCaFile = value;
    } else if (key == "notify_attempts") {
      if (!ToULong(value, 1, 100, &n)) return fail("notify_attempts must be 1 to 100");
      notifyAttempts = static_cast<unsigned>(n);
    } else if (key == "notify_threads") {
      if (!ToULong(value, 1, 1024, &n)) return fail("notify_threads must be 1 to 1024");
      notifyThreads = static_cast<unsigned>(n);
    } else if (key == "notify_queue_limit") {
      if (!ToULong(value, 1, 10000000, &n)) return fail("notify_queue_limit must be 1 to 10000000");
      notifyQueueLimit = static_cast<unsigned>(n);
    } else if (key == "notify_queue_bytes") {
      if (!ToULong(value, 4096, 1UL << 40, &n))
        return fail("notify_queue_bytes must be 4096 to 1099511627776");
      notifyQueueBytes = n;
    } else {
      return fail("unknown key '" + key + "'");
    }
  }
  key.clear();
  // A data folder makes the durable store the default; without one the tree lives in memory.
  if (store.empty()) store = dataFolder.empty() ? "memory" : "sqlite";
  for (size_t i = 0; i < users.size(); ++i) {
    if (users[i].passwordHash.empty()) {
      *error = at(userLines[i]) + "[user " + users[i].name + "]: has no password_hash (use --hash-password)";
      return false;
    }
  }
  if (store == "etcd" && etcdEndpoints.empty()) return failAt("store", "etcd needs etcd_endpoints");
  if (!etcdPasswordFile.empty()) {
    std::string secret;
    if (!ReadFile(etcdPasswordFile, &secret))
      return failAt("etcd_password_file", "cannot read " + etcdPasswordFile + ": " + std::strerror(errno));
    etcdPassword = secret.substr(0, secret.find_first_of("\r\n"));
  }
  if (!etcdUser.empty() && etcdPassword.empty()) return failAt("etcd_user", "needs etcd_password_file");
  if (!passwordFile.empty()) {
    std::string secret;
    if (!ReadFile(passwordFile, &secret))
      return failAt("tls_key_password_file", "cannot read " + passwordFile + ": " + std::strerror(errno));
    size_t end = secret.find_first_of("\r\n");
    tlsKeyPassword = secret.substr(0, end);
  }
  return true;
}

std::vector<std::string> CServerSettings::ChangesNeedingRestart(const CServerSettings &running) const {
  // What a reload puts into force at once: the users (their sections), the log's level and time
  // stamps, and a renewed TLS certificate and key of a server that runs with TLS (switching TLS on
  // takes a restart). Every other key is read once, at start.
  static const char *const kReloadable[] = {"log", "log_level", "log_timestamps"};
  const bool tlsRenewable = !running.tlsPemFile.empty();
  auto reloadable = [&](const std::string &key) {
    if (key == "tls_pem_file" || key == "tls_key_password_file") return tlsRenewable;
    for (const char *name : kReloadable)
      if (key == name) return true;
    return false;
  };
  std::vector<std::string> changed;
  std::map<std::string, std::pair<std::string, std::string>> both;  // key: running value, new value
  for (const auto &entry : running.values) both[entry.first].first = entry.second;
  for (const auto &entry : values) both[entry.first].second = entry.second;
  for (const auto &entry : both) {
    const bool wasGiven = running.values.count(entry.first) != 0, isGiven = values.count(entry.first) != 0;
    if (reloadable(entry.first) || (wasGiven == isGiven && entry.second.first == entry.second.second))
      continue;
    changed.push_back(entry.first + " (" + (wasGiven ? "'" + entry.second.first + "'" : "not set") + " -> " +
                      (isGiven ? "'" + entry.second.second + "'" : "not set") + ")");
  }
  return changed;
}

std::string CServerSettings::StoreFile() const {
  if (storePath[0] == '/' || dataFolder.empty()) return storePath;
  return dataFolder + (dataFolder.back() == '/' ? "" : "/") + storePath;
}

}  // namespace shd
