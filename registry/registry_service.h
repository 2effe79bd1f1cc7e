// Registry service definition, read by soapcpp2 at build time.
//
// Identifiers map to XML names: "ns__" separates the prefix and a single "_" becomes "-"
// (ns__i_sParentPath is <ns:i-sParentPath>, ns__GetValueType_utf8 is <ns:GetValueType-utf8>).
// Texts are declared with minOccurs 1, so a NULL text is written as an empty element without
// attributes and "" as an element with xsi:type and no content. char* fields carry byte text
// (one character per byte); wchar_t* fields carry wide text (the "-utf8" operations).
// No operation declares a SOAP action, and there is no default endpoint: every call names one.

//gsoap ns service name:      SHDRegistry
//gsoap ns service style:     document
//gsoap ns service encoding:  literal
//gsoap ns service namespace: urn:SHDRegistry
//gsoap ns schema namespace:  urn:SHDRegistry

enum E_SharedDataValueType { eUnknownType = 0, eString = 1, eInteger = 2, eBoolean = 3, eFloat = 4 };
// The client copies the caller's number in unchanged, so 7 is possible here although it has no
// name. The generated type must stay int-sized, which AsEnum checks at build time.
enum E_MemberType { e_User = 0, e_Group = 1 };
// Passed by the Ex and Rich forms of the notification request; the plain form has no such
// parameter.
enum E_WhenNotify { eAlways = 0, eOnChange = 1 };
// Selects the action of ns__Command, the only operation that takes it.
enum E_CommandType { eCMDUnknown = 0, eCMDReset = 1, eCMDStop = 2, eCMDDump = 3, eCMDReload = 4 };

// The first parameter of the operations that act for a connected caller. The client's SendTraits
// compares the first parameter's type with this one to decide whether to insert the data itself,
// so moving it to another place would break that choice. The struct holds pointers only: the
// client points them at its own login and password and holds its lock during the call.
struct ns__AuthenticationData {
    unsigned int ns__m_uiCallerID;
    char *ns__m_sLogin 1;
    char *ns__m_sPassword 1;
};

// Response elements.
struct ns__SimpleResult { int ns__m_iResult; };
// The caller number has the same field name as in ns__AuthenticationData, but it belongs to
// another element here.
struct ns__ConnectResult { unsigned int ns__m_uiCallerID; int ns__m_iResult; };
// The only answer without ns__m_iResult. The client needs a separate ServerResult overload for it,
// which returns 0; any other answer added without that field would not compile in the client's
// call path.
struct ns__VersionResult { char *ns__m_sVersion; };
// The request number is what ns__RemoveNotificationRequest takes to name one request.
struct ns__AddNotificationRequestResult { unsigned int ns__m_uiRequestID; int ns__m_iResult; };
// Existence and result are separate fields: "does not exist" can be answered with result 0, and a
// failed check is told apart from it.
struct ns__DirExistsResult { bool ns__m_bExist; int ns__m_iResult; };
struct ns__GetNumberOfSubdirsResult { unsigned int ns__m_uiNbSubdirs; int ns__m_iResult; };
// On the client the runtime allocates the received text and owns it, so it must be copied before
// the context's data is released. The same holds for the other text answers.
struct ns__GetSubdirByIndexResult { char *ns__m_sSubdirName; int ns__m_iResult; };
// The byte form of the tree, shared by ns__GetXMLDataTree and ns__GetXMLDataTreeEx.
struct ns__GetXMLDataTreeResult { char *ns__m_sBuffer; int ns__m_iResult; };
// A type of its own, because the field's C type decides how the runtime converts the text: wchar_t
// here, char in the form above.
struct ns__GetXMLDataTreeResult_utf8 { wchar_t *ns__m_sBuffer; int ns__m_iResult; };
struct ns__GetNumberOfValuesResult { unsigned int ns__m_uiNbValues; int ns__m_iResult; };
// Name and type come in one answer, so listing values needs no further type query for each name.
struct ns__GetValueInfoByIndexResult { char *ns__m_sName; enum E_SharedDataValueType ns__m_eType; int ns__m_iResult; };
// The client's Call copies an answer only when the result is 0, so with an error the value field
// is not used. This applies to the other typed answers as well.
struct ns__GetIntValueByNameResult { int ns__m_iValue; int ns__m_iResult; };
// The value is a double on both sides, although the type constant is called eFloat.
struct ns__GetFloatValueByNameResult { double ns__m_fValue; int ns__m_iResult; };
struct ns__GetBoolValueByNameResult { bool ns__m_bValue; int ns__m_iResult; };
struct ns__GetStringValueByNameResult { char *ns__m_sValue; int ns__m_iResult; };
struct ns__GetStringValueByNameResult_utf8 { wchar_t *ns__m_sValue; int ns__m_iResult; };
// The type travels beside the text, so the receiver can tell a string "1" from an integer 1.
struct ns__GetValueByNameAsStringResult { char *ns__m_sValue; enum E_SharedDataValueType ns__m_eType; int ns__m_iResult; };
struct ns__GetValueByNameAsStringResult_utf8 { wchar_t *ns__m_sValue; enum E_SharedDataValueType ns__m_eType; int ns__m_iResult; };
// The same fields as ns__DirExistsResult, but the struct's name gives the response element its
// name, so the two cannot be merged without changing the messages.
struct ns__ValueExistsResult { bool ns__m_bExist; int ns__m_iResult; };
struct ns__GetValueTypeResult { enum E_SharedDataValueType ns__m_eType; int ns__m_iResult; };

