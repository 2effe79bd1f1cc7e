// What shd-server's tree starts from: the store the settings name, or the data file.
#pragma once

#include <memory>
#include <string>

#include "server/sessions/session_store.h"
#include "server/stores/etcd_client.h"
#include "server/tree/registry_tree.h"
#include "server/service/server_settings.h"

namespace shd {

// store = memory: the data file, when set and present, is loaded into `tree`.
// store = sqlite: the store is opened (created when missing) and attached to `tree`; a store
// holding records gives the tree; a new one takes in the data file of a server that had no store
// (when there is one, once, said in the log), else an empty tree.
// store = etcd: the same with the etcd store (a prefix holding no item is a new store), and, given
// `sessions`, the sessions kept in etcd are opened beside it into `*sessions` (they must outlive
// the tree, whose store feeds them; they stay null with the other stores). False with a message
// when the start must fail (a data file or store that cannot be read: starting empty would
// overwrite it).
bool LoadStartTree(const CServerSettings &settings, CRegistryTree *tree, std::string *error,
                   std::unique_ptr<CSessionStore> *sessions = nullptr);

// The etcd connection the settings describe.
CEtcdOptions EtcdOptionsOf(const CServerSettings &settings);

}  // namespace shd
