// What the exported functions put on the wire: for every registry operation the request element,
// its children in order with their xsi:type and content, the response element each function
// expects, and the argument checks that refuse a call before anything is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/capture_server.h"
#include "fixtures/capture_session.h"
#include "fixtures/shd_library.h"
#include "fixtures/soap_xml.h"

namespace {

using shdtest::CapturedRequest;
using shdtest::CCaptureServer;
using shdtest::XmlNode;

// Drives the exported calls against a capture server and compares each captured request, rendered
// as compact text, with a rendering built by small helpers. Tables of cases feed parameterised
// fixtures: registry calls, arguments passed on as given, refused arguments and administration
// commands. Plain tests then look at raw bytes, HTTP headers and the connection itself. The tests
// share one session, so they compare request counts before and after a call instead of relying on
// absolute numbers, and a test that expects a request queues its answer before it makes the call.
constexpr uint32_t kCallerId = 77;
// Session connects with this login and password, and Caller() expects the same two in the
// authenticated requests, so changing them here moves both sides together.
const char *const kLogin = "user";
const char *const kPassword = "secret";

// name[attribute=value,...] followed by {child;child...} or =text.
std::string Render(const XmlNode &node) {
  // Attributes and children are written in the order of their vectors, which makes order part of
  // each comparison. A child with one attribute comes out as
  // ns:i-sDirName[xsi:type=xsd:string]=sub.
  std::string out = node.name;
  // Without attributes the brackets are left out altogether, so a request element that
  // unexpectedly gained an attribute no longer equals what Op() builds.
  if (!node.attributes.empty()) {
    out += '[';
    for (size_t i = 0; i < node.attributes.size(); ++i) {
      if (i > 0) out += ',';
      out += node.attributes[i].first + "=" + node.attributes[i].second;
    }
    out += ']';
  }
  // Braces and text are alternatives: a node with children shows only them, and a node without
  // children shows its text after an equals sign. An element with neither therefore ends in a bare
  // equals sign, as in ns:GetVersion=.
  if (!node.children.empty()) {
    out += '{';
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) out += ';';
      out += Render(node.children[i]);
    }
    out += '}';
  } else {
    out += "=" + node.text;
  }
  return out;
}

// Turns a body that cannot be read into text instead of letting the exception end the test. The
// comparison in the calling test then fails and prints both the reason and the whole body.
std::string RenderBody(const CapturedRequest &request) {
  try {
    return Render(shdtest::ReadBodyElement(request.body));
  } catch (const std::exception &e) {
    return std::string("unreadable request (") + e.what() + "): " + request.body;
  }
}

// The expected renderings.
std::string Typed(const std::string &name, const std::string &type, const std::string &text) {
  // Has to match what Render() writes for a node with one attribute and no children.
  // Typed("ns:i-uiIndex", "xsd:unsignedInt", "3") gives ns:i-uiIndex[xsi:type=xsd:unsignedInt]=3.
  return name + "[xsi:type=" + type + "]=" + text;
}
std::string Str(const std::string &name, const std::string &text) { return Typed(name, "xsd:string", text); }
// The expected first child of the requests that carry a caller. It is a nested element, so its
// three fields stand in braces after the type, and their order matters because the comparison is
// on text. By default it starts
// ns:i-CallerID[xsi:type=ns:AuthenticationData]{ns:m-uiCallerID[xsi:type=xsd:unsignedInt]=77 and
// goes on with login and password.
std::string Caller(uint32_t id = kCallerId) {
  return "ns:i-CallerID[xsi:type=ns:AuthenticationData]{" +
         Typed("ns:m-uiCallerID", "xsd:unsignedInt", std::to_string(id)) + ";" + Str("ns:m-sLogin", kLogin) +
         ";" + Str("ns:m-sPassword", kPassword) + "}";
}
// Needs at least one child to agree with Render(): an empty list would give name{}, while Render()
// writes a childless element as name=. That is why the version test spells out its expected text
// by hand.
std::string Op(const std::string &name, const std::vector<std::string> &children) {
  std::string out = name + "{";
  for (size_t i = 0; i < children.size(); ++i) out += (i > 0 ? ";" : "") + children[i];
  return out + "}";
}
// The defaults of Path() and Name() are the literals "top" and "val" that most table rows pass to
// the library. A row that passes something else must hand the same text to these helpers.
std::string Path(const std::string &text = "top") { return Str("ns:i-sParentPath", text); }
std::string Name(const std::string &text = "val") { return Str("ns:i-sName", text); }

