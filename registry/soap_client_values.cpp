// The connection object's XML subtree and value operations (the rest: soap_client_wrapper.cpp).
#include "registry/soap_client_call.h"

using namespace Registry;
using namespace clientcall;

// The dump flag picks the remote operation. Both send functions take the same fields and answer
// with the same result type, so one copy function serves them. It runs on success only: after a
// failure xml still holds what the caller had in it.
uint32_t CSOAPClientWrapper::GetXMLDataTree(const char *parentPath, std::string &xml, bool dump) {
  return Call(__func__, dump ? soap_call_ns__GetXMLDataTreeEx : soap_call_ns__GetXMLDataTree,
              Request(Bytes(parentPath)),
              [&](const ns__GetXMLDataTreeResult &r) { xml = CopyBytes(r.ns__m_sBuffer); });
}

uint32_t CSOAPClientWrapper::GetXMLDataTree_W(const char16_t *parentPath, std::u16string &xml) {
  // Declared before the call, path lives until the method returns, so what Get() gives to the
  // request lasts through every attempt. The answer is turned into UTF-16 while the response still
  // exists.
  WideArg path(parentPath);
  return Call(__func__, soap_call_ns__GetXMLDataTree_utf8, Request(path.Get()),
              [&](const ns__GetXMLDataTreeResult_utf8 &r) { xml = widetext::ToUtf16(r.ns__m_sBuffer); });
}

// Nothing is copied from the answer, yet a refusal by the server still comes back as the return
// value. Path and XML are both byte texts, so swapping them would compile unnoticed.
uint32_t CSOAPClientWrapper::AddXMLDataTree(const char *parentPath, const char *xml) {
  return Call(__func__, soap_call_ns__AddXMLDataTree, Request(Bytes(parentPath), Bytes(xml)));
}

uint32_t CSOAPClientWrapper::AddXMLDataTree_W(const char16_t *parentPath, const char16_t *xml) {
  WideArg path(parentPath), data(xml);
  return Call(__func__, soap_call_ns__AddXMLDataTree_utf8, Request(path.Get(), data.Get()));
}

uint32_t CSOAPClientWrapper::SetXMLDataTree(const char *parentPath, const char *xml) {
  return Call(__func__, soap_call_ns__SetXMLDataTree, Request(Bytes(parentPath), Bytes(xml)));
}

uint32_t CSOAPClientWrapper::SetXMLDataTree_W(const char16_t *parentPath, const char16_t *xml) {
  WideArg path(parentPath), data(xml);
  return Call(__func__, soap_call_ns__SetXMLDataTree_utf8, Request(path.Get(), data.Get()));
}

// count is not preset: a failed call leaves the caller's old number in it, so check the return
// value before using it as a loop bound for GetValueInfoByIndex.
uint32_t CSOAPClientWrapper::GetNumberOfValues(const char *parentPath, uint32_t &count) {
  return Call(__func__, soap_call_ns__GetNumberOfValues, Request(Bytes(parentPath)),
              [&](const ns__GetNumberOfValuesResult &r) { count = r.ns__m_uiNbValues; });
}

// index goes to the server unchecked. The mutex is released between the request for the count and
// the one for each index, so the set of values can change on the way and an index may then be
// refused.
uint32_t CSOAPClientWrapper::GetValueInfoByIndex(const char *parentPath, uint32_t index, std::string &name,
                                                 uint32_t &type) {
  return Call(__func__, soap_call_ns__GetValueInfoByIndex, Request(Bytes(parentPath), index),
              [&](const ns__GetValueInfoByIndexResult &r) {
                name = CopyBytes(r.ns__m_sName);
                type = static_cast<uint32_t>(r.ns__m_eType);
              });
}

uint32_t CSOAPClientWrapper::CreateValue(const char *parentPath, const char *name, uint32_t type) {
  // The type is a plain number in this class's interface; AsEnum gives it the enum type that the
  // generated send function takes. This method does not compare it with the known types.
  return Call(__func__, soap_call_ns__CreateValue,
              Request(Bytes(parentPath), Bytes(name), AsEnum<E_SharedDataValueType>(type)));
}

