// The operations of the registry service: each handler authenticates its caller, converts the
// texts, makes one call into the tree and maps the outcome to ns:m-iResult. Handlers always return
// SOAP_OK, so that every outcome is an answer and not a fault; the runtime answers faults only for
// requests it cannot read.
//
// Texts: byte text (char*) goes to the tree unchanged, so the "-2Xutf8" forms and the forms
// without suffix store exactly the bytes they carry. Wide text (the "-utf8" forms) is converted to
// UTF-8 on the way in and decoded from UTF-8 on the way out (bytes that are not UTF-8 read as their
// Latin-1 characters). A value stored as UTF-8 bytes through "-2Xutf8" therefore reads back through
// "-utf8" as the right characters, and one stored through "-utf8" reads back through "-2Xutf8" as
// its UTF-8 bytes. Absent texts are empty texts.

#include <cwchar>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry_server/RegistryH.h"
#include "server/service/registry_server.h"
#include "server/base/server_log.h"
#include "server/tree/text_codec.h"

namespace {

using shd::CRegistryServer;
using shd::CRegistryTree;
using shd::CTreeChange;
using shd::CUserInfo;
using shd::ValueType;
using Auth = Registry::ns__AuthenticationData;
using Changes = std::vector<CTreeChange>;

// The handlers are free functions called by the runtime, so the context they are given is their
// way to the server object.
CRegistryServer &Server(struct soap *soap) { return CRegistryServer::Of(soap); }

// Every answered request: counted by operation and result, and a line at the debug level.
void Answered(struct soap *soap, const char *operation, uint32_t callerId, int rc) {
  // The operation name is part of the count, so forms that share their work, such as
  // "SetStringValue" and "SetStringValue-2Xutf8", are still counted apart.
  Server(soap).Metrics().CountRequest(operation, rc);
  SHD_SLOG_DEBUG("%s by caller %u from %s: result %d", operation, callerId, soap->host, rc);
}

// Copies up to the first zero byte, so the result does not depend on the lifetime of the request's
// memory. The null test is needed because building a std::string from a null pointer is undefined.
std::string Bytes(const char *text) { return text ? std::string(text) : std::string(); }
// A large text of the request (a document) as it lies in the runtime's memory, without a copy.
std::string_view BytesInPlace(const char *text) { return text ? std::string_view(text) : std::string_view(); }
// The pointer is handed on without the null test that Bytes makes, so WideToUtf8 has to accept a
// null pointer for an absent text.
std::string Utf8(const wchar_t *text) { return shd::CTextCodec::WideToUtf8(text); }

// The copy belongs to the context and is released with its other memory, so the answer may point
// to it after the handler's own string is gone. Used for short texts such as names.
char *OutBytes(struct soap *soap, const std::string &text) { return soap_strdup(soap, text.c_str()); }

// A large text of the answer (a value, a subtree): kept by the context until the answer is
// written, so that it is not copied once more into the runtime's memory.
char *OutLargeBytes(struct soap *soap, std::string &&text) {
  // There is one such string for a context, so an answer can carry one large text: a second call
  // would replace the text that the first returned pointer refers to.
  std::string &kept = CRegistryServer::AnswerText(soap);
  kept = std::move(text);
  // For an empty text this is the address of the terminating zero, so the answer holds an empty
  // text and not a null pointer. The pointer holds until the kept string is changed again.
  return &kept[0];
}

// Decodes UTF-8 into wide characters in the context's memory. The bytes C3 A9 become the single
// character U+00E9. The copy is needed because the decoded string ends with this function, while
// the answer is written after the handler has returned.
wchar_t *OutWide(struct soap *soap, const std::string &utf8) {
  const std::wstring wide = shd::CTextCodec::Utf8ToWide(utf8);
  // One more element than the text has, for the terminating zero: 3 characters need 4 elements,
  // which is 16 bytes where wchar_t has 4.
  auto *out = static_cast<wchar_t *>(soap_malloc(soap, (wide.size() + 1) * sizeof(wchar_t)));
  // soap_malloc reports a failure with a null pointer, which must be caught before the copy below
  // writes through it.
  if (out == nullptr) throw std::bad_alloc();
  wmemcpy(out, wide.c_str(), wide.size() + 1);
  return out;
}

// Converts by number, not by name, so both enumerations have to give the same number to the same
// type. A type added to one of them needs the same number in the other.
Registry::E_SharedDataValueType WireType(ValueType type) {
  return static_cast<Registry::E_SharedDataValueType>(static_cast<int>(type));
}

// Runs `body(server, user, callerId)` for an authenticated caller; its result goes to *result.
template <class Body>
int Run(struct soap *soap, const char *operation, const Auth &auth, int *result, Body &&body) {
  int rc = shd::kInternalError;
  try {
    CRegistryServer &server = Server(soap);
    CUserInfo user;
    // The credentials come with the request and are checked on each call, so a handler that uses
    // Run needs no login state of its own. On success user describes the caller, and the tree
    // calls take it as their first argument.
    rc = server.Connections().Authenticate(auth.ns__m_uiCallerID, auth.ns__m_sLogin, auth.ns__m_sPassword,
                                           &user);
    // For a refused caller the body does not run, so the answer's other fields stay as they were
    // and the code from Authenticate becomes the result.
    if (rc == shd::kOk) {
      CRegistryServer::MarkTrusted(soap);
      rc = body(server, user, auth.ns__m_uiCallerID);
    }
  } catch (...) {
    // Turns an exception, such as a failed allocation in the body, into an ordinary result code,
    // so that it does not travel up into the runtime. Nothing is rolled back here: a change that
    // the tree made before the exception is not undone by Run.
    rc = shd::kInternalError;
  }
  // Failures are written here as well as in the debug line of Answered, so they can be seen
  // without the debug level.
  if (rc != shd::kOk) SHD_SLOG("%s by caller %u: result %d", operation, auth.ns__m_uiCallerID, rc);
  Answered(soap, operation, auth.ns__m_uiCallerID, rc);
  *result = rc;
  return SOAP_OK;
}

// The same for an operation that changes the tree: `body(tree, user, changes)` with no list of
// changes to fill, since the tree hands the changes of every kept write to its change feed
// (server/notifications/change_feed.h), which queues their notifications in the store's order.
template <class Body>
int Mutate(struct soap *soap, const char *operation, const Auth &auth, int *result, Body &&body) {
  // Capturing by reference is enough, because Run calls the body before it returns. The body of a
  // changing operation is handed the tree instead of the whole server, and the caller's id is
  // dropped because the tree works with user.
  return Run(soap, operation, auth, result, [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
    return body(server.Tree(), user, static_cast<Changes *>(nullptr));
  });
}

}  // namespace