// Puts the response element first and lets the result default to 0, the reverse of SimpleAnswer's
// argument order, because nearly all callers vary only the element.
std::string Answer(const std::string &responseElement, int result = 0) {
  return shdtest::SimpleAnswer(result, responseElement);
}

// One capture server and one library copy with caller 77 connected, shared by the tests of this
// file and closed when the program ends.
struct Session : shdtest::CCaptureSession {
  std::string folder = MakeTempFolder("wire");

  Session() : CCaptureSession(kLogin, kPassword, kCallerId) {}
  // rmdir removes only an empty folder, so the files go first. A test that writes a new file
  // through FileIn() must add its name to this list, or the folder stays behind. Names that were
  // never written, for instance when only some tests are run, just make unlink fail, which is
  // ignored.
  ~Session() {
    for (const char *name : {"dump.xml", "reload.xml", "refused.xml", "refused-reload.xml"})
      ::unlink((folder + "/" + name).c_str());
    ::rmdir(folder.c_str());
  }
};

// The static is built on the first call and destroyed at normal program exit. The case tables
// reach it only from inside their lambdas, so building a table neither starts the server nor
// connects the caller; the first test that runs does.
Session &Wire() {
  static Session session;
  return session;
}

class WireTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body. If the shared connection did not
  // succeed, or the caller has another ID than the one the expected texts contain, each test stops
  // here instead of failing later with a misleading difference.
  void SetUp() override {
    ASSERT_EQ(Wire().connectResult, 0u);
    ASSERT_EQ(Wire().callerId, kCallerId);
  }
  // Lib() and Server() hand out the shared session's objects, not fresh ones. Requests recorded by
  // earlier tests are still in the server, and a connection opened by a test stays open until it
  // is disconnected.
  CShdLibrary &Lib() { return *Wire().lib; }
  CCaptureServer &Server() { return Wire().server; }

  // Runs a call that sends exactly one request and returns that request's rendering.
  template <class Call>
  std::string SentBy(Call call, const std::string &answer, uint32_t expectedResult = 0) {
    // The order matters: the count is taken first so that only this call's requests are measured,
    // and the answer is queued before the call because the call needs it to finish.
    size_t before = Server().RequestCount();
    Server().Enqueue(CCaptureServer::SoapAnswer(answer));
    // This check does not end the function, so the request is still examined when the result is
    // wrong. An ASSERT would not compile here, as GoogleTest allows it only in functions returning
    // void.
    EXPECT_EQ(call(), expectedResult);
    std::vector<CapturedRequest> requests = Server().Requests();
    // Both no request and more than one count as failures. The early return also protects back()
    // from an empty list, and since no rendering is empty, the caller's comparison fails as well.
    if (requests.size() != before + 1) {
      ADD_FAILURE() << "expected one request, got " << requests.size() - before;
      return "";
    }
    return RenderBody(requests.back());
  }
  // Returns the raw bytes for tests where escaping or encoding matters, which Render() no longer
  // shows. At least one request must have been recorded, so it is called after SentBy().
  std::string LastBody() { return Server().Requests().back().body; }
};

// ---- The table of the registry functions ---------------------------------------------------------

using Call = std::function<uint32_t(CShdLibrary &, uint32_t callerId)>;

// One row of the operation tables. The call takes the caller ID as a parameter instead of fixing
// it, so the same row can be run with the connected caller, with zero and with an ID that was
// never connected.
struct OperationCase {
  std::string label;
  Call call;
  std::string response;  // the response element the function must accept
  std::string request;   // expected rendering of the request element
  // The default of 6 is SHDC_ERR_UNKNOWN_CALLER. Rows that end before this field keep it; the Dump
  // row overrides it with 5, SHDC_ERR_NOT_AVAILABLE.
  uint32_t unknownCallerResult = 6;
};

