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

#include "server/base/result_codes.h"
#include "server/notifications/change_feed.h"
#include "server/sessions/connection_table.h"
#include "server/sessions/session_store.h"
#include "server/tree/registry_tree.h"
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
  // The steps of Start: the tree on its store with the sessions and the change feed beside it,
  // the listening context, the workers and their loop, the threads around them.
  bool OpenTree(std::string *error);
  bool OpenListener(std::string *error);
  bool StartLoop(std::string *error);
  void StartHousekeeping();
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
  // The sessions kept in a shared store (null: the connection table keeps them): opened beside
  // the tree's store, which feeds them, so they go after the tree.
  std::unique_ptr<CSessionStore> m_sessions;
  std::unique_ptr<CRegistryTree> m_tree;
  std::unique_ptr<CConnectionTable> m_connections;
  // The tree's changes to the connection table's notifications; on a shared store it also
  // brings in the other servers' changes.
  std::unique_ptr<CChangeFeed> m_feed;
  struct soap *m_listener = nullptr;
  unsigned m_port = 0;
  bool m_running = false;
  int m_finalSaveResult = kOk;

  std::unique_ptr<CConnectionLoop> m_loop;
  std::vector<struct soap *> m_workerContexts;  // one per worker, used by that worker only
  std::thread m_housekeeping;
  std::mutex m_housekeepingMutex;
  std::condition_variable m_housekeepingWake;
  std::atomic<bool> m_closing{false};  // set by Stop: housekeeping ends

  std::mutex m_stopMutex;
  std::condition_variable m_stopWake;
  bool m_stopRequested = false;  // guarded by m_stopMutex

  // One dump, reload or data file save at a time. Lock order: m_fileMutex, the tree's locks, the
  // change feed's, the connection table's mutex.
  std::mutex m_fileMutex;

  CServerMetrics m_metrics;
  std::chrono::steady_clock::time_point m_startedAt;
  // A renewed TLS context waits here until the loop takes it for the next accepted connection;
  // the contexts it replaces stay until Stop, since connections being served still use them.
  std::mutex m_tlsMutex;
  ::ssl_ctx_st *m_pendingTls = nullptr;      // guarded by m_tlsMutex
  std::vector<::ssl_ctx_st *> m_retiredTls;  // guarded by m_tlsMutex
};

}  // namespace shd
