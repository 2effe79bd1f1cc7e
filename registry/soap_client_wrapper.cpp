#include "registry/soap_client_wrapper.h"

#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "registry/soap_setup.h"
#include "registry/wide_text.h"
#include "support/helpers.h"
#include "support/log_manager.h"

#include "registry_client/RegistryH.h"
#include "registry_client/Registry.nsmap"
// The runtime refers to a global table named "namespaces", used by a context until
// soap_set_namespaces gives it the service's table; the env run's table is that one.
#define env_namespaces namespaces
#include "env/env.nsmap"
#undef env_namespaces

using namespace Registry;

namespace {

// How an operation's lines read: "<prefix> error: ..." for each failure; a few operations have
// no server error line or a missing-initialisation line without the word "error".
struct CallLog {
  const char *prefix;
  bool serverErrorLine = true;
  bool plainMissingInit = false;
};

// What an exchange gave: the operation's result code, and whether an answer was read at all
// (Connect and DisConnect change their state on any answer, whatever its result).
struct CallOutcome {
  uint32_t result;
  bool answered;
};

// The server's result of an answer; the version answer carries none.
template <class Response>
int ServerResult(const Response &response) {
  return response.ns__m_iResult;
}
int ServerResult(const ns__VersionResult &) { return 0; }

// A byte text argument: the runtime only reads it, and NULL travels as an absent element.
char *Bytes(const char *text) { return const_cast<char *>(text); }

// A UTF-16 argument converted to the runtime's wchar_t text; a null text stays null.
class WideArg {
 public:
  explicit WideArg(const char16_t *text) : m_bPresent(text != nullptr), m_text(widetext::FromUtf16(text)) {}
  wchar_t *Get() { return m_bPresent ? &m_text[0] : nullptr; }

 private:
  bool m_bPresent;
  std::wstring m_text;
};

std::string CopyBytes(const char *text) { return text != nullptr ? std::string(text) : std::string(); }

// Puts a caller's number into an enumeration of the service without a conversion: values that
// the enumeration does not name (7 for a member type) must still go out as their number.
template <class Enum>
Enum AsEnum(uint32_t value) {
  static_assert(sizeof(Enum) == sizeof(int), "the service's enumerations are int-sized");
  int number = static_cast<int>(value);
  Enum out;
  std::memcpy(&out, &number, sizeof out);
  return out;
}

// Ends a call: frees the managed objects (the response among them), then the rest of the call's
// memory, whichever way the call is left.
class CallMemory {
 public:
  explicit CallMemory(struct soap *soap) : m_pSoap(soap) {}
  ~CallMemory() {
    soap_destroy(m_pSoap);
    soap_end(m_pSoap);
  }
  CallMemory(const CallMemory &) = delete;
  CallMemory &operator=(const CallMemory &) = delete;