namespace Registry {

// ---- Connections and versions ----

int ns__Connect(struct soap *soap, char *address, char *login, char *password,
                struct ns__ConnectResult *result) {
  // Does not go through Run, because Run authenticates an existing caller id and this is the call
  // that gives one out. The try block keeps the same rule: an exception becomes kInternalError.
  int rc = shd::kInternalError;
  try {
    unsigned int callerId = 0;
    rc = Server(soap).Connections().Connect(Bytes(address), Bytes(login), Bytes(password), &callerId);
    if (rc == shd::kOk) {
      // The id is stored only after success. The client sends it back, together with login and
      // password, in the authentication data of its later requests.
      result->ns__m_uiCallerID = callerId;
      CRegistryServer::MarkTrusted(soap);
    }
  } catch (...) {
    rc = shd::kInternalError;
  }
  Answered(soap, "Connect", result->ns__m_uiCallerID, rc);
  result->ns__m_iResult = rc;
  return SOAP_OK;
}

int ns__Disconnect(struct soap *soap, struct ns__AuthenticationData auth, struct ns__SimpleResult *result) {
  // The body passes on the id that Authenticate has just accepted, so a caller names its own
  // connection here and not one chosen by a separate argument.
  return Run(soap, "Disconnect", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &, uint32_t id) {
               return server.Connections().Disconnect(id);
             });
}