uint32_t CSOAPClientWrapper::CreateValueEx(const char *parentPath, const char *name, uint32_t type,
                                           const char *rights) {
  return Call(__func__, soap_call_ns__CreateValueEx,
              Request(Bytes(parentPath), Bytes(name), AsEnum<E_SharedDataValueType>(type), Bytes(rights)));
}

uint32_t CSOAPClientWrapper::ValueExists(const char *parentPath, const char *name, bool &exists) {
  // Preset so that a failed call reads as not existing. False alone is therefore ambiguous: with
  // return value 0 the server said no, with another one the question was not answered.
  exists = false;
  return Call(__func__, soap_call_ns__ValueExists, Request(Bytes(parentPath), Bytes(name)),
              [&](const ns__ValueExistsResult &r) { exists = r.ns__m_bExist; });
}

uint32_t CSOAPClientWrapper::GetValueType(const char *parentPath, const char *name, uint32_t &type) {
  type = 0;
  return Call(__func__, soap_call_ns__GetValueType, Request(Bytes(parentPath), Bytes(name)),
              [&](const ns__GetValueTypeResult &r) { type = static_cast<uint32_t>(r.ns__m_eType); });
}

uint32_t CSOAPClientWrapper::DeleteValue(const char *parentPath, const char *name) {
  return Call(__func__, soap_call_ns__DeleteValue, Request(Bytes(parentPath), Bytes(name)));
}

uint32_t CSOAPClientWrapper::SetIntValue(const char *parentPath, const char *name, int32_t value) {
  return Call(__func__, soap_call_ns__SetIntValue, Request(Bytes(parentPath), Bytes(name), value));
}

uint32_t CSOAPClientWrapper::GetIntValueByName(const char *parentPath, const char *name, int32_t &value) {
  // value is written on success only, which lets a caller supply a default: with 7 put in
  // beforehand, a failed call leaves 7.
  return Call(__func__, soap_call_ns__GetIntValueByName, Request(Bytes(parentPath), Bytes(name)),
              [&](const ns__GetIntValueByNameResult &r) { value = r.ns__m_iValue; });
}

uint32_t CSOAPClientWrapper::SetFloatValue(const char *parentPath, const char *name, double value) {
  return Call(__func__, soap_call_ns__SetFloatValue, Request(Bytes(parentPath), Bytes(name), value));
}

uint32_t CSOAPClientWrapper::GetFloatValueByName(const char *parentPath, const char *name, double &value) {
  return Call(__func__, soap_call_ns__GetFloatValueByName, Request(Bytes(parentPath), Bytes(name)),
              [&](const ns__GetFloatValueByNameResult &r) { value = r.ns__m_fValue; });
}

uint32_t CSOAPClientWrapper::SetBoolValue(const char *parentPath, const char *name, bool value) {
  return Call(__func__, soap_call_ns__SetBoolValue, Request(Bytes(parentPath), Bytes(name), value));
}

uint32_t CSOAPClientWrapper::GetBoolValueByName(const char *parentPath, const char *name, bool &value) {
  return Call(__func__, soap_call_ns__GetBoolValueByName, Request(Bytes(parentPath), Bytes(name)),
              [&](const ns__GetBoolValueByNameResult &r) { value = r.ns__m_bValue; });
}

uint32_t CSOAPClientWrapper::SetStringValue_utf8(const char *parentPath, const char *name,
                                                 const char *value) {
  // The generated names are easy to mix up: for string values, those ending in 2Xutf8 take byte
  // texts, while those with plain _utf8 take the wide texts of the _W methods.
  return Call(__func__, soap_call_ns__SetStringValue_2Xutf8,
              Request(Bytes(parentPath), Bytes(name), Bytes(value)));
}

uint32_t CSOAPClientWrapper::SetStringValue_W(const char16_t *parentPath, const char16_t *name,
                                              const char16_t *value) {
  WideArg path(parentPath), wideName(name), wideValue(value);
  return Call(__func__, soap_call_ns__SetStringValue_utf8,
              Request(path.Get(), wideName.Get(), wideValue.Get()));
}