 private:
  struct soap *m_pSoap;
};

// One remote operation, called with the object's mutex held: response object, attempts while
// the connection cannot be made, result mapping, log line, copies of the outputs on success.
template <class Response, class New, class Send, class Copy>
CallOutcome RunCall(struct soap *soap, int32_t retry, int32_t timeout, const CallLog &log, New newResponse, Send send,
                    Copy copy) {
  if (soap == nullptr) {
    if (log.plainMissingInit) {
      SHD_LOG("%s: missing initialisation", log.prefix);
    } else {
      SHD_LOG("%s error: missing initialisation", log.prefix);
    }
    return {3, false};
  }
  CallMemory memory(soap);
  Response *response = newResponse(soap);
  if (response == nullptr) {
    SHD_LOG("%s error: allocation error", log.prefix);
    return {1, false};
  }
  bool exhausted = false;
  for (int32_t attempts = 0;;) {
    soapsetup::ResetAttributeGuard(soap);
    {
      // Each attempt, from its connect to the end of the answer, ends within the time-out.
      soapsetup::CExchangeDeadline deadline(soap, timeout);
      soapsetup::WithoutSigPipe([&] { return send(response); });
      deadline.ReportExpiry();
    }
    ++attempts;
    if (soap->error != SOAP_TCP_ERROR) break;
    platform::SleepMs(10);
    if (attempts >= retry) {
      exhausted = true;
      break;
    }
  }
  // An answer that the attribute guard cut short is refused, whatever the runtime made of the rest.
  if (soapsetup::AttributeGuardTripped(soap)) soapsetup::ReportRefusedAnswer(soap);
  if (exhausted || soap->error != SOAP_OK) {
    int error = soap->error;
    std::string fault = CSOAPClientWrapper::GetFaultText(soap);
    SHD_LOG("%s error: soap error '%d' '%s'", log.prefix, error, fault.c_str());
    return {4, false};
  }
  int serverResult = ServerResult(*response);
  if (serverResult != 0) {
    if (log.serverErrorLine) SHD_LOG("%s error: server error %d", log.prefix, serverResult);
    return {static_cast<uint32_t>(serverResult), true};
  }
  copy(*response);
  return {0, true};
}

// Allocates the response element Type in the context's managed memory.
#define SHD_NEW_RESPONSE(Type) [](struct soap *s) { return soap_new_##Type(s); }

const CallLog kConnect{"Connect"};
const CallLog kDisConnect{"DisConnect"};
const CallLog kGetServerVersion{"GetServerVersion", false};
const CallLog kAdminCommand{"AdminCommand"};
const CallLog kAddNotification{"AddNotification"};
const CallLog kAddNotificationEx{"AddNotificationEx"};
const CallLog kRemoveNotification{"RemoveNotification", true, true};
const CallLog kRemoveAllNotifications{"RemoveAllNotifications", true, true};
const CallLog kCreateDirectory{"CreateDirectory"};
const CallLog kDirExists{"DirExists"};
const CallLog kRenameDir{"RenameDir"};
const CallLog kGetNumberOfSubdirs{"GetNumberOfSubdirs"};
const CallLog kGetSubdirByIndex{"GetSubdirByIndex"};
const CallLog kDeleteDirectory{"DeleteDirectory"};
const CallLog kGetXMLDataTree{"GetXMLDataTree"};
const CallLog kAddXMLDataTree{"AddXMLDataTree"};
const CallLog kAddXMLDataTree_W{"AddXMLDataTree_W"};
const CallLog kSetXMLDataTree{"SetXMLDataTree"};
const CallLog kSetXMLDataTree_W{"SetXMLDataTree_W"};
const CallLog kGetNumberOfValues{"GetNumberOfValues"};
const CallLog kGetValueInfoByIndex{"GetValueInfoByIndex"};
const CallLog kCreateValue{"CreateValue"};
const CallLog kCreateValueEx{"CreateValueEx"};
const CallLog kValueExists{"ValueExists"};
const CallLog kGetValueType{"GetValueType"};
const CallLog kDeleteValue{"DeleteValue"};
const CallLog kSetIntValue{"SetIntValue"};
const CallLog kGetIntValueByName{"GetIntValueByName"};
const CallLog kSetFloatValue{"SetFloatValue"};
const CallLog kGetFloatValueByName{"GetFloatValueByName"};
const CallLog kSetBoolValue{"SetBoolValue"};
const CallLog kGetBoolValueByName{"GetBoolValueByName"};
const CallLog kSetStringValue_utf8{"SetStringValue_utf8"};
const CallLog kSetStringValue_W{"SetStringValue_W"};
const CallLog kGetStringValueByName_utf8{"GetStringValueByName_utf8"};
const CallLog kGetStringValueByName_W{"GetStringValueByName_W"};
const CallLog kSetValueAsString{"SetValueAsString"};
const CallLog kSetValueAsString_W{"SetValueAsString_W"};
const CallLog kGetValueByNameAsString_utf8{"GetValueByNameAsString_utf8"};
const CallLog kGetValueByNameAsString_W{"GetValueByNameAsString_W"};
const CallLog kSetRights{"SetRights"};

const auto kNoOutput = [](const auto &) {};

}  // namespace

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
    soapsetup::WithoutSigPipe([this] {
      soap_destroy(m_pSoap);
      soap_end(m_pSoap);
      soap_free(m_pSoap);
      return 0;
    });
    m_pSoap = nullptr;
  }
}

