#include "core/client_manager.h"

#include <exception>
#include <locale>
#include <set>

#include "core/version_info.h"
#include "notify/notification_cmd_ptr_list.h"
#include "notify/notification_listener.h"
#include "notify/notification_manager.h"
#include "platform/platform.h"
#include "registry/soap_client_wrapper.h"
#include "registry/soap_setup.h"
#include "support/log_manager.h"
#include "support/result_codes.h"
#include "support/text_converter.h"

struct CClientManager::OpenCallers {
  std::mutex mutex;
  std::set<uint32_t> ids;

  bool Contains(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.count(id) != 0;
  }
};

namespace {
// Set once the manager is being built (by the first exported call, under the API lock, so never
// during a fork), never cleared.
std::atomic<bool> g_bBuilt{false};
// Set once in the child of a fork of a process whose manager was built, never cleared.
std::atomic<bool> g_bForkedChild{false};
}  // namespace

void CClientManager::ForgetAfterFork() {
  // A process that never called the library has nothing the child could share: the child's
  // first call builds a manager of its own.
  if (g_bBuilt.load()) g_bForkedChild.store(true);
}

bool CClientManager::IsForkedChild() { return g_bForkedChild.load(); }

CClientManager &CClientManager::GetInstance() {
  // Built by the first exported call, which holds the API lock. It is never freed: a notifying
  // thread that a timed-out end wait detached may still run a callback that calls in while the
  // process exits. At unload the guard only stops the threads, with the bounded waits of a release.
  static CClientManager *const instance = new CClientManager();
  static struct UnloadGuard {
    ~UnloadGuard() { instance->Shutdown(); }
  } guard;
  return *instance;
}

CClientManager::CClientManager()
    : m_pOpenCallers(std::make_shared<OpenCallers>()),
      m_pQueue(std::make_shared<CNotificationCmdPtrList>()),
      m_pListener(std::make_unique<CNotificationListener>()),
      m_pNotificationManager(std::make_unique<CNotificationManager>()) {
  g_bBuilt.store(true);
  CLogManager &log = CLogManager::GetInstance();
  m_bReady = true;

  m_Settings = CClientSettings::Read(CClientSettings::ChooseConfigPath(versioninfo::ModulePathText()));
  if (m_Settings.iLog != 0)
    log.Enable();
  else
    log.Disable();

  if (m_Settings.iWithSSL > 0) soapsetup::InitTls();  // before any of our threads can use TLS
  m_pQueue->SetLimits(static_cast<size_t>(m_Settings.iQueueMaxNotifications),
                      static_cast<size_t>(m_Settings.iQueueMaxBytes));

  if (!m_pNotificationManager->StartNotifying(m_pQueue)) m_bReady = false;

  CListenerOptions options;
  std::shared_ptr<OpenCallers> open = m_pOpenCallers;
  options.isCallerOpen = [open](uint32_t id) { return open->Contains(id); };
  options.sKeyPassword = m_Settings.sKeyPassword;
  options.sCAFile = m_Settings.sCAFile;
  if (!m_pListener->StartNotificationListening(m_Settings.sListenerAddress, m_Settings.uiListenerPort,
                                               m_Settings.iListenerTimeout, m_Settings.iWithSSL,
                                               m_Settings.iCompressionLevel, m_pQueue, std::move(options)))
    m_bReady = false;
}

CClientManager::~CClientManager() {
  Shutdown();
  std::lock_guard<std::mutex> lock(m_hTableMutex);
  m_Clients.clear();
}

void CClientManager::Shutdown() noexcept {
  // Unloaded without a release: no new connections, and the threads stop with the same bounded
  // waits (one that does not end in time is detached and keeps its shared state alive). The
  // connections stay: an application thread may still be inside a call on one. The child of a
  // fork has none of the threads and must not wake the parent's listener: it stops nothing.
  if (IsForkedChild()) return;
  m_bReady = false;
  try {
    StopThreads();
  } catch (...) {
  }
}

void CClientManager::Init() {
  std::lock_guard<std::mutex> lock(m_hCountMutex);
  ++m_iInitCount;
}

void CClientManager::Close() {
  if (IsForkedChild()) return;  // nothing of the parent's may be stopped or dropped
  std::lock_guard<std::mutex> lock(m_hCountMutex);
  if (--m_iInitCount == 0) ReleaseAll();
}

void CClientManager::StopThreads() {
  const int32_t timeout = m_Settings.iThreadWaitEndTimeout;
  m_pListener->StopNotificationListening();
  m_pNotificationManager->StopNotifying();
  platform::SleepMs(0);
  m_pListener->WaitNotificationListeningEnd(timeout);
  platform::SleepMs(0);
  m_pNotificationManager->WaitNotifyingEnd(timeout);
}

