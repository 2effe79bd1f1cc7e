// Loading and unloading the library. Static initialisation creates the API mutex and the two
// module-wide texts; the load hook fills the texts and registers the fork handlers. The client manager is
// built by the first exported call and destroyed by the runtime at unload (its destructor stops its threads
// with bounded waits).
#include "api/api_frame.h"
#include "core/version_info.h"
#include "platform/socket_deadline.h"

namespace api {
namespace {

// Created during static initialisation (before the load hook and any exported call). It is never
// destroyed: a thread of the application that calls in while the process exits must still find a
// working lock rather than run unserialised.
platform::CRecursiveMutex *const g_hApiMutex = new (std::nothrow) platform::CRecursiveMutex();

// fork(): the forking thread takes the API lock first, so that no other thread is inside a call
// when the process is copied; the parent then goes on as before. The child renews the lock
// (whoever held it in the parent cannot release it there), forgets the deadline watchdog and, if
// the parent had made a call, the client manager's connections and threads without touching them,
// and then answers every call at once.
void PrepareFork() {
  if (g_hApiMutex != nullptr) g_hApiMutex->Lock();
}

void ResumeParent() {
  if (g_hApiMutex != nullptr) g_hApiMutex->Unlock();
}

void StartChild() {
  if (g_hApiMutex != nullptr) g_hApiMutex->RenewInForkedChild();
  platform::CSocketDeadline::ForgetAfterFork();
  CClientManager::ForgetAfterFork();
}

__attribute__((constructor)) void OnLoad() {
  // One registration, so that the three steps keep their order whatever else registers.
  platform::RegisterForkHandlers(&PrepareFork, &ResumeParent, &StartChild);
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
