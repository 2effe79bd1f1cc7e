// The thread of a server on a shared store that brings other servers' writes into its tree and
// notifies its own watchers of them, in the store's order.
#pragma once

#include <atomic>

namespace shd {

class CRegistryServer;

// Runs until `stop` is true (looked at every 200 ms).
void RunRemoteChanges(CRegistryServer &server, const std::atomic<bool> &stop);

}  // namespace shd
