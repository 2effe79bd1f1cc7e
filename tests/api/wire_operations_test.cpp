// What the exported functions put on the wire: for every registry operation the request element,
// its children in order with their xsi:type and content, the response element each function
// expects, and the argument checks that refuse a call before anything is sent. The texts of the
// document and the connection and administration requests: wire_texts_test.cpp.
#include "wire_session.h"

namespace {

using namespace wiretest;

// Builds the table for the directory and value functions. A row holds a label, a lambda that makes
// the call, the response element the stub server answers with, and the request element the call
// has to produce. The lambda takes the caller ID as a parameter, so one row serves four tests:
// they run it with the connected ID, with 0 and with an ID that does not exist. Results written to
// output arguments are dropped, because these rows are about the request and the return code.
std::vector<OperationCase> DirectoryAndValueCases() {
  // Traced for the first row: the call passes "top", "sub" and "rw----", so the request must be
  // ns:CreateDirectory with the caller, the path, ns:i-sDirName "sub" and ns:i-sRights "rw----",
  // in that order. Path() and Name() without an argument have to agree with the "top" and "val" of
  // the calls. A row that calls with other texts must hand them over, as Path("a<b") does further
  // down.
  return {
      // Directories.
      {"CreateDirectory",
       [](CShdLibrary &l, uint32_t id) { return l.CreateDirectory(id, "top", "sub", "rw----"); },
       "SimpleResult",
       Op("ns:CreateDirectory",
          {Caller(), Path(), Str("ns:i-sDirName", "sub"), Str("ns:i-sRights", "rw----")})},
      {"DirExists",
       [](CShdLibrary &l, uint32_t id) {
         // The output needs a real address even though its value is not looked at: a null pointer
         // here is refused with 2 before sending, and the row would then have no request to
         // compare.
         SHDC_BOOL exists = 0;
         return l.DirExists(id, "top", "sub", &exists);
       },
       "DirExistsResult", Op("ns:DirExists", {Caller(), Path(), Str("ns:i-sDirName", "sub")})},
      {"RenameDir", [](CShdLibrary &l, uint32_t id) { return l.RenameDir(id, "top", "old", "new"); },
       "SimpleResult",
       Op("ns:RenameDir",
          {Caller(), Path(), Str("ns:i-sOldDirName", "old"), Str("ns:i-sNewDirName", "new")})},
      {"GetNumberOfSubdirs",
       [](CShdLibrary &l, uint32_t id) {
         // Receives the count from the answer. It does not show up in the expected request, which
         // carries only the caller and the path.
         uint32_t count = 0;
         return l.GetNumberOfSubdirs(id, "top", &count);
       },
       "GetNumberOfSubdirsResult", Op("ns:GetNumberOfSubdirs", {Caller(), Path()})},
      {"GetNumberOfValues",
       [](CShdLibrary &l, uint32_t id) {
         uint32_t count = 0;
         return l.GetNumberOfValues(id, "top", &count);
       },
       "GetNumberOfValuesResult", Op("ns:GetNumberOfValues", {Caller(), Path()})},
      {"GetSubdirByIndex",
       [](CShdLibrary &l, uint32_t id) {
         // The buffer and its size stay on the client side: the request holds the caller, the path
         // and the index, and nothing about the capacity.
         char name[32];
         // Index 3 must come out as the decimal text "3" typed xsd:unsignedInt. The size must not
         // be 0, which is refused with 2 before anything is sent.
         return l.GetSubdirByIndex(id, "top", 3, name, sizeof name);
       },
       "GetSubdirByIndexResult",
       Op("ns:GetSubdirByIndex", {Caller(), Path(), Typed("ns:i-uiIndex", "xsd:unsignedInt", "3")})},
      {"DeleteDirectory", [](CShdLibrary &l, uint32_t id) { return l.DeleteDirectory(id, "top", "sub", 1); },
       "SimpleResult",
       Op("ns:DeleteDirectory", {Caller(), Path(), Str("ns:i-sDirName", "sub"),
                                 Typed("ns:i-bForceDelete", "xsd:boolean", "true")})},
      // Values.
      {"SetStringValue",
       [](CShdLibrary &l, uint32_t id) { return l.SetStringValue(id, "top", "val", "text"); }, "SimpleResult",
       Op("ns:SetStringValue-2Xutf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "text")})},
      {"SetStringValue_utf8",
       [](CShdLibrary &l, uint32_t id) { return l.SetStringValue_utf8(id, "top", "val", "text"); },
       "SimpleResult",
       Op("ns:SetStringValue-2Xutf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "text")})},
      {"SetStringValue_W",
       [](CShdLibrary &l, uint32_t id) { return l.SetStringValue_W(id, u"top", u"val", u"text"); },
       "SimpleResult", Op("ns:SetStringValue-utf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "text")})},
      {"GetStringValueByName",
       [](CShdLibrary &l, uint32_t id) {
         // The plain function and its _utf8 twin must send the same element, the one ending in
         // -2Xutf8, so this row and the next differ only in the function they call.
         char text[32];
         return l.GetStringValueByName(id, "top", "val", text, sizeof text);
       },
       "GetStringValueByNameResult", Op("ns:GetStringValueByName-2Xutf8", {Caller(), Path(), Name()})},
      {"GetStringValueByName_utf8",
       [](CShdLibrary &l, uint32_t id) {
         char text[32];
         return l.GetStringValueByName_utf8(id, "top", "val", text, sizeof text);
       },
       "GetStringValueByNameResult", Op("ns:GetStringValueByName-2Xutf8", {Caller(), Path(), Name()})},
      {"GetStringValueByName_W",
       [](CShdLibrary &l, uint32_t id) {
         // The _W functions use an element family of their own: the request ends in -utf8 instead
         // of -2Xutf8, and for the getters the response element ends in -utf8 too. The _W setters
         // are still answered with the common SimpleResult. A new _W row must follow the side it
         // belongs to, or the function will not find its response.
         SHDC_WCHAR text[32];
         // The capacity is given as 32 elements, not as sizeof text, which counts bytes and would
         // claim more room than the array has.
         return l.GetStringValueByName_W(id, u"top", u"val", text, 32);
       },
       "GetStringValueByNameResult-utf8", Op("ns:GetStringValueByName-utf8", {Caller(), Path(), Name()})},
      {"SetIntValue", [](CShdLibrary &l, uint32_t id) { return l.SetIntValue(id, "top", "val", -42); },
       "SimpleResult",
       Op("ns:SetIntValue", {Caller(), Path(), Name(), Typed("ns:i-iValue", "xsd:int", "-42")})},
      {"GetIntValueByName",
       [](CShdLibrary &l, uint32_t id) {
         // Starts at 0 only to be initialised. That the value of the answer really arrives here is
         // not checked by this table.
         int32_t value = 0;
         return l.GetIntValueByName(id, "top", "val", &value);
       },
       "GetIntValueByNameResult", Op("ns:GetIntValueByName", {Caller(), Path(), Name()})},
      {"SetFloatValue", [](CShdLibrary &l, uint32_t id) { return l.SetFloatValue(id, "top", "val", 2.5); },
       "SimpleResult",
       Op("ns:SetFloatValue", {Caller(), Path(), Name(), Typed("ns:i-fValue", "xsd:double", "2.5")})},
      {"GetFloatValueByName",
       [](CShdLibrary &l, uint32_t id) {
         // The setter row above sends 2.5 as the short text "2.5"; a number without a short exact
         // form is covered by the 0.1 row of the argument table.
         double value = 0;
         return l.GetFloatValueByName(id, "top", "val", &value);
       },
       "GetFloatValueByNameResult", Op("ns:GetFloatValueByName", {Caller(), Path(), Name()})},
      {"SetBoolValue", [](CShdLibrary &l, uint32_t id) { return l.SetBoolValue(id, "top", "val", 1); },
       "SimpleResult",
       Op("ns:SetBoolValue", {Caller(), Path(), Name(), Typed("ns:i-bValue", "xsd:boolean", "true")})},
      {"GetBoolValueByName",
       [](CShdLibrary &l, uint32_t id) {
         // SHDC_BOOL is the numeric type of the C interface, whereas the wire has the words true
         // and false: the setter row above passes 1 and expects "true".
         SHDC_BOOL value = 0;
         return l.GetBoolValueByName(id, "top", "val", &value);
       },
       "GetBoolValueByNameResult", Op("ns:GetBoolValueByName", {Caller(), Path(), Name()})},
      {"SetValueAsString",
       [](CShdLibrary &l, uint32_t id) { return l.SetValueAsString(id, "top", "val", "12", 2); },
       "SimpleResult",
       Op("ns:SetValueAsString-2Xutf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "12"),
                                         Typed("ns:i-eType", "E-SharedDataValueType", "eInteger")})},
      {"SetValueAsString_utf8",
       [](CShdLibrary &l, uint32_t id) { return l.SetValueAsString_utf8(id, "top", "val", "12", 2); },
       "SimpleResult",
       Op("ns:SetValueAsString-2Xutf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "12"),
                                         Typed("ns:i-eType", "E-SharedDataValueType", "eInteger")})},
      {"SetValueAsString_W",
       [](CShdLibrary &l, uint32_t id) { return l.SetValueAsString_W(id, u"top", u"val", u"1", 3); },
       "SimpleResult",
       Op("ns:SetValueAsString-utf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "1"),
                                       Typed("ns:i-eType", "E-SharedDataValueType", "eBoolean")})},
      {"GetValueByNameAsString",
       [](CShdLibrary &l, uint32_t id) {
         // The type is an output here, so the request has no type child, unlike SetValueAsString,
         // which sends ns:i-eType. Passing null for it is refused with 2.
         uint32_t type = 0;
         char text[32];
         return l.GetValueByNameAsString(id, "top", "val", &type, text, sizeof text);
       },
       "GetValueByNameAsStringResult", Op("ns:GetValueByNameAsString-2Xutf8", {Caller(), Path(), Name()})},
      {"GetValueByNameAsString_utf8",
       [](CShdLibrary &l, uint32_t id) {
         // Same request and response elements as the row above; a change that gives the _utf8
         // function its own element has to change this row as well.
         uint32_t type = 0;
         char text[32];
         return l.GetValueByNameAsString_utf8(id, "top", "val", &type, text, sizeof text);
       },
       "GetValueByNameAsStringResult", Op("ns:GetValueByNameAsString-2Xutf8", {Caller(), Path(), Name()})},
      {"GetValueByNameAsString_W",
       [](CShdLibrary &l, uint32_t id) {
         // Both outputs are needed for the wide variant too, and the text capacity is again the
         // element count 32.
         uint32_t type = 0;
         SHDC_WCHAR text[32];
         return l.GetValueByNameAsString_W(id, u"top", u"val", &type, text, 32);
       },
       "GetValueByNameAsStringResult-utf8", Op("ns:GetValueByNameAsString-utf8", {Caller(), Path(), Name()})},
      {"CreateValue", [](CShdLibrary &l, uint32_t id) { return l.CreateValue(id, "top", "val", 4); },
       "SimpleResult",
       Op("ns:CreateValue",
          {Caller(), Path(), Name(), Typed("ns:i-Type", "E-SharedDataValueType", "eFloat")})},
      {"CreateValueEx",
       [](CShdLibrary &l, uint32_t id) { return l.CreateValueEx(id, "top", "val", 1, "r-----"); },
       "SimpleResult",
       Op("ns:CreateValueEx",
          {Caller(), Path(), Name(), Typed("ns:i-Type", "E-SharedDataValueType", "eString"),
           Str("ns:i-sRights", "r-----")})},
      {"DeleteValue", [](CShdLibrary &l, uint32_t id) { return l.DeleteValue(id, "top", "val"); },
       "SimpleResult", Op("ns:DeleteValue", {Caller(), Path(), Name()})},
      {"ValueExists",
       [](CShdLibrary &l, uint32_t id) {
         SHDC_BOOL exists = 0;
         return l.ValueExists(id, "top", "val", &exists);
       },
       "ValueExistsResult", Op("ns:ValueExists", {Caller(), Path(), Name()})},
      {"GetValueType",
       [](CShdLibrary &l, uint32_t id) {
         // Receives a number, while the wire names types by word. The rows of these tables fix the
         // numbers: 1 is eString, 2 eInteger, 3 eBoolean and 4 eFloat.
         uint32_t type = 0;
         return l.GetValueType(id, "top", "val", &type);
       },
       "GetValueTypeResult", Op("ns:GetValueType", {Caller(), Path(), Name()})},
      {"GetValueInfoByIndex",
       [](CShdLibrary &l, uint32_t id) {
         // Two outputs with one size: sizeof name belongs to the name buffer, and the type pointer
         // follows it. A null buffer, a size of 0 and a null type are each refused with 2.
         char name[32];
         uint32_t type = 0;
         return l.GetValueInfoByIndex(id, "top", 2, name, sizeof name, &type);
       },
       "GetValueInfoByIndexResult",
       Op("ns:GetValueInfoByIndex", {Caller(), Path(), Typed("ns:i-uiIndex", "xsd:unsignedInt", "2")})},
      {"SetRights", [](CShdLibrary &l, uint32_t id) { return l.SetRights(id, "top", "bob", 1, "rwrw--"); },
       "SimpleResult",
       Op("ns:SetRights",
          {Caller(), Path(), Str("ns:i-sMemberName", "bob"),
           Typed("ns:i-MemberType", "E-MemberType", "e-Group"), Str("ns:i-sMemberRights", "rwrw--")})},
  };
}

// Builds the rows for whole trees as XML text, in memory and through files. Dump and Reload have
// no element of their own name: Dump fetches the tree with ns:GetXMLDataTreeEx and accepts
// GetXMLDataTreeResult, and Reload sends the file's text with ns:SetXMLDataTree. The
// AddXMLDataTree row passes text that already contains &amp; and expects the same text back from
// the request, so the library must carry the caller's entity through and not resolve it.
std::vector<OperationCase> XmlTreeCases() {
  return {
      {"GetXMLDataTree",
       [](CShdLibrary &l, uint32_t id) {
         // The buffer is filled from the response only; the request is the caller and the path, as
         // for the _W variant, whose element names end in -utf8.
         char xml[64];
         return l.GetXMLDataTree(id, "top", xml, sizeof xml);
       },
       "GetXMLDataTreeResult", Op("ns:GetXMLDataTree", {Caller(), Path()})},
      {"GetXMLDataTree_W",
       [](CShdLibrary &l, uint32_t id) {
         // As with the other wide getters, the size argument is the number of elements, 64.
         SHDC_WCHAR xml[64];
         return l.GetXMLDataTree_W(id, u"top", xml, 64);
       },
       "GetXMLDataTreeResult-utf8", Op("ns:GetXMLDataTree-utf8", {Caller(), Path()})},
      {"AddXMLDataTree",
       [](CShdLibrary &l, uint32_t id) { return l.AddXMLDataTree(id, "top", "<d n=\"a&amp;b\"/>"); },
       "SimpleResult",
       Op("ns:AddXMLDataTree", {Caller(), Path(), Str("ns:i-sXMLData", "<d n=\"a&amp;b\"/>")})},
      {"AddXMLDataTree_W",
       [](CShdLibrary &l, uint32_t id) { return l.AddXMLDataTree_W(id, u"top", u"<d/>"); }, "SimpleResult",
       Op("ns:AddXMLDataTree-utf8", {Caller(), Path(), Str("ns:i-sXMLData", "<d/>")})},
      {"SetXMLDataTree", [](CShdLibrary &l, uint32_t id) { return l.SetXMLDataTree(id, "top", "<d/>"); },
       "SimpleResult", Op("ns:SetXMLDataTree", {Caller(), Path(), Str("ns:i-sXMLData", "<d/>")})},
      {"SetXMLDataTree_W",
       [](CShdLibrary &l, uint32_t id) { return l.SetXMLDataTree_W(id, u"top", u"<d/>"); }, "SimpleResult",
       Op("ns:SetXMLDataTree-utf8", {Caller(), Path(), Str("ns:i-sXMLData", "<d/>")})},
      {"Dump", [](CShdLibrary &l, uint32_t id) { return l.Dump(id, "top", FileIn("dump.xml").c_str()); },
       "GetXMLDataTreeResult", Op("ns:GetXMLDataTreeEx", {Caller(), Path()}), 5},
      {"Reload",
       [](CShdLibrary &l, uint32_t id) {
         // Writes the input inside the lambda, so the file is there for each test that runs this
         // row. The stream is a temporary: it is destroyed at the semicolon, which flushes and
         // closes the file before Reload opens it. The file holds <d/> with no line end, yet the
         // expected request carries <d/> followed by a newline, so the row also pins the newline
         // that Reload's text ends with.
         std::ofstream(FileIn("reload.xml"), std::ios::binary) << "<d/>";
         return l.Reload(id, "top", FileIn("reload.xml").c_str());
       },
       "SimpleResult", Op("ns:SetXMLDataTree", {Caller(), Path(), Str("ns:i-sXMLData", "<d/>\n")})},
  };
}

// Joins the shared fixture with the parameter interface. WithParamInterface is used and not
// TestWithParam, because the latter brings its own ::testing::Test base, which the fixture already
// has.
class WireOperation : public WireTest, public ::testing::WithParamInterface<OperationCase> {};

// Runs the row with the connected caller and a successful answer in the row's response element,
// then compares the captured request with the expected one. A wrong child, order, type or text
// shows up as a difference between the two.
TEST_P(WireOperation, SendsItsRequestElementAndAcceptsItsResponse) {
  const OperationCase &c = GetParam();
  // The call is wrapped in a lambda and not made here, so SentBy receives it together with the
  // answer it needs and can have the answer in place when the call runs.
  EXPECT_EQ(SentBy([&] { return c.call(Lib(), kCallerId); }, Answer(c.response)), c.request);
}

// The server's result code must reach the caller as it is. The number 1234 is given twice, to
// Answer as the result inside the response and to SentBy as the return value to expect, and it
// differs from the 2 and 5 that the library returns by itself in these tests. The request must be
// the same as for a successful answer.
TEST_P(WireOperation, HandsTheServerResultOnUnchanged) {
  const OperationCase &c = GetParam();
  EXPECT_EQ(SentBy([&] { return c.call(Lib(), kCallerId); }, Answer(c.response, 1234), 1234), c.request);
}

// Caller ID 0 is an argument error for each function of the tables, whatever the other arguments
// are, and is found before the network is used.
TEST_P(WireOperation, RefusesCallerIdZeroWithoutSending) {
  // The count is taken just before the call and compared afterwards, not compared with 0, so
  // requests that the server saw earlier do not disturb the test.
  size_t before = Server().RequestCount();
  EXPECT_EQ(GetParam().call(Lib(), 0), 2u);
  EXPECT_EQ(Server().RequestCount(), before);
}

// An ID that is not 0 but was not handed out passes the argument check and fails at the lookup of
// the caller, still without a request. kCallerId + 1 serves as such an ID.
TEST_P(WireOperation, AnswersAnUnknownCallerWithoutSending) {
  size_t before = Server().RequestCount();
  // The expected code comes from the row because it is not the same for all functions: Dump states
  // 5 as its last field, while the other rows leave the field at its default.
  EXPECT_EQ(GetParam().call(Lib(), kCallerId + 1), GetParam().unknownCallerResult);
  EXPECT_EQ(Server().RequestCount(), before);
}

// Turns the label into the last part of the test name, for example
// XmlTrees/WireOperation.RefusesCallerIdZeroWithoutSending/Dump. GoogleTest accepts only letters,
// digits and underscores there and requires the names within one instantiation to be different, so
// a new label must keep to both rules.
std::string CaseName(const ::testing::TestParamInfo<OperationCase> &info) { return info.param.label; }

// The table is built while tests are being registered, before a fixture object exists. That is why
// a row receives the library as a parameter of its lambda and calls FileIn inside the lambda.
INSTANTIATE_TEST_SUITE_P(DirectoriesAndValues, WireOperation, ::testing::ValuesIn(DirectoryAndValueCases()),
                         CaseName);
// A second instantiation of the same fixture: the four tests above run for these rows too, under
// the prefix XmlTrees.
INSTANTIATE_TEST_SUITE_P(XmlTrees, WireOperation, ::testing::ValuesIn(XmlTreeCases()), CaseName);

// ---- Argument values that are sent as given --------------------------------------------------------

std::vector<OperationCase> SentArgumentCases() {
  // Fixes what the library lets through. A value type without a name goes out as its number, so 9
  // becomes "9", and CreateValue sends type 0 as eUnknownType although SetValueAsString refuses 0.
  // Member types 0 and 1 are e-User and e-Group, and 7 is sent as "7". Rights may be empty when a
  // directory or value is created; SetRights wants six characters but does not look at which, so
  // "abcdef" passes. Empty value texts are sent as empty elements and are not treated as missing.
  return {
      {"ValueTypeNineAsNumber",
       [](CShdLibrary &l, uint32_t id) { return l.SetValueAsString(id, "top", "val", "x", 9); },
       "SimpleResult",
       Op("ns:SetValueAsString-2Xutf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "x"),
                                         Typed("ns:i-eType", "E-SharedDataValueType", "9")})},
      {"CreateValueTypeZero", [](CShdLibrary &l, uint32_t id) { return l.CreateValue(id, "top", "val", 0); },
       "SimpleResult",
       Op("ns:CreateValue",
          {Caller(), Path(), Name(), Typed("ns:i-Type", "E-SharedDataValueType", "eUnknownType")})},
      {"CreateValueTypeNine", [](CShdLibrary &l, uint32_t id) { return l.CreateValue(id, "top", "val", 9); },
       "SimpleResult",
       Op("ns:CreateValue", {Caller(), Path(), Name(), Typed("ns:i-Type", "E-SharedDataValueType", "9")})},
      {"MemberTypeSevenAsNumber",
       [](CShdLibrary &l, uint32_t id) { return l.SetRights(id, "top", "bob", 7, "abcdef"); }, "SimpleResult",
       Op("ns:SetRights",
          {Caller(), Path(), Str("ns:i-sMemberName", "bob"), Typed("ns:i-MemberType", "E-MemberType", "7"),
           Str("ns:i-sMemberRights", "abcdef")})},
      {"MemberTypeUser",
       [](CShdLibrary &l, uint32_t id) { return l.SetRights(id, "top", "bob", 0, "rw----"); }, "SimpleResult",
       Op("ns:SetRights",
          {Caller(), Path(), Str("ns:i-sMemberName", "bob"),
           Typed("ns:i-MemberType", "E-MemberType", "e-User"), Str("ns:i-sMemberRights", "rw----")})},
      {"EmptyRightsOfDirectory",
       [](CShdLibrary &l, uint32_t id) { return l.CreateDirectory(id, "top", "sub", ""); }, "SimpleResult",
       Op("ns:CreateDirectory", {Caller(), Path(), Str("ns:i-sDirName", "sub"), Str("ns:i-sRights", "")})},
      {"EmptyRightsOfValue",
       [](CShdLibrary &l, uint32_t id) { return l.CreateValueEx(id, "top", "val", 2, ""); }, "SimpleResult",
       Op("ns:CreateValueEx",
          {Caller(), Path(), Name(), Typed("ns:i-Type", "E-SharedDataValueType", "eInteger"),
           Str("ns:i-sRights", "")})},
      {"EmptyValueText", [](CShdLibrary &l, uint32_t id) { return l.SetStringValue(id, "top", "val", ""); },
       "SimpleResult", Op("ns:SetStringValue-2Xutf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "")})},
      {"EmptyValueTextW",
       [](CShdLibrary &l, uint32_t id) { return l.SetStringValue_W(id, u"top", u"val", u""); },
       "SimpleResult", Op("ns:SetStringValue-utf8", {Caller(), Path(), Name(), Str("ns:i-sValue", "")})},
      {"EmptyTextAsStringWithType",
       [](CShdLibrary &l, uint32_t id) { return l.SetValueAsString_W(id, u"top", u"val", u"", 1); },
       "SimpleResult",
       Op("ns:SetValueAsString-utf8", {Caller(), Path(), Name(), Str("ns:i-sValue", ""),
                                       Typed("ns:i-eType", "E-SharedDataValueType", "eString")})},
      {"BoolTwoIsTrue", [](CShdLibrary &l, uint32_t id) { return l.SetBoolValue(id, "top", "val", 2); },
       "SimpleResult",
       Op("ns:SetBoolValue", {Caller(), Path(), Name(), Typed("ns:i-bValue", "xsd:boolean", "true")})},
      {"BoolZeroIsFalse", [](CShdLibrary &l, uint32_t id) { return l.SetBoolValue(id, "top", "val", 0); },
       "SimpleResult",
       Op("ns:SetBoolValue", {Caller(), Path(), Name(), Typed("ns:i-bValue", "xsd:boolean", "false")})},
      {"ForceZeroIsFalse", [](CShdLibrary &l, uint32_t id) { return l.DeleteDirectory(id, "top", "sub", 0); },
       "SimpleResult",
       Op("ns:DeleteDirectory", {Caller(), Path(), Str("ns:i-sDirName", "sub"),
                                 Typed("ns:i-bForceDelete", "xsd:boolean", "false")})},
      {"ForceByteFFIsTrue",
       [](CShdLibrary &l, uint32_t id) { return l.DeleteDirectory(id, "top", "sub", 0xFF); }, "SimpleResult",
       Op("ns:DeleteDirectory", {Caller(), Path(), Str("ns:i-sDirName", "sub"),
                                 Typed("ns:i-bForceDelete", "xsd:boolean", "true")})},
      {"FloatWithSeventeenDigits",
       [](CShdLibrary &l, uint32_t id) { return l.SetFloatValue(id, "top", "val", 0.1); }, "SimpleResult",
       Op("ns:SetFloatValue",
          {Caller(), Path(), Name(), Typed("ns:i-fValue", "xsd:double", "0.10000000000000001")})},
      {"SmallestInteger",
       [](CShdLibrary &l, uint32_t id) { return l.SetIntValue(id, "top", "val", INT_MIN); }, "SimpleResult",
       Op("ns:SetIntValue", {Caller(), Path(), Name(), Typed("ns:i-iValue", "xsd:int", "-2147483648")})},
      {"LargestIndex",
       [](CShdLibrary &l, uint32_t id) {
         // A small buffer is enough, since the row is about the index that goes out.
         char name[8];
         // The largest 32-bit index must be written as 4294967295. Formatting it through a signed
         // type would give -1, which is not an xsd:unsignedInt.
         return l.GetSubdirByIndex(id, "top", 0xFFFFFFFFu, name, sizeof name);
       },
       "GetSubdirByIndexResult",
       Op("ns:GetSubdirByIndex", {Caller(), Path(), Typed("ns:i-uiIndex", "xsd:unsignedInt", "4294967295")})},
      {"XmlSpecialCharactersEscapedAndBack",
       [](CShdLibrary &l, uint32_t id) { return l.SetStringValue(id, "a<b", "c&d", "\"e'>"); },
       "SimpleResult",
       Op("ns:SetStringValue-2Xutf8", {Caller(), Path("a<b"), Name("c&d"), Str("ns:i-sValue", "\"e'>")})},
  };
}

// A fixture of its own keeps these rows out of the tests for caller ID 0 and for unknown callers.
// Those do not depend on the argument values, and the functions called here already have a row
// there.
class WireArgument : public WireTest, public ::testing::WithParamInterface<OperationCase> {};

// "As given" refers to the value, not to its spelling. For the flags, anything but 0 becomes true,
// so 2 and 0xFF both do. The double 0.1 is written with 17 significant digits,
// 0.10000000000000001, which is what it takes to read back the same double. Markup characters such
// as those in "a<b" and "c&d" must be the original characters again once the request has been
// parsed.
TEST_P(WireArgument, IsSentAsGiven) {
  const OperationCase &c = GetParam();
  // Success is the only result tried here; how other server results are handed on is tested with
  // the operation tables.
  EXPECT_EQ(SentBy([&] { return c.call(Lib(), kCallerId); }, Answer(c.response)), c.request);
}

// The labels of this table become test names through CaseName, so its rules on characters and
// duplicates hold here as well.
INSTANTIATE_TEST_SUITE_P(Values, WireArgument, ::testing::ValuesIn(SentArgumentCases()), CaseName);

// ---- Arguments refused with 2 before anything is sent ----------------------------------------------

struct RefusedCase {
  // Serves both as the test name and, through PrintTo, as the text shown for the parameter.
  std::string label;
  // Takes no caller ID, unlike the call of an OperationCase: the rows fix a good ID themselves,
  // and the Adm_ functions take a login and a password instead.
  std::function<uint32_t(CShdLibrary &)> call;
};

// Builds the calls that must be refused with 2. A row spoils one argument and keeps the rest
// acceptable, so that the 2 can be traced to that argument. The pairs with the table of sent
// values mark the borders: CreateDirectory takes "" as rights but not null, and SetRights takes
// six characters but neither five nor seven.
std::vector<RefusedCase> RefusedCases() {
  // The ID of the connected caller, so that a refusal cannot come from the caller check. The [=]
  // lambdas take it by value and therefore stay usable after this function has returned.
  const uint32_t id = kCallerId;
  // The outputs are static because the lambdas run long after this function has returned. A [=]
  // capture does not copy variables of static storage; the lambdas use these very objects, and can
  // hand out writable pointers to them. Automatic variables would be captured as copies that are
  // const inside the lambda.
  static char buffer[16];
  // Has 16 elements, the size that the wide rows pass when the size is not the argument under
  // test.
  static SHDC_WCHAR wbuffer[16];
  // Stands in for the count and type outputs alike. What it holds does not matter, as a refused
  // call is judged by its return code and by the request count.
  static uint32_t u32;
  static SHDC_BOOL flag;
  // Null and empty are separate rows for several functions, since a check for one does not cover
  // the other. For output buffers the two mistakes are a null pointer with size 16 and a valid
  // buffer with size 0.
  return {
      {"CreateDirectoryNullPath", [=](CShdLibrary &l) { return l.CreateDirectory(id, nullptr, "sub", ""); }},
      {"CreateDirectoryEmptyPath", [=](CShdLibrary &l) { return l.CreateDirectory(id, "", "sub", ""); }},
      {"CreateDirectoryNullName", [=](CShdLibrary &l) { return l.CreateDirectory(id, "top", nullptr, ""); }},
      {"CreateDirectoryEmptyName", [=](CShdLibrary &l) { return l.CreateDirectory(id, "top", "", ""); }},
      {"CreateDirectoryNullRights",
       [=](CShdLibrary &l) { return l.CreateDirectory(id, "top", "sub", nullptr); }},
      {"DirExistsEmptyName", [=](CShdLibrary &l) { return l.DirExists(id, "top", "", &flag); }},
      {"DirExistsNullOut", [=](CShdLibrary &l) { return l.DirExists(id, "top", "sub", nullptr); }},
      {"RenameDirEmptyOld", [=](CShdLibrary &l) { return l.RenameDir(id, "top", "", "new"); }},
      {"RenameDirEmptyNew", [=](CShdLibrary &l) { return l.RenameDir(id, "top", "old", ""); }},
      {"RenameDirNullNew", [=](CShdLibrary &l) { return l.RenameDir(id, "top", "old", nullptr); }},
      {"GetNumberOfSubdirsNullOut", [=](CShdLibrary &l) { return l.GetNumberOfSubdirs(id, "top", nullptr); }},
      {"GetNumberOfSubdirsEmptyPath", [=](CShdLibrary &l) { return l.GetNumberOfSubdirs(id, "", &u32); }},
      {"GetNumberOfValuesNullOut", [=](CShdLibrary &l) { return l.GetNumberOfValues(id, "top", nullptr); }},
      {"GetSubdirByIndexNullBuffer",
       [=](CShdLibrary &l) { return l.GetSubdirByIndex(id, "top", 0, nullptr, 16); }},
      {"GetSubdirByIndexSizeZero",
       [=](CShdLibrary &l) { return l.GetSubdirByIndex(id, "top", 0, buffer, 0); }},
      {"DeleteDirectoryEmptyName", [=](CShdLibrary &l) { return l.DeleteDirectory(id, "top", "", 1); }},
      {"SetStringValueNullValue",
       [=](CShdLibrary &l) { return l.SetStringValue(id, "top", "val", nullptr); }},
      {"SetStringValueUtf8EmptyName",
       [=](CShdLibrary &l) { return l.SetStringValue_utf8(id, "top", "", "x"); }},
      {"SetStringValueWNullValue",
       [=](CShdLibrary &l) { return l.SetStringValue_W(id, u"top", u"val", nullptr); }},
      {"SetStringValueWEmptyPath", [=](CShdLibrary &l) { return l.SetStringValue_W(id, u"", u"val", u"x"); }},
      {"GetStringValueByNameSizeZero",
       [=](CShdLibrary &l) { return l.GetStringValueByName(id, "top", "val", buffer, 0); }},
      {"GetStringValueByNameUtf8NullBuffer",
       [=](CShdLibrary &l) { return l.GetStringValueByName_utf8(id, "top", "val", nullptr, 16); }},
      {"GetStringValueByNameWSizeZero",
       [=](CShdLibrary &l) { return l.GetStringValueByName_W(id, u"top", u"val", wbuffer, 0); }},
      {"GetStringValueByNameWEmptyName",
       [=](CShdLibrary &l) { return l.GetStringValueByName_W(id, u"top", u"", wbuffer, 16); }},
      {"SetIntValueEmptyName", [=](CShdLibrary &l) { return l.SetIntValue(id, "top", "", 1); }},
      {"GetIntValueByNameNullOut",
       [=](CShdLibrary &l) { return l.GetIntValueByName(id, "top", "val", nullptr); }},
      {"SetFloatValueNullPath", [=](CShdLibrary &l) { return l.SetFloatValue(id, nullptr, "val", 1.0); }},
      {"GetFloatValueByNameNullOut",
       [=](CShdLibrary &l) { return l.GetFloatValueByName(id, "top", "val", nullptr); }},
      {"SetBoolValueNullName", [=](CShdLibrary &l) { return l.SetBoolValue(id, "top", nullptr, 1); }},
      {"GetBoolValueByNameNullOut",
       [=](CShdLibrary &l) { return l.GetBoolValueByName(id, "top", "val", nullptr); }},
      {"SetValueAsStringTypeZero",
       [=](CShdLibrary &l) { return l.SetValueAsString(id, "top", "val", "1", 0); }},
      {"SetValueAsStringUtf8TypeZero",
       [=](CShdLibrary &l) { return l.SetValueAsString_utf8(id, "top", "val", "1", 0); }},
      {"SetValueAsStringWTypeZero",
       [=](CShdLibrary &l) { return l.SetValueAsString_W(id, u"top", u"val", u"1", 0); }},
      {"SetValueAsStringNullValue",
       [=](CShdLibrary &l) { return l.SetValueAsString(id, "top", "val", nullptr, 1); }},
      {"GetValueByNameAsStringNullType",
       [=](CShdLibrary &l) { return l.GetValueByNameAsString(id, "top", "val", nullptr, buffer, 16); }},
      {"GetValueByNameAsStringNullBuffer",
       [=](CShdLibrary &l) { return l.GetValueByNameAsString(id, "top", "val", &u32, nullptr, 16); }},
      {"GetValueByNameAsStringUtf8SizeZero",
       [=](CShdLibrary &l) { return l.GetValueByNameAsString_utf8(id, "top", "val", &u32, buffer, 0); }},
      {"GetValueByNameAsStringWSizeZero",
       [=](CShdLibrary &l) { return l.GetValueByNameAsString_W(id, u"top", u"val", &u32, wbuffer, 0); }},
      {"CreateValueEmptyName", [=](CShdLibrary &l) { return l.CreateValue(id, "top", "", 1); }},
      {"CreateValueExNullRights",
       [=](CShdLibrary &l) { return l.CreateValueEx(id, "top", "val", 1, nullptr); }},
      {"DeleteValueEmptyPath", [=](CShdLibrary &l) { return l.DeleteValue(id, "", "val"); }},
      {"ValueExistsNullOut", [=](CShdLibrary &l) { return l.ValueExists(id, "top", "val", nullptr); }},
      {"GetValueTypeNullOut", [=](CShdLibrary &l) { return l.GetValueType(id, "top", "val", nullptr); }},
      {"GetValueInfoByIndexEmptyPath",
       [=](CShdLibrary &l) { return l.GetValueInfoByIndex(id, "", 0, buffer, 16, &u32); }},
      {"GetValueInfoByIndexNullBuffer",
       [=](CShdLibrary &l) { return l.GetValueInfoByIndex(id, "top", 0, nullptr, 16, &u32); }},
      {"GetValueInfoByIndexSizeZero",
       [=](CShdLibrary &l) { return l.GetValueInfoByIndex(id, "top", 0, buffer, 0, &u32); }},
      {"GetValueInfoByIndexNullType",
       [=](CShdLibrary &l) { return l.GetValueInfoByIndex(id, "top", 0, buffer, 16, nullptr); }},
      {"SetRightsFiveCharacters", [=](CShdLibrary &l) { return l.SetRights(id, "top", "bob", 0, "rw---"); }},
      {"SetRightsSevenCharacters",
       [=](CShdLibrary &l) { return l.SetRights(id, "top", "bob", 0, "rw-----"); }},
      {"SetRightsNullRights", [=](CShdLibrary &l) { return l.SetRights(id, "top", "bob", 0, nullptr); }},
      {"SetRightsEmptyMember", [=](CShdLibrary &l) { return l.SetRights(id, "top", "", 0, "rw----"); }},
      {"GetXMLDataTreeSizeZero", [=](CShdLibrary &l) { return l.GetXMLDataTree(id, "top", buffer, 0); }},
      {"GetXMLDataTreeNullBuffer", [=](CShdLibrary &l) { return l.GetXMLDataTree(id, "top", nullptr, 16); }},
      {"GetXMLDataTreeWEmptyPath", [=](CShdLibrary &l) { return l.GetXMLDataTree_W(id, u"", wbuffer, 16); }},
      {"AddXMLDataTreeEmptyText", [=](CShdLibrary &l) { return l.AddXMLDataTree(id, "top", ""); }},
      {"AddXMLDataTreeNullText", [=](CShdLibrary &l) { return l.AddXMLDataTree(id, "top", nullptr); }},
      {"AddXMLDataTreeWEmptyText", [=](CShdLibrary &l) { return l.AddXMLDataTree_W(id, u"top", u""); }},
      {"SetXMLDataTreeEmptyPath", [=](CShdLibrary &l) { return l.SetXMLDataTree(id, "", "<d/>"); }},
      {"SetXMLDataTreeWNullText", [=](CShdLibrary &l) { return l.SetXMLDataTree_W(id, u"top", nullptr); }},
      {"DumpEmptyPath", [=](CShdLibrary &l) { return l.Dump(id, "", FileIn("refused.xml").c_str()); }},
      {"ReloadEmptyPath",
       [=](CShdLibrary &l) {
         // Reload gets a file that exists and has content, so the empty path is the only thing
         // wrong with the call; with a missing file, a failure to read could be mistaken for the
         // refusal. The temporary stream closes the file at the end of this statement, before the
         // call.
         std::ofstream(FileIn("refused-reload.xml")) << "<d/>\n";
         return l.Reload(id, "", FileIn("refused-reload.xml").c_str());
       }},
      {"AdmDumpEmptyParameter", [=](CShdLibrary &l) { return l.Adm_Dump("adm", "pw", ""); }},
      {"AdmReloadNullParameter", [=](CShdLibrary &l) { return l.Adm_Reload("adm", "pw", nullptr); }},
      {"AdmCloseNullPassword", [=](CShdLibrary &l) { return l.Adm_Close("adm", nullptr); }},
      {"AdmRestartEmptyLogin", [=](CShdLibrary &l) { return l.Adm_Restart("", "pw"); }},
  };
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// RefusedCase. Without it the parameter would be printed as the raw bytes of the struct, which say
// nothing to the reader of a failed test.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.label; }

// Separate from the fixtures above because its parameter type differs: a refused call has neither
// a response element nor an expected request.
class WireRefused : public WireTest, public ::testing::WithParamInterface<RefusedCase> {};

// Both halves are needed: the code 2 alone could also be a result passed on from the server, and
// an unchanged request count rules that out.
TEST_P(WireRefused, ReturnsTwoAndSendsNothing) {
  // Taken before the call for the same reason as in the caller ID tests: only the difference
  // counts.
  size_t before = Server().RequestCount();
  EXPECT_EQ(GetParam().call(Lib()), 2u);
  EXPECT_EQ(Server().RequestCount(), before);
}

// CaseName takes an OperationCase, so the label is picked by a lambda here. The labels must again
// be unique and free of characters other than letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, WireRefused, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.label; });

// ---- Texts in the document -----------------------------------------------------------------------
}  // namespace