// Connections and versions.
int ns__Connect(char *ns__i_sCallerAddress 1, char *ns__i_sLogin 1, char *ns__i_sPassword 1,
                struct ns__ConnectResult *result);
// The int that an operation returns is the runtime's status for the exchange; the server's own
// result is inside the answer. A call can therefore succeed in transport and still carry a
// non-zero ns__m_iResult.
int ns__Disconnect(struct ns__AuthenticationData ns__i_CallerID, struct ns__SimpleResult *result);
// Without input, the response pointer is the first and last parameter. SendTraits then finds the
// response at index 0 and no authentication data, so none is sent.
int ns__GetVersion(struct ns__VersionResult *result);

// Notification requests.
int ns__AddNotificationRequest(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sNamespaceSection 1,
                               struct ns__AddNotificationRequestResult *result);
// The condition stands between the section and the answer. The generated send function keeps this
// order, and the client's field tuple must follow it.
int ns__AddNotificationRequestEx(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sNamespaceSection 1,
                                 enum E_WhenNotify ns__i_When, struct ns__AddNotificationRequestResult *result);
// Adds the requested data as a last text and uses the same answer as the two simpler forms, so its
// request number can be removed in the same way.
int ns__AddRichNotificationRequest(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sNamespaceSection 1,
                                   enum E_WhenNotify ns__i_When, char *ns__i_sRequestedData 1,
                                   struct ns__AddNotificationRequestResult *result);
// Takes the number from ns__AddNotificationRequestResult, together with the caller's
// authentication data.
int ns__RemoveNotificationRequest(struct ns__AuthenticationData ns__i_CallerID, unsigned int ns__i_uiRequestID,
                                  struct ns__SimpleResult *result);
// Has no request number: the authentication data is its whole input.
int ns__RemoveAllNotificationRequests(struct ns__AuthenticationData ns__i_CallerID, struct ns__SimpleResult *result);

// Directories.
int ns__CreateDirectory(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sDirName 1,
                        char *ns__i_sRights 1, struct ns__SimpleResult *result);
// Parent path and name are separate texts, as in the other operations on a single directory.
int ns__DirExists(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sDirName 1,
                  struct ns__DirExistsResult *result);
// One parent path serves both names, so the request can express a new name but not a move to
// another parent.
int ns__RenameDir(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sOldDirName 1,
                  char *ns__i_sNewDirName 1, struct ns__SimpleResult *result);