int ns__GetVersion(struct soap *soap, struct ns__VersionResult *result) {
  // Needs no connection: the operation takes no authentication data and its answer has no result
  // code. The text is copied into the context's memory, like the other short texts of an answer.
  result->ns__m_sVersion = soap_strdup(soap, SHD_SERVER_VERSION);
  // There is no caller and no way to fail at this point, so the request is counted with caller 0
  // and result 0.
  Answered(soap, "GetVersion", 0, 0);
  return SOAP_OK;
}

// ---- Notification requests ----

namespace {
// The common part of the three operations that add a request. They differ in onChange, rich and
// data, and each passes the address of its own answer field for the new request's id.
int AddRequest(CRegistryServer &server, const CUserInfo &user, uint32_t id, const char *section,
               bool onChange, bool rich, const char *data, unsigned int *requestId) {
  const std::string sectionText = Bytes(section);
  // The section is checked against the caller's rights first, so a refused section leaves no
  // request behind and *requestId is not touched by this function.
  int rc = server.Tree().CheckWatch(user, sectionText);
  if (rc != shd::kOk) return rc;
  // An absent data text, which is also what the two forms without data pass, is registered as an
  // empty one.
  return server.Connections().AddRequest(id, sectionText, onChange, rich, Bytes(data), requestId);
}
}  // namespace

int ns__AddNotificationRequest(struct soap *soap, struct ns__AuthenticationData auth, char *section,
                               struct ns__AddNotificationRequestResult *result) {
  // The short form fixes the choices that the others take from the request: it registers what the
  // Ex form registers for a when other than eOnChange.
  return Run(soap, "AddNotificationRequest", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t id) {
               return AddRequest(server, user, id, section, false, false, nullptr,
                                 &result->ns__m_uiRequestID);
             });
}

int ns__AddNotificationRequestEx(struct soap *soap, struct ns__AuthenticationData auth, char *section,
                                 enum E_WhenNotify when, struct ns__AddNotificationRequestResult *result) {
  return Run(soap, "AddNotificationRequestEx", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t id) {
               // The enumeration is reduced to a flag: eOnChange gives true, and any other number
               // gives false without an error.
               return AddRequest(server, user, id, section, when == eOnChange, false, nullptr,
                                 &result->ns__m_uiRequestID);
             });
}

int ns__AddRichNotificationRequest(struct soap *soap, struct ns__AuthenticationData auth, char *section,
                                   enum E_WhenNotify when, char *data,
                                   struct ns__AddNotificationRequestResult *result) {
  return Run(soap, "AddRichNotificationRequest", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t id) {
               // Here rich is true, and data is stored with the request; the two forms above pass
               // false and no data.
               return AddRequest(server, user, id, section, when == eOnChange, true, data,
                                 &result->ns__m_uiRequestID);
             });
}

int ns__RemoveNotificationRequest(struct soap *soap, struct ns__AuthenticationData auth,
                                  unsigned int requestId, struct ns__SimpleResult *result) {
  return Run(soap, "RemoveNotificationRequest", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &, uint32_t) {
               return server.Connections().RemoveRequest(requestId);
             });
}

int ns__RemoveAllNotificationRequests(struct soap *soap, struct ns__AuthenticationData auth,
                                      struct ns__SimpleResult *result) {
  return Run(soap, "RemoveAllNotificationRequests", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &, uint32_t id) {
               // The id is the one that was authenticated, so the call covers the requests of the
               // caller's own connection.
               return server.Connections().RemoveAllRequests(id);
             });
}

// ---- Directories ----

int ns__CreateDirectory(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                        char *rights, struct ns__SimpleResult *result) {
  // The texts are converted inside the body, that is after authentication, so a refused caller
  // costs no copies. The other handlers that convert in their body work the same way.
  return Mutate(soap, "CreateDirectory", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // Absent rights arrive as an empty text, so the tree cannot tell them from
                  // rights that were sent empty.
                  return tree.CreateDirectory(user, Bytes(parent), Bytes(name), Bytes(rights), changes);
                });
}

int ns__DirExists(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                  struct ns__DirExistsResult *result) {
  return Run(soap, "DirExists", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               bool exists = false;
               int rc = server.Tree().DirExists(user, Bytes(parent), Bytes(name), &exists);
               // Set on failure too, to false. A client must therefore read the result code first:
               // false with kOk means that there is no such directory, false with another code
               // means that the question was not answered.
               result->ns__m_bExist = rc == shd::kOk && exists;
               return rc;
             });
}