uint32_t CSOAPClientWrapper::Initialize(const std::string &address, uint16_t port, int32_t timeout, int32_t retry,
                                        int32_t keepAlive, int32_t ssl, int32_t compression,
                                        const std::string &caFile) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  if (m_pSoap != nullptr) return 0;
  if (address.empty() || port == 0) {
    SHD_LOG("SOAPClient Initialize error: invalid server params rejected");
    return 2;
  }
  m_sEndpoint = helpers::Format(ssl > 0 ? "https://%s:%u" : "http://%s:%u", address.c_str(), unsigned{port});
  m_pSoap = soap_new();
  if (m_pSoap == nullptr) {
    SHD_LOG("SOAPClient Initialize error: soap allocation error");
    return 1;
  }
  if (soapsetup::ApplyAttributeGuard(m_pSoap) != SOAP_OK) {
    soap_free(m_pSoap);
    m_pSoap = nullptr;
    SHD_LOG("SOAPClient Initialize error: soap allocation error");
    return 1;
  }
  uint32_t result = 0;
  m_iRetry = retry;
  m_iTimeout = timeout;
  soapsetup::ApplyCommon(m_pSoap);
  // The connect time-out also bounds each send and each wait for the answer, and each attempt as a
  // whole (RunCall), so that a server that stops answering or drips its answer cannot hold the
  // connection's mutex (and the library's lock) longer than that.
  soapsetup::ApplyTimeouts(m_pSoap, timeout, timeout);
  soapsetup::ApplyAnswerLimit(m_pSoap, m_uiMaxAnswerBytes);
  soap_set_namespaces(m_pSoap, Registry_namespaces);
  if (compression > 0) {
    SHD_LOG("SOAPClient Initialize: Compression activated");
    soapsetup::ApplyCompression(m_pSoap, compression);
  }
  if (ssl > 0) {
    SHD_LOG("SOAPClient Initialize: SSL activated");
    if (soapsetup::ApplyTlsClient(m_pSoap, caFile) != SOAP_OK) {
      SHD_LOG("SOAPClient Initialize error: soap ssl error");
      result = 5;
    }
  }
  if (keepAlive == 1) {
    SHD_LOG("SOAPClient Initialize: Keep alive activated");
    soap_set_imode(m_pSoap, SOAP_IO_KEEPALIVE);
    soap_set_omode(m_pSoap, SOAP_IO_KEEPALIVE);
  }
  return result;
}

void CSOAPClientWrapper::SetMaxAnswerBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  m_uiMaxAnswerBytes = bytes;
  if (m_pSoap != nullptr) soapsetup::ApplyAnswerLimit(m_pSoap, bytes);
}

uint32_t CSOAPClientWrapper::GetCallerID() {
  std::lock_guard<std::mutex> lock(m_hMutex);
  return m_Authentication.uiCallerID;
}

bool CSOAPClientWrapper::IsConnected() {
  std::lock_guard<std::mutex> lock(m_hMutex);
  return m_bConnected;
}

