// One connection to the registry server. The object owns a SOAP context (none until Initialize
// succeeded), the endpoint URL and the connection's login, password and caller ID. Every remote
// operation turns its arguments into one request, retries it while the connection cannot be made
// (at most max(1, retry count) attempts, 10 ms after each failed one) and maps the outcome to a
// result code (support/result_codes.h): kOk, kAllocation, kNotInitialised, kCommunication, or
// the server's own non-zero result. Each failure is logged once, with the operation's name.
//
// Thread safety: every operation holds m_hMutex for its whole duration, so one object may be used
// from several threads; the destructor waits for a running operation.
//
// Texts: char* arguments are byte text, char16_t* arguments UTF-16 (sent as wide text); a null
// text travels as an absent element.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct soap;

class CSOAPClientWrapper {
 public:
  CSOAPClientWrapper(const char *login, const char *password);
  virtual ~CSOAPClientWrapper();
  CSOAPClientWrapper(const CSOAPClientWrapper &) = delete;
  CSOAPClientWrapper &operator=(const CSOAPClientWrapper &) = delete;

  // Sets the context up once; later calls change nothing and return kOk. kInvalidArgument for an
  // empty address or port 0 (no context), kAllocation when the context cannot be made,
  // kNotAvailable when the TLS set-up failed (the context stays and its calls fail with
  // kCommunication). caFile: extra trusted authorities (may be empty).
  uint32_t Initialize(const std::string &address, uint16_t port, int32_t timeout, int32_t retry,
                      int32_t keepAlive, int32_t ssl, int32_t compression,
                      const std::string &caFile = std::string());

  // Largest answer accepted, counted after decompression (default 256 MiB); a larger one fails the
  // call with kCommunication. Applies to the context now and to one that Initialize makes later.
  void SetMaxAnswerBytes(uint64_t bytes);

  uint32_t GetCallerID();
  bool IsConnected();
  const std::string &GetEndpoint() const { return m_sEndpoint; }

  // One-line text of the context's last failure (soapsetup::FaultText): "SOAP fault : <code>
  // [<subcode>] "<reason>" Detail : <detail>", "SOAP Unknown fault", or empty when there is none.
  static std::string GetFaultText(struct soap *soap);

  uint32_t Connect(const char *callerAddress);
  uint32_t DisConnect();
  uint32_t GetServerVersion(std::string &version);
  uint32_t AdminCommand(int32_t command, const char *param);

  uint32_t AddNotification(const char *section, uint32_t &requestId);
  uint32_t AddNotificationEx(const char *section, uint32_t &requestId, int32_t when);
  uint32_t AddRichNotification(const char *section, uint32_t &requestId, int32_t when,
                               const char *requestedData);
  uint32_t RemoveNotification(uint32_t requestId);
  uint32_t RemoveAllNotifications();

  uint32_t CreateDirectory(const char *parentPath, const char *dirName, const char *rights);
  uint32_t DirExists(const char *parentPath, const char *dirName, bool &exists);
  uint32_t RenameDir(const char *parentPath, const char *oldName, const char *newName);
  uint32_t GetNumberOfSubdirs(const char *parentPath, uint32_t &count);
  uint32_t GetSubdirByIndex(const char *parentPath, uint32_t index, std::string &name);
  uint32_t DeleteDirectory(const char *parentPath, const char *dirName, bool force);

  uint32_t GetXMLDataTree(const char *parentPath, std::string &xml, bool dump);
  uint32_t GetXMLDataTree_W(const char16_t *parentPath, std::u16string &xml);
  uint32_t AddXMLDataTree(const char *parentPath, const char *xml);
  uint32_t AddXMLDataTree_W(const char16_t *parentPath, const char16_t *xml);
  uint32_t SetXMLDataTree(const char *parentPath, const char *xml);
  uint32_t SetXMLDataTree_W(const char16_t *parentPath, const char16_t *xml);

