// The call path of CSOAPClientWrapper, shared by the files that hold its operations: the member
// templates every remote operation runs through and the small conversions of their arguments.
// Only the connection object's .cpp files include this header.
#pragma once

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "registry/soap_client_wrapper.h"
#include "registry/soap_setup.h"
#include "registry/wide_text.h"
#include "support/log_manager.h"
#include "support/result_codes.h"

#include "registry_client/RegistryH.h"

namespace clientcall {

using namespace Registry;

// The fields of a request after its authentication data, in the generated send function's order.
template <class... Fields>
std::tuple<Fields...> Request(Fields... fields) {
  return std::tuple<Fields...>(fields...);
}

// A byte text argument: the runtime only reads it, and NULL travels as an absent element.
inline char *Bytes(const char *text) { return const_cast<char *>(text); }

inline std::string CopyBytes(const char *text) { return text != nullptr ? std::string(text) : std::string(); }

// A UTF-16 argument converted to the runtime's wchar_t text; a null text stays null.
class WideArg {
 public:
  explicit WideArg(const char16_t *text) : m_bPresent(text != nullptr), m_text(widetext::FromUtf16(text)) {}
  wchar_t *Get() { return m_bPresent ? &m_text[0] : nullptr; }

 private:
  bool m_bPresent;
  std::wstring m_text;
};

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

// The server's result of an answer; the version answer carries none.
template <class Response>
int ServerResult(const Response &response) {
  return response.ns__m_iResult;
}
inline int ServerResult(const ns__VersionResult &) { return 0; }

// What a generated send function soap_call_ns__X(soap, endpoint, action, fields..., response)
// takes: its response element, and whether its first field is the authentication data.
template <class Send>
struct SendTraits;
template <class First, class... Rest>
struct SendTraits<int (*)(struct soap *, const char *, const char *, First, Rest...)> {
  using Params = std::tuple<First, Rest...>;
  using Response = std::remove_pointer_t<std::tuple_element_t<sizeof...(Rest), Params>>;
  static constexpr bool kTakesAuth = std::is_same<std::decay_t<First>, ns__AuthenticationData>::value;
};

// How an operation's lines read.
struct CallLog {
  const char *operation;
  const char *prefix;     // "<prefix> error: ..." for each failure
  bool serverErrorLine;   // a non-zero server result is logged
  bool plainMissingInit;  // "<prefix>: missing initialisation", without the word error
};

// The operations whose lines differ from "<operation name> error: ..."; log readers know their
// lines by these texts, so they stay as they are.
constexpr CallLog kLogExceptions[] = {
    // The rich request is a form of AddNotificationEx (the same answer), and logs as it.
    {"AddRichNotification", "AddNotificationEx", true, false},
    // The UTF-16 form of the same request logs as the byte form.
    {"GetXMLDataTree_W", "GetXMLDataTree", true, false},
    // Behind both byte-text exports of the call; its lines carry their common name.
    {"SetValueAsString_utf8", "SetValueAsString", true, false},
    // The version answer carries no result, so there is no server error to log.
    {"GetServerVersion", "GetServerVersion", false, false},
    // The two removals have always logged their missing context without the word "error".
    {"RemoveNotification", "RemoveNotification", true, true},
    {"RemoveAllNotifications", "RemoveAllNotifications", true, true},
};

inline CallLog LogOf(const char *operation) {
  for (const CallLog &log : kLogExceptions)
    if (std::strcmp(log.operation, operation) == 0) return log;
  return CallLog{operation, operation, true, false};
}

}  // namespace clientcall

template <class Send, class Fields, class Answer>
uint32_t CSOAPClientWrapper::Exchange(const char *operation, Send send, const Fields &fields, Answer answer) {
  using Traits = clientcall::SendTraits<Send>;
  using Response = typename Traits::Response;
  const clientcall::CallLog log = clientcall::LogOf(operation);
  std::lock_guard<std::mutex> lock(m_hMutex);
  // The request child ns:i-CallerID, pointing into the object's own login and password.
  Registry::ns__AuthenticationData auth;
  auth.ns__m_uiCallerID = m_Authentication.uiCallerID;
  auth.ns__m_sLogin = const_cast<char *>(m_Authentication.sLogin.c_str());
  auth.ns__m_sPassword = const_cast<char *>(m_Authentication.sPassword.c_str());
  uint32_t result = results::kOk;
  soapsetup::CallStatus status = soapsetup::RunCall<Response>(
      m_pSoap, soapsetup::CallLimits{m_iRetry, 10, m_iTimeout},
      [&](Response *response) {
        return std::apply(
            [&](auto... field) {
              if constexpr (Traits::kTakesAuth)
                return send(m_pSoap, m_sEndpoint.c_str(), nullptr, auth, field..., response);
              else
                return send(m_pSoap, m_sEndpoint.c_str(), nullptr, field..., response);
            },
            fields);
      },
      [&](const Response &response) {
        int serverResult = clientcall::ServerResult(response);
        if (serverResult != 0 && log.serverErrorLine)
          SHD_LOG("%s error: server error %d", log.prefix, serverResult);
        result = static_cast<uint32_t>(serverResult);
        answer(result, response);
      },
      [&] {
        int error = m_pSoap->error;
        std::string fault = soapsetup::FaultText(m_pSoap);
        if (error == SOAP_TCP_ERROR) {
          // The connection could not be made: the line names the server it was made to (the fault
          // text holds the system's reason, "Connection refused").
          const size_t scheme = m_sEndpoint.find("://");
          const std::string place =
              scheme == std::string::npos ? m_sEndpoint : m_sEndpoint.substr(scheme + 3);
          SHD_LOG("%s error: soap error '%d' '%s' (server %s)", log.prefix, error, fault.c_str(),
                  place.c_str());
        } else {
          SHD_LOG("%s error: soap error '%d' '%s'", log.prefix, error, fault.c_str());
        }
      });
  switch (status) {
    case soapsetup::CallStatus::kNoContext:
      if (log.plainMissingInit) {
        SHD_LOG("%s: missing initialisation", log.prefix);
      } else {
        SHD_LOG("%s error: missing initialisation", log.prefix);
      }
      return results::kNotInitialised;
    case soapsetup::CallStatus::kNoResponse:
      SHD_LOG("%s error: allocation error", log.prefix);
      return results::kAllocation;
    case soapsetup::CallStatus::kFailed:
      return results::kCommunication;
    case soapsetup::CallStatus::kAnswered:
      break;
  }
  return result;
}

template <class Send, class Fields, class Copy>
uint32_t CSOAPClientWrapper::Call(const char *operation, Send send, const Fields &fields, Copy copy) {
  return Exchange(operation, send, fields, [&](uint32_t result, const auto &response) {
    if (result == results::kOk) copy(response);
  });
}

template <class Send, class Fields>
uint32_t CSOAPClientWrapper::Call(const char *operation, Send send, const Fields &fields) {
  return Exchange(operation, send, fields, [](uint32_t, const auto &) {});
}