int ns__RenameDir(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *oldName,
                  char *newName, struct ns__SimpleResult *result) {
  // There is one parent for both names, so the old and the new name are given relative to the same
  // directory.
  return Mutate(soap, "RenameDir", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.RenameDir(user, Bytes(parent), Bytes(oldName), Bytes(newName), changes);
                });
}

int ns__GetNumberOfSubdirs(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                           struct ns__GetNumberOfSubdirsResult *result) {
  return Run(soap, "GetNumberOfSubdirs", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               // The tree fills a local variable, and the answer's field is written only after
               // success. A failed call therefore leaves the field as the runtime prepared it, and
               // the same holds for the other reading handlers built this way.
               uint32_t count = 0;
               int rc = server.Tree().GetNumberOfSubdirs(user, Bytes(parent), &count);
               if (rc == shd::kOk) result->ns__m_uiNbSubdirs = count;
               return rc;
             });
}

int ns__GetSubdirByIndex(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                         unsigned int index, struct ns__GetSubdirByIndexResult *result) {
  // A client that lists a directory asks for the count and then for each index in separate
  // requests. Nothing is held between them here, so a directory added or removed meanwhile can
  // shift the positions.
  return Run(soap, "GetSubdirByIndex", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               std::string name;
               int rc = server.Tree().GetSubdirByIndex(user, Bytes(parent), index, &name);
               // The name is a local string that ends with the body, so the answer needs the copy
               // that OutBytes makes.
               if (rc == shd::kOk) result->ns__m_sSubdirName = OutBytes(soap, name);
               return rc;
             });
}

int ns__DeleteDirectory(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                        bool force, struct ns__SimpleResult *result) {
  // force goes to the tree as it was sent; this handler does not look at what the directory
  // contains.
  return Mutate(soap, "DeleteDirectory", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.DeleteDirectory(user, Bytes(parent), Bytes(name), force, changes);
                });
}

// ---- XML subtrees ----

int ns__GetXMLDataTree(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                       struct ns__GetXMLDataTreeResult *result) {
  // The plain and the Ex form make the same tree call and differ only in its third argument, false
  // here and true there.
  return Run(soap, "GetXMLDataTree", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               std::string xml;
               int rc = server.Tree().GetXMLDataTree(user, Bytes(parent), false, &xml);
               // xml is moved away and must not be used after this. The text can be a whole
               // subtree, which is why it does not go through OutBytes.
               if (rc == shd::kOk) result->ns__m_sBuffer = OutLargeBytes(soap, std::move(xml));
               return rc;
             });
}

int ns__GetXMLDataTree_utf8(struct soap *soap, struct ns__AuthenticationData auth, wchar_t *parent,
                            struct ns__GetXMLDataTreeResult_utf8 *result) {
  // The path is converted to UTF-8 before the lookup, so it finds the same directory as a byte
  // form that sends those UTF-8 bytes.
  return Run(soap, "GetXMLDataTree-utf8", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               std::string xml;
               int rc = server.Tree().GetXMLDataTree(user, Utf8(parent), false, &xml);
               // The wide form cannot use the kept string of OutLargeBytes, which holds bytes, so
               // it pays for a decoded copy. As this happens inside the body, a failed allocation
               // becomes kInternalError and not a half-filled answer.
               if (rc == shd::kOk) result->ns__m_sBuffer = OutWide(soap, xml);
               return rc;
             });
}

int ns__GetXMLDataTreeEx(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                         struct ns__GetXMLDataTreeResult *result) {
  return Run(soap, "GetXMLDataTreeEx", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               std::string xml;
               // true is the one difference from GetXMLDataTree; what it changes in the text is
               // decided by the tree.
               int rc = server.Tree().GetXMLDataTree(user, Bytes(parent), true, &xml);
               if (rc == shd::kOk) result->ns__m_sBuffer = OutLargeBytes(soap, std::move(xml));
               return rc;
             });
}

