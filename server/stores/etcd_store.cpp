#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "server/base/result_codes.h"
#include "server/base/server_log.h"
#include "server/stores/etcd_store_impl.h"
#include "server/stores/field_codec.h"

namespace shd {
namespace etcd_detail {

std::string ItemKeyPart(uint64_t id) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

bool IdOfKeyPart(const std::string &text, uint64_t *id) { return ParseKeyHex(text, 16, id); }

// The compares every write of the tree makes: the head and this server's writer key are where
// this server last saw them.
json UnchangedSince(const std::string &headKey, int64_t headRevision, const std::string &writerKey,
                    int64_t writerRevision) {
  const auto unchanged = [](const std::string &key, int64_t revision) {
    return json{{"key", Base64Encode(key)},
                {"target", "MOD"},
                {"result", "EQUAL"},
                {"mod_revision", std::to_string(revision)}};
  };
  return json::array({unchanged(headKey, headRevision), unchanged(writerKey, writerRevision)});
}

std::string EncodeItem(const CStoreItem &item) {
  CFieldWriter out;
  out.Add(1);  // record version
  out.Add(item.parent);
  out.Add(item.order);
  out.Add(item.name);
  out.Add(item.isValue ? 1 : 0);
  out.Add(static_cast<uint64_t>(item.type));
  out.Add(item.value);
  out.Add(item.owner);
  out.Add(item.hasRights ? 1 : 0);
  out.Add(item.rights);
  return out.Text();
}

bool DecodeItem(uint64_t id, const std::string &text, CStoreItem *item) {
  CFieldReader in(text);
  uint64_t version = 0, isValue = 0, type = 0, hasRights = 0;
  if (!in.Next(&version) || version != 1 || !in.Next(&item->parent) || !in.Next(&item->order) ||
      !in.Next(&item->name) || !in.Next(&isValue) || !in.Next(&type) || !in.Next(&item->value) ||
      !in.Next(&item->owner) || !in.Next(&hasRights) || !in.Next(&item->rights) || !in.AtEnd() || type > 4)
    return false;
  item->id = id;
  item->isValue = isValue != 0;
  item->type = static_cast<int>(type);
  item->hasRights = hasRights != 0;
  return true;
}

std::string RandomWriterId() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  char text[17];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

int CEtcdStore::Load(std::vector<CStoreItem> *items) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_loaded) {
    lock.unlock();
    CView view;
    std::string error;
    if (!ReadWhole(&view, &error)) {
      SHD_SLOG_ERROR("%s: cannot read the tree: %s", Describe().c_str(), error.c_str());
      return kStoreError;
    }
    if (m_follower) m_follower->Reset(view.followed, view.revision);
    view.followed.clear();
    lock.lock();
    m_view = std::move(view);
    m_loaded = true;
    m_watchFrom = m_view.revision + 1;
    m_arrivedRevision = m_view.revision;
    m_watcher = std::thread(&CEtcdStore::WatchLoop, this);
  }
  items->clear();
  items->reserve(m_view.items.size());
  for (const auto &entry : m_view.items) {
    CStoreItem item;
    if (!DecodeItem(entry.first, entry.second, &item)) return kStoreError;
    items->push_back(std::move(item));
  }
  return kOk;
}

void CEtcdStore::TakeRemote(std::vector<std::string> *notes, std::vector<int64_t> *revisions, bool *resync) {
  notes->clear();
  revisions->clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_wake.notify_all();  // WaitView
  *resync = m_resynced.has_value();
  if (m_resynced) {
    m_writerRevision = std::max(m_writerRevision, m_resynced->writerRevision);
    m_view = std::move(*m_resynced);
    m_resynced.reset();
  }
  for (CArrived &batch : m_arrived) {
    if (batch.revision <= m_view.revision) continue;  // this server's own commit, or older
    for (auto &change : batch.items) {
      if (change.second)
        m_view.items[change.first] = std::move(*change.second);
      else
        m_view.items.erase(change.first);
    }
    if (batch.hasHead) {
      m_view.headRevision = batch.revision;
      // A write of the sessions only (no record, no change): nothing for the tree to take in.
      if (!*resync && !(batch.items.empty() && batch.note == m_idleNote)) {
        notes->push_back(std::move(batch.note));
        revisions->push_back(batch.revision);
      }
    }
    m_view.revision = batch.revision;
  }
  m_arrived.clear();
}