// Gives the count that goes with ns__GetSubdirByIndex. Each is a request of its own, so the number
// may have changed by the time an index is used.
int ns__GetNumberOfSubdirs(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                           struct ns__GetNumberOfSubdirsResult *result);
// The client must look at ns__m_iResult for each index and not rely on an earlier count alone.
int ns__GetSubdirByIndex(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                         unsigned int ns__i_uiIndex, struct ns__GetSubdirByIndexResult *result);
// The force flag is a plain bool and so is always sent; there is no absent form that could stand
// for a default.
int ns__DeleteDirectory(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sDirName 1,
                        bool ns__i_bForceDelete, struct ns__SimpleResult *result);

// XML subtrees.
int ns__GetXMLDataTree(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                       struct ns__GetXMLDataTreeResult *result);
// The path is wide here too, but the login and password in the authentication data remain byte
// text.
int ns__GetXMLDataTree_utf8(struct ns__AuthenticationData ns__i_CallerID, wchar_t *ns__i_sParentPath 1,
                            struct ns__GetXMLDataTreeResult_utf8 *result);
// Has exactly the parameter and answer types of ns__GetXMLDataTree. The two send functions have
// one C++ type, so the compiler does not notice if they are swapped.
int ns__GetXMLDataTreeEx(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                         struct ns__GetXMLDataTreeResult *result);
// Shares its whole signature with ns__SetXMLDataTree; only the operation name tells the server
// which of the two is meant.
int ns__AddXMLDataTree(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sXMLData 1,
                       struct ns__SimpleResult *result);
// Path and XML text are both wide; mixing a byte path with wide data is not possible in one
// request.
int ns__AddXMLDataTree_utf8(struct ns__AuthenticationData ns__i_CallerID, wchar_t *ns__i_sParentPath 1,
                            wchar_t *ns__i_sXMLData 1, struct ns__SimpleResult *result);
int ns__SetXMLDataTree(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sXMLData 1,
                       struct ns__SimpleResult *result);
// The wide form answers with the plain ns__SimpleResult, since no text comes back.
int ns__SetXMLDataTree_utf8(struct ns__AuthenticationData ns__i_CallerID, wchar_t *ns__i_sParentPath 1,
                            wchar_t *ns__i_sXMLData 1, struct ns__SimpleResult *result);

// Values.
int ns__GetNumberOfValues(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                          struct ns__GetNumberOfValuesResult *result);
// Pairs with ns__GetNumberOfValues as the subdirectory calls pair with theirs: the count and the
// item come from separate requests.
int ns__GetValueInfoByIndex(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                            unsigned int ns__i_uiIndex, struct ns__GetValueInfoByIndexResult *result);
// Carries a type but no initial value; the content is sent by one of the Set operations.
int ns__CreateValue(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                    enum E_SharedDataValueType ns__i_Type, struct ns__SimpleResult *result);
// The rights text comes after the type, so the leading fields stay the same as in ns__CreateValue.
int ns__CreateValueEx(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                      enum E_SharedDataValueType ns__i_Type, char *ns__i_sRights 1, struct ns__SimpleResult *result);
// Answers without the type; ns__GetValueType is the request for that.
int ns__ValueExists(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                    struct ns__ValueExistsResult *result);
int ns__GetValueType(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                     struct ns__GetValueTypeResult *result);
int ns__DeleteValue(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                    struct ns__SimpleResult *result);
// Each typed setter has its value as the last input, directly before the answer. A number is
// passed by value and cannot be absent, unlike a text.
int ns__SetIntValue(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                    int ns__i_iValue, struct ns__SimpleResult *result);
// The caller picks the C type by picking the operation; this answer has no type field to check it
// against.
int ns__GetIntValueByName(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                          struct ns__GetIntValueByNameResult *result);
int ns__SetFloatValue(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                      double ns__i_fValue, struct ns__SimpleResult *result);
int ns__GetFloatValueByName(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                            struct ns__GetFloatValueByNameResult *result);
int ns__SetBoolValue(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                     bool ns__i_bValue, struct ns__SimpleResult *result);
int ns__GetBoolValueByName(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                           struct ns__GetBoolValueByNameResult *result);
// Byte text: the value goes through one character per byte, so the runtime does not interpret
// multi-byte sequences in it.
int ns__SetStringValue(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                       char *ns__i_sValue 1, struct ns__SimpleResult *result);
// By the naming rule its XML name is SetStringValue-2Xutf8. The C types equal those of
// ns__SetStringValue, so the operation name alone separates them on both sides.
int ns__SetStringValue_2Xutf8(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                              char *ns__i_sName 1, char *ns__i_sValue 1, struct ns__SimpleResult *result);
// Path, name and value are all wide; the client converts UTF-16 arguments to wchar_t before this
// call, and a null one stays null.
int ns__SetStringValue_utf8(struct ns__AuthenticationData ns__i_CallerID, wchar_t *ns__i_sParentPath 1,
                            wchar_t *ns__i_sName 1, wchar_t *ns__i_sValue 1, struct ns__SimpleResult *result);
