/*
 * Turns session, request and notified-mark records into field lists and back, and builds the JSON
 * of etcd transactions that carry them. Keys and values travel in Base64, and 64-bit numbers as
 * decimal strings, as the gateway's JSON has them. The encoders put a version number first, and
 * the decoders check it before they read on. A decoder also turns down text with fields left over,
 * and may have filled part of its output by the time it returns false.
 */
#include "server/sessions/etcd_session_records.h"

#include "server/stores/etcd_client.h"
#include "server/stores/field_codec.h"

namespace shd {
namespace session_records {

bool ParseHex8(const std::string &text, uint32_t *id) {
  uint64_t value = 0;
  if (!ParseKeyHex(text, 8, &value)) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

nlohmann::json Put(const std::string &key, const std::string &value, int64_t lease) {
  nlohmann::json put = {{"key", Base64Encode(key)}, {"value", Base64Encode(value)}};
  // Without a lease the field is left out, and the key stays until it is deleted.
  if (lease != 0) put["lease"] = std::to_string(lease);
  return {{"request_put", put}};
}

nlohmann::json Range(const std::string &key) { return {{"request_range", {{"key", Base64Encode(key)}}}}; }

nlohmann::json Compare(const std::string &key, const char *target, const char *result, int64_t number) {
  // The gateway takes the number under a field named for the target, so the two must agree; a
  // target other than CREATE or MOD is compared by version.
  const std::string field = std::string(target) == "CREATE" ? "create_revision"
                            : std::string(target) == "MOD"  ? "mod_revision"
                                                            : "version";
  return {
      {"key", Base64Encode(key)}, {"target", target}, {"result", result}, {field, std::to_string(number)}};
}

const nlohmann::json *FirstKv(const nlohmann::json &answer, size_t index) {
  // `index` counts the operations of the branch that ran, so after a failed compare it is the
  // position in "failure".
  if (!answer.contains("responses") || answer["responses"].size() <= index) return nullptr;
  const nlohmann::json &range = answer["responses"][index]["response_range"];
  if (!range.contains("kvs") || range["kvs"].empty()) return nullptr;
  return &range["kvs"][0];
}

std::string EncodeSession(const std::string &login, const std::string &address, const std::string &owner) {
  CFieldWriter out;
  out.Add(1);
  out.Add(login);
  out.Add(address);
  out.Add(owner);
  return out.Text();
}

bool DecodeSession(const std::string &text, SessionFields *out) {
  CFieldReader in(text);
  uint64_t version = 0;
  return in.Next(&version) && version == 1 && in.Next(&out->login) && in.Next(&out->address) &&
         in.Next(&out->owner) && in.AtEnd();
}

std::string EncodeNotified(const CNotifiedMark &mark) {
  CFieldWriter out;
  out.Add(2);
  out.Add(static_cast<uint64_t>(mark.revision));
  out.Add(mark.delivered);
  out.Add(mark.partial);
  return out.Text();
}

bool DecodeNotified(const std::string &text, CNotifiedMark *mark) {
  CFieldReader in(text);
  uint64_t version = 0, revision = 0;
  // Version 1 ends after `delivered`, so its marks decode with partial 0.
  mark->partial = 0;
  if (!in.Next(&version) || (version != 1 && version != 2) || !in.Next(&revision) ||
      !in.Next(&mark->delivered) || (version == 2 && !in.Next(&mark->partial)) || !in.AtEnd() ||
      revision > static_cast<uint64_t>(INT64_MAX))
    return false;
  mark->revision = static_cast<int64_t>(revision);
  return true;
}

std::string EncodeRequest(const CRequestRecord &r) {
  CFieldWriter out;
  out.Add(1);
  out.Add(r.callerId);
  out.Add(r.section);
  out.Add(r.onChange ? 1 : 0);
  out.Add(r.rich ? 1 : 0);
  out.Add(static_cast<uint64_t>(r.data));
  return out.Text();
}

bool DecodeRequest(const std::string &text, CRequestRecord *r) {
  CFieldReader in(text);
  uint64_t version = 0, caller = 0, onChange = 0, rich = 0, data = 0;
  // The fields are read in EncodeRequest's order. The ranges are checked before the casts below: a
  // caller of 4294967296 is turned down here instead of being cut to 0.
  if (!in.Next(&version) || version != 1 || !in.Next(&caller) || !in.Next(&r->section) ||
      !in.Next(&onChange) || !in.Next(&rich) || !in.Next(&data) || !in.AtEnd() || caller > 0xFFFFFFFFu ||
      data > 2)
    return false;
  r->callerId = static_cast<uint32_t>(caller);
  r->onChange = onChange != 0;
  r->rich = rich != 0;
  r->data = static_cast<RichData>(data);
  return true;
}

}  // namespace session_records
}  // namespace shd
