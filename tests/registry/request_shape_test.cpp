// What the registry client writes: element names, order, type attributes and texts of the
// requests, and the HTTP request around them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "fixtures/capture_server.h"
#include "registry/soap_client_wrapper.h"
#include "registry_test_support.h"

namespace {

using shdtest::CCaptureServer;

// Each test gets its own server and client, because gtest builds a new fixture object per test.
// Requests recorded by one test therefore never count in another.
class RequestShape : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup and gtest skips the test body, so no test runs with a null
  // m_client or an unstarted server.
  void SetUp() override {
    ASSERT_TRUE(m_server.Start());
    m_client = std::make_unique<CSOAPClientWrapper>("user", "pw");
    // The port is asked for only after Start() has succeeded. The login and password given to the
    // constructor above come back in the expected texts, so they must stay equal to those in AUTH0
    // and the Connect row.
    ASSERT_EQ(0u, m_client->Initialize("127.0.0.1", m_server.Port(), 5, 1, 0, 0, 0));
  }

  // The request element of the only request sent so far.
  std::string SentElement() {
    std::vector<shdtest::CapturedRequest> requests = m_server.Requests();
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. With no request the
    // result is empty; with several the failure is recorded and the last one is returned.
    EXPECT_EQ(1u, requests.size());
    return requests.empty() ? std::string() : regtest::BodyContent(requests.back().body);
  }

  // Declared before m_client so that it is destroyed after it: members go in reverse order, and
  // the server still exists while the client is torn down.
  CCaptureServer m_server;
  std::unique_ptr<CSOAPClientWrapper> m_client;
};

// The credentials block as a client sends it before a Connect answer has given it an id, hence the
// caller id 0. A test that gets another id has to spell the block out.
#define AUTH0                                                                                         \
  "<ns:i-CallerID xsi:type=\"ns:AuthenticationData\"><ns:m-uiCallerID xsi:type=\"xsd:unsignedInt\">0" \
  "</ns:m-uiCallerID><ns:m-sLogin xsi:type=\"xsd:string\">user</ns:m-sLogin>"                         \
  "<ns:m-sPassword xsi:type=\"xsd:string\">pw</ns:m-sPassword></ns:i-CallerID>"
// Both arguments must be string literals, because the pieces are joined by the compiler. The text
// goes in as given, so markup has to be written already escaped, as in the ControlAndMarkupEscaped
// row.
#define STR(name, text) "<ns:" name " xsi:type=\"xsd:string\">" text "</ns:" name ">"
// A null pointer is expected as an element without a type attribute, while an empty string keeps
// its xsi:type. CreateDirectory(nullptr, "", "rw") in the table shows both side by side.
#define ABSENT(name) "<ns:" name "/>"

struct ShapeCase {
  const char *name;
  // Runs one client method and passes on its status. Values the method hands back stay in locals
  // of the lambda and are dropped, as only the request is compared.
  std::function<uint32_t(CSOAPClientWrapper &)> call;
  const char *expected;
};

// Spelled as code units because a literal cannot name a lone surrogate. D83D DE00 combine to
// U+1F600, sent as F0 9F 98 80; the D800 followed by c has no partner and becomes U+FFFD, sent as
// EF BF BD. The final 0 ends the text.
const char16_t kPairAndLone[] = {u'a', 0xD83D, 0xDE00, u'b', 0xD800, u'c', 0};