int ns__GetStringValueByName(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                             char *ns__i_sName 1, struct ns__GetStringValueByNameResult *result);
// Returns the same struct as the plain byte form, so the client can copy both answers with the
// same code.
int ns__GetStringValueByName_2Xutf8(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                                    char *ns__i_sName 1, struct ns__GetStringValueByNameResult *result);
// Needs the wide answer struct; the byte one would make the runtime store the text as char.
int ns__GetStringValueByName_utf8(struct ns__AuthenticationData ns__i_CallerID, wchar_t *ns__i_sParentPath 1,
                                  wchar_t *ns__i_sName 1, struct ns__GetStringValueByNameResult_utf8 *result);
// The type follows the text and goes out as given, so text and type are two independent inputs of
// the request.
int ns__SetValueAsString(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                         char *ns__i_sValue 1, enum E_SharedDataValueType ns__i_eType, struct ns__SimpleResult *result);
int ns__SetValueAsString_2Xutf8(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                                char *ns__i_sName 1, char *ns__i_sValue 1, enum E_SharedDataValueType ns__i_eType,
                                struct ns__SimpleResult *result);
// Only the three texts change to wide; type and answer are those of the byte forms.
int ns__SetValueAsString_utf8(struct ns__AuthenticationData ns__i_CallerID, wchar_t *ns__i_sParentPath 1,
                              wchar_t *ns__i_sName 1, wchar_t *ns__i_sValue 1, enum E_SharedDataValueType ns__i_eType,
                              struct ns__SimpleResult *result);
// The read side of ns__SetValueAsString: the type that the setter takes as input comes back in the
// answer.
int ns__GetValueByNameAsString(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                               char *ns__i_sName 1, struct ns__GetValueByNameAsStringResult *result);
int ns__GetValueByNameAsString_2Xutf8(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1,
                                      char *ns__i_sName 1, struct ns__GetValueByNameAsStringResult *result);
// The wide answer carries the type as well, so both widths give the caller the same information.
int ns__GetValueByNameAsString_utf8(struct ns__AuthenticationData ns__i_CallerID, wchar_t *ns__i_sParentPath 1,
                                    wchar_t *ns__i_sName 1, struct ns__GetValueByNameAsStringResult_utf8 *result);
// Path and member name are separate, and the member type says which kind of member the name means.
// An unnamed number such as 7 is passed on by the client and not refused there.
int ns__SetRights(struct ns__AuthenticationData ns__i_CallerID, char *ns__i_sParentPath 1, char *ns__i_sMemberName 1,
                  enum E_MemberType ns__i_MemberType, char *ns__i_sMemberRights 1, struct ns__SimpleResult *result);

// Administration.
int ns__Command(char *ns__i_sLogin 1, char *ns__i_sPassword 1, enum E_CommandType ns__i_Cmd, char *ns__i_sParam1 1,
                struct ns__SimpleResult *result);