void CClientManager::ReleaseAll() {
  m_bReady = false;
  CTextConverter converter{std::locale()};
  try {
    StopThreads();
  } catch (const std::exception &e) {
    platform::DebugOutput(converter.Widen(std::string("ReleaseAll exception catched: '") + e.what() + "'"));
  } catch (...) {
    platform::DebugOutput(converter.Widen("ReleaseAll unknown exception catched"));
  }
  // What never reached a callback: refused while the queue was full, and left in it at the stop.
  const unsigned long long refused = m_pQueue->Refused();
  const size_t left = m_pQueue->Size();
  if (refused > 0 || left > 0)
    SHD_LOG("ReleaseAll() -> notifications dropped: %llu refused while the queue was full, %llu undelivered",
            refused, static_cast<unsigned long long>(left));
  std::map<uint32_t, std::unique_ptr<CSOAPClientWrapper>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_hTableMutex);
    dropped.swap(m_Clients);
    std::lock_guard<std::mutex> openLock(m_pOpenCallers->mutex);
    m_pOpenCallers->ids.clear();
  }
  // Destroyed in ascending caller ID order; nothing is sent to the server.
  for (auto &entry : dropped) entry.second.reset();
}

std::unique_ptr<CSOAPClientWrapper> CClientManager::CreateClient(const char *login, const char *password) {
  if (!IsReady()) return nullptr;
  return CreateTemporaryClient(login, password);
}

std::unique_ptr<CSOAPClientWrapper> CClientManager::CreateTemporaryClient(const char *login,
                                                                          const char *password) {
  auto client = std::make_unique<CSOAPClientWrapper>(login, password);
  // A refused or failed set-up leaves the object without a context: its first call returns
  // results::kNotInitialised.
  client->Initialize(m_Settings.sServerAddress, static_cast<uint16_t>(m_Settings.uiServerPort & 0xFFFF),
                     m_Settings.iServerTimeout, m_Settings.iRetryCount, m_Settings.iKeepAlive,
                     m_Settings.iWithSSL, m_Settings.iCompressionLevel, m_Settings.sCAFile);
  return client;
}

std::string CClientManager::GetCallerAddress() const { return m_pListener->GetURL(); }

CSOAPClientWrapper *CClientManager::GetClient(uint32_t callerId) {
  std::lock_guard<std::mutex> lock(m_hTableMutex);
  auto it = m_Clients.find(callerId);
  return it == m_Clients.end() ? nullptr : it->second.get();
}

void CClientManager::AddClient(uint32_t callerId, std::unique_ptr<CSOAPClientWrapper> client) {
  if (callerId == 0 || !client || client->GetCallerID() != callerId) return;
  std::lock_guard<std::mutex> lock(m_hTableMutex);
  m_Clients[callerId] = std::move(client);
  std::lock_guard<std::mutex> openLock(m_pOpenCallers->mutex);
  m_pOpenCallers->ids.insert(callerId);
}

void CClientManager::RemoveClient(uint32_t callerId) {
  std::unique_ptr<CSOAPClientWrapper> dropped;
  {
    std::lock_guard<std::mutex> lock(m_hTableMutex);
    auto it = m_Clients.find(callerId);
    if (it != m_Clients.end()) {
      dropped = std::move(it->second);
      m_Clients.erase(it);
    }
    std::lock_guard<std::mutex> openLock(m_pOpenCallers->mutex);
    m_pOpenCallers->ids.erase(callerId);
  }
  dropped.reset();
  m_pNotificationManager->RemoveAllRequests(callerId);
}

uint32_t CClientManager::AddNotificationRequest(uint32_t callerId, const char *section,
                                                NotificationCallback callback, uint32_t &requestId) {
  CSOAPClientWrapper *client = GetClient(callerId);
  if (client == nullptr) return results::kUnknownCaller;
  uint32_t result = client->AddNotification(section, requestId);
  if (result != results::kOk) return result;
  return m_pNotificationManager->AddRequest(callerId, requestId, callback);
}

uint32_t CClientManager::AddNotificationRequestEx(uint32_t callerId, const char *section, int32_t when,
                                                  NotificationCallback callback, uint32_t &requestId) {
  CSOAPClientWrapper *client = GetClient(callerId);
  if (client == nullptr) return results::kUnknownCaller;
  uint32_t result = client->AddNotificationEx(section, requestId, when);
  if (result != results::kOk) return result;
  return m_pNotificationManager->AddRequest(callerId, requestId, callback);
}

uint32_t CClientManager::AddRichNotificationRequest(uint32_t callerId, const char *section, int32_t when,
                                                    const char *requestedData,
                                                    RichNotificationCallback callback, uint32_t &requestId) {
  CSOAPClientWrapper *client = GetClient(callerId);
  if (client == nullptr) return results::kUnknownCaller;
  uint32_t result = client->AddRichNotification(section, requestId, when, requestedData);
  if (result != results::kOk) return result;
  return m_pNotificationManager->AddRichRequest(callerId, requestId, callback);
}

uint32_t CClientManager::RemoveNotificationRequest(uint32_t callerId, uint32_t requestId) {
  CSOAPClientWrapper *client = GetClient(callerId);
  if (client == nullptr) return results::kUnknownCaller;
  uint32_t result = client->RemoveNotification(requestId);
  if (result != results::kOk) return result;
  return m_pNotificationManager->RemoveRequest(callerId, requestId);
}

uint32_t CClientManager::RemoveAllNotificationRequests(uint32_t callerId) {
  CSOAPClientWrapper *client = GetClient(callerId);
  if (client == nullptr) return results::kUnknownCaller;
  uint32_t result = client->RemoveAllNotifications();
  if (result != results::kOk) return result;
  return m_pNotificationManager->RemoveAllRequests(callerId);
}
