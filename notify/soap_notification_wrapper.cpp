/*
 * Sends one change message over a gSOAP client context and gives back the number the peer
 * answered. Initialize has to come first: it checks the endpoint, creates the context and sets its
 * guard, timeouts, namespaces, compression and TLS, and it folds the two timeouts into one limit
 * for the whole exchange. Notification then reads the stored endpoint, context and limit, chooses
 * the plain or the rich message by whether there is data, and passes the call to
 * soapsetup::RunCall with callbacks that store the answer or log the fault. The context belongs to
 * the object and goes with it.
 */
#include "notify/soap_notification_wrapper.h"

#include "notify/NotificationH.h"
#include "registry/soap_setup.h"
#include "support/log_manager.h"

// Defined with the service's generated tables in notification_listener.cpp.
extern SOAP_NMAC struct Namespace Notification_namespaces[];

CSOAPNotificationWrapper::~CSOAPNotificationWrapper() {
  soapsetup::FreeContext(m_pSoap);
  m_pSoap = nullptr;
}

int CSOAPNotificationWrapper::Initialize(const std::string &endpoint, int connectTimeout, int ioTimeout,
                                         bool ssl, int compression, const std::string &caFile) {
  if (m_pSoap != nullptr) return kOk;
  // Only emptiness and a missing colon are checked: "localhost" is refused, while "localhost:8080"
  // passes.
  if (endpoint.empty() || endpoint.find(':') == std::string::npos) {
    SHD_LOG("Notification: invalid client endpoint rejected: '%s'", endpoint.c_str());
    return kFailed;
  }
  m_sEndpoint = endpoint;
  m_pSoap = soap_new();
  if (m_pSoap == nullptr) {
    SHD_LOG("Notification: soap struct allocation error");
    return kFailed;
  }
  if (soapsetup::ApplyAttributeGuard(m_pSoap) != SOAP_OK) {
    // Resetting the pointer matters: a later Initialize would otherwise take the early return
    // above and report success.
    soapsetup::FreeContext(m_pSoap);
    m_pSoap = nullptr;
    SHD_LOG("Notification: soap struct allocation error");
    return kFailed;
  }
  soapsetup::ApplyCommon(m_pSoap);
  soapsetup::ApplyTimeouts(m_pSoap, connectTimeout, ioTimeout);
  // The whole exchange gets the connect time plus the send-and-answer time, however the peer
  // drips its bytes (no limit when the latter is none).
  if (ioTimeout != 0) {
    // The sum is in microseconds. The runtime reads a negative timeout as microseconds and a
    // positive one as seconds, so a sum that fits an int stays exact: 5 s and 10 s give 15000000,
    // stored as -15000000. A sum of 3000 s would not fit, so it is stored as 3000 whole seconds.
    int64_t limit =
        (soapsetup::TimeoutDuration(connectTimeout) + soapsetup::TimeoutDuration(ioTimeout)).count();
    m_iExchangeTimeout = limit < 2000000000 ? -static_cast<int>(limit) : static_cast<int>(limit / 1000000);
  }
  soap_set_namespaces(m_pSoap, Notification_namespaces);
  // The level only switches compression on; the call itself always uses level 1.
  if (compression > 0) soapsetup::ApplyCompression(m_pSoap, 1);
  if (ssl && soapsetup::ApplyTlsClient(m_pSoap, caFile) != SOAP_OK) {
    SHD_LOG("SOAPNotificationClient Initialize error: soap ssl error");
    return kFailed;
  }
  return kOk;
}

int CSOAPNotificationWrapper::Notification(uint32_t callerId, uint32_t requestId, int32_t actionType,
                                           const char *parentPath, const char *name, const char *data) {
  // The generated calls take char* but never write through them.
  char *path = const_cast<char *>(parentPath != nullptr ? parentPath : "");
  char *item = const_cast<char *>(name != nullptr ? name : "");
  char *extra = const_cast<char *>(data != nullptr ? data : "");
  auto type = static_cast<Notification::E_SharedDataActionType>(actionType);
  struct soap *soap = m_pSoap;
  const char *endpoint = m_sEndpoint.c_str();
  int result = kOk;
  // One attempt: the wake-up it serves is not worth a second one.
  switch (soapsetup::RunCall<Notification::ns__SimpleResult>(
      soap, soapsetup::CallLimits{1, 0, m_iExchangeTimeout},
      [&](Notification::ns__SimpleResult *response) {
        // Null data was replaced by an empty text above, so null and "" both take the plain
        // message.
        if (*extra == '\0')
          return Notification::soap_call_ns__Notification(soap, endpoint, nullptr, callerId, requestId, type,
                                                          path, item, response);
        return Notification::soap_call_ns__RichNotification(soap, endpoint, nullptr, callerId, requestId,
                                                            type, path, item, extra, response);
      },
      [&](const Notification::ns__SimpleResult &response) {
        result = response.ns__m_iResult;
        if (result != 0) SHD_LOG("Notification error: server error %d", result);
      },
      [&] { SHD_LOG("Notification error: soap error '%s'", soapsetup::FaultText(soap).c_str()); })) {
    case soapsetup::CallStatus::kNoContext:
      SHD_LOG("Notification error: missing initialisation");
      return kFailed;
    case soapsetup::CallStatus::kNoResponse:
      SHD_LOG("Notification error: allocation error");
      return kFailed;
    case soapsetup::CallStatus::kFailed:
      return kFailed;
    case soapsetup::CallStatus::kAnswered:
      break;
  }
  return result;
}