std::string CSOAPClientWrapper::GetFaultText(struct soap *soap) {
  if (soap == nullptr || soap->error == SOAP_OK) return std::string();
  const char **code = soap_faultcode(soap);
  if (code != nullptr && *code == nullptr) {
    // A local failure (no connection, a bad answer) has no fault yet: let the runtime describe
    // its error number as one.
    soap_set_fault(soap);
    code = soap_faultcode(soap);
  }
  if (code == nullptr || *code == nullptr) return "SOAP Unknown fault";
  const char *subcode = soap->version == 2 ? soap_fault_subcode(soap) : nullptr;
  const char *reason = soap_fault_string(soap);
  const char *detail = soap_fault_detail(soap);
  std::string text = "SOAP fault : ";
  text += *code;
  text += " [";
  text += subcode != nullptr ? subcode : "no subcode";
  text += "] \"";
  text += reason != nullptr ? reason : "[no reason]";
  text += "\" Detail : ";
  text += detail != nullptr ? detail : "[no detail]";
  // One log line: TLS failures carry the TLS library's line feeds in their reason.
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// The request child ns:i-CallerID, pointing into the object's own login and password.
#define SHD_AUTH                                                                 \
  ns__AuthenticationData auth;                                                   \
  auth.ns__m_uiCallerID = m_Authentication.uiCallerID;                           \
  auth.ns__m_sLogin = const_cast<char *>(m_Authentication.sLogin.c_str());       \
  auth.ns__m_sPassword = const_cast<char *>(m_Authentication.sPassword.c_str())

#define SHD_ENDPOINT m_sEndpoint.c_str()

uint32_t CSOAPClientWrapper::Connect(const char *callerAddress) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  CallOutcome outcome = RunCall<ns__ConnectResult>(
      m_pSoap, m_iRetry, m_iTimeout, kConnect, SHD_NEW_RESPONSE(ns__ConnectResult),
      [&](ns__ConnectResult *r) {
        return soap_call_ns__Connect(m_pSoap, SHD_ENDPOINT, nullptr, Bytes(callerAddress),
                                     Bytes(m_Authentication.sLogin.c_str()), Bytes(m_Authentication.sPassword.c_str()),
                                     r);
      },
      [&](const ns__ConnectResult &r) { m_Authentication.uiCallerID = r.ns__m_uiCallerID; });
  if (outcome.answered) m_bConnected = outcome.result == 0;
  return outcome.result;
}

uint32_t CSOAPClientWrapper::DisConnect() {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  CallOutcome outcome = RunCall<ns__SimpleResult>(
      m_pSoap, m_iRetry, m_iTimeout, kDisConnect, SHD_NEW_RESPONSE(ns__SimpleResult),
      [&](ns__SimpleResult *r) { return soap_call_ns__Disconnect(m_pSoap, SHD_ENDPOINT, nullptr, auth, r); },
      kNoOutput);
  if (outcome.answered) m_bConnected = false;
  return outcome.result;
}

uint32_t CSOAPClientWrapper::GetServerVersion(std::string &version) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  return RunCall<ns__VersionResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetServerVersion, SHD_NEW_RESPONSE(ns__VersionResult),
             [&](ns__VersionResult *r) { return soap_call_ns__GetVersion(m_pSoap, SHD_ENDPOINT, nullptr, r); },
             [&](const ns__VersionResult &r) { version = CopyBytes(r.ns__m_sVersion); })
      .result;
}

