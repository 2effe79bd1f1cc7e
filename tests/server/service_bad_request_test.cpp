// Requests the server cannot serve: bodies that are not SOAP, start tags over the attribute limit
// (with and without values, plain and compressed) and request children outside the service's
// namespace. Each gets a SOAP 1.1 Client fault at once, and none of them reaches a handler.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/loopback.h"
#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

using shdtest::Gzip;

constexpr char kSoap11[] = "http://schemas.xmlsoap.org/soap/envelope/";

// The text of the first element named `name` (any prefix or none), "" when missing.
std::string FaultText(const std::string &body, const std::string &name) {
  for (size_t at = body.find(name); at != std::string::npos; at = body.find(name, at + 1)) {
    if (at == 0 || (body[at - 1] != '<' && body[at - 1] != ':')) continue;
    const size_t gt = body.find('>', at);
    const size_t end = body.find('<', gt);
    if (gt == std::string::npos || end == std::string::npos) return std::string();
    return body.substr(gt + 1, end - gt - 1);
  }
  return std::string();
}

// Server settings under which a server that waited for more input would not answer before the
// client gives up (SendRaw waits 10 s per read): an answer shows that nothing waited.
shd::CServerSettings PatientSettings() {
  shd::CServerSettings settings = TestSettings();
  settings.recvTimeout = 60;
  settings.sendTimeout = 60;
  settings.transferTimeout = 120;
  settings.maxRequestBytes = shd::CServerSettings().maxRequestBytes;
  return settings;
}

// Posts the bytes and expects a SOAP 1.1 Client fault; prints how long the answer took.
void ExpectClientFault(unsigned port, const std::string &label, const std::string &request,
                       const std::string &faultStringPart = "") {
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer answer = SendRaw(port, request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ answered ] %-32s status %d after %.3f s\n", label.c_str(), answer.status, seconds);
  EXPECT_EQ(answer.status, 500) << label;
  EXPECT_NE(answer.body.find(std::string("xmlns:SOAP-ENV=\"") + kSoap11 + "\""), std::string::npos)
      << label << ": " << answer.body;
  EXPECT_NE(answer.body.find("<SOAP-ENV:Fault>"), std::string::npos) << label << ": " << answer.body;
  EXPECT_EQ(FaultText(answer.body, "faultcode"), "SOAP-ENV:Client") << label << ": " << answer.body;
  if (!faultStringPart.empty()) {
    EXPECT_NE(FaultText(answer.body, "faultstring").find(faultStringPart), std::string::npos)
        << label << ": " << answer.body;
  }
}

bool StillServes(unsigned port) {
  return Field(PostSoap(port, "<ns:GetVersion/>").body, "m-sVersion") == SHD_SERVER_VERSION;
}

std::string ConnectBody(const std::string &prefix) {
  return "<ns:Connect><" + prefix + "i-sCallerAddress></" + prefix + "i-sCallerAddress><" + prefix +
         "i-sLogin>alice</" + prefix + "i-sLogin><" + prefix + "i-sPassword>alice-pw</" + prefix +
         "i-sPassword></ns:Connect>";
}