int ns__AddXMLDataTree(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *xml,
                       struct ns__SimpleResult *result) {
  return Mutate(soap, "AddXMLDataTree", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // The document is passed as a view of the request's memory. That memory lasts
                  // through this call, but a tree that wants to keep any of the text has to copy
                  // it.
                  return tree.AddXMLDataTree(user, Bytes(parent), BytesInPlace(xml), changes);
                });
}

int ns__AddXMLDataTree_utf8(struct soap *soap, struct ns__AuthenticationData auth, wchar_t *parent,
                            wchar_t *xml, struct ns__SimpleResult *result) {
  return Mutate(soap, "AddXMLDataTree-utf8", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // The converted document is a temporary that lives until the tree call has
                  // returned, so the tree can read it during the call but must not hold on to it.
                  return tree.AddXMLDataTree(user, Utf8(parent), Utf8(xml), changes);
                });
}

int ns__SetXMLDataTree(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *xml,
                       struct ns__SimpleResult *result) {
  // Takes the same arguments as AddXMLDataTree and converts them alike; the difference between
  // adding and setting lies in the tree method that is called.
  return Mutate(soap, "SetXMLDataTree", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.SetXMLDataTree(user, Bytes(parent), BytesInPlace(xml), changes);
                });
}

int ns__SetXMLDataTree_utf8(struct soap *soap, struct ns__AuthenticationData auth, wchar_t *parent,
                            wchar_t *xml, struct ns__SimpleResult *result) {
  return Mutate(soap, "SetXMLDataTree-utf8", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // Both texts are converted, the path as well as the document, so that names with
                  // characters outside ASCII are looked up by their UTF-8 bytes.
                  return tree.SetXMLDataTree(user, Utf8(parent), Utf8(xml), changes);
                });
}

// ---- Values ----

int ns__GetNumberOfValues(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                          struct ns__GetNumberOfValuesResult *result) {
  // The counterpart of GetNumberOfSubdirs for the values of a directory; the count is a snapshot
  // and may be out of date when the client asks for an index.
  return Run(soap, "GetNumberOfValues", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               uint32_t count = 0;
               int rc = server.Tree().GetNumberOfValues(user, Bytes(parent), &count);
               if (rc == shd::kOk) result->ns__m_uiNbValues = count;
               return rc;
             });
}

int ns__GetValueInfoByIndex(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                            unsigned int index, struct ns__GetValueInfoByIndexResult *result) {
  return Run(soap, "GetValueInfoByIndex", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               std::string name;
               // Both outputs start in local variables, so the name and the type reach the answer
               // together after success or not at all.
               ValueType type = ValueType::kUnknown;
               int rc = server.Tree().GetValueInfoByIndex(user, Bytes(parent), index, &name, &type);
               if (rc == shd::kOk) {
                 result->ns__m_sName = OutBytes(soap, name);
                 result->ns__m_eType = WireType(type);
               }
               return rc;
             });
}

int ns__CreateValue(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                    enum E_SharedDataValueType type, struct ns__SimpleResult *result) {
  return Mutate(soap, "CreateValue", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // The type travels to the tree as its plain wire number, the reverse of
                  // WireType, so here too the numbers of both enumerations have to agree. This
                  // handler does not check the range.
                  return tree.CreateValue(user, Bytes(parent), Bytes(name), static_cast<int>(type), changes);
                });
}

int ns__CreateValueEx(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                      enum E_SharedDataValueType type, char *rights, struct ns__SimpleResult *result) {
  // Unlike CreateValue, this form also passes rights. Absent rights become an empty text, which
  // still goes to CreateValueEx and not to CreateValue.
  return Mutate(soap, "CreateValueEx", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.CreateValueEx(user, Bytes(parent), Bytes(name), static_cast<int>(type),
                                            Bytes(rights), changes);
                });
}

int ns__ValueExists(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                    struct ns__ValueExistsResult *result) {
  return Run(soap, "ValueExists", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               bool exists = false;
               int rc = server.Tree().ValueExists(user, Bytes(parent), Bytes(name), &exists);
               // As in DirExists, false is also the answer for a failed call, so the result code
               // decides whether it means anything.
               result->ns__m_bExist = rc == shd::kOk && exists;
               return rc;
             });
}