uint32_t CSOAPClientWrapper::GetStringValueByName_utf8(const char *parentPath, const char *name,
                                                       std::string &value) {
  // The lambda cannot bind to std::string &, so this picks the overload below and does not call
  // itself.
  return GetStringValueByName_utf8(parentPath, name, [&](const char *text) { value = text; });
}

// take runs with m_hMutex held. It must not call an operation on this object, since std::mutex is
// not recursive and the thread would block on itself. It must not keep the pointer either, because
// the memory belongs to the answer.
uint32_t CSOAPClientWrapper::GetStringValueByName_utf8(const char *parentPath, const char *name,
                                                       const std::function<void(const char *text)> &take) {
  return Call(__func__, soap_call_ns__GetStringValueByName_2Xutf8, Request(Bytes(parentPath), Bytes(name)),
              [&](const ns__GetStringValueByNameResult &r) {
                // An absent element arrives as a null pointer. With "" in its place, take can
                // assign the text to a std::string, which would be undefined for null.
                take(r.ns__m_sValue != nullptr ? r.ns__m_sValue : "");
              });
}

uint32_t CSOAPClientWrapper::GetStringValueByName_W(const char16_t *parentPath, const char16_t *name,
                                                    std::u16string &value) {
  WideArg path(parentPath), wideName(name);
  return Call(
      __func__, soap_call_ns__GetStringValueByName_utf8, Request(path.Get(), wideName.Get()),
      [&](const ns__GetStringValueByNameResult_utf8 &r) { value = widetext::ToUtf16(r.ns__m_sValue); });
}

uint32_t CSOAPClientWrapper::SetValueAsString_utf8(const char *parentPath, const char *name,
                                                   const char *value, uint32_t type) {
  // The text is not parsed here. It travels with the type number, so whether "abc" is acceptable
  // for a numeric type is for the server to judge.
  return Call(__func__, soap_call_ns__SetValueAsString_2Xutf8,
              Request(Bytes(parentPath), Bytes(name), Bytes(value), AsEnum<E_SharedDataValueType>(type)));
}

uint32_t CSOAPClientWrapper::SetValueAsString_W(const char16_t *parentPath, const char16_t *name,
                                                const char16_t *value, uint32_t type) {
  WideArg path(parentPath), wideName(name), wideValue(value);
  return Call(__func__, soap_call_ns__SetValueAsString_utf8,
              Request(path.Get(), wideName.Get(), wideValue.Get(), AsEnum<E_SharedDataValueType>(type)));
}

uint32_t CSOAPClientWrapper::GetValueByNameAsString_utf8(const char *parentPath, const char *name,
                                                         uint32_t &type, std::string &value) {
  // Only type is preset. After a failure it is 0 while value keeps its earlier text, so the two
  // outputs do not belong together then.
  type = 0;
  return Call(__func__, soap_call_ns__GetValueByNameAsString_2Xutf8, Request(Bytes(parentPath), Bytes(name)),
              [&](const ns__GetValueByNameAsStringResult &r) {
                value = CopyBytes(r.ns__m_sValue);
                type = static_cast<uint32_t>(r.ns__m_eType);
              });
}

uint32_t CSOAPClientWrapper::GetValueByNameAsString_W(const char16_t *parentPath, const char16_t *name,
                                                      uint32_t &type, std::u16string &value) {
  type = 0;
  WideArg path(parentPath), wideName(name);
  return Call(__func__, soap_call_ns__GetValueByNameAsString_utf8, Request(path.Get(), wideName.Get()),
              [&](const ns__GetValueByNameAsStringResult_utf8 &r) {
                value = widetext::ToUtf16(r.ns__m_sValue);
                type = static_cast<uint32_t>(r.ns__m_eType);
              });
}

// memberType becomes an E_MemberType, a different enum from the value types used above, so a
// number obtained from GetValueType does not belong here.
uint32_t CSOAPClientWrapper::SetRights(const char *parentPath, const char *memberName, uint32_t memberType,
                                       const char *memberRights) {
  return Call(
      __func__, soap_call_ns__SetRights,
      Request(Bytes(parentPath), Bytes(memberName), AsEnum<E_MemberType>(memberType), Bytes(memberRights)));
}
