// A store kept in memory for the tree's store tests: it can refuse writes, hold a commit until
// released, and counts its commits.
#pragma once

#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

#include "server/base/result_codes.h"
#include "server/stores/tree_store.h"

namespace shd {
namespace test {

class CStoreDouble : public CTreeStore {
 public:
  int Load(std::vector<CStoreItem> *items) override {
    if (m_onLoad) m_onLoad();
    std::lock_guard<std::mutex> lock(m_mutex);
    items->clear();
    for (const auto &entry : m_items) items->push_back(entry.second);
    return kOk;
  }

  int Apply(const std::vector<CStoreStep> &steps) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_applies;
    m_wake.notify_all();
    const int number = m_applies;
    m_wake.wait(lock, [&] { return !m_held && number != m_heldApply; });
    if (m_failures > 0 || number == m_failingApply) {
      if (m_failures > 0) --m_failures;
      return kStoreError;
    }
    std::map<uint64_t, CStoreItem> next = m_items;
    for (const CStoreStep &step : steps) {
      if (step.kind == CStoreStep::kClear) next.clear();
      if (step.kind == CStoreStep::kRemove) next.erase(step.item.id);
      if (step.kind == CStoreStep::kPut) next[step.item.id] = step.item;
    }
    m_items.swap(next);
    return kOk;
  }

  std::string Describe() const override { return "store double"; }

  // Runs at the start of every Load (set it before the tree uses the double).
  void OnLoad(std::function<void()> hook) { m_onLoad = std::move(hook); }
  // The next `count` commits fail (and change nothing).
  void FailNext(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures = count;
  }
  // The commit that is the `number`th since the double was made (counting from 1) fails.
  void FailApply(int number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failingApply = number;
  }
  // While held, a commit waits inside Apply.
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = held;
    m_wake.notify_all();
  }
  // The commit that is the `number`th since the double was made waits inside Apply until
  // HoldApply(0).
  void HoldApply(int number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldApply = number;
    m_wake.notify_all();
  }
  // Waits (at most 30 s) until `count` commits have begun; false on time-out.
  bool WaitApplies(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::seconds(30), [&] { return m_applies >= count; });
  }
  int Applies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applies;
  }
  std::map<uint64_t, CStoreItem> Items() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }
  void SetItems(std::map<uint64_t, CStoreItem> items) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items = std::move(items);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::map<uint64_t, CStoreItem> m_items;
  int m_failures = 0;
  int m_applies = 0;
  int m_failingApply = 0;  // 0: none
  bool m_held = false;
  int m_heldApply = 0;  // 0: none
  std::function<void()> m_onLoad;
};

// Every field of every record alike (ids, parents, orders, names, types, values, owners, rights).
inline void ExpectSameRecords(const std::map<uint64_t, CStoreItem> &a,
                              const std::map<uint64_t, CStoreItem> &b) {
  ASSERT_EQ(a.size(), b.size());
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    const CStoreItem &p = x->second, &q = y->second;
    EXPECT_TRUE(p.id == q.id && p.parent == q.parent && p.order == q.order && p.name == q.name &&
                p.isValue == q.isValue && p.type == q.type && p.value == q.value && p.owner == q.owner &&
                p.hasRights == q.hasRights && p.rights == q.rights)
        << "record " << p.id << " (" << p.name << ") against " << q.id << " (" << q.name << ")";
  }
}

}  // namespace test
}  // namespace shd
