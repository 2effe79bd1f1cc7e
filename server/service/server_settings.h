// The settings of shd-server, read from its settings file (format in server/README.md).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/base/server_log.h"
#include "server/sessions/users.h"

namespace shd {

// A plain value: filled by Load/Parse, then copied into the server, which never changes it.
class CServerSettings {
 public:
  std::string listenAddress = "127.0.0.1";
  unsigned port = 55100;                  // 0: any free port
  std::string tlsPemFile;                 // key and certificate; TLS is on when set
  std::string tlsKeyPassword;             // read from tlsKeyPasswordFile, never from the settings file
  bool gzip = false;                      // compress answers for clients that accept gzip
  ELogLevel logLevel = ELogLevel::eInfo;  // log_level; "log = 0" means error, "log = 1" info
  bool logTimestamps = false;             // log_timestamps
  unsigned workerThreads = 4;
  unsigned long maxRequestBytes = 4ul << 20;  // after decompression; lets a 1 MiB value through
  int recvTimeout = 10;                       // seconds
  int sendTimeout = 10;
  int transferTimeout = 30;
  int idleTimeout = 300;              // seconds a kept-alive connection may wait for its next request
  unsigned maxKeepAliveRequests = 0;  // requests per connection; 0: no cap
  // Reading a connection pauses while its unsent answers hold more bytes, or more answers, than
  // these (a connection without a login gets at most 64 KiB and 4 answers).
  unsigned long maxOutputBytes = 1ul << 20;  // max_output_bytes
  unsigned maxPipelinedRequests = 32;        // max_pipelined_requests
  std::string publicUrl;  // public_url: the service address the WSDL names; empty: the listen address
  unsigned maxConnections = 1000;  // open caller IDs
  int sessionTimeout = 0;          // seconds without a request before a caller ID expires; 0: never
  int listenerDeadAfter = 60;  // seconds a listener may refuse connections before its requests go; 0: never
  bool listenerDeadEndsSession = false;     // ... and its caller ID with them
  unsigned maxNotificationRequests = 1000;  // per caller ID (max_notification_requests)
  std::string dataFile;                     // loaded at start, saved at stop and on dump
  std::string dataFolder;                   // where dump/reload parameters point
  std::string defaultDumpFile = "dump.xml";
  std::string store;  // "memory" or "sqlite"; Parse sets the default (sqlite with a data folder)
  std::string storePath = "registry.db";  // the sqlite store; relative to dataFolder unless absolute
  std::string sync = "full";              // full, normal or off: how each store commit reaches the disk
  // store = etcd: the cluster store (server/README.md, Cluster).
  std::vector<std::string> etcdEndpoints;       // etcd_endpoints: http(s)://host:port, comma separated
  std::string etcdPrefix = "/shd/";             // etcd_prefix: every key of the tree starts with it
  std::string etcdCaFile;                       // etcd_ca_file
  std::string etcdCertFile;                     // etcd_cert_file (client certificate)
  std::string etcdKeyFile;                      // etcd_key_file
  std::string etcdUser;                         // etcd_user
  std::string etcdPassword;                     // read from etcd_password_file, never from the settings file
  unsigned etcdTimeoutMs = 5000;                // etcd_timeout_ms: one request to one member
  unsigned etcdCommitTimeoutMs = 15000;         // etcd_commit_timeout_ms: one write, every member and retry
  unsigned long etcdMaxTxnOps = 128;            // etcd_max_txn_ops: etcd's --max-txn-ops
  unsigned long etcdMaxRequestBytes = 1572864;  // etcd_max_request_bytes: etcd's --max-request-bytes
  int sessionLeaseTtl = 60;  // session_lease_ttl: seconds a session outlives every server that could keep it
  std::string notifyCaFile;  // extra CA for https:// caller addresses
  int notifyTimeout = 2;     // seconds, connect/send/receive of one notification attempt
  unsigned notifyAttempts = 3;
  unsigned notifyThreads = 16;                        // threads posting notifications for all connections
  unsigned notifyQueueLimit = 10000;                  // pending notifications per connection
  unsigned long long notifyQueueBytes = 64ull << 20;  // pending bytes per connection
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
};

}  // namespace shd