uint32_t CSOAPClientWrapper::AdminCommand(int32_t command, const char *param) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  // A refused command is reported with the server's result, not as a success.
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kAdminCommand, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__Command(m_pSoap, SHD_ENDPOINT, nullptr, Bytes(m_Authentication.sLogin.c_str()),
                                            Bytes(m_Authentication.sPassword.c_str()),
                                            AsEnum<E_CommandType>(static_cast<uint32_t>(command)), Bytes(param), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::AddNotification(const char *section, uint32_t &requestId) {
  requestId = 0;
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__AddNotificationRequestResult>(
             m_pSoap, m_iRetry, m_iTimeout, kAddNotification, SHD_NEW_RESPONSE(ns__AddNotificationRequestResult),
             [&](ns__AddNotificationRequestResult *r) {
               return soap_call_ns__AddNotificationRequest(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(section), r);
             },
             [&](const ns__AddNotificationRequestResult &r) { requestId = r.ns__m_uiRequestID; })
      .result;
}

uint32_t CSOAPClientWrapper::AddNotificationEx(const char *section, uint32_t &requestId, int32_t when) {
  requestId = 0;
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__AddNotificationRequestResult>(
             m_pSoap, m_iRetry, m_iTimeout, kAddNotificationEx, SHD_NEW_RESPONSE(ns__AddNotificationRequestResult),
             [&](ns__AddNotificationRequestResult *r) {
               return soap_call_ns__AddNotificationRequestEx(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(section),
                                                             AsEnum<E_WhenNotify>(static_cast<uint32_t>(when)), r);
             },
             [&](const ns__AddNotificationRequestResult &r) { requestId = r.ns__m_uiRequestID; })
      .result;
}

uint32_t CSOAPClientWrapper::AddRichNotification(const char *section, uint32_t &requestId, int32_t when,
                                                 const char *requestedData) {
  requestId = 0;
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__AddNotificationRequestResult>(
             m_pSoap, m_iRetry, m_iTimeout, kAddNotificationEx, SHD_NEW_RESPONSE(ns__AddNotificationRequestResult),
             [&](ns__AddNotificationRequestResult *r) {
               return soap_call_ns__AddRichNotificationRequest(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(section),
                                                               AsEnum<E_WhenNotify>(static_cast<uint32_t>(when)),
                                                               Bytes(requestedData), r);
             },
             [&](const ns__AddNotificationRequestResult &r) { requestId = r.ns__m_uiRequestID; })
      .result;
}

uint32_t CSOAPClientWrapper::RemoveNotification(uint32_t requestId) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kRemoveNotification, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__RemoveNotificationRequest(m_pSoap, SHD_ENDPOINT, nullptr, auth, requestId, r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::RemoveAllNotifications() {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kRemoveAllNotifications, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__RemoveAllNotificationRequests(m_pSoap, SHD_ENDPOINT, nullptr, auth, r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::CreateDirectory(const char *parentPath, const char *dirName, const char *rights) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kCreateDirectory, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__CreateDirectory(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                                    Bytes(dirName), Bytes(rights), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::DirExists(const char *parentPath, const char *dirName, bool &exists) {
  exists = false;
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__DirExistsResult>(
             m_pSoap, m_iRetry, m_iTimeout, kDirExists, SHD_NEW_RESPONSE(ns__DirExistsResult),
             [&](ns__DirExistsResult *r) {
               return soap_call_ns__DirExists(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(dirName),
                                              r);
             },
             [&](const ns__DirExistsResult &r) { exists = r.ns__m_bExist; })
      .result;
}

uint32_t CSOAPClientWrapper::RenameDir(const char *parentPath, const char *oldName, const char *newName) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kRenameDir, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__RenameDir(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(oldName),
                                              Bytes(newName), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetNumberOfSubdirs(const char *parentPath, uint32_t &count) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetNumberOfSubdirsResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetNumberOfSubdirs, SHD_NEW_RESPONSE(ns__GetNumberOfSubdirsResult),
             [&](ns__GetNumberOfSubdirsResult *r) {
               return soap_call_ns__GetNumberOfSubdirs(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), r);
             },
             [&](const ns__GetNumberOfSubdirsResult &r) { count = r.ns__m_uiNbSubdirs; })
      .result;
}

uint32_t CSOAPClientWrapper::GetSubdirByIndex(const char *parentPath, uint32_t index, std::string &name) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetSubdirByIndexResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetSubdirByIndex, SHD_NEW_RESPONSE(ns__GetSubdirByIndexResult),
             [&](ns__GetSubdirByIndexResult *r) {
               return soap_call_ns__GetSubdirByIndex(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), index, r);
             },
             [&](const ns__GetSubdirByIndexResult &r) { name = CopyBytes(r.ns__m_sSubdirName); })
      .result;
}

