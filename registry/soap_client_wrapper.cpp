/*
 * Builds, guards and tears down one connection to the registry server and sends its directory,
 * notification and administration requests. The constructor only stores the credentials;
 * Initialize creates the SOAP context, without which operations return 3. Connect then obtains the
 * caller ID, kept in m_Authentication for later requests that carry authentication data. The
 * operations share one context and its mutex, so requests on an object run one after another.
 */
#include "registry/soap_client_wrapper.h"

#include <utility>

#include "registry/soap_client_call.h"
#include "registry/soap_setup.h"
#include "support/log_manager.h"
#include "support/result_codes.h"

#include "registry_client/Registry.nsmap"

using namespace Registry;
using namespace clientcall;

CSOAPClientWrapper::CSOAPClientWrapper(const char *login, const char *password)
    : m_uiMaxAnswerBytes(soapsetup::kMaxAnswerBytes) {
  m_Authentication.sLogin = CopyBytes(login);
  m_Authentication.sPassword = CopyBytes(password);
}

CSOAPClientWrapper::~CSOAPClientWrapper() {
  // Waits for an operation that still runs on another thread; nothing is sent to the server.
  std::lock_guard<std::mutex> lock(m_hMutex);
  if (m_pSoap != nullptr) {
    // Closing a kept-alive TLS connection writes a last record to the peer and may wait for the
    // peer's: no longer than an exchange.
    soapsetup::CExchangeDeadline closing(m_pSoap, m_iTimeout);
    // The deadline object must exist while the context is freed: the hook that closes the socket
    // finds it through the calling thread's slot and detaches the socket first.
    soapsetup::FreeContext(m_pSoap);
    m_pSoap = nullptr;
  }
}

uint32_t CSOAPClientWrapper::Initialize(const std::string &address, uint16_t port, int32_t timeout,
                                        int32_t retry, int32_t keepAlive, int32_t ssl, int32_t compression,
                                        const std::string &caFile) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  // An existing context counts as set up, so different arguments in a later call are ignored.
  // After a result of 1 or 2 the pointer is null and Initialize can be tried again.
  if (m_pSoap != nullptr) return results::kOk;
  if (address.empty() || port == 0) {
    SHD_LOG("SOAPClient Initialize error: invalid server params rejected");
    return results::kInvalidArgument;
  }
  m_sEndpoint = soapsetup::Endpoint(ssl > 0, address, port);
  m_pSoap = soap_new();
  if (m_pSoap == nullptr) {
    SHD_LOG("SOAPClient Initialize error: soap allocation error");
    return results::kAllocation;
  }
  // The guard wraps the receive functions the new context has at this point. On failure the
  // pointer must return to null, or the next Initialize would return 0 and the destructor would
  // free the context twice.
  if (soapsetup::ApplyAttributeGuard(m_pSoap) != SOAP_OK) {
    soapsetup::FreeContext(m_pSoap);
    m_pSoap = nullptr;
    SHD_LOG("SOAPClient Initialize error: soap allocation error");
    return results::kAllocation;
  }
  uint32_t result = results::kOk;
  m_iRetry = retry;
  m_iTimeout = timeout;
  soapsetup::ApplyCommon(m_pSoap);
  // The connect time-out also bounds each send and each wait for the answer, and each attempt as a
  // whole (soapsetup::RunCall), so that a server that stops answering or drips its answer cannot
  // hold the connection's mutex (and the library's lock) longer than that.
  soapsetup::ApplyTimeouts(m_pSoap, timeout, timeout);
  soapsetup::ApplyAnswerLimit(m_pSoap, m_uiMaxAnswerBytes);
  // Replaces the runtime's default table, which belongs to another service, with the one for these
  // requests.
  soap_set_namespaces(m_pSoap, Registry_namespaces);
  if (compression > 0) {
    SHD_LOG("SOAPClient Initialize: Compression activated");
    soapsetup::ApplyCompression(m_pSoap, compression);
  }
  if (ssl > 0) {
    SHD_LOG("SOAPClient Initialize: SSL activated");
    // A failure is only noted in result and the set-up goes on. The context can be kept because
    // ApplyTlsClient has then installed a handshake function that refuses every connection.
    if (soapsetup::ApplyTlsClient(m_pSoap, caFile) != SOAP_OK) {
      SHD_LOG("SOAPClient Initialize error: soap ssl error");
      result = results::kNotAvailable;
    }
  }
  // Only the value 1 turns this on, whereas ssl and compression accept any number above 0: a
  // keepAlive of 2 leaves it off.
  if (keepAlive == 1) {
    SHD_LOG("SOAPClient Initialize: Keep alive activated");
    soap_set_imode(m_pSoap, SOAP_IO_KEEPALIVE);
    soap_set_omode(m_pSoap, SOAP_IO_KEEPALIVE);
  }
  return result;
}

