// What the exported functions put on the wire, beside the registry operations
// (wire_operations_test.cpp): how texts are written into the request document, the request
// itself, and the connection, version and administration requests.
#include "wire_session.h"

namespace {

using namespace wiretest;

// The raw element as the document holds it, from its start tag to its end tag (or "/>").
std::string RawElement(const std::string &body, const std::string &name) {
  size_t start = body.find("<" + name + " ");
  if (start == std::string::npos) start = body.find("<" + name + ">");
  if (start == std::string::npos) return "";
  size_t selfClose = body.find("/>", start);
  size_t open = body.find('>', start);
  if (selfClose != std::string::npos && selfClose + 1 == open) return body.substr(start, open + 1 - start);
  std::string end = "</" + name + ">";
  size_t close = body.find(end, start);
  return close == std::string::npos ? "" : body.substr(start, close + end.size() - start);
}

TEST_F(WireTest, ByteTextByteE9TravelsAsTheCharacterUE9) {
  SentBy([&] { return Lib().SetIntValue(kCallerId, "top", "caf\xE9", 1); }, Answer("SimpleResult"));
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sName"),
            "<ns:i-sName xsi:type=\"xsd:string\">caf\xC3\xA9</ns:i-sName>");
}

TEST_F(WireTest, Utf8FormSendsEachByteAsOneCharacter) {
  SentBy([&] { return Lib().SetStringValue_utf8(kCallerId, "top", "val", "\xC3\xA9"); },
         Answer("SimpleResult"));
  EXPECT_EQ(RawElement(LastBody(), "ns:i-sValue"),
            "<ns:i-sValue xsi:type=\"xsd:string\">\xC3\x83\xC2\xA9</ns:i-sValue>");
}

TEST_F(WireTest, EightBitAndUtf8FormsSendTheSameDocument) {
  SentBy([&] { return Lib().SetStringValue(kCallerId, "t\xE9", "v", "\xC3\xA9\x80"); },
         Answer("SimpleResult"));
  std::string eightBit = LastBody();
  SentBy([&] { return Lib().SetStringValue_utf8(kCallerId, "t\xE9", "v", "\xC3\xA9\x80"); },
         Answer("SimpleResult"));
  EXPECT_EQ(LastBody(), eightBit);
}

TEST_F(WireTest, WideTextSendsASurrogatePairAsOneFourByteCharacter) {
  SentBy([&] { return Lib().SetStringValue_W(kCallerId, u"t\u00E9", u"v", u"a\U0001F600b"); },
         Answer("SimpleResult"));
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
  EXPECT_EQ(request.body.rfind("<?xml", 0), 0u) << request.body;
  EXPECT_NE(request.body.find("xmlns:ns=\"urn:SHDRegistry\""), std::string::npos);
  EXPECT_EQ(request.body.find("SOAP-ENV:Header"), std::string::npos);
  EXPECT_EQ(request.body.find("encodingStyle"), std::string::npos);
}

// ---- Connection, version and administration requests -------------------------------------------

TEST_F(WireTest, ConnectSendsTheListenerAddressLoginAndPassword) {
  uint32_t id = 0;
  size_t before = Server().RequestCount();
  Server().Enqueue(
      CCaptureServer::SoapAnswer("<ns:ConnectResult><ns:m-uiCallerID>91</ns:m-uiCallerID><ns:m-iResult>0</"
                                 "ns:m-iResult></ns:ConnectResult>"));
  ASSERT_EQ(Lib().Connect("other", "pw2", &id), 0u);
  EXPECT_EQ(id, 91u);
  ASSERT_EQ(Server().RequestCount(), before + 1);
  XmlNode connect = shdtest::ReadBodyElement(Server().Requests().back().body);
  ASSERT_EQ(connect.children.size(), 3u) << Render(connect);
  std::string address = connect.children[0].text;
  EXPECT_EQ(Render(connect), Op("ns:Connect", {Str("ns:i-sCallerAddress", address),
                                               Str("ns:i-sLogin", "other"), Str("ns:i-sPassword", "pw2")}));
  std::smatch port;
  ASSERT_TRUE(std::regex_match(address, port, std::regex("http://127\\.0\\.0\\.1:([1-9][0-9]*)"))) << address;
  // The address names the library's listener: something accepts connections there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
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

TEST_F(WireTest, GetVersionsSendsAnEmptyGetVersion) {
  char lib[32], srv[32];
  EXPECT_EQ(SentBy([&] { return Lib().GetVersions(lib, sizeof lib, srv, sizeof srv); },
                   "<ns:VersionResult><ns:m-sVersion>9.8</ns:m-sVersion></ns:VersionResult>"),
            "ns:GetVersion=");
  EXPECT_STREQ(srv, "9.8");
}

struct CommandCase {
  std::string label;
  std::function<uint32_t(CShdLibrary &)> call;
  std::string command;
  std::string param;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.label; }

class WireCommand : public WireTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(WireCommand, SendsCommandWithLoginPasswordCommandAndParameter) {
  const CommandCase &c = GetParam();
  EXPECT_EQ(SentBy([&] { return c.call(Lib()); }, Answer("SimpleResult")),
            Op("ns:Command", {Str("ns:i-sLogin", "adm"), Str("ns:i-sPassword", "pw"),
                              Typed("ns:i-Cmd", "E-CommandType", c.command), Str("ns:i-sParam1", c.param)}));
  if (c.param.empty()) {
    EXPECT_EQ(RawElement(LastBody(), "ns:i-sParam1"), "<ns:i-sParam1 xsi:type=\"xsd:string\"/>");
  }
}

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