// clang-format off
const ShapeCase kShapes[] = {
    {"Connect", [](CSOAPClientWrapper &c) { return c.Connect("http://127.0.0.1:55000"); },
     "<ns:Connect>" STR("i-sCallerAddress", "http://127.0.0.1:55000") STR("i-sLogin", "user")
         STR("i-sPassword", "pw") "</ns:Connect>"},
    {"DisConnect", [](CSOAPClientWrapper &c) { return c.DisConnect(); }, "<ns:Disconnect>" AUTH0 "</ns:Disconnect>"},
    {"GetServerVersion",
     [](CSOAPClientWrapper &c) {
       std::string v;
       return c.GetServerVersion(v);
     },
     "<ns:GetVersion></ns:GetVersion>"},
    {"AdminCommand", [](CSOAPClientWrapper &c) { return c.AdminCommand(3, "file.xml"); },
     "<ns:Command>" STR("i-sLogin", "user") STR("i-sPassword", "pw")
         "<ns:i-Cmd xsi:type=\"E-CommandType\">eCMDDump</ns:i-Cmd>" STR("i-sParam1", "file.xml") "</ns:Command>"},
    {"AbsentAndEmptyTexts", [](CSOAPClientWrapper &c) { return c.CreateDirectory(nullptr, "", "rw"); },
     "<ns:CreateDirectory>" AUTH0 ABSENT("i-sParentPath") "<ns:i-sDirName xsi:type=\"xsd:string\"/>"
         STR("i-sRights", "rw") "</ns:CreateDirectory>"},
    {"ByteTextLatin1", [](CSOAPClientWrapper &c) { return c.CreateValue("/a", "\xE9", 2); },
     "<ns:CreateValue>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "\xC3\xA9")
         "<ns:i-Type xsi:type=\"E-SharedDataValueType\">eInteger</ns:i-Type></ns:CreateValue>"},
    {"Utf8TravelsAsBytes", [](CSOAPClientWrapper &c) { return c.SetStringValue_utf8("/a", "v", "\xC3\xA9"); },
     "<ns:SetStringValue-2Xutf8>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "v")
         STR("i-sValue", "\xC3\x83\xC2\xA9") "</ns:SetStringValue-2Xutf8>"},
    {"WideTextPairAndLoneSurrogate",
     [](CSOAPClientWrapper &c) { return c.SetStringValue_W(u"/a", nullptr, kPairAndLone); },
     "<ns:SetStringValue-utf8>" AUTH0 STR("i-sParentPath", "/a") ABSENT("i-sName")
         STR("i-sValue", "a\xF0\x9F\x98\x80" "b\xEF\xBF\xBD" "c") "</ns:SetStringValue-utf8>"},
    {"WideLatin1", [](CSOAPClientWrapper &c) { return c.SetValueAsString_W(u"/a", u"n", u"\u00E9", 1); },
     "<ns:SetValueAsString-utf8>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "n") STR("i-sValue", "\xC3\xA9")
         "<ns:i-eType xsi:type=\"E-SharedDataValueType\">eString</ns:i-eType></ns:SetValueAsString-utf8>"},
    {"DoubleSeventeenDigits", [](CSOAPClientWrapper &c) { return c.SetFloatValue("/a", "f", 0.1); },
     "<ns:SetFloatValue>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "f")
         "<ns:i-fValue xsi:type=\"xsd:double\">0.10000000000000001</ns:i-fValue></ns:SetFloatValue>"},
    {"DoubleInfinity",
     [](CSOAPClientWrapper &c) { return c.SetFloatValue("/a", "f", std::numeric_limits<double>::infinity()); },
     "<ns:SetFloatValue>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "f")
         "<ns:i-fValue xsi:type=\"xsd:double\">INF</ns:i-fValue></ns:SetFloatValue>"},
    {"DoubleMinusInfinity",
     [](CSOAPClientWrapper &c) { return c.SetFloatValue("/a", "f", -std::numeric_limits<double>::infinity()); },
     "<ns:SetFloatValue>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "f")
         "<ns:i-fValue xsi:type=\"xsd:double\">-INF</ns:i-fValue></ns:SetFloatValue>"},
    {"DoubleNaN",
     [](CSOAPClientWrapper &c) { return c.SetFloatValue("/a", "f", std::numeric_limits<double>::quiet_NaN()); },
     "<ns:SetFloatValue>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "f")
         "<ns:i-fValue xsi:type=\"xsd:double\">NaN</ns:i-fValue></ns:SetFloatValue>"},
    {"EnumWithoutTextAsNumber", [](CSOAPClientWrapper &c) { return c.CreateValueEx("/a", "n", 7, "rwrw--"); },
     "<ns:CreateValueEx>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "n")
         "<ns:i-Type xsi:type=\"E-SharedDataValueType\">7</ns:i-Type>" STR("i-sRights", "rwrw--")
             "</ns:CreateValueEx>"},
    {"MemberTypeGroup", [](CSOAPClientWrapper &c) { return c.SetRights("/a", "staff", 1, "rwrw--"); },
     "<ns:SetRights>" AUTH0 STR("i-sParentPath", "/a") STR("i-sMemberName", "staff")
         "<ns:i-MemberType xsi:type=\"E-MemberType\">e-Group</ns:i-MemberType>" STR("i-sMemberRights", "rwrw--")
             "</ns:SetRights>"},
    {"BoolTrue", [](CSOAPClientWrapper &c) { return c.SetBoolValue("/a", "b", true); },
     "<ns:SetBoolValue>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "b")
         "<ns:i-bValue xsi:type=\"xsd:boolean\">true</ns:i-bValue></ns:SetBoolValue>"},
    {"BoolFalseForceDelete", [](CSOAPClientWrapper &c) { return c.DeleteDirectory("/a", "d", false); },
     "<ns:DeleteDirectory>" AUTH0 STR("i-sParentPath", "/a") STR("i-sDirName", "d")
         "<ns:i-bForceDelete xsi:type=\"xsd:boolean\">false</ns:i-bForceDelete></ns:DeleteDirectory>"},
    {"UnsignedIndex",
     [](CSOAPClientWrapper &c) {
       std::string name;
       // The largest 32-bit unsigned value: formatted as a signed number it would come out as -1.
       return c.GetSubdirByIndex("/a", 4294967295u, name);
     },
     "<ns:GetSubdirByIndex>" AUTH0 STR("i-sParentPath", "/a")
         "<ns:i-uiIndex xsi:type=\"xsd:unsignedInt\">4294967295</ns:i-uiIndex></ns:GetSubdirByIndex>"},
    {"RichNotification",
     [](CSOAPClientWrapper &c) {
       uint32_t id;
       // The 1 is expected as the enumeration text eOnChange, unlike the type 7 in
       // EnumWithoutTextAsNumber, which goes out as digits.
       return c.AddRichNotification("/a", id, 1, "data");
     },
     "<ns:AddRichNotificationRequest>" AUTH0 STR("i-sNamespaceSection", "/a")
         "<ns:i-When xsi:type=\"E-WhenNotify\">eOnChange</ns:i-When>" STR("i-sRequestedData", "data")
             "</ns:AddRichNotificationRequest>"},
    {"DumpTree",
     [](CSOAPClientWrapper &c) {
       std::string xml;
       // The flag gets no element of its own; with true the request element is GetXMLDataTreeEx.
       return c.GetXMLDataTree("/a", xml, true);
     },
     "<ns:GetXMLDataTreeEx>" AUTH0 STR("i-sParentPath", "/a") "</ns:GetXMLDataTreeEx>"},
    {"IntValue", [](CSOAPClientWrapper &c) { return c.SetIntValue("/a", "i", -2147483647 - 1); },
     "<ns:SetIntValue>" AUTH0 STR("i-sParentPath", "/a") STR("i-sName", "i")
         "<ns:i-iValue xsi:type=\"xsd:int\">-2147483648</ns:i-iValue></ns:SetIntValue>"},
    {"ControlAndMarkupEscaped", [](CSOAPClientWrapper &c) { return c.AddXMLDataTree("/a", "<x a=\"1\">&\x01</x>"); },
     "<ns:AddXMLDataTree>" AUTH0 STR("i-sParentPath", "/a")
         STR("i-sXMLData", "&lt;x a=\"1\"&gt;&amp;&#x1;&lt;/x&gt;") "</ns:AddXMLDataTree>"},
};
// clang-format on