// The limit is stored as well as applied, since before Initialize there is no context to change.
void CSOAPClientWrapper::SetMaxAnswerBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  m_uiMaxAnswerBytes = bytes;
  if (m_pSoap != nullptr) soapsetup::ApplyAnswerLimit(m_pSoap, bytes);
}

// Takes the mutex, so it can wait as long as a request on another thread runs. The ID is 0 until a
// Connect has succeeded, and DisConnect does not clear it.
uint32_t CSOAPClientWrapper::GetCallerID() {
  std::lock_guard<std::mutex> lock(m_hMutex);
  return m_Authentication.uiCallerID;
}

bool CSOAPClientWrapper::IsConnected() {
  std::lock_guard<std::mutex> lock(m_hMutex);
  return m_bConnected;
}

// No lock is taken, and FaultText may make the runtime fill in a fault, so the context must not be
// in use by another thread.
std::string CSOAPClientWrapper::GetFaultText(struct soap *soap) { return soapsetup::FaultText(soap); }

// The operations below are each one request: the generated send function, the request's fields
// after the authentication data, and what is copied out of a successful answer. Login and
// password are set once by the constructor, so reading them outside the mutex is safe.

uint32_t CSOAPClientWrapper::Connect(const char *callerAddress) {
  // Uses Exchange rather than Call because a refusal must be seen too: it clears m_bConnected but
  // keeps the earlier caller ID. The lambda runs under the mutex, so it writes the fields
  // directly; calling GetCallerID there would block for ever.
  return Exchange(__func__, soap_call_ns__Connect,
                  Request(Bytes(callerAddress), Bytes(m_Authentication.sLogin.c_str()),
                          Bytes(m_Authentication.sPassword.c_str())),
                  [&](uint32_t result, const ns__ConnectResult &r) {
                    if (result == results::kOk) m_Authentication.uiCallerID = r.ns__m_uiCallerID;
                    m_bConnected = result == results::kOk;
                  });
}

uint32_t CSOAPClientWrapper::DisConnect() {
  // Any answer clears the flag, even a refusal; when no answer was read, this lambda does not run.
  return Exchange(__func__, soap_call_ns__Disconnect, Request(),
                  [&](uint32_t, const ns__SimpleResult &) { m_bConnected = false; });
}

uint32_t CSOAPClientWrapper::GetServerVersion(std::string &version) {
  return Call(__func__, soap_call_ns__GetVersion, Request(),
              [&](const ns__VersionResult &r) { version = CopyBytes(r.ns__m_sVersion); });
}

// command passes through uint32_t before the enum, so -1 would become 4294967295. Login and
// password are given here as fields of the command itself.
uint32_t CSOAPClientWrapper::AdminCommand(int32_t command, const char *param) {
  // A refused command is reported with the server's result, not as a success.
  return Call(__func__, soap_call_ns__Command,
              Request(Bytes(m_Authentication.sLogin.c_str()), Bytes(m_Authentication.sPassword.c_str()),
                      AsEnum<E_CommandType>(static_cast<uint32_t>(command)), Bytes(param)));
}

