// The records of the shared sessions in etcd (etcd_sessions.h) and the pieces of the JSON
// gateway's transactions that carry them. A session's record and a request's record are field
// lists (CFieldWriter), version 1 first.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "server/sessions/session_store.h"

namespace shd {
namespace session_records {

// The 8 hex digits of a caller or request ID in a key.
bool ParseHex8(const std::string &text, uint32_t *id);

// One operation or compare of a /v3/kv/txn body.
nlohmann::json Put(const std::string &key, const std::string &value, int64_t lease);
nlohmann::json Range(const std::string &key);
// `target` CREATE, MOD or VERSION (its number compared), `result` EQUAL, GREATER, ...
nlohmann::json Compare(const std::string &key, const char *target, const char *result, int64_t number);
// The first key-value of a range response inside a transaction's responses, or null.
const nlohmann::json *FirstKv(const nlohmann::json &answer, size_t index);

struct SessionFields {
  std::string login, address, owner;
};
std::string EncodeSession(const std::string &login, const std::string &address, const std::string &owner);
bool DecodeSession(const std::string &text, SessionFields *out);
// A session's notified mark (the key's caller ID aside).
std::string EncodeNotified(const CNotifiedMark &mark);
bool DecodeNotified(const std::string &text, CNotifiedMark *mark);
std::string EncodeRequest(const CRequestRecord &request);
// Fills all but request->id (the key's).
bool DecodeRequest(const std::string &text, CRequestRecord *request);

}  // namespace session_records
}  // namespace shd