// GoogleTest finds this overload through the namespace of the argument's type and prints the label
// in failure messages. Without it the message would show the raw bytes of the struct.
void PrintTo(const OperationCase &c, std::ostream *os) { *os << c.label; }

// Calls Wire(), so it creates the session if none exists yet. The tables therefore use it only
// within their lambdas, when a test is already running.
std::string FileIn(const std::string &name) { return Wire().folder + "/" + name; }

// Each row pairs a call with the request it must produce. Numeric codes are expected as names on
// the wire: value types 1, 2, 3 and 4 become eString, eInteger, eBoolean and eFloat, and member
// type 1 becomes e-Group. Every registry request starts with the caller and the parent path,
// followed by the arguments in the order in which they were passed.
std::vector<OperationCase> DirectoryAndValueCases() {
  return {
      // Directories.
      {"CreateDirectory",
       [](CShdLibrary &l, uint32_t id) { return l.CreateDirectory(id, "top", "sub", "rw----"); },
       "SimpleResult",
       Op("ns:CreateDirectory",
          {Caller(), Path(), Str("ns:i-sDirName", "sub"), Str("ns:i-sRights", "rw----")})},
      {"DirExists",
       [](CShdLibrary &l, uint32_t id) {
         // The output variable is there because a null pointer would be refused with 2 before
         // anything is sent. What the call stores in it is not checked by these tests.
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
         // The index 3 must appear as an unsigned number, while the buffer and its size serve only
         // the caller's side and have no element in the request.
         char name[32];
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
         // The plain and the _utf8 getter share one request element ending in -2Xutf8 and a
         // response element without a suffix. The _W getter below uses -utf8 in both, so a row
         // with the wrong response name would not test the real pairing.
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
         // The _W functions take the buffer size in characters, not bytes. That is why 32 is
         // passed here: sizeof text would be 64 for these 16-bit units and would claim twice the
         // real room.
         SHDC_WCHAR text[32];
         return l.GetStringValueByName_W(id, u"top", u"val", text, 32);
       },
       "GetStringValueByNameResult-utf8", Op("ns:GetStringValueByName-utf8", {Caller(), Path(), Name()})},
      {"SetIntValue", [](CShdLibrary &l, uint32_t id) { return l.SetIntValue(id, "top", "val", -42); },
       "SimpleResult",
       Op("ns:SetIntValue", {Caller(), Path(), Name(), Typed("ns:i-iValue", "xsd:int", "-42")})},
      {"GetIntValueByName",
       [](CShdLibrary &l, uint32_t id) {
         int32_t value = 0;
         return l.GetIntValueByName(id, "top", "val", &value);
       },
       "GetIntValueByNameResult", Op("ns:GetIntValueByName", {Caller(), Path(), Name()})},
      {"SetFloatValue", [](CShdLibrary &l, uint32_t id) { return l.SetFloatValue(id, "top", "val", 2.5); },
       "SimpleResult",
       Op("ns:SetFloatValue", {Caller(), Path(), Name(), Typed("ns:i-fValue", "xsd:double", "2.5")})},
      {"GetFloatValueByName",
       [](CShdLibrary &l, uint32_t id) {
         double value = 0;
         return l.GetFloatValueByName(id, "top", "val", &value);
       },
       "GetFloatValueByNameResult", Op("ns:GetFloatValueByName", {Caller(), Path(), Name()})},
      {"SetBoolValue", [](CShdLibrary &l, uint32_t id) { return l.SetBoolValue(id, "top", "val", 1); },
       "SimpleResult",
       Op("ns:SetBoolValue", {Caller(), Path(), Name(), Typed("ns:i-bValue", "xsd:boolean", "true")})},
      {"GetBoolValueByName",
       [](CShdLibrary &l, uint32_t id) {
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
         // This getter has two outputs, the type number and the text, and both pointers must be
         // valid. Neither shows up in the request, which is the caller, the path and the name.
         uint32_t type = 0;
         char text[32];
         return l.GetValueByNameAsString(id, "top", "val", &type, text, sizeof text);
       },
       "GetValueByNameAsStringResult", Op("ns:GetValueByNameAsString-2Xutf8", {Caller(), Path(), Name()})},
      {"GetValueByNameAsString_utf8",
       [](CShdLibrary &l, uint32_t id) {
         uint32_t type = 0;
         char text[32];
         return l.GetValueByNameAsString_utf8(id, "top", "val", &type, text, sizeof text);
       },
       "GetValueByNameAsStringResult", Op("ns:GetValueByNameAsString-2Xutf8", {Caller(), Path(), Name()})},
      {"GetValueByNameAsString_W",
       [](CShdLibrary &l, uint32_t id) {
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
         uint32_t type = 0;
         return l.GetValueType(id, "top", "val", &type);
       },
       "GetValueTypeResult", Op("ns:GetValueType", {Caller(), Path(), Name()})},
      {"GetValueInfoByIndex",
       [](CShdLibrary &l, uint32_t id) {
         // Here the name is an output and the index selects the value, so the request has an index
         // element where the by-name getters send ns:i-sName.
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

// The XML argument travels as a string, not as nested elements. The text with a&amp;b must come
// back from the parsed request with the entity intact, which holds only if the library escapes the
// whole text once more on sending. The _W forms again use element names ending in -utf8, while
// Dump asks for the tree through ns:GetXMLDataTreeEx yet expects the ordinary
// GetXMLDataTreeResult.
std::vector<OperationCase> XmlTreeCases() {
  return {
      {"GetXMLDataTree",
       [](CShdLibrary &l, uint32_t id) {
         char xml[64];
         return l.GetXMLDataTree(id, "top", xml, sizeof xml);
       },
       "GetXMLDataTreeResult", Op("ns:GetXMLDataTree", {Caller(), Path()})},
      {"GetXMLDataTree_W",
       [](CShdLibrary &l, uint32_t id) {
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
         // The stream is a temporary, destroyed at the end of this statement, so the file is
         // flushed and closed before Reload opens it. The file holds <d/> without a line end, but
         // the expected request has one after it: the text sent is the file's content plus a
         // newline.
         std::ofstream(FileIn("reload.xml"), std::ios::binary) << "<d/>";
         return l.Reload(id, "top", FileIn("reload.xml").c_str());
       },
       "SimpleResult", Op("ns:SetXMLDataTree", {Caller(), Path(), Str("ns:i-sXMLData", "<d/>\n")})},
  };
}

// Takes the parameter through WithParamInterface because WireTest already derives from Test;
// TestWithParam would bring in a second copy of that base. Each row of the tables runs through all
// four tests below.
class WireOperation : public WireTest, public ::testing::WithParamInterface<OperationCase> {};

// Two things are checked at once: SentBy() requires result 0 for an answer with the row's response
// element, and the comparison requires the exact request.
TEST_P(WireOperation, SendsItsRequestElementAndAcceptsItsResponse) {
  const OperationCase &c = GetParam();
  EXPECT_EQ(SentBy([&] { return c.call(Lib(), kCallerId); }, Answer(c.response)), c.request);
}

// 1234 is none of the results that have a name, so it can only have come from the answer. It is
// passed twice, once to put it into the answer and once as the value the call must return.
TEST_P(WireOperation, HandsTheServerResultOnUnchanged) {
  const OperationCase &c = GetParam();
  EXPECT_EQ(SentBy([&] { return c.call(Lib(), kCallerId); }, Answer(c.response, 1234), 1234), c.request);
}

// Caller ID 0 counts as an invalid argument, result 2, and not as an unknown caller. No answer is
// queued, since no request should arrive to use it.
TEST_P(WireOperation, RefusesCallerIdZeroWithoutSending) {
  size_t before = Server().RequestCount();
  EXPECT_EQ(GetParam().call(Lib(), 0), 2u);
  EXPECT_EQ(Server().RequestCount(), before);
}

// 78 is an ID that this session never connects, so the library has no login or password for it and
// must answer by itself. A test that connects another caller must stay clear of this number.
TEST_P(WireOperation, AnswersAnUnknownCallerWithoutSending) {
  size_t before = Server().RequestCount();
  EXPECT_EQ(GetParam().call(Lib(), kCallerId + 1), GetParam().unknownCallerResult);
  EXPECT_EQ(Server().RequestCount(), before);
}

// The label becomes the last part of the test name, as in
// DirectoriesAndValues/WireOperation.HandsTheServerResultOnUnchanged/RenameDir. Labels must
// therefore be unique within one table and consist of letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<OperationCase> &info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(DirectoriesAndValues, WireOperation, ::testing::ValuesIn(DirectoryAndValueCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(XmlTrees, WireOperation, ::testing::ValuesIn(XmlTreeCases()), CaseName);

// ---- Argument values that are sent as given --------------------------------------------------------

std::vector<OperationCase> SentArgumentCases() {
  // Shows where the library passes a value on without judging it. Numbers without a name go out as
  // digits (value type 9, member type 7), value type 0 goes out as eUnknownType for CreateValue,
  // any non-zero boolean is true, and six arbitrary characters are accepted as rights. Empty
  // rights and empty values are legal, whereas null is refused. The double 0.1 is expected as
  // 0.10000000000000001, the 17 significant digits that are enough to read back the same double.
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
         // 0xFFFFFFFF must be sent as 4294967295; treating the index as a signed number would give
         // -1. The small buffer is enough because the tests do not look at the returned name.
         char name[8];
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

// A fixture of its own, so that these rows run only through the sending test. Under WireOperation
// each would also repeat the result and caller ID tests for functions that are already covered
// there.
class WireArgument : public WireTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(WireArgument, IsSentAsGiven) {
  const OperationCase &c = GetParam();
  EXPECT_EQ(SentBy([&] { return c.call(Lib(), kCallerId); }, Answer(c.response)), c.request);
}

INSTANTIATE_TEST_SUITE_P(Values, WireArgument, ::testing::ValuesIn(SentArgumentCases()), CaseName);

// ---- Arguments refused with 2 before anything is sent ----------------------------------------------

struct RefusedCase {
  // No response or request is kept here, since nothing may reach the server, and the call has no
  // ID parameter because the rows fix their own.
  std::string label;
  std::function<uint32_t(CShdLibrary &)> call;
};

// Each row spoils a single argument and keeps the others valid, so the refusal can be traced to
// it. The rules that emerge: paths and names may be neither null nor empty, output pointers may
// not be null, buffer sizes may not be 0, and rights for SetRights must have exactly six
// characters, so both "rw---" with five and "rw-----" with seven are refused. Value type 0 is
// refused by the SetValueAsString family, although CreateValue sends it.
std::vector<RefusedCase> RefusedCases() {
  const uint32_t id = kCallerId;
  // The lambdas outlive this function, so the outputs they use must be static. A [=] capture does
  // not copy statics but refers to them directly; a local array would be copied into the closure
  // as a constant and could not be passed as an output buffer. The rows share these variables,
  // whose content is never examined.
  static char buffer[16];
  static SHDC_WCHAR wbuffer[16];
  static uint32_t u32;
  static SHDC_BOOL flag;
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
         // The file is written and closed first so that it exists and can be read. The empty path
         // is then the only thing left that can cause the refusal.
         std::ofstream(FileIn("refused-reload.xml")) << "<d/>\n";
         return l.Reload(id, "", FileIn("refused-reload.xml").c_str());
       }},
      {"AdmDumpEmptyParameter", [=](CShdLibrary &l) { return l.Adm_Dump("adm", "pw", ""); }},
      {"AdmReloadNullParameter", [=](CShdLibrary &l) { return l.Adm_Reload("adm", "pw", nullptr); }},
      {"AdmCloseNullPassword", [=](CShdLibrary &l) { return l.Adm_Close("adm", nullptr); }},
      {"AdmRestartEmptyLogin", [=](CShdLibrary &l) { return l.Adm_Restart("", "pw"); }},
  };
}

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.label; }

class WireRefused : public WireTest, public ::testing::WithParamInterface<RefusedCase> {};

// The rows with a caller ID use the connected caller 77, so result 2 cannot stem from the caller.
// The equal counts show that the check happens inside the library and not on the server.
TEST_P(WireRefused, ReturnsTwoAndSendsNothing) {
  size_t before = Server().RequestCount();
  EXPECT_EQ(GetParam().call(Lib()), 2u);
  EXPECT_EQ(Server().RequestCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Arguments, WireRefused, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.label; });

// ---- Texts in the document -----------------------------------------------------------------------

// The raw element as the document holds it, from its start tag to its end tag (or "/>").
std::string RawElement(const std::string &body, const std::string &name) {
  // The name must be followed by a space or by the closing bracket, because some element names
  // begin with another one: a search for ns:CreateValue alone would also hit ns:CreateValueEx. If
  // neither form is found the result is empty, which no test expects.
  size_t start = body.find("<" + name + " ");
  if (start == std::string::npos) start = body.find("<" + name + ">");
  if (start == std::string::npos) return "";
  size_t selfClose = body.find("/>", start);
  size_t open = body.find('>', start);
  // The slash counts only if it belongs to this start tag, that is, if its bracket is the first
  // one after the start. For <ns:i-sValue xsi:type="xsd:string"/> at position 0, "/>" is found at
  // 34 and ">" at 35, so 36 characters are returned. If the first "/>" belongs to a later element,
  // its bracket lies beyond the first one and the search for the end tag follows.
  if (selfClose != std::string::npos && selfClose + 1 == open) return body.substr(start, open + 1 - start);
  std::string end = "</" + name + ">";
  size_t close = body.find(end, start);
  return close == std::string::npos ? "" : body.substr(start, close + end.size() - start);
}

// The 8-bit functions read each byte as the character with that number. Byte E9 is U+00E9, which
// takes the two bytes C3 A9 in UTF-8.
TEST_F(WireTest, ByteTextByteE9TravelsAsTheCharacterUE9) {
  // The rendering that SentBy() returns is not needed here, but the call is still checked for
  // result 0 and for sending exactly one request.
  SentBy([&] { return Lib().SetIntValue(kCallerId, "top", "caf\xE9", 1); }, Answer("SimpleResult"));
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sName"),
            "<ns:i-sName xsi:type=\"xsd:string\">caf\xC3\xA9</ns:i-sName>");
}

