// The settings of shd-server, read from its settings file (format in server/README.md).
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "server/base/server_log.h"
#include "server/sessions/users.h"

namespace shd {

// A plain value: filled by Load/Parse, then copied into the server, which never changes it.
class CServerSettings {
 public:
  struct Key;  // one key of the [server] section (below)

  CServerSettings();  // every key's default

  std::string listenAddress;
  unsigned port = 0;                      // 0: any free port
  std::string tlsPemFile;                 // key and certificate; TLS is on when set
  std::string tlsKeyPasswordFile;         // tls_key_password_file: the file of the key password
  std::string tlsKeyPassword;             // read from tlsKeyPasswordFile, never from the settings file
  bool gzip = false;                      // compress answers for clients that accept gzip
  ELogLevel logLevel = ELogLevel::eInfo;  // log_level; "log = 0" means error, "log = 1" info
  bool logTimestamps = false;             // log_timestamps
  unsigned workerThreads = 0;
  unsigned long maxRequestBytes = 0;  // after decompression; lets a 1 MiB value through
  int recvTimeout = 0;                // seconds
  int sendTimeout = 0;
  int transferTimeout = 0;
  int idleTimeout = 0;                // seconds a kept-alive connection may wait for its next request
  unsigned maxKeepAliveRequests = 0;  // requests per connection; 0: no cap
  // Reading a connection pauses while its unsent answers hold more bytes, or more answers, than
  // these (a connection without a login gets at most 64 KiB and 4 answers).
  unsigned long maxOutputBytes = 0;   // max_output_bytes
  unsigned maxPipelinedRequests = 0;  // max_pipelined_requests
  std::string publicUrl;        // public_url: the service address the WSDL names; empty: the listen address
  unsigned maxConnections = 0;  // open caller IDs
  int sessionTimeout = 0;       // seconds without a request before a caller ID expires; 0: never
  int listenerDeadAfter = 0;    // seconds a listener may refuse connections before its requests go; 0: never
  bool listenerDeadEndsSession = false;  // ... and its caller ID with them
  unsigned maxNotificationRequests = 0;  // per caller ID (max_notification_requests)
  std::string dataFile;                  // loaded at start, saved at stop and on dump
  std::string dataFolder;                // where dump/reload parameters point
  std::string defaultDumpFile;
  std::string store;      // "memory", "sqlite" or "etcd"; Parse sets the default (sqlite with a data folder)
  std::string storePath;  // the sqlite store; relative to dataFolder unless absolute
  std::string sync;       // full, normal or off: how each store commit reaches the disk
  // store = etcd: the cluster store (server/README.md, Cluster).
  std::vector<std::string> etcdEndpoints;  // etcd_endpoints: http(s)://host:port, comma separated
  std::string etcdPrefix;                  // etcd_prefix: every key of the tree starts with it
  std::string etcdCaFile;                  // etcd_ca_file
  std::string etcdCertFile;                // etcd_cert_file (client certificate)
  std::string etcdKeyFile;                 // etcd_key_file
  std::string etcdUser;                    // etcd_user
  std::string etcdPasswordFile;            // etcd_password_file: the file of etcd_user's password
  std::string etcdPassword;                // read from etcdPasswordFile, never from the settings file
  unsigned etcdTimeoutMs = 0;              // etcd_timeout_ms: one request to one member
  unsigned etcdCommitTimeoutMs = 0;        // etcd_commit_timeout_ms: one write, every member and retry
  unsigned long etcdMaxTxnOps = 0;         // etcd_max_txn_ops: etcd's --max-txn-ops
  unsigned long etcdMaxRequestBytes = 0;   // etcd_max_request_bytes: etcd's --max-request-bytes
  int sessionLeaseTtl = 0;   // session_lease_ttl: seconds a session outlives every server that could keep it
  std::string notifyCaFile;  // extra CA for https:// caller addresses
  int notifyTimeout = 0;     // seconds, connect/send/receive of one notification attempt
  unsigned notifyAttempts = 0;
  unsigned notifyThreads = 0;               // threads posting notifications for all connections
  unsigned notifyQueueLimit = 0;            // pending notifications per connection
  unsigned long long notifyQueueBytes = 0;  // pending bytes per connection
  std::vector<ServerUser> users;

  // What was read but deserves a word: a key given twice ("file:7: port: given again (first on
  // line 3); this later value counts"). Filled by Load/Parse.
  std::vector<std::string> warnings;
  // The [server] keys as the file gives them (the last of a key given twice), by name.
  std::map<std::string, std::string> values;

  // Reads the file; false with a message "file:line: key: reason" on any error (unknown key, bad
  // number, malformed password hash, duplicate user, unreadable key password file).
  bool Load(const std::string &path, std::string *error);
  // The same on text already read, whose messages name `fileName` ("settings" when empty);
  // relative file names stay as written.
  bool Parse(const std::string &text, std::string *error, const std::string &fileName = "");
  // The [server] keys whose value differs from the running settings' and that only a restart puts
  // into force, each as "key ('old' -> 'new')" ("not set" for a key that is absent on one side).
  std::vector<std::string> ChangesNeedingRestart(const CServerSettings &running) const;
  // The sqlite store's file: storePath, inside dataFolder when relative and a folder is set.
  std::string StoreFile() const;

  // Every key of the [server] section, in the order --help lists them.
  static const std::vector<Key> &Keys();
  // --help's list of the keys: each with what it accepts and its default.
  static std::string KeysHelp();

 private:
  // Sets the key's target from `value`; false with the reason ("port must be 0 to 65535").
  bool Apply(const Key &key, const std::string &value, std::string *reason);
  // The checks and files that need the whole file read; false with *error set.
  bool Finish(const std::string &place, const std::map<std::string, int> &keyLines,
              const std::vector<int> &userLines, std::string *error);
};

// One key of the [server] section: its name, what it accepts, its default and whether a reload
// puts it into force. The table of every key (server_settings.cpp) drives the parsing, the range
// checks and their messages, the defaults, `--help`'s list and the reload rule.
struct CServerSettings::Key {
  enum class EKind {
    eText,            // any text, empty included
    eNonEmptyText,    // a text that must not be empty
    eUrl,             // empty, or http://... or https://...
    eEndpointList,    // a comma-separated list of at least one endpoint
    eChoice,          // one of `choices` ("full|normal|off")
    eBool,            // 0/1, false/true, no/yes, off/on
    eLogSwitch,       // the older "log = 0/1": error or info
    eLogLevel,        // error, warn, info or debug
    eNumber,          // a whole number from `min` to `max`
    eSeconds,         // the same, in seconds
    eSecondsOrNever,  // the same, 0 meaning never
  };
  enum class EReload {
    eRestart,        // read once, at start
    eReload,         // a reload puts it into force
    eReloadWithTls,  // a reload puts it into force when the server runs with TLS
  };
  using Target = std::variant<std::string CServerSettings::*, bool CServerSettings::*, int CServerSettings::*,
                              unsigned CServerSettings::*, unsigned long CServerSettings::*,
                              unsigned long long CServerSettings::*, ELogLevel CServerSettings::*,
                              std::vector<std::string> CServerSettings::*>;

  const char *name;
  EKind kind;
  Target target;
  unsigned long long min, max;  // the range of the number kinds
  const char *choices;          // eChoice and eLogLevel: the accepted values, '|' between them
  const char *defaultValue;     // applied by the constructor; null: the member starts empty
  EReload reload;
  const char *note;  // for --help: what the table cannot say (a derived default, a former name)
};

using ServerSettingKey = CServerSettings::Key;

}  // namespace shd
