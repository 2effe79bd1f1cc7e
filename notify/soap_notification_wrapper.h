// A client of the notification service, used once per release to wake the library's own listener.
// Not thread-safe: one thread makes, uses and drops it.
#pragma once

#include <cstdint>
#include <string>

struct soap;

class CSOAPNotificationWrapper {
 public:
  // What Initialize and Notification return besides an answered result.
  enum : int {
    kOk = 0,      // set up; or sent and answered 0
    kFailed = 1,  // refused, or a local or transport failure
  };

  CSOAPNotificationWrapper() = default;
  virtual ~CSOAPNotificationWrapper();

  // 0 set up, 1 refused or failed. connectTimeout and ioTimeout in the runtime's convention.
  int Initialize(const std::string &endpoint, int connectTimeout, int ioTimeout, bool ssl, int compression,
                 const std::string &caFile);
  // Sends ns:Notification (empty data) or ns:RichNotification; 0 answered 0, 1 local or transport
  // failure, otherwise the answered result.
  int Notification(uint32_t callerId, uint32_t requestId, int32_t actionType, const char *parentPath,
                   const char *name, const char *data);

 private:
  struct soap *m_pSoap = nullptr;
  std::string m_sEndpoint;
  int m_iExchangeTimeout = 0;  // limit of one whole exchange, runtime convention (0: none)
};