// The input is already the UTF-8 form of one character, yet its two bytes are encoded again one by
// one: C3 becomes C3 83 and A9 becomes C2 A9. Changing this to a single character would alter the
// documents that the _utf8 functions produce.
TEST_F(WireTest, Utf8FormSendsEachByteAsOneCharacter) {
  SentBy([&] { return Lib().SetStringValue_utf8(kCallerId, "top", "val", "\xC3\xA9"); },
         Answer("SimpleResult"));
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sValue"),
            "<ns:i-sValue xsi:type=\"xsd:string\">\xC3\x83\xC2\xA9</ns:i-sValue>");
}

// The input mixes a path with a lone E9, a valid two-byte sequence and a stray 80, so a difference
// in how the two functions treat valid or invalid UTF-8 would show up. Whole bodies are compared,
// and the first one is saved before the second call makes another request the last.
TEST_F(WireTest, EightBitAndUtf8FormsSendTheSameDocument) {
  SentBy([&] { return Lib().SetStringValue(kCallerId, "t\xE9", "v", "\xC3\xA9\x80"); },
         Answer("SimpleResult"));
  std::string eightBit = LastBody();
  SentBy([&] { return Lib().SetStringValue_utf8(kCallerId, "t\xE9", "v", "\xC3\xA9\x80"); },
         Answer("SimpleResult"));
  EXPECT_EQ(LastBody(), eightBit);
}

