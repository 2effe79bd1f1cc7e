// shd-server's SOAP side: the connection loop and its workers (server/wire/connection_loop.h), TLS, the
// data file and the administration commands around one CRegistryTree and one CConnectionTable. A
// worker's serving of one request is in served_request.cpp, the administration commands, the data
// file's saves and the settings reload in admin_commands.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/sessions/connection_table.h"
#include "server/tree/registry_tree.h"
#include "server/base/result_codes.h"
#include "server/service/server_metrics.h"
#include "server/service/server_settings.h"
#include "server/wire/http_pages.h"

struct soap;
struct ssl_ctx_st;

namespace shd {

class CConnectionLoop;
struct LoopRequest;
struct LoopAnswer;

// Start, BoundPort and Stop are called by one controlling thread; the handlers (on the workers)
// use Tree(), Connections(), Settings(), Command() and RequestStop(), which are thread-safe.
class CRegistryServer {
 public:
  CRegistryServer();
  ~CRegistryServer();
  CRegistryServer(const CRegistryServer &) = delete;
  CRegistryServer &operator=(const CRegistryServer &) = delete;

  // Loads the data file (when set and present), binds, starts the threads. False with a message.
  bool Start(const CServerSettings &settings, std::string *error);
  // Stops accepting, finishes the requests in progress, ends the threads, closes every
  // connection and saves the data file. Safe to call twice, and without Start.
  void Stop();
  unsigned BoundPort() const { return m_port; }
  // The result of the data file save of the last Stop (kOk also when there is no data file): a
  // failure has been logged whatever the log setting, and the changes since the last good save
  // are lost.
  int FinalSaveResult() const { return m_finalSaveResult; }

  // Set by the administrative stop command (and by main on a signal); Stop() still has to be
  // called by the controlling thread.
  void RequestStop();
  bool WaitStopRequested(std::chrono::milliseconds timeout);

  // The server that serves a connection context (its handlers and hooks run on it).
  static CRegistryServer &Of(struct soap *soap);
  // A text that the answer being made on this context points to (a value, an XML subtree): it
  // lives until the answer is written, so a handler hands its text over without copying it into
  // the runtime's memory. One per context; the next request starts with it empty.
  static std::string &AnswerText(struct soap *soap);
  // Marks the request being served as made by a logged-in caller (its connection then gets the
  // larger back-pressure bounds).
  static void MarkTrusted(struct soap *soap);

  // Runs `body(tree, changes)`, a change of the tree, and queues the notifications of the changes
  // it reports (on kOk) in the order the changes were made, whatever the number of writers. Without
  // a store all of it runs under the publish mutex. With a private store the change is made and
  // handed to the tree's committer under the mutex, and its commit is waited for outside it (so
  // that concurrent writers share one commit); the committer queues the notifications of each
  // commit's changes, in order, before it answers their writers. With a shared store the change
  // is made under the mutex and committed outside it, and its notifications are queued once it
  // and every change before it are decided (by whichever writer decides last, so a writer may
  // answer before its notifications are queued). A change the store does not keep answers the
  // store's result and notifies nobody.
  template <class Body>
  int Publish(Body &&body) {
    std::vector<CTreeChange> changes;
    if (!m_tree->HasStore()) {
      std::lock_guard<std::mutex> lock(m_publishMutex);
      const int rc = body(*m_tree, &changes);
      if (rc == kOk) m_connections->Notify(changes);
      return rc;
    }
    if (!m_tree->HasSharedStore()) {
      CRegistryTree::CDeferredWrites writes(*m_tree);
      int rc = kOk;
      {
        std::lock_guard<std::mutex> lock(m_publishMutex);
        rc = body(*m_tree, &changes);
        if (rc != kOk) changes.clear();
        if (writes.HandOver(&changes) && !changes.empty()) m_connections->Notify(changes);
      }
      const int stored = writes.Wait();
      return rc == kOk ? stored : rc;
    }
    CRegistryTree::CDeferredWrites writes(*m_tree);
    std::vector<CTreeChange> remote;
    uint64_t turn = 0;
    int rc = kOk;
    {
      std::lock_guard<std::mutex> lock(m_publishMutex);
      // The turn's place is made before the change, so that once the change is made its turn
      // passes without allocating anything.
      const auto place = m_turns.emplace(m_publishTurns, CTurn()).first;
      try {
        rc = body(*m_tree, &changes);
        // Other servers' changes that the write applied first are heard before its own.
        m_tree->TakeRemoteChanges(&remote);
      } catch (...) {
        m_turns.erase(place);
        throw;
      }
      turn = m_publishTurns++;
    }
    const int stored = writes.Wait();
    if (rc == kOk) rc = stored;
    // Whoever holds the mutex queues the notifications of every change whose turn has come, so
    // that no writer waits for another.
    std::lock_guard<std::mutex> lock(m_publishMutex);
    CTurn &mine = m_turns.find(turn)->second;
    mine.decided = true;
    if (rc == kOk) mine.changes.swap(changes);
    if (!remote.empty()) {
      remote.insert(remote.end(), std::make_move_iterator(mine.changes.begin()),
                    std::make_move_iterator(mine.changes.end()));
      mine.changes.swap(remote);
    }
    for (auto next = m_turns.begin(); next != m_turns.end() && next->second.decided;
         next = m_turns.erase(next)) {
      try {
        if (!next->second.changes.empty()) m_connections->Notify(next->second.changes);
      } catch (...) {
        // Its notifications are lost, but the turn passes on, or no later change would notify.
      }
    }
    return rc;
  }