uint32_t CSOAPClientWrapper::DeleteDirectory(const char *parentPath, const char *dirName, bool force) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kDeleteDirectory, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__DeleteDirectory(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                                    Bytes(dirName), force, r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetXMLDataTree(const char *parentPath, std::string &xml, bool dump) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetXMLDataTreeResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetXMLDataTree, SHD_NEW_RESPONSE(ns__GetXMLDataTreeResult),
             [&](ns__GetXMLDataTreeResult *r) {
               return dump ? soap_call_ns__GetXMLDataTreeEx(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), r)
                           : soap_call_ns__GetXMLDataTree(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), r);
             },
             [&](const ns__GetXMLDataTreeResult &r) { xml = CopyBytes(r.ns__m_sBuffer); })
      .result;
}

uint32_t CSOAPClientWrapper::GetXMLDataTree_W(const char16_t *parentPath, std::u16string &xml) {
  WideArg path(parentPath);
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetXMLDataTreeResult_utf8>(
             m_pSoap, m_iRetry, m_iTimeout, kGetXMLDataTree, SHD_NEW_RESPONSE(ns__GetXMLDataTreeResult_utf8),
             [&](ns__GetXMLDataTreeResult_utf8 *r) {
               return soap_call_ns__GetXMLDataTree_utf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, path.Get(), r);
             },
             [&](const ns__GetXMLDataTreeResult_utf8 &r) { xml = widetext::ToUtf16(r.ns__m_sBuffer); })
      .result;
}

uint32_t CSOAPClientWrapper::AddXMLDataTree(const char *parentPath, const char *xml) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kAddXMLDataTree, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__AddXMLDataTree(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(xml),
                                                   r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::AddXMLDataTree_W(const char16_t *parentPath, const char16_t *xml) {
  WideArg path(parentPath), data(xml);
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kAddXMLDataTree_W, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__AddXMLDataTree_utf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, path.Get(), data.Get(), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::SetXMLDataTree(const char *parentPath, const char *xml) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetXMLDataTree, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetXMLDataTree(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(xml),
                                                   r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::SetXMLDataTree_W(const char16_t *parentPath, const char16_t *xml) {
  WideArg path(parentPath), data(xml);
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetXMLDataTree_W, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetXMLDataTree_utf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, path.Get(), data.Get(), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetNumberOfValues(const char *parentPath, uint32_t &count) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetNumberOfValuesResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetNumberOfValues, SHD_NEW_RESPONSE(ns__GetNumberOfValuesResult),
             [&](ns__GetNumberOfValuesResult *r) {
               return soap_call_ns__GetNumberOfValues(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), r);
             },
             [&](const ns__GetNumberOfValuesResult &r) { count = r.ns__m_uiNbValues; })
      .result;
}

uint32_t CSOAPClientWrapper::GetValueInfoByIndex(const char *parentPath, uint32_t index, std::string &name,
                                                 uint32_t &type) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetValueInfoByIndexResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetValueInfoByIndex, SHD_NEW_RESPONSE(ns__GetValueInfoByIndexResult),
             [&](ns__GetValueInfoByIndexResult *r) {
               return soap_call_ns__GetValueInfoByIndex(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), index,
                                                        r);
             },
             [&](const ns__GetValueInfoByIndexResult &r) {
               name = CopyBytes(r.ns__m_sName);
               type = static_cast<uint32_t>(r.ns__m_eType);
             })
      .result;
}

