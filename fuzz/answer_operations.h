// What the answer fuzz target and the seed recorder share: every remote operation of the
// connection object (one per response element the client reads), called with fixed arguments,
// and the way to reach the object's SOAP context to set its transport hooks.
#pragma once

#include <cstdint>
#include <string>

#include "registry/soap_client_wrapper.h"

namespace answerfuzz {

// The object keeps its context private; an explicit instantiation may name a private member, so
// this template hands out a reference to it without changing the class.
struct soap *&ContextOf(CSOAPClientWrapper &client);
// The parameter is a pointer to a member, so the member is chosen when the template is
// instantiated and this definition needs no access to it.
template <struct soap *CSOAPClientWrapper::*Member>
struct ContextAccess {
  // A friend defined inside the class body belongs to the surrounding namespace, so each
  // instantiation supplies the body of the ContextOf declared above. That earlier declaration is
  // what lets ordinary calls find the name. The result is a reference to the pointer itself, so a
  // caller sees the client's current context and not a copy of the pointer.
  friend struct soap *&ContextOf(CSOAPClientWrapper &client) { return client.*Member; }
};
// This instantiation is what brings the body of ContextOf into being: without it the function
// would be declared but not defined, and a program calling it would not link. If the type or name
// of the member changes, this line stops compiling, which shows where to adapt the access.
template struct ContextAccess<&CSOAPClientWrapper::m_pSoap>;

// One table entry. The entries build on each other from top to bottom: Connect comes first and
// DisConnect last, "made" is created before it is renamed to "renamed" and then deleted under that
// name, and the value "new" is created before DeleteValue removes it. Keep such pairs in order
// when adding or moving entries.
struct Operation {
  // A label for the entry, not always the name of the method called: "GetXMLDataTreeEx" calls
  // GetXMLDataTree with true as its last argument, and "SetValueAsString" calls
  // SetValueAsString_utf8.
  const char *name;
  // A plain function pointer, so a lambda in the table must not capture anything. It passes on the
  // client's result code; values read from the answer go into locals of the lambda and are dropped
  // when it returns.
  uint32_t (*call)(CSOAPClientWrapper &client);
};

// The directory the recorder prepares on the server: /seed with a subdirectory "sub" and one
// value of every type ("i", "f", "b", "s"), so that the reading operations answer with data.
// clang-format off
inline const Operation kOperations[] = {
    {"Connect", [](CSOAPClientWrapper &c) { return c.Connect("http://127.0.0.1:1"); }},
    {"GetServerVersion", [](CSOAPClientWrapper &c) { std::string v; return c.GetServerVersion(v); }},
    {"AddNotification", [](CSOAPClientWrapper &c) { uint32_t id = 0; return c.AddNotification("/seed", id); }},
    {"AddNotificationEx", [](CSOAPClientWrapper &c) { uint32_t id = 0; return c.AddNotificationEx("/seed", id, 1); }},
    {"AddRichNotification",
     [](CSOAPClientWrapper &c) { uint32_t id = 0; return c.AddRichNotification("/seed", id, 0, "value"); }},
    {"RemoveNotification", [](CSOAPClientWrapper &c) { return c.RemoveNotification(1); }},
    {"RemoveAllNotifications", [](CSOAPClientWrapper &c) { return c.RemoveAllNotifications(); }},
    {"CreateDirectory", [](CSOAPClientWrapper &c) { return c.CreateDirectory("/seed", "made", ""); }},
    {"DirExists", [](CSOAPClientWrapper &c) { bool e = false; return c.DirExists("/seed", "sub", e); }},
    {"RenameDir", [](CSOAPClientWrapper &c) { return c.RenameDir("/seed", "made", "renamed"); }},
    {"GetNumberOfSubdirs", [](CSOAPClientWrapper &c) { uint32_t n = 0; return c.GetNumberOfSubdirs("/seed", n); }},
    {"GetSubdirByIndex", [](CSOAPClientWrapper &c) { std::string n; return c.GetSubdirByIndex("/seed", 0, n); }},
    {"DeleteDirectory", [](CSOAPClientWrapper &c) { return c.DeleteDirectory("/seed", "renamed", true); }},
    {"GetXMLDataTree", [](CSOAPClientWrapper &c) { std::string x; return c.GetXMLDataTree("/seed", x, false); }},
    {"GetXMLDataTreeEx", [](CSOAPClientWrapper &c) { std::string x; return c.GetXMLDataTree("/seed", x, true); }},
    {"GetXMLDataTree_W", [](CSOAPClientWrapper &c) { std::u16string x; return c.GetXMLDataTree_W(u"/seed", x); }},
    {"AddXMLDataTree",
     [](CSOAPClientWrapper &c) { return c.AddXMLDataTree("/seed", "<directory name=\"x\"/>"); }},
    {"AddXMLDataTree_W",
     [](CSOAPClientWrapper &c) { return c.AddXMLDataTree_W(u"/seed", u"<directory name=\"y\"/>"); }},
    {"SetXMLDataTree",
     [](CSOAPClientWrapper &c) { return c.SetXMLDataTree("/seed", "<directory name=\"x\"/>"); }},
    {"SetXMLDataTree_W",
     [](CSOAPClientWrapper &c) { return c.SetXMLDataTree_W(u"/seed", u"<directory name=\"y\"/>"); }},
    {"GetNumberOfValues", [](CSOAPClientWrapper &c) { uint32_t n = 0; return c.GetNumberOfValues("/seed", n); }},
    {"GetValueInfoByIndex",
     [](CSOAPClientWrapper &c) { std::string n; uint32_t t = 0; return c.GetValueInfoByIndex("/seed", 0, n, t); }},
    {"CreateValue", [](CSOAPClientWrapper &c) { return c.CreateValue("/seed", "new", 2); }},
    {"CreateValueEx", [](CSOAPClientWrapper &c) { return c.CreateValueEx("/seed", "newer", 4, ""); }},
    {"ValueExists", [](CSOAPClientWrapper &c) { bool e = false; return c.ValueExists("/seed", "i", e); }},
    {"GetValueType", [](CSOAPClientWrapper &c) { uint32_t t = 0; return c.GetValueType("/seed", "f", t); }},
    {"DeleteValue", [](CSOAPClientWrapper &c) { return c.DeleteValue("/seed", "new"); }},
    {"SetIntValue", [](CSOAPClientWrapper &c) { return c.SetIntValue("/seed", "i", 42); }},
    {"GetIntValueByName", [](CSOAPClientWrapper &c) { int32_t v = 0; return c.GetIntValueByName("/seed", "i", v); }},
    {"SetFloatValue", [](CSOAPClientWrapper &c) { return c.SetFloatValue("/seed", "f", 0.25); }},
    {"GetFloatValueByName",
     [](CSOAPClientWrapper &c) { double v = 0; return c.GetFloatValueByName("/seed", "f", v); }},
    {"SetBoolValue", [](CSOAPClientWrapper &c) { return c.SetBoolValue("/seed", "b", true); }},
    {"GetBoolValueByName", [](CSOAPClientWrapper &c) { bool v = false; return c.GetBoolValueByName("/seed", "b", v); }},
    {"SetStringValue_utf8", [](CSOAPClientWrapper &c) { return c.SetStringValue_utf8("/seed", "s", "caf\xC3\xA9"); }},
    {"SetStringValue_W", [](CSOAPClientWrapper &c) { return c.SetStringValue_W(u"/seed", u"w", u"\u20AC"); }},
    {"GetStringValueByName_utf8",
     [](CSOAPClientWrapper &c) { std::string v; return c.GetStringValueByName_utf8("/seed", "s", v); }},
    {"GetStringValueByName_W",
     [](CSOAPClientWrapper &c) { std::u16string v; return c.GetStringValueByName_W(u"/seed", u"s", v); }},
    {"SetValueAsString", [](CSOAPClientWrapper &c) { return c.SetValueAsString_utf8("/seed", "i", "17", 2); }},
    {"SetValueAsString_W", [](CSOAPClientWrapper &c) { return c.SetValueAsString_W(u"/seed", u"f", u"1.5", 4); }},
    {"GetValueByNameAsString_utf8",
     [](CSOAPClientWrapper &c) {
       // Receives the value as text although "f" is a float, which makes this a different reading
       // path from GetFloatValueByName.
       std::string v;
       // A second output for the type code. Here the type comes before the text in the argument
       // list, whereas GetValueInfoByIndex takes the name first and the type after it.
       uint32_t t = 0;
       // In table order, "f" was last written by SetValueAsString_W with the text "1.5" and type
       // 4, after SetFloatValue had stored 0.25.
       return c.GetValueByNameAsString_utf8("/seed", "f", t, v);
     }},
    {"GetValueByNameAsString_W",
     [](CSOAPClientWrapper &c) {
       // The wide variants use UTF-16 for paths, names and texts, hence the u prefix on the
       // literals of this call.
       std::u16string v;
       uint32_t t = 0;
       // Reads "s", which SetStringValue_utf8 wrote earlier in the table, so one text crosses both
       // encodings: its last letter is the two bytes C3 A9 in UTF-8 and the single unit 00E9 in
       // UTF-16.
       return c.GetValueByNameAsString_W(u"/seed", u"s", t, v);
     }},
    {"SetRights", [](CSOAPClientWrapper &c) { return c.SetRights("/seed", "bob", 0, "r-----"); }},
    {"AdminCommand", [](CSOAPClientWrapper &c) { return c.AdminCommand(3, "seed-dump.xml"); }},
    {"DisConnect", [](CSOAPClientWrapper &c) { return c.DisConnect(); }},
};
// clang-format on
inline constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

}  // namespace answerfuzz
