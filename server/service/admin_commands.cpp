// The administrative side of CRegistryServer: the commands of ns:Command (reset, stop, dump,
// reload), the data file's saves, the settings reload, and the status the GET pages show.
#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "registry_server/RegistryH.h"
#include "server/base/server_log.h"
#include "server/service/registry_server.h"
#include "server/service/served_request.h"
#include "server/stores/save_files.h"
#include "server/wire/connection_loop.h"
#include "server/wire/tls_setup.h"

namespace shd {

int CRegistryServer::SaveDataFile(bool atStop) {
  if (m_settings.dataFile.empty()) return kOk;
  std::lock_guard<std::mutex> lock(m_fileMutex);
  errno = 0;
  const int rc = m_tree->SaveToFile(m_settings.dataFile);
  const int error = errno;
  if (rc != kOk && atStop) {
    // Said whatever the log setting. In memory this was the last chance for the changes since
    // the previous save; a durable store keeps every write, and only the data file is behind.
    const std::string lost =
        m_tree->HasStore()
            ? "nothing is lost, the " + m_settings.store +
                  " store keeps every write; the data file lacks the changes since its last save"
            : std::string("the changes since the last save are lost");
    CServerLog::Write(ELogLevel::eError, "cannot save data file %s at stop (result %d, %s): %s",
                      m_settings.dataFile.c_str(), rc, error != 0 ? std::strerror(error) : "no system error",
                      lost.c_str());
  } else if (rc != kOk) {
    SHD_SLOG_ERROR("cannot save data file %s (result %d)", m_settings.dataFile.c_str(), rc);
  }
  return rc;
}

void CRegistryServer::RemoveStaleSaves() {
  std::vector<std::string> files;
  if (!m_settings.dataFile.empty()) files.push_back(m_settings.dataFile);
  std::string dumpFile;
  if (ResolveDataPath(m_settings.dataFolder, m_settings.defaultDumpFile, "", &dumpFile) == kOk &&
      dumpFile != m_settings.dataFile) {
    files.push_back(dumpFile);
  }
  for (const std::string &file : files) {
    std::vector<std::string> removed, failed;
    RemoveStaleSaveFiles(file, &removed, &failed);
    for (const std::string &path : removed)
      SHD_SLOG("removed %s, left by a save that did not finish", path.c_str());
    for (const std::string &path : failed) {
      SHD_SLOG("cannot remove %s, left by a save that did not finish", path.c_str());
    }
  }
}

int CRegistryServer::ResolveDataPath(const std::string &folder, const std::string &defaultFile,
                                     const std::string &param, std::string *path) {
  if (folder.empty()) return kRefusedParameter;
  std::string base = folder;
  if (base.back() != '/') base.push_back('/');
  // "." (the data folder itself) names the default file too: the client library refuses an empty
  // parameter, so this is how its callers reach the default.
  if (param.empty() || param == ".") {
    if (defaultFile.empty()) return kRefusedParameter;
    *path = defaultFile[0] == '/' ? defaultFile : base + defaultFile;
    return kOk;
  }
  if (param[0] == '/') return kRefusedParameter;
  size_t start = 0;
  for (;;) {
    size_t slash = param.find('/', start);
    std::string part = param.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return kRefusedParameter;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7F) return kRefusedParameter;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *path = base + param;
  return kOk;
}

int CRegistryServer::Command(const char *login, const char *password, int command, const char *param) {
  int rc = m_connections->CheckAdministrator(login, password);
  if (rc != kOk) {
    SHD_SLOG("command %d refused for '%s' (result %d)", command, login ? login : "", rc);
    return rc;
  }
  // By the E_CommandType names; an int, since a value outside them (answered 108) is no enum value.
  switch (command) {
    case Registry::eCMDReset: {
      // The feed held: a write in flight queues its notifications before the connections
      // close, or finds none.
      auto hold = m_feed->Hold();
      m_connections->EndEverySession();
    }
      SHD_SLOG("reset by '%s': all connections closed", login);
      return kOk;
    case Registry::eCMDStop:
      SHD_SLOG("stop requested by '%s'", login);
      RequestStop();
      return kOk;
    case Registry::eCMDDump:
    case Registry::eCMDReload:
      return DumpOrReload(login, command == Registry::eCMDDump, param ? param : "");
    default:
      return kInvalidArgument;
  }
}

int CRegistryServer::DumpOrReload(const char *login, bool dump, const std::string &param) {
  const int command = dump ? Registry::eCMDDump : Registry::eCMDReload;
  std::string path;
  int rc = ResolveDataPath(m_settings.dataFolder, m_settings.defaultDumpFile, param, &path);
  if (rc != kOk && m_settings.dataFolder.empty()) {
    SHD_SLOG("command %d refused: no data folder is configured (set data_folder)", command);
    return rc;
  }
  if (rc != kOk) {
    SHD_SLOG("command %d refused: parameter '%s' leaves the data folder", command, param.c_str());
    return rc;
  }
  if (dump) {
    {
      std::lock_guard<std::mutex> lock(m_fileMutex);
      rc = m_tree->SaveToFile(path);
    }
    if (rc == kOk) rc = SaveDataFile();
  } else {
    // Its changes reach the notifications through the tree's change feed.
    std::lock_guard<std::mutex> lock(m_fileMutex);
    rc = m_tree->LoadFromFile(path, nullptr);
  }
  // The document text, the replaced tree and the runtime's request memory were freed in pieces
  // across the workers' heaps: give the free pages back, or each cycle would keep its peak.
  malloc_trim(0);
  SHD_SLOG("%s %s by '%s': result %d", dump ? "dump to" : "reload from", path.c_str(), login, rc);
  return rc;
}

void CRegistryServer::Reload(const std::string &configPath) {
  CServerSettings next;
  std::string error;
  if (!next.Load(configPath, &error)) {
    SHD_SLOG_ERROR("settings not reloaded, the old ones stay: %s", error.c_str());
    return;
  }
  std::string tlsNote;
  if (!m_settings.tlsPemFile.empty()) {
    if (next.tlsPemFile.empty()) {
      SHD_SLOG_ERROR(
          "settings not reloaded, the old ones stay: TLS cannot be switched off without a restart");
      return;
    }
    struct soap *scratch = soap_new();
    if (scratch == nullptr || !SetUpServerTls(scratch, next.tlsPemFile, next.tlsKeyPassword, &error)) {
      if (scratch != nullptr) ReleaseContext(scratch);
      SHD_SLOG_ERROR("settings not reloaded, the old ones stay: %s", error.c_str());
      return;
    }
    // The scratch context frees its reference when it goes; the listener keeps one of its own.
    SSL_CTX_up_ref(scratch->ctx);
    {
      std::lock_guard<std::mutex> lock(m_tlsMutex);
      if (m_pendingTls != nullptr) SSL_CTX_free(m_pendingTls);
      m_pendingTls = scratch->ctx;
    }
    ReleaseContext(scratch);
    tlsNote = ", TLS certificate and key from " + next.tlsPemFile;
  }
  m_connections->SetUsers(next.users);
  // The log's level and time stamps change at once; a level that hides info lines still lets this
  // reload's lines through, so the operator sees what happened.
  CServerLog::SetLevel(std::max(next.logLevel, ELogLevel::eInfo));
  CServerLog::SetTimestamps(next.logTimestamps);
  static const char *const kLevelNames[] = {"error", "warn", "info", "debug"};
  for (const std::string &warning : next.warnings) SHD_SLOG_WARN("%s", warning.c_str());
  SHD_SLOG("settings reloaded from %s: %zu users, log_level %s%s", configPath.c_str(), next.users.size(),
           kLevelNames[static_cast<int>(next.logLevel)], tlsNote.c_str());
  for (const std::string &change : next.ChangesNeedingRestart(m_settings))
    SHD_SLOG_WARN("settings reload: %s changed: needs a restart, the running value stays until then",
                  change.c_str());
  CServerLog::SetLevel(next.logLevel);
}

CRegistryServer::Status CRegistryServer::CurrentStatus() {
  Status status;
  status.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startedAt).count();
  status.store = m_settings.store;  // memory, sqlite or etcd: where the tree is kept
  status.callers = m_connections->ConnectionCount();
  status.tcpConnections = m_loop != nullptr ? m_loop->OpenConnections() : 0;
  return status;
}

std::string CRegistryServer::MetricsText() {
  const Status status = CurrentStatus();
  const CConnectionTable::SenderStats senders = m_connections->TotalSenderStats();
  CServerMetrics::Gauges gauges;
  gauges.callers = status.callers;
  gauges.tcpConnections = status.tcpConnections;
  gauges.pendingNotifications = senders.queued;
  gauges.droppedNotifications = senders.dropped;
  gauges.uptimeSeconds = status.uptimeSeconds;
  return m_metrics.Render(gauges);
}

}  // namespace shd

namespace Registry {

int ns__Command(struct soap *soap, char *login, char *password, enum E_CommandType command, char *param,
                struct ns__SimpleResult *result) {
  shd::CRegistryServer &server = shd::CRegistryServer::Of(soap);
  int rc = shd::kInternalError;
  try {
    rc = server.Command(login, password, static_cast<int>(command), param);
  } catch (...) {
    rc = shd::kInternalError;
  }
  server.Metrics().CountRequest("Command", rc);
  SHD_SLOG_DEBUG("Command by caller 0 from %s: result %d", soap->host, rc);  // as every handler logs
  result->ns__m_iResult = rc;
  return SOAP_OK;
}

}  // namespace Registry