uint32_t CSOAPClientWrapper::CreateValue(const char *parentPath, const char *name, uint32_t type) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kCreateValue, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__CreateValue(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                AsEnum<E_SharedDataValueType>(type), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::CreateValueEx(const char *parentPath, const char *name, uint32_t type,
                                           const char *rights) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kCreateValueEx, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__CreateValueEx(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                  AsEnum<E_SharedDataValueType>(type), Bytes(rights), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::ValueExists(const char *parentPath, const char *name, bool &exists) {
  exists = false;
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__ValueExistsResult>(
             m_pSoap, m_iRetry, m_iTimeout, kValueExists, SHD_NEW_RESPONSE(ns__ValueExistsResult),
             [&](ns__ValueExistsResult *r) {
               return soap_call_ns__ValueExists(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                r);
             },
             [&](const ns__ValueExistsResult &r) { exists = r.ns__m_bExist; })
      .result;
}

uint32_t CSOAPClientWrapper::GetValueType(const char *parentPath, const char *name, uint32_t &type) {
  type = 0;
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetValueTypeResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetValueType, SHD_NEW_RESPONSE(ns__GetValueTypeResult),
             [&](ns__GetValueTypeResult *r) {
               return soap_call_ns__GetValueType(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                 r);
             },
             [&](const ns__GetValueTypeResult &r) { type = static_cast<uint32_t>(r.ns__m_eType); })
      .result;
}

uint32_t CSOAPClientWrapper::DeleteValue(const char *parentPath, const char *name) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kDeleteValue, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__DeleteValue(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::SetIntValue(const char *parentPath, const char *name, int32_t value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetIntValue, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetIntValue(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                value, r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetIntValueByName(const char *parentPath, const char *name, int32_t &value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetIntValueByNameResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetIntValueByName, SHD_NEW_RESPONSE(ns__GetIntValueByNameResult),
             [&](ns__GetIntValueByNameResult *r) {
               return soap_call_ns__GetIntValueByName(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                                      Bytes(name), r);
             },
             [&](const ns__GetIntValueByNameResult &r) { value = r.ns__m_iValue; })
      .result;
}

uint32_t CSOAPClientWrapper::SetFloatValue(const char *parentPath, const char *name, double value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetFloatValue, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetFloatValue(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                  value, r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetFloatValueByName(const char *parentPath, const char *name, double &value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetFloatValueByNameResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetFloatValueByName, SHD_NEW_RESPONSE(ns__GetFloatValueByNameResult),
             [&](ns__GetFloatValueByNameResult *r) {
               return soap_call_ns__GetFloatValueByName(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                                        Bytes(name), r);
             },
             [&](const ns__GetFloatValueByNameResult &r) { value = r.ns__m_fValue; })
      .result;
}

uint32_t CSOAPClientWrapper::SetBoolValue(const char *parentPath, const char *name, bool value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetBoolValue, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetBoolValue(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath), Bytes(name),
                                                 value, r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetBoolValueByName(const char *parentPath, const char *name, bool &value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetBoolValueByNameResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetBoolValueByName, SHD_NEW_RESPONSE(ns__GetBoolValueByNameResult),
             [&](ns__GetBoolValueByNameResult *r) {
               return soap_call_ns__GetBoolValueByName(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                                       Bytes(name), r);
             },
             [&](const ns__GetBoolValueByNameResult &r) { value = r.ns__m_bValue; })
      .result;
}

uint32_t CSOAPClientWrapper::SetStringValue_utf8(const char *parentPath, const char *name, const char *value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetStringValue_utf8, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetStringValue_2Xutf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                                          Bytes(name), Bytes(value), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::SetStringValue_W(const char16_t *parentPath, const char16_t *name,
                                              const char16_t *value) {
  WideArg path(parentPath), wideName(name), wideValue(value);
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetStringValue_W, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetStringValue_utf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, path.Get(),
                                                        wideName.Get(), wideValue.Get(), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetStringValueByName_utf8(const char *parentPath, const char *name, std::string &value) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetStringValueByNameResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetStringValueByName_utf8, SHD_NEW_RESPONSE(ns__GetStringValueByNameResult),
             [&](ns__GetStringValueByNameResult *r) {
               return soap_call_ns__GetStringValueByName_2Xutf8(m_pSoap, SHD_ENDPOINT, nullptr, auth,
                                                                Bytes(parentPath), Bytes(name), r);
             },
             [&](const ns__GetStringValueByNameResult &r) { value = CopyBytes(r.ns__m_sValue); })
      .result;
}

uint32_t CSOAPClientWrapper::GetStringValueByName_W(const char16_t *parentPath, const char16_t *name,
                                                    std::u16string &value) {
  WideArg path(parentPath), wideName(name);
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetStringValueByNameResult_utf8>(
             m_pSoap, m_iRetry, m_iTimeout, kGetStringValueByName_W, SHD_NEW_RESPONSE(ns__GetStringValueByNameResult_utf8),
             [&](ns__GetStringValueByNameResult_utf8 *r) {
               return soap_call_ns__GetStringValueByName_utf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, path.Get(),
                                                              wideName.Get(), r);
             },
             [&](const ns__GetStringValueByNameResult_utf8 &r) { value = widetext::ToUtf16(r.ns__m_sValue); })
      .result;
}

uint32_t CSOAPClientWrapper::SetValueAsString_utf8(const char *parentPath, const char *name, const char *value,
                                                   uint32_t type) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetValueAsString, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetValueAsString_2Xutf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                                            Bytes(name), Bytes(value),
                                                            AsEnum<E_SharedDataValueType>(type), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::SetValueAsString_W(const char16_t *parentPath, const char16_t *name,
                                                const char16_t *value, uint32_t type) {
  WideArg path(parentPath), wideName(name), wideValue(value);
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetValueAsString_W, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetValueAsString_utf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, path.Get(),
                                                          wideName.Get(), wideValue.Get(),
                                                          AsEnum<E_SharedDataValueType>(type), r);
             },
             kNoOutput)
      .result;
}