int ns__GetValueType(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                     struct ns__GetValueTypeResult *result) {
  return Run(soap, "GetValueType", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               // kUnknown is only a starting value: it is not sent for a failed call, since the
               // field is written after success.
               ValueType type = ValueType::kUnknown;
               int rc = server.Tree().GetValueType(user, Bytes(parent), Bytes(name), &type);
               if (rc == shd::kOk) result->ns__m_eType = WireType(type);
               return rc;
             });
}

int ns__DeleteValue(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                    struct ns__SimpleResult *result) {
  // The value is named by its directory and its own name, as in the other value operations;
  // SetRights instead takes one path for both.
  return Mutate(soap, "DeleteValue", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.DeleteValue(user, Bytes(parent), Bytes(name), changes);
                });
}

int ns__SetIntValue(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                    int value, struct ns__SimpleResult *result) {
  return Mutate(soap, "SetIntValue", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // The number is passed on unchanged. Whether the value exists and may be written
                  // is answered by the tree, and its code is returned as the result.
                  return tree.SetIntValue(user, Bytes(parent), Bytes(name), value, changes);
                });
}

int ns__GetIntValueByName(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                          struct ns__GetIntValueByNameResult *result) {
  return Run(soap, "GetIntValueByName", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               int32_t value = 0;
               int rc = server.Tree().GetIntValue(user, Bytes(parent), Bytes(name), &value);
               // Written only after success, so the local 0 is not sent as if it were a stored
               // number.
               if (rc == shd::kOk) result->ns__m_iValue = value;
               return rc;
             });
}

int ns__SetFloatValue(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                      double value, struct ns__SimpleResult *result) {
  return Mutate(soap, "SetFloatValue", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // The double goes to the tree as a number and not as text, so this handler does
                  // no rounding or formatting.
                  return tree.SetFloatValue(user, Bytes(parent), Bytes(name), value, changes);
                });
}

int ns__GetFloatValueByName(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                            struct ns__GetFloatValueByNameResult *result) {
  return Run(soap, "GetFloatValueByName", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               double value = 0.0;
               int rc = server.Tree().GetFloatValue(user, Bytes(parent), Bytes(name), &value);
               // The same rule as for integers: the starting 0.0 does not reach the answer when
               // the tree returns an error.
               if (rc == shd::kOk) result->ns__m_fValue = value;
               return rc;
             });
}

int ns__SetBoolValue(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                     bool value, struct ns__SimpleResult *result) {
  return Mutate(soap, "SetBoolValue", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // A typed setter for each kind of value keeps the conversion out of the
                  // handlers; text that has to be parsed comes in through SetValueAsString.
                  return tree.SetBoolValue(user, Bytes(parent), Bytes(name), value, changes);
                });
}

int ns__GetBoolValueByName(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                           struct ns__GetBoolValueByNameResult *result) {
  return Run(soap, "GetBoolValueByName", auth, &result->ns__m_iResult,
             [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
               bool value = false;
               int rc = server.Tree().GetBoolValue(user, Bytes(parent), Bytes(name), &value);
               // A stored false and an untouched field can look alike to a client, so it has to
               // check the result code before it uses the value.
               if (rc == shd::kOk) result->ns__m_bValue = value;
               return rc;
             });
}

// Byte text: the same bytes whether or not the operation declares them UTF-8.
int ns__SetStringValue(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                       char *value, struct ns__SimpleResult *result) {
  return Mutate(soap, "SetStringValue", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // The value is copied up to its first zero byte, because the runtime hands it
                  // over as a zero-terminated text without a length.
                  return tree.SetStringValue(user, Bytes(parent), Bytes(name), Bytes(value), changes);
                });
}

int ns__SetStringValue_2Xutf8(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                              char *value, struct ns__SimpleResult *result) {
  // Makes the same tree call as SetStringValue; the separate name keeps the two apart in the
  // counts and in the log.
  return Mutate(soap, "SetStringValue-2Xutf8", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.SetStringValue(user, Bytes(parent), Bytes(name), Bytes(value), changes);
                });
}