int CEtcdStore::CheckCurrent() {
  json request = {{"key", Base64Encode(m_headKey)}};
  json answer;
  std::string error;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_client.Options().commitTimeoutMs);
  for (;;) {
    CEtcdClient::Outcome outcome = m_client.Post("/v3/kv/range", request, &answer, &error);
    if (outcome == CEtcdClient::kAnswered) break;
    if (outcome == CEtcdClient::kRefused || std::chrono::steady_clock::now() > deadline) {
      SHD_SLOG_ERROR("%s: cannot read the head: %s", Describe().c_str(), error.c_str());
      return kStoreError;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int64_t head = 0;
  if (answer.contains("kvs") && !answer["kvs"].empty()) head = JsonInt(answer["kvs"][0]["mod_revision"]);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (head <= m_view.headRevision) return kOk;
  m_needRevision = head;
  return kConflict;
}

bool CEtcdStore::WaitRemote(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return m_stop.load() || HasRemoteLocked();
  }) && HasRemoteLocked();
}

bool CEtcdStore::WaitCatchUp(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool caughtUp = m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return m_stop.load() || m_resynced || m_arrivedRevision >= m_needRevision;
  }) && !m_stop.load();
  const auto hold = m_holdUntil;
  lock.unlock();
  if (caughtUp && hold > std::chrono::steady_clock::now()) std::this_thread::sleep_until(hold);
  return caughtUp;
}

int CEtcdStore::Commit(const std::vector<CStoreStep> &steps, const std::string &note) {
  Final final;
  std::string mark;
  json txn;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int built = BuildCommitLocked(steps, note, &final, &mark, &txn);
    if (built != kOk) return built;
  }  // the watch goes on while the commit travels
  json answer;
  const int sent = SendCommit(txn, &answer);
  if (sent != kOk) return sent;
  return SettleCommit(answer, mark, &final);
}

// The transaction of a commit: the records the steps change (`final`, against the view), the
// head with the note, this server's writer key with the commit's number (`mark`), and what a
// lost race puts. kTooLarge above the options' limits.
int CEtcdStore::BuildCommitLocked(const std::vector<CStoreStep> &steps, const std::string &note, Final *final,
                                  std::string *mark, json *txn) {
  for (const CStoreStep &step : steps) {
    switch (step.kind) {
      case CStoreStep::kPut:
        (*final)[step.item.id] = EncodeItem(step.item);
        break;
      case CStoreStep::kRemove:
        (*final)[step.item.id].reset();
        break;
      case CStoreStep::kClear:
        for (auto &entry : *final) entry.second.reset();
        for (const auto &entry : m_view.items) (*final)[entry.first].reset();
        break;
    }
  }
  json success = json::array();
  size_t bytes = 0;
  for (const auto &entry : *final) {
    const std::string key = m_itemPrefix + ItemKeyPart(entry.first);
    auto stored = m_view.items.find(entry.first);
    if (entry.second) {
      if (stored != m_view.items.end() && stored->second == *entry.second) continue;
      bytes += key.size() + entry.second->size() + 16;
      success.push_back(
          {{"request_put", {{"key", Base64Encode(key)}, {"value", Base64Encode(*entry.second)}}}});
    } else {
      if (stored == m_view.items.end()) continue;
      bytes += key.size() + 16;
      success.push_back({{"request_delete_range", {{"key", Base64Encode(key)}}}});
    }
  }
  if (m_lostAt != std::chrono::steady_clock::time_point{}) {
    m_ownRetry =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_lostAt);
    m_lostAt = {};
  }
  *mark = std::to_string(++m_commits);
  bytes += m_headKey.size() + note.size() + m_writerKey.size() + mark->size() + 256;
  success.push_back({{"request_put", {{"key", Base64Encode(m_headKey)}, {"value", Base64Encode(note)}}}});
  success.push_back({{"request_put", {{"key", Base64Encode(m_writerKey)}, {"value", Base64Encode(*mark)}}}});
  const CEtcdOptions &options = m_client.Options();
  if (success.size() > options.maxTxnOps || bytes > options.maxRequestBytes) {
    SHD_SLOG(
        "%s: a write of %zu operations and about %zu bytes is above the limits (%zu operations, %zu bytes): "
        "answered %d",
        Describe().c_str(), success.size(), bytes, options.maxTxnOps, options.maxRequestBytes, kTooLarge);
    return kTooLarge;
  }
  *txn = {
      {"compare", UnchangedSince(m_headKey, m_view.headRevision, m_writerKey, m_writerRevision)},
      {"success", std::move(success)},
      // A lost race also says so (the contended key names the loser): the winner then waits
      // for its own commit to come back before its next write, as the loser must.
      {"failure",
       json::array({{{"request_range", {{"key", Base64Encode(m_headKey)}}}},
                    {{"request_range", {{"key", Base64Encode(m_writerKey)}}}},
                    {{"request_put",
                      {{"key", Base64Encode(m_contendedKey)},
                       {"value", Base64Encode(m_writerKey + " " + std::to_string(m_ownRetry.count()))}}}}})}};
  return kOk;
}