TEST(ServiceBadRequests, BodiesThatAreNoSoapEnvelopeGetAClientFaultAtOnce) {
  ServerUnderTest server(PatientSettings());
  const struct {
    const char *label;
    std::string body;
  } cases[] = {
      {"plain text", "not xml"},
      {"two words", "hello world"},
      {"an unfinished tag", "<garbage"},
      {"an empty body", ""},
      {"XML that is no envelope", "<?xml version=\"1.0\"?><foo><bar/></foo>"},
      {"an unqualified Envelope", "<Envelope><Body><GetVersion/></Body></Envelope>"},
      {"an envelope of another namespace", "<e:Envelope xmlns:e=\"urn:other\"><e:Body/></e:Envelope>"},
      {"a truncated envelope", Envelope("<ns:GetVersion/>").substr(0, 150)},
      {"a truncated request", Envelope("<ns:Connect><ns:i-sLogin>alice</ns:i-sLogin>")},
  };
  for (const auto &c : cases) ExpectClientFault(server.Port(), c.label, HttpPost(c.body));
  // A body sent in chunks ends where its last chunk says.
  ExpectClientFault(
      server.Port(), "chunked plain text",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n7\r\nnot xml\r\n0\r\n\r\n");
  EXPECT_TRUE(StillServes(server.Port()));
}

// A request that is not well-formed XML logs nobody in and gets a Client fault, plain, chunked or
// compressed: the runtime's own reader would take each of these for a login of alice.
TEST(ServiceBadRequests, XmlThatIsNotWellFormedIsAClientFaultAndLogsNobodyIn) {
  ServerUnderTest server(PatientSettings());
  const std::string connect = ConnectBody("ns:");
  auto replaced = [&connect](const std::string &from, const std::string &to) {
    std::string body = connect;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const struct {
    const char *label;
    std::string body;
  } cases[] = {
      {"Connect closed by Disconnect", replaced("</ns:Connect>", "</ns:Disconnect>")},
      {"login closed by the password's end tag", replaced("alice</ns:i-sLogin>", "alice</ns:i-sPassword>")},
      {"password with &#0;", replaced("alice-pw<", "alice-pw&#0;x<")},
      {"password with a raw control character", replaced("alice-pw<", "alice-pw\x02<")},
      {"unknown entity in the login", replaced(">alice<", ">alice&nbsp;<")},
      {"mismatch in a skipped element",
       replaced("</ns:Connect>", "<ns:extra><a></b></ns:extra></ns:Connect>")},
  };
  for (const auto &c : cases) {
    const std::string envelope = Envelope(c.body);
    ExpectClientFault(server.Port(), c.label, HttpPost(envelope), "not well-formed");
    ExpectClientFault(server.Port(), std::string(c.label) + ", gzip",
                      HttpPost(Gzip(envelope), "Content-Encoding: gzip\r\n"), "not well-formed");
    std::string chunked =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < envelope.size(); at += 50) {
      const std::string piece = envelope.substr(at, 50);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    ExpectClientFault(server.Port(), std::string(c.label) + ", chunked", chunked, "not well-formed");
  }
  EXPECT_EQ(server.Server().Connections().ConnectionCount(), 0u);
  // The same request well-formed logs alice in.
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), connect)), shd::kOk);
  EXPECT_EQ(server.Server().Connections().ConnectionCount(), 1u);
}