  uint32_t GetNumberOfValues(const char *parentPath, uint32_t &count);
  uint32_t GetValueInfoByIndex(const char *parentPath, uint32_t index, std::string &name, uint32_t &type);
  uint32_t CreateValue(const char *parentPath, const char *name, uint32_t type);
  uint32_t CreateValueEx(const char *parentPath, const char *name, uint32_t type, const char *rights);
  uint32_t ValueExists(const char *parentPath, const char *name, bool &exists);
  uint32_t GetValueType(const char *parentPath, const char *name, uint32_t &type);
  uint32_t DeleteValue(const char *parentPath, const char *name);
  uint32_t SetIntValue(const char *parentPath, const char *name, int32_t value);
  uint32_t GetIntValueByName(const char *parentPath, const char *name, int32_t &value);
  uint32_t SetFloatValue(const char *parentPath, const char *name, double value);
  uint32_t GetFloatValueByName(const char *parentPath, const char *name, double &value);
  uint32_t SetBoolValue(const char *parentPath, const char *name, bool value);
  uint32_t GetBoolValueByName(const char *parentPath, const char *name, bool &value);
  uint32_t SetStringValue_utf8(const char *parentPath, const char *name, const char *value);
  uint32_t SetStringValue_W(const char16_t *parentPath, const char16_t *name, const char16_t *value);
  uint32_t GetStringValueByName_utf8(const char *parentPath, const char *name, std::string &value);
  // The same for a caller that keeps the text in storage of its own: take(text) sees the value's
  // text (never null; "" for an absent one) on success only, while the answer is still in the
  // context, so that it is copied once, out of the runtime's memory.
  uint32_t GetStringValueByName_utf8(const char *parentPath, const char *name,
                                     const std::function<void(const char *text)> &take);
  uint32_t GetStringValueByName_W(const char16_t *parentPath, const char16_t *name, std::u16string &value);
  uint32_t SetValueAsString_utf8(const char *parentPath, const char *name, const char *value, uint32_t type);
  uint32_t SetValueAsString_W(const char16_t *parentPath, const char16_t *name, const char16_t *value,
                              uint32_t type);
  uint32_t GetValueByNameAsString_utf8(const char *parentPath, const char *name, uint32_t &type,
                                       std::string &value);
  uint32_t GetValueByNameAsString_W(const char16_t *parentPath, const char16_t *name, uint32_t &type,
                                    std::u16string &value);
  uint32_t SetRights(const char *parentPath, const char *memberName, uint32_t memberType,
                     const char *memberRights);

 private:
  // One remote operation (registry/soap_client_call.h). Under m_hMutex: the request made of the
  // authentication data (when the generated send function takes it) and the fields, sent to the
  // endpoint by send, the attempts and the result mapping of the class comment, the operation's
  // log lines. answer(result, response) sees every answer that was read, while the response is
  // still there.
  template <class Send, class Fields, class Answer>
  uint32_t Exchange(const char *operation, Send send, const Fields &fields, Answer answer);
  // Exchange whose answer is copied out by copy(response) on success only.
  template <class Send, class Fields, class Copy>
  uint32_t Call(const char *operation, Send send, const Fields &fields, Copy copy);
  // Exchange whose answer has nothing to copy out.
  template <class Send, class Fields>
  uint32_t Call(const char *operation, Send send, const Fields &fields);

  std::mutex m_hMutex;  // guards every field below and the context
  struct soap *m_pSoap = nullptr;
  std::string m_sEndpoint;
  int32_t m_iRetry = 0;
  int32_t m_iTimeout = 0;  // limit of each attempt (runtime convention: s above 0, us below, 0 none)
  struct Authentication {
    uint32_t uiCallerID = 0;
    std::string sLogin;
    std::string sPassword;
  } m_Authentication;
  bool m_bConnected = false;
  uint64_t m_uiMaxAnswerBytes;
};