// In UTF-16 the character U+1F600 is the pair D83D DE00. It must be joined before encoding and
// give the four bytes F0 9F 98 80; encoding each half by itself would give two invalid three-byte
// sequences.
TEST_F(WireTest, WideTextSendsASurrogatePairAsOneFourByteCharacter) {
  SentBy([&] { return Lib().SetStringValue_W(kCallerId, u"t\u00E9", u"v", u"a\U0001F600b"); },
         Answer("SimpleResult"));
  // The expected literal is split before the b because a hex escape takes in all hex digits that
  // follow, and \x80b would be read as one number.
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sValue"),
            "<ns:i-sValue xsi:type=\"xsd:string\">a\xF0\x9F\x98\x80"
            "b</ns:i-sValue>");
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sParentPath"),
            "<ns:i-sParentPath xsi:type=\"xsd:string\">t\xC3\xA9</ns:i-sParentPath>");
}

TEST_F(WireTest, WideTextSendsALoneHighSurrogateAsReplacementCharacter) {
  const SHDC_WCHAR value[] = {u'a', 0xD800, u'b', 0};
  SentBy([&] { return Lib().SetStringValue_W(kCallerId, u"top", u"v", value); }, Answer("SimpleResult"));
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sValue"),
            "<ns:i-sValue xsi:type=\"xsd:string\">a\xEF\xBF\xBD"
            "b</ns:i-sValue>");
}