int ns__SetStringValue_utf8(struct soap *soap, struct ns__AuthenticationData auth, wchar_t *parent,
                            wchar_t *name, wchar_t *value, struct ns__SimpleResult *result) {
  return Mutate(soap, "SetStringValue-utf8", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // Path, name and value are all converted. A name sent as the one character
                  // U+00E9 is looked up as the two bytes C3 A9, so it meets a node that was
                  // created through a byte form with these two bytes.
                  return tree.SetStringValue(user, Utf8(parent), Utf8(name), Utf8(value), changes);
                });
}

namespace {
// The shared lookup of the three string getters. The callers convert the path and the name, so
// byte and wide forms can use it alike, and *value is left as stored bytes for the caller to put
// into its answer.
int GetString(struct soap *soap, const char *operation, const Auth &auth, const std::string &parent,
              const std::string &name, int *result, std::string *value) {
  return Run(soap, operation, auth, result, [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
    return server.Tree().GetStringValue(user, parent, name, value);
  });
}
}  // namespace

int ns__GetStringValueByName(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                             struct ns__GetStringValueByNameResult *result) {
  std::string value;
  // The value returned by GetString is SOAP_OK whatever happened, so it is ignored. Run has stored
  // the outcome in ns__m_iResult by the time the call returns, and the next line relies on that.
  GetString(soap, "GetStringValueByName", auth, Bytes(parent), Bytes(name), &result->ns__m_iResult, &value);
  // After a failure the value field is left alone, so a partly filled local string is not sent.
  if (result->ns__m_iResult == shd::kOk) result->ns__m_sValue = OutLargeBytes(soap, std::move(value));
  return SOAP_OK;
}

int ns__GetStringValueByName_2Xutf8(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                                    char *name, struct ns__GetStringValueByNameResult *result) {
  std::string value;
  // Differs from the plain form in the operation name alone: the stored bytes go out unchanged in
  // both.
  GetString(soap, "GetStringValueByName-2Xutf8", auth, Bytes(parent), Bytes(name), &result->ns__m_iResult,
            &value);
  if (result->ns__m_iResult == shd::kOk) result->ns__m_sValue = OutLargeBytes(soap, std::move(value));
  return SOAP_OK;
}

int ns__GetStringValueByName_utf8(struct soap *soap, struct ns__AuthenticationData auth, wchar_t *parent,
                                  wchar_t *name, struct ns__GetStringValueByNameResult_utf8 *result) {
  std::string value;
  GetString(soap, "GetStringValueByName-utf8", auth, Utf8(parent), Utf8(name), &result->ns__m_iResult,
            &value);
  // The stored bytes are decoded for the wide answer: C3 A9 is sent as the one character U+00E9,
  // where the byte forms would send the two bytes.
  if (result->ns__m_iResult == shd::kOk) result->ns__m_sValue = OutWide(soap, value);
  return SOAP_OK;
}

int ns__SetValueAsString(struct soap *soap, struct ns__AuthenticationData auth, char *parent, char *name,
                         char *value, enum E_SharedDataValueType type, struct ns__SimpleResult *result) {
  // The text comes with the type it is meant for, for example "42" with the integer type. The
  // handler passes both on and leaves reading the text to the tree.
  return Mutate(soap, "SetValueAsString", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.SetValueAsString(user, Bytes(parent), Bytes(name), Bytes(value),
                                               static_cast<int>(type), changes);
                });
}

int ns__SetValueAsString_2Xutf8(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                                char *name, char *value, enum E_SharedDataValueType type,
                                struct ns__SimpleResult *result) {
  // The bytes are handled exactly as in SetValueAsString, so a client may mix both forms on the
  // same value.
  return Mutate(soap, "SetValueAsString-2Xutf8", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.SetValueAsString(user, Bytes(parent), Bytes(name), Bytes(value),
                                               static_cast<int>(type), changes);
                });
}

int ns__SetValueAsString_utf8(struct soap *soap, struct ns__AuthenticationData auth, wchar_t *parent,
                              wchar_t *name, wchar_t *value, enum E_SharedDataValueType type,
                              struct ns__SimpleResult *result) {
  // Converts the three texts to UTF-8 first, so the tree gets the same kind of input as from the
  // byte forms and needs no method for wide text.
  return Mutate(soap, "SetValueAsString-utf8", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  return tree.SetValueAsString(user, Utf8(parent), Utf8(name), Utf8(value),
                                               static_cast<int>(type), changes);
                });
}

