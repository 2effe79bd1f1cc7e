// The one object that owns the library's running state: the settings, the table of open
// connections keyed by caller ID, the notification queue, listener and manager. Built by the first
// exported call (GetInstance), released by the SHDC_Close that brings the init count to exactly 0
// (ReleaseAll), destroyed when the library is unloaded.
//
// Lock order: the API lock (held by every exported call), then m_hCountMutex (Init, Close and the
// whole of ReleaseAll), then m_hTableMutex (the caller table), then the mutex of the open caller
// IDs (also taken by the listening thread to check caller IDs), then a connection's own mutex or
// the notification manager's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SHDCli.h"
#include "core/settings.h"

class CSOAPClientWrapper;
class CNotificationCmdPtrList;
class CNotificationListener;
class CNotificationManager;

class CClientManager {
 public:
  virtual ~CClientManager();

  static CClientManager &GetInstance();

  // In the child of a fork, on its one thread (the fork handler): when the parent had built the
  // manager, the child forgets the parent's connections, threads and notification machinery.
  // Nothing is closed, freed or waited for: a connection may be in the middle of a call of a
  // parent's thread, a kept-alive connection and the listener's socket are the parent's, and the
  // threads do not exist in the child. From then on IsForkedChild is true, every exported call of
  // the child is answered at once and unloading stops nothing. When the parent had made no call,
  // there is nothing to forget and the child uses the library as a fresh process would. Touches no
  // lock.
  static void ForgetAfterFork();
  static bool IsForkedChild();

  void Init();
  void Close();
  bool IsReady() const { return m_bReady.load(); }

  // A new connection object set up from the settings, or nullptr when the manager is not ready.
  std::unique_ptr<CSOAPClientWrapper> CreateClient(const char *login, const char *password);
  // Sets up a temporary connection object from the settings, whatever the ready flag says.
  std::unique_ptr<CSOAPClientWrapper> CreateTemporaryClient(const char *login, const char *password);
  // The listener's URL, sent to the server with every connect.
  std::string GetCallerAddress() const;

  // The registered connection, or nullptr. The pointer stays valid while the caller holds the API
  // lock, because only exported calls remove connections.
  CSOAPClientWrapper *GetClient(uint32_t callerId);
  // Stores the object under its caller ID when the ID is not 0 and matches the object's own.
  void AddClient(uint32_t callerId, std::unique_ptr<CSOAPClientWrapper> client);
  // Destroys the connection object (nothing is sent) and forgets its notification requests.
  void RemoveClient(uint32_t callerId);

  uint32_t AddNotificationRequest(uint32_t callerId, const char *section, NotificationCallback callback,
                                  uint32_t &requestId);
  uint32_t AddNotificationRequestEx(uint32_t callerId, const char *section, int32_t when,
                                    NotificationCallback callback, uint32_t &requestId);
  uint32_t AddRichNotificationRequest(uint32_t callerId, const char *section, int32_t when,
                                      const char *requestedData, RichNotificationCallback callback,
                                      uint32_t &requestId);
  uint32_t RemoveNotificationRequest(uint32_t callerId, uint32_t requestId);
  uint32_t RemoveAllNotificationRequests(uint32_t callerId);

 private:
  CClientManager();
  void ReleaseAll();
  void StopThreads();
  void Shutdown() noexcept;

  int32_t m_iInitCount = 0;  // guarded by m_hCountMutex; no bounds
  // Caller table; owns the objects. Guarded by m_hTableMutex.
  std::map<uint32_t, std::unique_ptr<CSOAPClientWrapper>> m_Clients;
  std::mutex m_hTableMutex;
  // The IDs of the caller table, shared with the listening thread, which checks every incoming
  // notification against them and may outlive this object when its end wait timed out.
  struct OpenCallers;
  std::shared_ptr<OpenCallers> m_pOpenCallers;
  std::mutex m_hCountMutex;
  CClientSettings m_Settings;
  std::shared_ptr<CNotificationCmdPtrList> m_pQueue;
  std::unique_ptr<CNotificationListener> m_pListener;
  std::unique_ptr<CNotificationManager> m_pNotificationManager;
  std::atomic<bool> m_bReady{false};
};
