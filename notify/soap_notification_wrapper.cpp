#include "notify/soap_notification_wrapper.h"

#include "notify/NotificationH.h"
#include "registry/soap_client_wrapper.h"
#include "registry/soap_setup.h"
#include "support/log_manager.h"

// Defined with the service's generated tables in notification_listener.cpp.
extern SOAP_NMAC struct Namespace Notification_namespaces[];

CSOAPNotificationWrapper::~CSOAPNotificationWrapper() {
  if (m_pSoap == nullptr) return;
  // Closing a TLS connection writes a last record to the peer.
  soapsetup::WithoutSigPipe([this] {
    soap_destroy(m_pSoap);
    soap_end(m_pSoap);
    soap_free(m_pSoap);
    return 0;
  });
  m_pSoap = nullptr;
}

int CSOAPNotificationWrapper::Initialize(const std::string &endpoint, int connectTimeout, int ioTimeout,
                                         bool ssl, int compression, const std::string &caFile) {
  if (m_pSoap != nullptr) return 0;
  if (endpoint.empty() || endpoint.find(':') == std::string::npos) {
    SHD_LOG("Notification: invalid client endpoint rejected: '%s'", endpoint.c_str());
    return 1;
  }
  m_sEndpoint = endpoint;
  m_pSoap = soap_new();
  if (m_pSoap == nullptr) {
    SHD_LOG("Notification: soap struct allocation error");
    return 1;
  }
  if (soapsetup::ApplyAttributeGuard(m_pSoap) != SOAP_OK) {
    soap_free(m_pSoap);
    m_pSoap = nullptr;
    SHD_LOG("Notification: soap struct allocation error");
    return 1;
  }
  soapsetup::ApplyCommon(m_pSoap);
  soapsetup::ApplyTimeouts(m_pSoap, connectTimeout, ioTimeout);
  // The whole exchange gets the connect time plus the send-and-answer time, however the peer
  // drips its bytes (no limit when the latter is none).
  if (ioTimeout != 0) {
    int64_t limit = (soapsetup::TimeoutDuration(connectTimeout) + soapsetup::TimeoutDuration(ioTimeout)).count();
    m_iExchangeTimeout = limit < 2000000000 ? -static_cast<int>(limit) : static_cast<int>(limit / 1000000);
  }
  soap_set_namespaces(m_pSoap, Notification_namespaces);
  // The level only switches compression on; the call itself always uses level 1.
  if (compression > 0) soapsetup::ApplyCompression(m_pSoap, 1);
  if (ssl && soapsetup::ApplyTlsClient(m_pSoap, caFile) != SOAP_OK) {
    SHD_LOG("SOAPNotificationClient Initialize error: soap ssl error");
    return 1;
  }
  return 0;
}

int CSOAPNotificationWrapper::Notification(uint32_t callerId, uint32_t requestId, int32_t actionType,
                                           const char *parentPath, const char *name, const char *data) {
  if (m_pSoap == nullptr) {
    SHD_LOG("Notification error: missing initialisation");
    return 1;
  }
  struct soap *soap = m_pSoap;
  Notification::ns__SimpleResult *response = Notification::soap_new_ns__SimpleResult(soap);
  if (response == nullptr) {
    SHD_LOG("Notification error: allocation error");
    return 1;
  }
  // The generated calls take char* but never write through them.
  char *path = const_cast<char *>(parentPath != nullptr ? parentPath : "");
  char *item = const_cast<char *>(name != nullptr ? name : "");
  char *extra = const_cast<char *>(data != nullptr ? data : "");
  auto type = static_cast<Notification::E_SharedDataActionType>(actionType);
  const char *endpoint = m_sEndpoint.c_str();
  soapsetup::ResetAttributeGuard(soap);
  int err;
  {
    soapsetup::CExchangeDeadline deadline(soap, m_iExchangeTimeout);
    soapsetup::WithoutSigPipe([&]() {
      if (*extra == '\0')
        return Notification::soap_call_ns__Notification(soap, endpoint, nullptr, callerId, requestId, type,
                                                        path, item, response);
      return Notification::soap_call_ns__RichNotification(soap, endpoint, nullptr, callerId, requestId, type,
                                                          path, item, extra, response);
    });
    err = deadline.ReportExpiry();
  }
  if (soapsetup::AttributeGuardTripped(soap)) err = soapsetup::ReportRefusedAnswer(soap);
  int result = 0;
  if (err != SOAP_OK) {
    SHD_LOG("Notification error: soap error '%s'", CSOAPClientWrapper::GetFaultText(soap).c_str());
    result = 1;
  } else if (response->ns__m_iResult != 0) {
    result = response->ns__m_iResult;
    SHD_LOG("Notification error: server error %d", result);
  }
  soap_destroy(soap);
  soap_end(soap);
  return result;
}