uint32_t CSOAPClientWrapper::AddNotification(const char *section, uint32_t &requestId) {
  // Reset first, so that a failed call does not leave an old ID that could then be passed to
  // RemoveNotification.
  requestId = 0;
  return Call(__func__, soap_call_ns__AddNotificationRequest, Request(Bytes(section)),
              [&](const ns__AddNotificationRequestResult &r) { requestId = r.ns__m_uiRequestID; });
}

uint32_t CSOAPClientWrapper::AddNotificationEx(const char *section, uint32_t &requestId, int32_t when) {
  requestId = 0;
  return Call(__func__, soap_call_ns__AddNotificationRequestEx,
              Request(Bytes(section), AsEnum<E_WhenNotify>(static_cast<uint32_t>(when))),
              [&](const ns__AddNotificationRequestResult &r) { requestId = r.ns__m_uiRequestID; });
}

uint32_t CSOAPClientWrapper::AddRichNotification(const char *section, uint32_t &requestId, int32_t when,
                                                 const char *requestedData) {
  requestId = 0;
  return Call(
      __func__, soap_call_ns__AddRichNotificationRequest,
      Request(Bytes(section), AsEnum<E_WhenNotify>(static_cast<uint32_t>(when)), Bytes(requestedData)),
      [&](const ns__AddNotificationRequestResult &r) { requestId = r.ns__m_uiRequestID; });
}

uint32_t CSOAPClientWrapper::RemoveNotification(uint32_t requestId) {
  return Call(__func__, soap_call_ns__RemoveNotificationRequest, Request(requestId));
}

uint32_t CSOAPClientWrapper::RemoveAllNotifications() {
  return Call(__func__, soap_call_ns__RemoveAllNotificationRequests, Request());
}

uint32_t CSOAPClientWrapper::CreateDirectory(const char *parentPath, const char *dirName,
                                             const char *rights) {
  return Call(__func__, soap_call_ns__CreateDirectory,
              Request(Bytes(parentPath), Bytes(dirName), Bytes(rights)));
}

uint32_t CSOAPClientWrapper::DirExists(const char *parentPath, const char *dirName, bool &exists) {
  exists = false;
  return Call(__func__, soap_call_ns__DirExists, Request(Bytes(parentPath), Bytes(dirName)),
              [&](const ns__DirExistsResult &r) { exists = r.ns__m_bExist; });
}

uint32_t CSOAPClientWrapper::RenameDir(const char *parentPath, const char *oldName, const char *newName) {
  return Call(__func__, soap_call_ns__RenameDir, Request(Bytes(parentPath), Bytes(oldName), Bytes(newName)));
}

uint32_t CSOAPClientWrapper::GetNumberOfSubdirs(const char *parentPath, uint32_t &count) {
  return Call(__func__, soap_call_ns__GetNumberOfSubdirs, Request(Bytes(parentPath)),
              [&](const ns__GetNumberOfSubdirsResult &r) { count = r.ns__m_uiNbSubdirs; });
}

// index is sent unchecked, and directories may come or go after GetNumberOfSubdirs has answered.
// name changes on success only.
uint32_t CSOAPClientWrapper::GetSubdirByIndex(const char *parentPath, uint32_t index, std::string &name) {
  return Call(__func__, soap_call_ns__GetSubdirByIndex, Request(Bytes(parentPath), index),
              [&](const ns__GetSubdirByIndexResult &r) { name = CopyBytes(r.ns__m_sSubdirName); });
}

uint32_t CSOAPClientWrapper::DeleteDirectory(const char *parentPath, const char *dirName, bool force) {
  return Call(__func__, soap_call_ns__DeleteDirectory, Request(Bytes(parentPath), Bytes(dirName), force));
}