// Looks at the raw bytes because Render() shows only the missing text, not whether the element was
// closed in its start tag. The type attribute must be present even without content.
TEST_F(WireTest, EmptyValueTextIsAnEmptyElementWithItsType) {
  SentBy([&] { return Lib().SetStringValue(kCallerId, "top", "val", ""); }, Answer("SimpleResult"));
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sValue"), "<ns:i-sValue xsi:type=\"xsd:string\"/>");
}

TEST_F(WireTest, RequestIsAPostToTheRootAsUtf8XmlWithoutSoapAction) {
  SentBy([&] { return Lib().DeleteValue(kCallerId, "top", "val"); }, Answer("SimpleResult"));
  CapturedRequest request = Server().Requests().back();
  EXPECT_EQ(request.requestLine, "POST / HTTP/1.1");
  EXPECT_EQ(request.Header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_FALSE(request.HasHeader("SOAPAction"));
  // Searching backwards from position 0 can match only at the very start, so this demands that
  // nothing precedes the XML declaration.
  EXPECT_EQ(request.body.rfind("<?xml", 0), 0u) << request.body;
  EXPECT_NE(request.body.find("xmlns:ns=\"urn:SHDRegistry\""), std::string::npos);
  EXPECT_EQ(request.body.find("SOAP-ENV:Header"), std::string::npos);
  EXPECT_EQ(request.body.find("encodingStyle"), std::string::npos);
}

// ---- Connection, version and administration requests -------------------------------------------

TEST_F(WireTest, ConnectSendsTheListenerAddressLoginAndPassword) {
  // SentBy() is not used here because its comparison needs the full expected text in advance,
  // while the listener's port is known only once the request has been read.
  uint32_t id = 0;
  size_t before = Server().RequestCount();
  Server().Enqueue(
      CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>91</ns:m-uiCallerID><ns:m-iResult>0</"
                                 "ns:m-iResult></ns:ConnectResult>"));
  // The caller ID comes from the queued answer: 91 is what the server assigned, and the library
  // must both return it and use it for the later Disconnect. That Disconnect also leaves the
  // shared session with caller 77 as before.
  ASSERT_EQ(Lib().Connect("other", "pw2", &id), 0u);
  EXPECT_EQ(id, 91u);
  ASSERT_EQ(Server().RequestCount(), before + 1);
  XmlNode connect = shdtest::ReadBodyElement(Server().Requests().back().body);
  // Must be fatal, because the next line reads the first child without a further check.
  ASSERT_EQ(connect.children.size(), 3u) << Render(connect);
  // The address is taken from the request and put back into the expected text, so the comparison
  // covers the names, types, order and the other two values. The address itself is judged by the
  // pattern that follows.
  std::string address = connect.children[0].text;
  EXPECT_EQ(Render(connect), Op("ns:Connect", {Str("ns:i-sCallerAddress", address),
                                               Str("ns:i-sLogin", "other"), Str("ns:i-sPassword", "pw2")}));
  // The match keeps iterators into the address string, so that string must live as long as the
  // port is used. The pattern accepts only the loopback address and a port without a leading zero,
  // which also rules out port 0.
  std::smatch port;
  ASSERT_TRUE(std::regex_match(address, port, std::regex("http://127\\.0\\.0\\.1:([1-9][0-9]*)"))) << address;
  // The address names the library's listener: something accepts connections there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The first group of the match holds the port digits, and the socket call needs the number in
  // network byte order.
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port[1])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  ::close(fd);

  // The second connection's requests carry its own caller ID, login and password.
  EXPECT_EQ(SentBy([&] { return Lib().Disconnect(91); }, Answer("SimpleResult")),
            "ns:Disconnect{ns:i-CallerID[xsi:type=ns:AuthenticationData]{" +
                Typed("ns:m-uiCallerID", "xsd:unsignedInt", "91") + ";" + Str("ns:m-sLogin", "other") + ";" +
                Str("ns:m-sPassword", "pw2") + "}}");
}

