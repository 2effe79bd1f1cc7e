/*
 * Fills the registry tree when the server starts, from a plain data file or from a persistent
 * store, as the settings choose. With sqlite or etcd the store is opened first and then handed to
 * the tree, which loads its items. Items already in the store win: the data file is read only when
 * the store turns out empty, as a one-time import. With etcd, a session store that shares the tree
 * store's connection to the cluster can be handed back too. A false return means the start failed.
 */
#include "server/service/tree_startup.h"

#include <sys/stat.h>

#include "server/base/server_log.h"
#include "server/sessions/etcd_sessions.h"
#include "server/stores/etcd_store.h"
#include "server/stores/tree_store.h"
#include "server/tree/change_note.h"

namespace shd {

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Anything but "normal" or "off" gives full sync, so an unexpected text falls to the strictest
// mode.
StoreSync SyncOf(const std::string &text) {
  if (text == "normal") return StoreSync::kNormal;
  if (text == "off") return StoreSync::kOff;
  return StoreSync::kFull;
}

// A data file that is not set or not there counts as success and leaves the tree as it is; only a
// file that exists but fails to load is an error.
bool LoadDataFile(const CServerSettings &settings, CRegistryTree *tree, std::string *error) {
  if (settings.dataFile.empty()) return true;
  if (!Exists(settings.dataFile)) {
    SHD_SLOG("data file %s missing: starting with an empty tree", settings.dataFile.c_str());
    return true;
  }
  int rc = tree->LoadFromFile(settings.dataFile, nullptr);
  if (rc != kOk) {
    // Starting empty would overwrite the file at the next stop.
    *error = "cannot load data file " + settings.dataFile + " (result " + std::to_string(rc) + ")";
    return false;
  }
  SHD_SLOG("data file %s loaded", settings.dataFile.c_str());
  return true;
}

}  // namespace

CEtcdOptions EtcdOptionsOf(const CServerSettings &settings) {
  CEtcdOptions options;
  options.endpoints = settings.etcdEndpoints;
  options.prefix = settings.etcdPrefix;
  options.caFile = settings.etcdCaFile;
  options.certFile = settings.etcdCertFile;
  options.keyFile = settings.etcdKeyFile;
  options.user = settings.etcdUser;
  options.password = settings.etcdPassword;
  options.requestTimeoutMs = static_cast<int>(settings.etcdTimeoutMs);
  options.commitTimeoutMs = static_cast<int>(settings.etcdCommitTimeoutMs);
  options.maxTxnOps = settings.etcdMaxTxnOps;
  options.maxRequestBytes = settings.etcdMaxRequestBytes;
  options.sessionLeaseTtl = settings.sessionLeaseTtl;
  // The idle note is the encoding of an empty range of changes, so it has the same format as a
  // note that carries some.
  const std::vector<CTreeChange> none;
  options.idleNote = EncodeChangeNote(none.begin(), none.end());
  return options;
}

namespace {

// The etcd store, with the sessions beside it (they follow their keys under its prefix) when
// the settings keep them in etcd.
std::unique_ptr<CTreeStore> OpenEtcd(const CServerSettings &settings,
                                     std::unique_ptr<CSessionStore> *sessions, std::string *error) {
  const CEtcdOptions options = EtcdOptionsOf(settings);
  std::unique_ptr<CEtcdTreeStore> store = OpenEtcdStore(options, error);
  // On these early returns *sessions stays untouched, so the caller can tell from it whether etcd
  // keeps the sessions.
  if (!store || sessions == nullptr || options.sessionLeaseTtl <= 0) return store;
  // Both callbacks keep this bare pointer while ownership of the store goes to the caller, so the
  // store must outlive the sessions.
  CEtcdTreeStore *shared = store.get();
  auto etcdSessions = std::make_unique<CEtcdSessions>(
      options, shared->WriterName(), options.sessionLeaseTtl,
      [shared](const nlohmann::json &compares, const nlohmann::json &ops, int64_t *revision) {
        return shared->GuardedTxn(compares, ops, revision);
      },
      [shared](int timeoutMs) { return shared->WaitView(timeoutMs); });
  // Must come before the move below, after which etcdSessions is null.
  shared->Follow(etcdSessions.get());
  *sessions = std::move(etcdSessions);
  return store;
}

}  // namespace

bool LoadStartTree(const CServerSettings &settings, CRegistryTree *tree, std::string *error,
                   std::unique_ptr<CSessionStore> *sessions) {
  if (settings.store != "sqlite" && settings.store != "etcd") return LoadDataFile(settings, tree, error);
  const bool etcd = settings.store == "etcd";
  std::unique_ptr<CTreeStore> store =
      etcd ? OpenEtcd(settings, sessions, error)
           : OpenSqliteStore(settings.StoreFile(), SyncOf(settings.sync), error);
  if (!store) return false;
  // Taken now because the move into AttachStore leaves `store` null, while the messages below
  // still need the name.
  const std::string path = etcd ? store->Describe() : settings.StoreFile();
  const std::string how = etcd ? std::string() : " (sync " + settings.sync + ")";
  size_t loaded = 0;
  int rc = tree->AttachStore(std::move(store), &loaded);
  if (rc != kOk) {
    *error = "cannot load store " + path + " (result " + std::to_string(rc) + ")";
    return false;
  }
  if (loaded > 0) {
    SHD_SLOG("store %s loaded: %zu items%s", path.c_str(), loaded, how.c_str());
    return true;
  }
  if (!settings.dataFile.empty() && Exists(settings.dataFile)) {
    rc = tree->LoadFromFile(settings.dataFile, nullptr);
    if (rc != kOk) {
      *error = "cannot import data file " + settings.dataFile + " into store " + path + " (result " +
               std::to_string(rc) + ")";
      return false;
    }
    SHD_SLOG("data file %s imported into the new store %s: %zu items", settings.dataFile.c_str(),
             path.c_str(), tree->NodeCount());
    return true;
  }
  // Reached only with an empty store and no data file to import; a store that cannot be written
  // stops the start here.
  rc = tree->StoreWholeTree();
  if (rc != kOk) {
    *error = "cannot write store " + path + " (result " + std::to_string(rc) + ")";
    return false;
  }
  SHD_SLOG("store %s created: starting with an empty tree%s", path.c_str(), how.c_str());
  return true;
}

}  // namespace shd