  // Re-reads the settings file: the users and, when TLS is on, the certificate and key (for
  // renewals), without dropping a connection. Other settings take effect at the next start. A
  // file that cannot be read or used keeps the old settings; both outcomes are logged. The keys it
  // applies are those the settings table marks as reloadable (ServerSettingKey::EReload); it names
  // every other changed key in a warning (ChangesNeedingRestart).
  void Reload(const std::string &configPath);

  using Status = HttpPageStatus;
  Status CurrentStatus();
  std::string MetricsText();
  CServerMetrics &Metrics() { return m_metrics; }

  CRegistryTree &Tree() { return *m_tree; }
  CConnectionTable &Connections() { return *m_connections; }
  const CServerSettings &Settings() const { return m_settings; }

  // ns:Command after its login check; `command` is an E_CommandType (registry/registry_service.h):
  // eCMDReset, eCMDStop, eCMDDump or eCMDReload; any other value answers kInvalidArgument.
  int Command(const char *login, const char *password, int command, const char *param);
  // The file a dump/reload parameter names inside the data folder; kRefusedParameter when it
  // would leave it (absolute, "..", ".", empty components) or when no data folder is set.
  static int ResolveDataPath(const std::string &folder, const std::string &defaultFile,
                             const std::string &param, std::string *path);

 private:
  // Runs one complete request on a worker's context.
  void ServeOne(unsigned worker, const LoopRequest &request, LoopAnswer *answer);
  // eCMDDump (dump) or eCMDReload with its parameter, after the login check.
  int DumpOrReload(const char *login, bool dump, const std::string &param);
  // The TLS context for a new connection (a renewed one once Reload has made it); null without TLS.
  ::ssl_ctx_st *CurrentTls();
  // Every 200 ms: joins the notification senders of closed connections and applies the
  // connection table's liveness rules.
  void HousekeepingLoop();
  // At a clean stop with shared sessions: hands this server's sessions to another server.
  void HandOverSessions();
  // Saves the tree to the data file; a failure at stop is logged even with the log off.
  int SaveDataFile(bool atStop = false);
  // Removes the temporary files that saves of the data file and of the default dump file left
  // when the process was killed in the middle of one (logged).
  void RemoveStaleSaves();

  CServerSettings m_settings;
  std::unique_ptr<CRegistryTree> m_tree;
  std::unique_ptr<CConnectionTable> m_connections;
  struct soap *m_listener = nullptr;
  unsigned m_port = 0;
  bool m_running = false;
  int m_finalSaveResult = kOk;

  std::unique_ptr<CConnectionLoop> m_loop;
  std::vector<struct soap *> m_workerContexts;  // one per worker, used by that worker only
  std::thread m_housekeeping;
  std::thread m_remoteThread;  // with a shared store: applies and notifies other servers' changes
  std::mutex m_housekeepingMutex;
  std::condition_variable m_housekeepingWake;
  std::atomic<bool> m_closing{false};  // set by Stop: housekeeping and the remote changes end

  std::mutex m_stopMutex;
  std::condition_variable m_stopWake;
  bool m_stopRequested = false;  // guarded by m_stopMutex

  // Held while a change is made and while notifications are queued (Publish), and around the
  // reset's closing of all connections. Lock order: m_publishMutex, m_fileMutex, the tree's lock,
  // the connection table's mutex.
  std::mutex m_publishMutex;
  // With a store: the turns of the changes, so that their notifications are queued in order.
  uint64_t m_publishTurns = 0;  // changes made so far; guarded by m_publishMutex
  struct CTurn {
    bool decided = false;              // its change is made and its store commit has answered
    std::vector<CTreeChange> changes;  // what it notifies (empty when it failed)
  };
  std::map<uint64_t, CTurn> m_turns;  // the turns not yet passed, by number; guarded by m_publishMutex
  std::mutex m_fileMutex;             // one dump, reload or data file save at a time

  CServerMetrics m_metrics;
  std::chrono::steady_clock::time_point m_startedAt;
  // A renewed TLS context waits here until the loop takes it for the next accepted connection;
  // the contexts it replaces stay until Stop, since connections being served still use them.
  std::mutex m_tlsMutex;
  ::ssl_ctx_st *m_pendingTls = nullptr;      // guarded by m_tlsMutex
  std::vector<::ssl_ctx_st *> m_retiredTls;  // guarded by m_tlsMutex
};

}  // namespace shd
