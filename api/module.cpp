// Loading and unloading the library. Static initialisation creates the API mutex and the two
// module-wide texts; the load hook fills the texts. The client manager is built by the first
// exported call and destroyed by the runtime at unload (its destructor stops its threads with
// bounded waits).
#include "api/api_frame.h"
#include "core/version_info.h"

namespace api {
namespace {

// Created during static initialisation (before the load hook and any exported call). It is never
// destroyed: a thread of the application that calls in while the process exits must still find a
// working lock rather than run unserialised.
platform::CRecursiveMutex *const g_hApiMutex = new (std::nothrow) platform::CRecursiveMutex();

__attribute__((constructor)) void OnLoad() {
  // Creating the texts here (first use) registers nothing for destruction; filling them must not
  // throw out of a load hook.
  platform::KeepThisModuleLoaded();
  try {
    versioninfo::FillModuleTexts();
  } catch (...) {
  }
}

}  // namespace

platform::CRecursiveMutex *ApiMutex() { return g_hApiMutex; }

}  // namespace api
