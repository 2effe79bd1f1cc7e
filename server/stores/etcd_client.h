// A small client of etcd's v3 JSON gateway (/v3/kv/range, /v3/kv/txn, /v3/watch,
// /v3/auth/authenticate) over libcurl: the connection the etcd store of shd-server uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace shd {

struct CEtcdOptions {
  std::vector<std::string> endpoints;  // "http://127.0.0.1:2379" or "https://..."; tried in turn
  std::string prefix;                  // every key of the tree starts with it
  std::string caFile;                  // CA of the etcd members' certificates (https)
  std::string certFile, keyFile;       // client certificate and key, when etcd asks for one
  std::string user;                    // etcd user, when etcd has authentication on
  std::string password;                // read from a file; never logged
  int requestTimeoutMs = 5000;         // one request to one member
  int commitTimeoutMs = 15000;         // one commit, over every member and retry
  size_t maxTxnOps = 128;              // etcd's --max-txn-ops
  size_t maxRequestBytes = 1572864;    // etcd's --max-request-bytes
  // Seconds of a session's lease (server/sessions/etcd_sessions.h); 0: no sessions in etcd.
  int sessionLeaseTtl = 0;
  // The note of a write that reports no change (the head's value of a write of the sessions
  // only); the store passes notes on without reading them.
  std::string idleNote;
};

std::string Base64Encode(const std::string &bytes);
bool Base64Decode(const std::string &text, std::string *bytes);
// A number written in exactly `digits` lowercase hexadecimal digits (the IDs in the store's keys);
// false for any other text.
bool ParseKeyHex(const std::string &text, size_t digits, uint64_t *value);
// The key after every key starting with `prefix` (etcd's range end for a prefix).
std::string PrefixEnd(const std::string &prefix);
// A revision or other 64-bit number of the gateway's answers (written as a string or a number).
int64_t JsonInt(const nlohmann::json &value);

class CEtcdClient {
 public:
  enum Outcome {
    kAnswered,  // the member answered 200 with a JSON body
    kRefused,   // the member answered an error (the request was not applied): `error` says which
    kNotSent,   // no member could be reached: the request was not applied
    kUnknown,   // sent, but no answer came: it may or may not have been applied
  };
  explicit CEtcdClient(CEtcdOptions options);
  ~CEtcdClient();
  CEtcdClient(const CEtcdClient &) = delete;
  CEtcdClient &operator=(const CEtcdClient &) = delete;

  // One POST of `body` to `path` on the current member, and on the next ones while none can be
  // reached. Thread safe (one request at a time).
  Outcome Post(const std::string &path, const nlohmann::json &body, nlohmann::json *answer,
               std::string *error);

  // Streams /v3/watch with `request` to `onMessage` (one call per message; it returns false to end
  // the stream) until the stream ends, breaks, or `stop` becomes true. Meant for one watching
  // thread; true when `onMessage` or `stop` ended it, false with `error` when the stream could not
  // be opened or broke.
  bool Watch(const nlohmann::json &request, const std::function<bool(const nlohmann::json &)> &onMessage,
             const std::atomic<bool> &stop, std::string *error);

  const CEtcdOptions &Options() const { return m_options; }

 private:
  struct Reply {
    long status = 0;
    std::string body;
    int curlCode = 0;
    bool sent = false;
  };
  Reply Send(const std::string &url, const std::string &body, const std::string &token);
  bool Authenticate(const std::string &endpoint, std::string *error);
  std::string Token();

  CEtcdOptions m_options;
  std::mutex m_mutex;      // one request at a time; guards m_current, m_token, m_curl
  size_t m_current = 0;    // the member tried first
  std::string m_token;     // auth token, when a user is set
  void *m_curl = nullptr;  // the request handle, reused (keep-alive)
};

}  // namespace shd
