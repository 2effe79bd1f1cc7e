/*
 * Reads the whole prefix into a view, follows it with a watch, and sends the sessions' guarded
 * writes. WatchLoop runs on its own thread once Load has filled the first view; OnWatchMessage
 * feeds the follower's keys straight to it and queues the rest in m_arrived, one batch per
 * revision. Queued batches change m_view only when TakeRemote takes them. After a compacted watch,
 * ReadWhole builds a fresh view that is handed over through m_resynced. The follower is called
 * without m_mutex, and before the tree can see the same revisions.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include "server/base/result_codes.h"
#include "server/base/server_log.h"
#include "server/stores/etcd_store_impl.h"

namespace shd {
namespace etcd_detail {

// Fills the view from a single range answer, so every key belongs to the one revision in its
// header and a watch from revision + 1 misses nothing. A refusal fails at once; other failures are
// tried again every 100 ms until commitTimeoutMs has passed.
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
          // The follower is asked first, so a key it claims never reaches the tree's branches. A
          // key that matches no branch, such as the contended key, is passed over.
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

// A write of the sessions ordered with the tree's writes: it holds only while the head is as the
// view has it, and it puts the head (with a note of no changes) and this server's writer key, as
// a tree write does, so that every write of the tree is before or after it for every server.
int CEtcdStore::GuardedTxn(const json &compares, const json &ops, int64_t *revision) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::string &note = m_idleNote;
  // Tree commits draw from the same counter under the same lock, so a number found in the writer
  // key identifies exactly one write of this server.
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
  // Kept from before the lock is released, because the watch or another write may move the members
  // while the request travels. The answer must be judged against the values that were actually
  // compared.
  const int64_t viewHead = m_view.headRevision;
  const int64_t writer = m_writerRevision;
  lock.unlock();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_client.Options().commitTimeoutMs);
  json answer;
  std::string error;
  // Sending the same transaction again cannot apply it twice: the first success moves the head and
  // the writer key, so the compares of a second try fail.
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
      // If try one applied at revision 41 and its answer was lost, try two fails its compares but
      // reads our mark in the writer key, with mod revision 41. That is a success at 41, not at
      // the later revision in the header.
      if (value == mark) {
        applied = true;  // a try whose answer was lost
        appliedAt = writerNow;
      }
    }
  }
  lock.lock();
  if (!applied) {
    // With the head compared at 40 and now read at 42, the tree has moved: kConflict, and WaitView
    // waits for 42. If both keys are still where they were compared, only one of the caller's own
    // compares can have failed.
    if (headNow != viewHead || writerNow != writer) {
      m_viewNeed = std::max(m_viewNeed, headNow);
      return kConflict;
    }
    return kCompareFailed;
  }
  // Moving the view's revision makes TakeRemote skip the watch's echo of this write. No tree
  // change is skipped with it, since each tree write puts the head and the head compare held.
  m_view.revision = std::max(m_view.revision, appliedAt);
  m_view.headRevision = appliedAt;
  m_writerRevision = appliedAt;
  *revision = appliedAt;
  return kOk;
}

// Waits on the view itself, not on what the watch has queued, so another thread must call
// TakeRemote for the head to advance. A stop also ends the wait with true.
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
      // Counts the follower's events too, so a resumed watch does not bring them a second time.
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
      // Keys written by one transaction share a mod revision and arrive together: events at 12,
      // 12, 13 become two batches.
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
        // The value is the loser's writer key, a space and its retry time in milliseconds: one
        // ending in " 35" gives 35. The last space is used, so spaces in the prefix do no harm.
        const size_t space = value.rfind(' ');
        othersRetry = std::chrono::milliseconds(
            space == std::string::npos ? 0 : std::strtoll(value.c_str() + space + 1, nullptr, 10));
      }
    }
  }
  // Must come before the batches are queued below, since from then on the tree may notify changes
  // of these revisions.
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

// Runs until the destructor sets m_stop and joins. Each pass opens a watch at m_watchFrom, which
// OnWatchMessage advances, so a broken stream resumes after the last revision received.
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
      // If this read fails, m_watchFrom stays as it was, and the next pass starts again from the
      // same revision.
      if (ReadWhole(&view, &error)) {
        if (m_follower) m_follower->Reset(view.followed, view.revision);
        view.followed.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        // The new view already covers the queued batches. It goes to m_resynced rather than m_view
        // so that TakeRemote can report the resync to the tree.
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
      // Logs the first failure and then every 50th (counts 0, 50, 100), so a long outage does not
      // flood the log.
      if (failures++ % 50 == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        SHD_SLOG("%s: watch broken (%s): resuming from revision %lld", Describe().c_str(), error.c_str(),
                 static_cast<long long>(m_watchFrom));
      }
    }
    // Two short sleeps instead of one of 100 ms let a stop be noticed after at most about 50 ms.
    for (int i = 0; i < 2 && !m_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace etcd_detail
}  // namespace shd
