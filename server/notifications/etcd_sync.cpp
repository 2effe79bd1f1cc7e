/*
 * Waits for remote changes on the calling thread and applies them inside the server's Publish,
 * until told to stop.
 */
#include "server/notifications/etcd_sync.h"

#include "server/service/registry_server.h"
#include "server/base/server_log.h"

namespace shd {

void RunRemoteChanges(CRegistryServer &server, const std::atomic<bool> &stop) {
  CRegistryTree &tree = server.Tree();
  while (!stop.load()) {
    if (!tree.WaitRemoteChanges(200)) continue;
    // An exception leaving the thread's function would terminate the process; caught here, it ends
    // only this round.
    try {
      const int rc = server.Publish(
          [](CRegistryTree &t, std::vector<CTreeChange> *changes) { return t.ApplyRemoteChanges(changes); });
      if (rc != kOk) SHD_SLOG_ERROR("other servers' changes cannot be applied (result %d)", rc);
    } catch (...) {
      SHD_SLOG_ERROR("other servers' changes cannot be applied (out of memory)");
    }
  }
}

}  // namespace shd