// Sends the commit's transaction to the members until one answers: kOk with its answer, else
// the result of the commit (a try whose answer is lost makes its fate unknown: kStoreError).
int CEtcdStore::SendCommit(const json &txn, json *answer) {
  const CEtcdOptions &options = m_client.Options();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.commitTimeoutMs);
  std::string error;
  bool unknown = false;  // a try may have been applied
  for (;;) {
    CEtcdClient::Outcome outcome = m_client.Post("/v3/kv/txn", txn, answer, &error);
    if (outcome == CEtcdClient::kAnswered) break;
    if (outcome == CEtcdClient::kRefused) {
      if (error.find("too many operations") != std::string::npos ||
          error.find("too large") != std::string::npos ||
          error.find("larger than max") != std::string::npos) {
        SHD_SLOG("%s: etcd refused a write as too large (%s): answered %d", Describe().c_str(), error.c_str(),
                 kTooLarge);
        return unknown ? kStoreError : kTooLarge;
      }
      SHD_SLOG_ERROR("%s: etcd refused a write: %s", Describe().c_str(), error.c_str());
      return kStoreError;
    }
    if (outcome == CEtcdClient::kUnknown) unknown = true;
    if (std::chrono::steady_clock::now() > deadline) {
      SHD_SLOG_ERROR("%s: no etcd member took the write within %d ms (%s)%s", Describe().c_str(),
                     options.commitTimeoutMs, error.c_str(),
                     unknown ? "; it may still be applied and then reaches the watchers as a change" : "");
      return kStoreError;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return kOk;
}

// What the answer of a commit says: applied (the view moves to it) or a lost race (kConflict).
int CEtcdStore::SettleCommit(json &answer, const std::string &mark, Final *final) {
  const int64_t revision = JsonInt(answer["header"]["revision"]);
  bool applied = answer.value("succeeded", false);
  int64_t appliedAt = revision;
  int64_t headNow = 0;
  if (!applied && answer.contains("responses")) {
    // A try whose answer was lost may have been applied: our writer key then holds this number.
    json &responses = answer["responses"];
    if (responses.size() == 3) {
      json &head = responses[0]["response_range"];
      if (head.contains("kvs") && !head["kvs"].empty()) headNow = JsonInt(head["kvs"][0]["mod_revision"]);
      json &writer = responses[1]["response_range"];
      if (writer.contains("kvs") && !writer["kvs"].empty()) {
        std::string value;
        Base64Decode(writer["kvs"][0].value("value", ""), &value);
        if (value == mark) {
          applied = true;
          appliedAt = JsonInt(writer["kvs"][0]["mod_revision"]);
        }
      }
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!applied) {
    m_lostAt = std::chrono::steady_clock::now();
    // The watch brings the commit that came first (the head's); without a head, the store's revision.
    m_needRevision = headNow > 0 ? headNow : revision;
    SHD_SLOG_DEBUG("%s: commit lost a race (view head %lld, head %lld, writer %lld, store %lld)",
                   Describe().c_str(), static_cast<long long>(m_view.headRevision),
                   static_cast<long long>(headNow), static_cast<long long>(m_writerRevision),
                   static_cast<long long>(revision));
    return kConflict;
  }
  // Applied right after the view (the compare held): the view moves to it.
  for (auto &entry : *final) {
    if (entry.second)
      m_view.items[entry.first] = std::move(*entry.second);
    else
      m_view.items.erase(entry.first);
  }
  m_view.revision = std::max(m_view.revision, appliedAt);
  // Won against a server that lost lately: the next write starts no earlier than that server
  // can try again (the echo of this commit, and its own time from a loss to a try, at most
  // 250 ms), so that no server keeps winning because it is faster to try again.
  const auto now = std::chrono::steady_clock::now();
  if (now - m_othersLost < std::chrono::seconds(1)) {
    m_needRevision = std::max(m_needRevision, appliedAt);
    m_holdUntil = now + std::min(m_othersRetry, std::chrono::milliseconds(250));
  }
  m_view.headRevision = appliedAt;
  m_writerRevision = appliedAt;
  m_lastCommit = appliedAt;
  return kOk;
}

}  // namespace etcd_detail

std::unique_ptr<CEtcdTreeStore> OpenEtcdStore(const CEtcdOptions &options, std::string *error) {
  if (options.endpoints.empty()) {
    *error = "etcd_endpoints names no endpoint";
    return nullptr;
  }
  if (options.prefix.empty()) {
    *error = "etcd_prefix must not be empty";
    return nullptr;
  }
  for (const std::string &endpoint : options.endpoints) {
    if (endpoint.compare(0, 7, "http://") != 0 && endpoint.compare(0, 8, "https://") != 0) {
      *error = "etcd endpoint " + endpoint + " is neither http:// nor https://";
      return nullptr;
    }
  }
  return std::make_unique<etcd_detail::CEtcdStore>(options);
}

}  // namespace shd