namespace {
// The shared lookup of the three getters that return a value as text. Besides the text it reports
// the value's type, so that the client can tell how to read the text.
int GetAsString(struct soap *soap, const char *operation, const Auth &auth, const std::string &parent,
                const std::string &name, int *result, std::string *text,
                Registry::E_SharedDataValueType *type) {
  return Run(soap, operation, auth, result, [&](CRegistryServer &server, const CUserInfo &user, uint32_t) {
    ValueType valueType = ValueType::kUnknown;
    int rc = server.Tree().GetValueAsString(user, parent, name, text, &valueType);
    // *type is written only after success. It points straight into the answer, so for a failed
    // call the answer's type keeps what the runtime put there.
    if (rc == shd::kOk) *type = WireType(valueType);
    return rc;
  });
}
}  // namespace

int ns__GetValueByNameAsString(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                               char *name, struct ns__GetValueByNameAsStringResult *result) {
  std::string text;
  // The type goes directly into the answer, while the text goes into a local string first, because
  // its final place depends on the form: the kept string for bytes, the context's memory for wide
  // text.
  GetAsString(soap, "GetValueByNameAsString", auth, Bytes(parent), Bytes(name), &result->ns__m_iResult, &text,
              &result->ns__m_eType);
  if (result->ns__m_iResult == shd::kOk) result->ns__m_sValue = OutLargeBytes(soap, std::move(text));
  return SOAP_OK;
}

int ns__GetValueByNameAsString_2Xutf8(struct soap *soap, struct ns__AuthenticationData auth, char *parent,
                                      char *name, struct ns__GetValueByNameAsStringResult *result) {
  std::string text;
  // The order of the last arguments matters: the result code, then the text, then the type. The
  // code must be filled before the test below, which holds because Run stores it before returning.
  GetAsString(soap, "GetValueByNameAsString-2Xutf8", auth, Bytes(parent), Bytes(name), &result->ns__m_iResult,
              &text, &result->ns__m_eType);
  // text is moved into the context's kept string and is not used again; the pointer in the answer
  // refers to that string.
  if (result->ns__m_iResult == shd::kOk) result->ns__m_sValue = OutLargeBytes(soap, std::move(text));
  return SOAP_OK;
}

int ns__GetValueByNameAsString_utf8(struct soap *soap, struct ns__AuthenticationData auth, wchar_t *parent,
                                    wchar_t *name, struct ns__GetValueByNameAsStringResult_utf8 *result) {
  std::string text;
  // The wide path and name become UTF-8 before the shared lookup, and the text that comes back is
  // decoded below, so the conversion surrounds a lookup that knows nothing about wide text.
  GetAsString(soap, "GetValueByNameAsString-utf8", auth, Utf8(parent), Utf8(name), &result->ns__m_iResult,
              &text, &result->ns__m_eType);
  if (result->ns__m_iResult == shd::kOk) result->ns__m_sValue = OutWide(soap, text);
  return SOAP_OK;
}

// The rights of a member on the node that i-sParentPath names (a directory or "/dir/value").
int ns__SetRights(struct soap *soap, struct ns__AuthenticationData auth, char *path, char *member,
                  enum E_MemberType memberType, char *memberRights, struct ns__SimpleResult *result) {
  // A change of rights goes through Mutate like a change of data, so it is authenticated, counted
  // and answered in the same way.
  return Mutate(soap, "SetRights", auth, &result->ns__m_iResult,
                [&](CRegistryTree &tree, const CUserInfo &user, Changes *changes) {
                  // The path is one text here, not a parent and a name, so the tree has to find
                  // out whether it names a directory or a value. The member type is passed as its
                  // wire number, without a check in this handler.
                  return tree.SetRights(user, Bytes(path), Bytes(member), static_cast<int>(memberType),
                                        Bytes(memberRights), changes);
                });
}

}  // namespace Registry