uint32_t CSOAPClientWrapper::GetValueByNameAsString_utf8(const char *parentPath, const char *name, uint32_t &type,
                                                         std::string &value) {
  type = 0;
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetValueByNameAsStringResult>(
             m_pSoap, m_iRetry, m_iTimeout, kGetValueByNameAsString_utf8, SHD_NEW_RESPONSE(ns__GetValueByNameAsStringResult),
             [&](ns__GetValueByNameAsStringResult *r) {
               return soap_call_ns__GetValueByNameAsString_2Xutf8(m_pSoap, SHD_ENDPOINT, nullptr, auth,
                                                                  Bytes(parentPath), Bytes(name), r);
             },
             [&](const ns__GetValueByNameAsStringResult &r) {
               value = CopyBytes(r.ns__m_sValue);
               type = static_cast<uint32_t>(r.ns__m_eType);
             })
      .result;
}

uint32_t CSOAPClientWrapper::GetValueByNameAsString_W(const char16_t *parentPath, const char16_t *name,
                                                      uint32_t &type, std::u16string &value) {
  type = 0;
  WideArg path(parentPath), wideName(name);
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__GetValueByNameAsStringResult_utf8>(
             m_pSoap, m_iRetry, m_iTimeout, kGetValueByNameAsString_W, SHD_NEW_RESPONSE(ns__GetValueByNameAsStringResult_utf8),
             [&](ns__GetValueByNameAsStringResult_utf8 *r) {
               return soap_call_ns__GetValueByNameAsString_utf8(m_pSoap, SHD_ENDPOINT, nullptr, auth, path.Get(),
                                                                wideName.Get(), r);
             },
             [&](const ns__GetValueByNameAsStringResult_utf8 &r) {
               value = widetext::ToUtf16(r.ns__m_sValue);
               type = static_cast<uint32_t>(r.ns__m_eType);
             })
      .result;
}

uint32_t CSOAPClientWrapper::SetRights(const char *parentPath, const char *memberName, uint32_t memberType,
                                       const char *memberRights) {
  std::lock_guard<std::mutex> lock(m_hMutex);
  SHD_AUTH;
  return RunCall<ns__SimpleResult>(
             m_pSoap, m_iRetry, m_iTimeout, kSetRights, SHD_NEW_RESPONSE(ns__SimpleResult),
             [&](ns__SimpleResult *r) {
               return soap_call_ns__SetRights(m_pSoap, SHD_ENDPOINT, nullptr, auth, Bytes(parentPath),
                                              Bytes(memberName), AsEnum<E_MemberType>(memberType),
                                              Bytes(memberRights), r);
             },
             kNoOutput)
      .result;
}