// The version query carries no caller ID and no children, so it renders as a bare name with an
// equals sign. The server's version must be copied from the answer into the second buffer; the
// library's own version is not compared here.
TEST_F(WireTest, GetVersionsSendsAnEmptyGetVersion) {
  char lib[32], srv[32];
  EXPECT_EQ(SentBy([&] { return Lib().GetVersions(lib, sizeof lib, srv, sizeof srv); },
                   "<ns:VersionResult><ns:m-sVersion>9.8</ns:m-sVersion></ns:VersionResult>"),
            "ns:GetVersion=");
  EXPECT_STREQ(srv, "9.8");
}

// Administration calls carry a login and password of their own and need no connected caller, so
// the call takes nothing but the library. The command is the name expected on the wire, which can
// differ from the function's: Adm_Restart sends eCMDReset and Adm_Close sends eCMDStop.
struct CommandCase {
  std::string label;
  std::function<uint32_t(CShdLibrary &)> call;
  std::string command;
  std::string param;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.label; }

class WireCommand : public WireTest, public ::testing::WithParamInterface<CommandCase> {};

// The four functions share one request element and differ in the command and the parameter. The
// credentials must be those given to the call, not the ones the session connected with.
TEST_P(WireCommand, SendsCommandWithLoginPasswordCommandAndParameter) {
  const CommandCase &c = GetParam();
  EXPECT_EQ(SentBy([&] { return c.call(Lib()); }, Answer("SimpleResult")),
            Op("ns:Command", {Str("ns:i-sLogin", "adm"), Str("ns:i-sPassword", "pw"),
                              Typed("ns:i-Cmd", "E-CommandType", c.command), Str("ns:i-sParam1", c.param)}));
  // Restart and Close take no parameter, but the element is still sent, empty and with its type.
  // The raw form is checked because the rendering does not show how the element was closed.
  if (c.param.empty()) {
    EXPECT_EQ(RawElement(LastBody(), "ns:i-sParam1"), "<ns:i-sParam1 xsi:type=\"xsd:string\"/>");
  }
}

// The parameter r&1 contains a character that XML reserves, so this row also shows that the
// parameter is escaped on sending and reads back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Admin, WireCommand,
    ::testing::Values(
        CommandCase{"Restart", [](CShdLibrary &l) { return l.Adm_Restart("adm", "pw"); }, "eCMDReset", ""},
        CommandCase{"Close", [](CShdLibrary &l) { return l.Adm_Close("adm", "pw"); }, "eCMDStop", ""},
        CommandCase{"Dump", [](CShdLibrary &l) { return l.Adm_Dump("adm", "pw", "/d/f.xml"); }, "eCMDDump",
                    "/d/f.xml"},
        CommandCase{"Reload", [](CShdLibrary &l) { return l.Adm_Reload("adm", "pw", "r&1"); }, "eCMDReload",
                    "r&1"}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return info.param.label; });

}  // namespace