class RequestShapeTable : public RequestShape, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(RequestShapeTable, ElementNamesOrderTypesAndTexts) {
  // The call has to come first, since SentElement() reads what the server has recorded. A nonzero
  // status does not stop the test, so the request is still compared.
  EXPECT_EQ(0u, GetParam().call(*m_client));
  EXPECT_EQ(GetParam().expected, SentElement());
}

// The row name becomes the end of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Registry, RequestShapeTable, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase> &info) { return info.param.name; });

TEST_F(RequestShape, PostsToRootWithoutSoapAction) {
  ASSERT_EQ(0u, m_client->Connect("http://127.0.0.1:1"));
  std::vector<shdtest::CapturedRequest> requests = m_server.Requests();
  // Stops the test before requests[0] is read from an empty vector.
  ASSERT_EQ(1u, requests.size());
  const shdtest::CapturedRequest &request = requests[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/", request.target);
  EXPECT_EQ("POST / HTTP/1.1", request.requestLine);
  EXPECT_FALSE(request.HasHeader("SOAPAction"));
  EXPECT_EQ("text/xml; charset=utf-8", request.Header("Content-Type"));
  // Position 0 means the body starts with the declaration, not merely that it contains it.
  EXPECT_EQ(0u, request.body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  EXPECT_EQ(std::string::npos, request.body.find("SOAP-ENV:Header"));
  EXPECT_EQ(std::string::npos, request.body.find("encodingStyle"));
  // Binds the ns prefix that the expected elements in this file rely on.
  EXPECT_NE(std::string::npos, request.body.find("xmlns:ns=\"urn:SHDRegistry\""));
}

TEST_F(RequestShape, CallerIdOfTheConnectionTravelsInLaterRequests) {
  // Queued before Connect so that it answers that call. The id 42 differs from the initial 0, so a
  // client that ignored the answer would fail the comparison below.
  m_server.Enqueue(
      CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>42</ns:m-uiCallerID><ns:m-iResult>0</"
                                 "ns:m-iResult></ns:ConnectResult>"));
  ASSERT_EQ(0u, m_client->Connect("http://127.0.0.1:1"));
  ASSERT_EQ(0u, m_client->RemoveNotification(9));
  std::vector<shdtest::CapturedRequest> requests = m_server.Requests();
  // SentElement() does not fit here because it expects a single request: index 0 is the Connect,
  // index 1 the call under test.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(
      "<ns:RemoveNotificationRequest><ns:i-CallerID xsi:type=\"ns:AuthenticationData\">"
      "<ns:m-uiCallerID xsi:type=\"xsd:unsignedInt\">42</ns:m-uiCallerID>"
      "<ns:m-sLogin xsi:type=\"xsd:string\">user</ns:m-sLogin>"
      "<ns:m-sPassword xsi:type=\"xsd:string\">pw</ns:m-sPassword></ns:i-CallerID>"
      "<ns:i-uiRequestID xsi:type=\"xsd:unsignedInt\">9</ns:i-uiRequestID></ns:RemoveNotificationRequest>",
      regtest::BodyContent(requests[1].body));
}

}  // namespace
