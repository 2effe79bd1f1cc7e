#include "server/stores/etcd_store.h"

#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "server/base/result_codes.h"
#include "server/base/server_log.h"
#include "server/stores/field_codec.h"

namespace shd {

namespace {

using nlohmann::json;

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

// What the store holds, as this server last saw it.
struct CView {
  std::map<uint64_t, std::string> items;  // id -> record
  std::vector<CEtcdKv> followed;          // the follower's keys (read whole only)
  int64_t revision = 0;                   // etcd revision the view is at
  int64_t headRevision = 0;               // mod revision of the head key (0: none)
  int64_t writerRevision = 0;             // mod revision of this server's writer key (0: none)
};

// One revision of the prefix as the watch brought it.
struct CArrived {
  int64_t revision = 0;
  std::vector<std::pair<uint64_t, std::optional<std::string>>> items;  // put (record) or delete
  bool hasHead = false;
  std::string note;
  std::optional<std::string> writer;  // our writer key's new value, when this revision put it
};

class CEtcdStore : public CEtcdTreeStore {
 public:
  explicit CEtcdStore(const CEtcdOptions &options)
      : m_client(options),
        m_prefix(options.prefix),
        m_itemPrefix(options.prefix + "item/"),
        m_headKey(options.prefix + "head"),
        m_contendedKey(options.prefix + "contended"),
        m_writerName(RandomWriterId()),
        m_writerKey(options.prefix + "writer/" + m_writerName),
        m_idleNote(options.idleNote) {}

  ~CEtcdStore() override {
    m_stop = true;
    if (m_watcher.joinable()) m_watcher.join();
  }

  std::string Describe() const override {
    std::string endpoints;
    for (const auto &e : m_client.Options().endpoints) endpoints += (endpoints.empty() ? "" : ",") + e;
    return "etcd store " + endpoints + " prefix " + m_prefix;
  }

  const std::string &WriterName() const override { return m_writerName; }
  void Follow(CEtcdKeyFollower *follower) override { m_follower = follower; }

  int64_t ViewRevision() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_view.revision;
  }
  int64_t LastCommitRevision() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCommit;
  }

  int Load(std::vector<CStoreItem> *items) override {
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

  int Apply(const std::vector<CStoreStep> &steps) override { return Commit(steps, std::string()); }

  int Commit(const std::vector<CStoreStep> &steps, const std::string &note) override;
  int GuardedTxn(const json &compares, const json &ops, int64_t *revision) override;
  bool WaitView(int timeoutMs) override;

  void TakeRemote(std::vector<std::string> *notes, std::vector<int64_t> *revisions, bool *resync) override {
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

  int CheckCurrent() override {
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

  bool WaitRemote(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return m_stop.load() || HasRemoteLocked();
    }) && HasRemoteLocked();
  }

  bool WaitCatchUp(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool caughtUp = m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return m_stop.load() || m_resynced || m_arrivedRevision >= m_needRevision;
    }) && !m_stop.load();
    const auto hold = m_holdUntil;
    lock.unlock();
    if (caughtUp && hold > std::chrono::steady_clock::now()) std::this_thread::sleep_until(hold);
    return caughtUp;
  }

 private:
  bool HasRemoteLocked() const {
    if (m_resynced) return true;
    for (const CArrived &batch : m_arrived) {
      if (batch.revision > m_view.revision) return true;
    }
    return false;
  }

  bool ReadWhole(CView *view, std::string *error);
  void WatchLoop();
  bool OnWatchMessage(const json &message, bool *compacted);

  CEtcdClient m_client;
  const std::string m_prefix, m_itemPrefix, m_headKey, m_contendedKey, m_writerName, m_writerKey;
  const std::string m_idleNote;            // the note of a write that reports no change
  CEtcdKeyFollower *m_follower = nullptr;  // null: every key is the tree's; set before Load
  mutable std::mutex m_mutex;              // guards everything below
  std::condition_variable m_wake;
  bool m_loaded = false;
  CView m_view;
  std::vector<CArrived> m_arrived;  // from the watch, not yet taken
  std::optional<CView> m_resynced;  // a whole new view after a compacted watch
  int64_t m_arrivedRevision = 0;    // the watch has brought everything up to this revision
  int64_t m_needRevision = 0;       // a conflict showed a commit at this revision
  int64_t m_watchFrom = 0;          // the watch resumes from this revision
  int64_t m_writerRevision = 0;     // mod revision of our writer key (0: not written)
  uint64_t m_commits = 0;           // our commit numbers
  int64_t m_lastCommit = 0;         // revision of our last successful Commit
  int64_t m_viewNeed = 0;           // a guarded session write saw the head at this revision
  // When the watch last showed another server losing a race (it puts the contended key then),
  // and how long that server takes from a lost race to its next try.
  std::chrono::steady_clock::time_point m_othersLost{};
  std::chrono::milliseconds m_othersRetry{0};
  // After a commit won against a server that lost: no next commit before this time.
  std::chrono::steady_clock::time_point m_holdUntil{};
  std::chrono::steady_clock::time_point m_lostAt{};  // our last lost race (zero: none pending)
  std::chrono::milliseconds m_ownRetry{0};           // our time from that loss to the next try
  std::atomic<bool> m_stop{false};
  std::thread m_watcher;
};