TEST(ServiceBadRequests, KeptAliveConnectionIsAnsweredAfterABadBody) {
  ServerUnderTest server(PatientSettings());
  const int fd = ConnectTo(server.Port(), 30);
  ASSERT_GE(fd, 0);
  const std::string bad =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\nnot xml";
  ASSERT_EQ(send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  const HttpAnswer answer = ReadAnswer(fd);
  close(fd);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(FaultText(answer.body, "faultcode"), "SOAP-ENV:Client") << answer.body;
}

TEST(ServiceBadRequests, UnqualifiedOrForeignChildrenAreAFaultNamingThem) {
  ServerUnderTest server(PatientSettings());
  // Right login and password, but written without the service's prefix: no connection is made.
  ExpectClientFault(server.Port(), "unqualified Connect children", HttpPost(Envelope(ConnectBody(""))),
                    "'i-sCallerAddress'");
  ExpectClientFault(
      server.Port(), "a child of another namespace",
      HttpPost(Envelope("<ns:Connect><ns:i-sCallerAddress/><x:i-sLogin xmlns:x=\"urn:other\">alice"
                        "</x:i-sLogin><ns:i-sPassword>alice-pw</ns:i-sPassword></ns:Connect>")),
      "'x:i-sLogin'");
  EXPECT_EQ(server.Server().Connections().ConnectionCount(), 0u);
  // Deeper down too: the fields of the authentication data.
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  const std::string unqualifiedAuth =
      "<ns:i-CallerID><m-uiCallerID>" + std::to_string(id) +
      "</m-uiCallerID><ns:m-sLogin>alice</ns:m-sLogin><ns:m-sPassword>alice-pw"
      "</ns:m-sPassword></ns:i-CallerID>";
  ExpectClientFault(server.Port(), "unqualified caller ID",
                    HttpPost(Envelope("<ns:DirExists>" + unqualifiedAuth + Text("i-sParentPath", "/") +
                                      Text("i-sDirName", "x") + "</ns:DirExists>")),
                    "'m-uiCallerID'");
  // Still served: the qualified form, children qualified by a default namespace, and unknown
  // elements of the service's own namespace, which are skipped.
  int result = -1;
  EXPECT_NE(server.Connect("alice", "alice-pw", &result), 0u);
  EXPECT_EQ(result, shd::kOk);
  const HttpAnswer byDefault = SendRaw(
      server.Port(), HttpPost(Envelope("<Connect xmlns=\"urn:SHDRegistry\"><i-sCallerAddress/><i-sLogin>alice"
                                       "</i-sLogin><i-sPassword>alice-pw</i-sPassword></Connect>")));
  EXPECT_EQ(ResultOf(byDefault), shd::kOk) << byDefault.body;
  const HttpAnswer unknown = PostSoap(
      server.Port(),
      "<ns:Connect><ns:i-sCallerAddress/><ns:i-sLogin>alice</ns:i-sLogin><ns:future><deep/></ns:future>"
      "<ns:i-sPassword>alice-pw</ns:i-sPassword></ns:Connect>");
  EXPECT_EQ(ResultOf(unknown), shd::kOk) << unknown.body;
  // Unknown header entries are not part of the request's data: still skipped.
  const std::string withHeader =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
      std::string(kSoap11) +
      "\" xmlns:ns=\"urn:SHDRegistry\"><SOAP-ENV:Header><trace>1"
      "</trace></SOAP-ENV:Header><SOAP-ENV:Body><ns:GetVersion/></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>";
  EXPECT_EQ(Field(SendRaw(server.Port(), HttpPost(withHeader)).body, "m-sVersion"), SHD_SERVER_VERSION);
}

std::string NamesWithoutValues(int count) {
  std::string out;
  out.reserve(static_cast<size_t>(count) * 7);
  for (int i = 0; i < count; ++i) out += " a" + std::to_string(i);
  return out;
}

// 10^5 attribute names without values (about 600 KB) on the Connect element of a request with the
// right password: refused with a fault before the login is checked, plain and gzip-compressed.
TEST(ServiceBadRequests, AttributeFloodWithoutValuesIsRefusedBeforeTheLogin) {
  ServerUnderTest server(PatientSettings());
  std::string connect = ConnectBody("ns:");
  connect.insert(std::string("<ns:Connect").size(), NamesWithoutValues(100000));
  const std::string flood = Envelope(connect);
  ASSERT_GT(flood.size(), 600000u);
  const std::string packed = Gzip(flood);
  ASSERT_FALSE(packed.empty());
  const struct {
    const char *label;
    std::string request;
  } cases[] = {
      {"10^5 names, plain", HttpPost(flood)},
      {"10^5 names, gzip", HttpPost(packed, "Content-Encoding: gzip\r\n")},
  };
  for (const auto &c : cases) {
    // Generous bound: the runtime's reader would grind through the tag for many seconds and then
    // log the caller in.
    auto answered = std::async(std::launch::async, [&] {
      ExpectClientFault(server.Port(), c.label, c.request, "more than 64 attributes");
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.label;
    answered.get();
  }
  EXPECT_EQ(server.Server().Connections().ConnectionCount(), 0u);
  // Namespace declarations count as attributes too, on the envelope's own start tag.
  std::string declarations;
  for (int i = 0; i < 100; ++i)
    declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
  std::string envelope = Envelope(ConnectBody("ns:"));
  envelope.insert(envelope.find("<SOAP-ENV:Envelope") + 18, declarations);
  ExpectClientFault(server.Port(), "100 namespace declarations", HttpPost(envelope),
                    "more than 64 attributes");
  EXPECT_EQ(server.Server().Connections().ConnectionCount(), 0u);
  // At the limit the request is served (with values: names without them are not well-formed XML).
  std::string atLimit = ConnectBody("ns:");
  std::string valued;
  for (int i = 0; i < 64; ++i) valued += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  atLimit.insert(std::string("<ns:Connect").size(), valued);
  EXPECT_EQ(ResultOf(PostSoap(server.Port(), atLimit)), shd::kOk);
}

}  // namespace
}  // namespace shd_test
