// The shared store of shd-server on etcd: several servers on the same endpoints and prefix
// serve one tree. Keys under the prefix:
//   <prefix>item/<16 hex digits of the id>   one tree item (a field list, see etcd_store.cpp)
//   <prefix>head                             the note of the last write (its changes); every
//                                            write puts it, so its mod revision orders writes
//   <prefix>writer/<random id>               the last commit number of one running server
#pragma once

#include <memory>
#include <string>

#include "server/stores/etcd_client.h"
#include "server/stores/tree_store.h"

namespace shd {

// Connects to etcd and reads nothing yet (the tree's AttachStore loads). Null with a message when
// the options cannot work (no endpoint, an empty prefix).
std::unique_ptr<CTreeStore> OpenEtcdStore(const CEtcdOptions &options, std::string *error);

}  // namespace shd