bool CEtcdStore::ReadWhole(CView *view, std::string *error) {
  json request = {{"key", Base64Encode(m_prefix)}, {"range_end", Base64Encode(PrefixEnd(m_prefix))}};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_client.Options().commitTimeoutMs);
  for (;;) {
    json answer;
    CEtcdClient::Outcome outcome = m_client.Post("/v3/kv/range", request, &answer, error);
    if (outcome == CEtcdClient::kAnswered) {
      view->items.clear();
      view->followed.clear();
      view->revision = JsonInt(answer["header"]["revision"]);
      view->headRevision = 0;
      if (answer.contains("kvs")) {
        for (const json &kv : answer["kvs"]) {
          std::string key, value;
          if (!Base64Decode(kv.value("key", ""), &key) || !Base64Decode(kv.value("value", ""), &value)) {
            *error = "a key or value that does not read";
            return false;
          }
          if (m_follower && m_follower->Follows(key)) {
            view->followed.push_back(CEtcdKv{key, std::move(value), JsonInt(kv["mod_revision"]),
                                             JsonInt(kv.value("lease", json("0")))});
          } else if (key == m_headKey) {
            view->headRevision = JsonInt(kv["mod_revision"]);
          } else if (key == m_writerKey) {
            view->writerRevision = JsonInt(kv["mod_revision"]);
          } else if (key.compare(0, m_itemPrefix.size(), m_itemPrefix) == 0) {
            uint64_t id = 0;
            if (!IdOfKeyPart(key.substr(m_itemPrefix.size()), &id)) {
              *error = "a key that names no item: " + key;
              return false;
            }
            view->items.emplace(id, std::move(value));
          }
        }
      }
      return true;
    }
    if (outcome == CEtcdClient::kRefused || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int CEtcdStore::Commit(const std::vector<CStoreStep> &steps, const std::string &note) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The final state of each key the steps touch (etcd refuses two operations on one key).
  std::map<uint64_t, std::optional<std::string>> final;
  for (const CStoreStep &step : steps) {
    switch (step.kind) {
      case CStoreStep::kPut:
        final[step.item.id] = EncodeItem(step.item);
        break;
      case CStoreStep::kRemove:
        final[step.item.id].reset();
        break;
      case CStoreStep::kClear:
        for (auto &entry : final) entry.second.reset();
        for (const auto &entry : m_view.items) final[entry.first].reset();
        break;
    }
  }
  json success = json::array();
  size_t bytes = 0;
  for (const auto &entry : final) {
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
  const uint64_t number = ++m_commits;
  const std::string mark = std::to_string(number);
  bytes += m_headKey.size() + note.size() + m_writerKey.size() + mark.size() + 256;
  success.push_back({{"request_put", {{"key", Base64Encode(m_headKey)}, {"value", Base64Encode(note)}}}});
  success.push_back({{"request_put", {{"key", Base64Encode(m_writerKey)}, {"value", Base64Encode(mark)}}}});
  const CEtcdOptions &options = m_client.Options();
  if (success.size() > options.maxTxnOps || bytes > options.maxRequestBytes) {
    SHD_SLOG(
        "%s: a write of %zu operations and about %zu bytes is above the limits (%zu operations, %zu bytes): "
        "answered %d",
        Describe().c_str(), success.size(), bytes, options.maxTxnOps, options.maxRequestBytes, kTooLarge);
    return kTooLarge;
  }
  json txn = {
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
  lock.unlock();  // the watch goes on while the commit travels

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.commitTimeoutMs);
  json answer;
  std::string error;
  bool unknown = false;  // a try may have been applied
  for (;;) {
    CEtcdClient::Outcome outcome = m_client.Post("/v3/kv/txn", txn, &answer, &error);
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

  const int64_t revision = JsonInt(answer["header"]["revision"]);
  bool applied = answer.value("succeeded", false);
  int64_t appliedAt = revision;
  int64_t headNow = 0;
  if (!applied && answer.contains("responses")) {
    // A try whose answer was lost may have been applied: our writer key then holds this number.
    const json &responses = answer["responses"];
    if (responses.size() == 3) {
      const json &head = responses[0]["response_range"];
      if (head.contains("kvs") && !head["kvs"].empty()) headNow = JsonInt(head["kvs"][0]["mod_revision"]);
      const json &writer = responses[1]["response_range"];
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
  lock.lock();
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
  for (auto &entry : final) {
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

// A write of the sessions ordered with the tree's writes: it holds only while the head is as the
// view has it, and it puts the head (with a note of no changes) and this server's writer key, as
// a tree write does, so that every write of the tree is before or after it for every server.
int CEtcdStore::GuardedTxn(const json &compares, const json &ops, int64_t *revision) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::string &note = m_idleNote;
  const std::string mark = std::to_string(++m_commits);
  json compare = UnchangedSince(m_headKey, m_view.headRevision, m_writerKey, m_writerRevision);
  for (const json &c : compares) compare.push_back(c);
  json success = ops;
  success.push_back({{"request_put", {{"key", Base64Encode(m_headKey)}, {"value", Base64Encode(note)}}}});
  success.push_back({{"request_put", {{"key", Base64Encode(m_writerKey)}, {"value", Base64Encode(mark)}}}});
  json txn = {{"compare", compare},
              {"success", success},
              {"failure", json::array({{{"request_range", {{"key", Base64Encode(m_headKey)}}}},
                                       {{"request_range", {{"key", Base64Encode(m_writerKey)}}}}})}};
  const int64_t viewHead = m_view.headRevision;
  const int64_t writer = m_writerRevision;
  lock.unlock();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_client.Options().commitTimeoutMs);
  json answer;
  std::string error;
  for (;;) {
    const CEtcdClient::Outcome outcome = m_client.Post("/v3/kv/txn", txn, &answer, &error);
    if (outcome == CEtcdClient::kAnswered) break;
    if (outcome == CEtcdClient::kRefused || std::chrono::steady_clock::now() > deadline) {
      SHD_SLOG_ERROR("%s: a write of the sessions failed: %s", Describe().c_str(), error.c_str());
      return kStoreError;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int64_t appliedAt = JsonInt(answer["header"]["revision"]);
  bool applied = answer.value("succeeded", false);
  int64_t headNow = 0, writerNow = 0;
  if (!applied && answer.contains("responses") && answer["responses"].size() == 2) {
    const json &head = answer["responses"][0]["response_range"];
    if (head.contains("kvs") && !head["kvs"].empty()) headNow = JsonInt(head["kvs"][0]["mod_revision"]);
    const json &mine = answer["responses"][1]["response_range"];
    if (mine.contains("kvs") && !mine["kvs"].empty()) {
      writerNow = JsonInt(mine["kvs"][0]["mod_revision"]);
      std::string value;
      Base64Decode(mine["kvs"][0].value("value", ""), &value);
      if (value == mark) {
        applied = true;  // a try whose answer was lost
        appliedAt = writerNow;
      }
    }
  }
  lock.lock();
  if (!applied) {
    if (headNow != viewHead || writerNow != writer) {
      m_viewNeed = std::max(m_viewNeed, headNow);
      return kConflict;
    }
    return kCompareFailed;
  }
  m_view.revision = std::max(m_view.revision, appliedAt);
  m_view.headRevision = appliedAt;
  m_writerRevision = appliedAt;
  *revision = appliedAt;
  return kOk;
}

bool CEtcdStore::WaitView(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_stop.load() || m_view.headRevision >= m_viewNeed; });
}

// One message of the watch stream; false when the watch is over (etcd cancelled it).
bool CEtcdStore::OnWatchMessage(const json &message, bool *compacted) {
  if (!message.contains("result")) return !message.contains("error");
  const json &result = message["result"];
  if (result.value("canceled", false) || JsonInt(result.value("compact_revision", json(0))) > 0) {
    *compacted = JsonInt(result.value("compact_revision", json(0))) > 0;
    return false;
  }
  std::vector<CArrived> batches;
  bool othersLost = false;
  std::chrono::milliseconds othersRetry{0};
  int64_t reached = 0;
  if (result.contains("events")) {
    for (const json &event : result["events"]) {
      const json &kv = event["kv"];
      const int64_t revision = JsonInt(kv["mod_revision"]);
      reached = std::max(reached, revision);
      std::string key, value;
      if (!Base64Decode(kv.value("key", ""), &key)) continue;
      const bool deleted = event.value("type", "PUT") == "DELETE";
      if (!deleted) Base64Decode(kv.value("value", ""), &value);
      if (m_follower && m_follower->Follows(key)) {
        // The sessions' copy is fed here, before the tree takes the revisions that follow: a
        // change is notified only once its server knows who owned each session at its revision.
        m_follower->OnEvent(key, deleted ? nullptr : &value, revision, JsonInt(kv.value("lease", json("0"))));
        continue;
      }
      if (batches.empty() || batches.back().revision != revision) {
        batches.emplace_back();
        batches.back().revision = revision;
      }
      CArrived &batch = batches.back();
      if (key == m_headKey) {
        batch.hasHead = !deleted;
        batch.note = std::move(value);
      } else if (key.compare(0, m_itemPrefix.size(), m_itemPrefix) == 0) {
        uint64_t id = 0;
        if (!IdOfKeyPart(key.substr(m_itemPrefix.size()), &id)) continue;
        if (deleted)
          batch.items.emplace_back(id, std::nullopt);
        else
          batch.items.emplace_back(id, std::move(value));
      } else if (key == m_writerKey && !deleted) {
        batch.writer = std::move(value);
      } else if (key == m_contendedKey && !deleted &&
                 value.compare(0, m_writerKey.size() + 1, m_writerKey + " ") != 0) {
        othersLost = true;
        const size_t space = value.rfind(' ');
        othersRetry = std::chrono::milliseconds(
            space == std::string::npos ? 0 : std::strtoll(value.c_str() + space + 1, nullptr, 10));
      }
    }
  }
  if (m_follower && reached > 0) m_follower->Reached(reached);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (reached > 0) m_watchFrom = std::max(m_watchFrom, reached + 1);
  if (othersLost) {
    m_othersLost = std::chrono::steady_clock::now();
    m_othersRetry = std::max(std::chrono::milliseconds(0), othersRetry);
  }
  for (CArrived &batch : batches) {
    // A commit of ours whose answer was lost comes back here: the writer key moves with it.
    if (batch.writer) m_writerRevision = std::max(m_writerRevision, batch.revision);
    m_watchFrom = std::max(m_watchFrom, batch.revision + 1);
    m_arrivedRevision = std::max(m_arrivedRevision, batch.revision);
    m_arrived.push_back(std::move(batch));
  }
  m_wake.notify_all();
  return true;
}

void CEtcdStore::WatchLoop() {
  int failures = 0;
  while (!m_stop.load()) {
    int64_t from;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      from = m_watchFrom;
    }
    json request = {{"create_request",
                     {{"key", Base64Encode(m_prefix)},
                      {"range_end", Base64Encode(PrefixEnd(m_prefix))},
                      {"start_revision", std::to_string(from)}}}};
    bool compacted = false;
    std::string error;
    const bool ended = m_client.Watch(
        request, [&](const json &message) { return OnWatchMessage(message, &compacted); }, m_stop, &error);
    if (m_stop.load()) return;
    if (compacted) {
      SHD_SLOG("%s: the history from revision %lld on is compacted away: reading the whole tree again",
               Describe().c_str(), static_cast<long long>(from));
      CView view;
      if (ReadWhole(&view, &error)) {
        if (m_follower) m_follower->Reset(view.followed, view.revision);
        view.followed.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_arrived.clear();
        m_watchFrom = view.revision + 1;
        m_arrivedRevision = std::max(m_arrivedRevision, view.revision);
        m_resynced = std::move(view);
        m_wake.notify_all();
        continue;
      }
    }
    if (!ended || !compacted) {
      if (ended) error = "etcd ended the watch";
      if (failures++ % 50 == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        SHD_SLOG("%s: watch broken (%s): resuming from revision %lld", Describe().c_str(), error.c_str(),
                 static_cast<long long>(m_watchFrom));
      }
    }
    for (int i = 0; i < 2 && !m_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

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
  return std::make_unique<CEtcdStore>(options);
}

}  // namespace shd
