// Bad input, limits, slow clients and stopping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "fixtures/loopback.h"
#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

using shdtest::Gzip;

// Sends a running server input it should refuse or survive, then checks that it goes on serving.
// The cases cover unreadable SOAP, oversized bodies, start tags flooded with attributes, clients
// that stay silent, and stopping and starting with a data file. Most requests go through the
// harness, while raw sockets are used where the timing or reuse of a connection matters. Calls
// that might hang run on a second thread, so the test can give up after a bounded wait.
int OpenSilentSocket(unsigned port) { return shdtest::ConnectLoopback(port); }

// Asks for the version over a request of its own and compares it with the one compiled into the
// tests, so a wrong or empty answer counts as not serving. GetVersion is sent without a login,
// which lets tests use it without connecting first.
bool StillServes(unsigned port) {
  return Field(PostSoap(port, "<ns:GetVersion/>").body, "m-sVersion") == SHD_SERVER_VERSION;
}

// These requests cannot be turned into a call, so the answer has to be a SOAP fault with an error
// status. An m-iResult would mean that an operation had run; the made-up id 1 and its login must
// not get that far.
TEST(ServiceRobustness, UnreadableRequestsGetFaultsAndServingGoesOn) {
  ServerUnderTest server;
  const std::string cases[] = {
      Envelope("<ns:Connect><ns:i-sLogin>alice</ns:i-sLogin>"),  // truncated XML
      Envelope("<ns:NoSuchOperation/>"),                         // unknown operation
      Envelope("<ns:CreateValue>" + Auth(1, "a", "b") + "<ns:i-Type>eColour</ns:i-Type></ns:CreateValue>"),
      Envelope("<ns:SetIntValue>" + Auth(1, "a", "b") + "<ns:i-iValue>12x</ns:i-iValue></ns:SetIntValue>"),
  };
  for (const std::string &body : cases) {
    HttpAnswer answer = SendRaw(server.Port(), HttpPost(body));
    EXPECT_GE(answer.status, 400) << body;
    EXPECT_NE(answer.body.find("Fault"), std::string::npos) << body;
    EXPECT_FALSE(HasField(answer.body, "m-iResult")) << body;
  }
  EXPECT_TRUE(StillServes(server.Port()));
}

TEST(ServiceRobustness, RequestAboveTheSizeLimitIsRefused) {
  shd::CServerSettings settings = TestSettings();
  // Large enough for Connect and the ValueExists query, but below the 8000 characters of the value
  // alone.
  settings.maxRequestBytes = 4096;
  ServerUnderTest server(settings);
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  const std::string big = "<ns:SetStringValue>" + Auth(id, "alice", "alice-pw") + Text("i-sParentPath", "/") +
                          Text("i-sName", "v") + Text("i-sValue", std::string(8000, 'x')) +
                          "</ns:SetStringValue>";
  HttpAnswer answer = PostSoap(server.Port(), big);
  EXPECT_NE(answer.status, 200);
  EXPECT_NE(ResultOf(answer), shd::kOk);
  // The value was not stored.
  HttpAnswer exists =
      PostSoap(server.Port(), "<ns:ValueExists>" + Auth(id, "alice", "alice-pw") +
                                  Text("i-sParentPath", "/") + Text("i-sName", "v") + "</ns:ValueExists>");
  EXPECT_EQ(ResultOf(exists), shd::kOk);
  EXPECT_EQ(Field(exists.body, "m-bExist"), "false");
  EXPECT_TRUE(StillServes(server.Port()));
}

// Returns a run of attributes to append straight after a tag name: a count of 2 gives a0="v" and
// a1="v", each with a space in front. The names differ because XML forbids repeated ones, which
// would be a reason of its own to refuse the tag.
std::string Attributes(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"v\"";
  return out;
}

TEST(ServiceRobustness, StartTagWithThousandsOfAttributesIsRefused) {
  shd::CServerSettings settings = TestSettings();
  // Takes the default from a fresh settings object in place of the value in TestSettings, so the
  // size check cannot be what refuses the request. The 10000 attributes come to 98890 characters.
  settings.maxRequestBytes = shd::CServerSettings().maxRequestBytes;  // the size limit lets it in
  ServerUnderTest server(settings);
  const std::string hostile = "<ns:GetVersion" + Attributes(10000) + "/>";
  ASSERT_LT(hostile.size(), settings.maxRequestBytes);
  // Runs on another thread so that the wait below can be bounded; a direct call would hang the
  // test along with the server.
  auto answered = std::async(std::launch::async, [&] { return PostSoap(server.Port(), hostile); });
  // Generous bound: what matters is that the reader is not left to grind through the tag.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  HttpAnswer answer = answered.get();
  EXPECT_NE(answer.status, 200);  // a fault, or the connection closed under the client
  EXPECT_FALSE(HasField(answer.body, "m-sVersion"));
  EXPECT_TRUE(StillServes(server.Port()));
  // The same on the envelope's own start tag, beside its namespace declarations.
  std::string body = Envelope("<ns:GetVersion/>");
  // 18 is the length of "<SOAP-ENV:Envelope", so the attributes land right behind the tag name and
  // before the declarations already there.
  body.insert(body.find("<SOAP-ENV:Envelope") + 18, Attributes(200));
  HttpAnswer second = SendRaw(server.Port(), HttpPost(body));
  EXPECT_NE(second.status, 200);
  EXPECT_FALSE(HasField(second.body, "m-sVersion"));
  EXPECT_TRUE(StillServes(server.Port()));
}

// The same flood packed with gzip. The bytes sent are few and show no long tag, so the check has
// to work on the text after inflation.
TEST(ServiceRobustness, CompressedStartTagWithThousandsOfAttributesIsRefused) {
  shd::CServerSettings settings = TestSettings();
  settings.maxRequestBytes = shd::CServerSettings().maxRequestBytes;
  ServerUnderTest server(settings);
  const std::string packed = Gzip(Envelope("<ns:GetVersion" + Attributes(10000) + "/>"));
  // An empty result would mean that packing failed, and the refusal below would then prove nothing
  // about attributes.
  ASSERT_FALSE(packed.empty());
  auto answered = std::async(std::launch::async, [&] {
    return SendRaw(server.Port(), HttpPost(packed, "Content-Encoding: gzip\r\n"));
  });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  HttpAnswer answer = answered.get();
  EXPECT_NE(answer.status, 200);
  EXPECT_FALSE(HasField(answer.body, "m-sVersion"));
  // A compressed ordinary request is still read.
  HttpAnswer plain =
      SendRaw(server.Port(), HttpPost(Gzip(Envelope("<ns:GetVersion/>")), "Content-Encoding: gzip\r\n"));
  EXPECT_EQ(Field(plain.body, "m-sVersion"), SHD_SERVER_VERSION) << plain.status;
  // So is one whose raw bytes look like a flooded tag (the gzip member's header comment): only the
  // inflated text is judged.
  HttpAnswer odd =
      SendRaw(server.Port(), HttpPost(Gzip(Envelope("<ns:GetVersion/>"), "<x" + Attributes(100) + ">"),
                                      "Content-Encoding: gzip\r\n"));
  EXPECT_EQ(Field(odd.body, "m-sVersion"), SHD_SERVER_VERSION) << odd.status;
  EXPECT_TRUE(StillServes(server.Port()));
}

TEST(ServiceRobustness, OrdinaryAttributesAndLargeValuesPass) {
  shd::CServerSettings settings = TestSettings();
  settings.maxRequestBytes = shd::CServerSettings().maxRequestBytes;
  ServerUnderTest server(settings);
  // Up to the guard's limit, attributes are fine (quoted '=' and '>' do not count).
  HttpAnswer version = PostSoap(server.Port(), "<ns:GetVersion" + Attributes(50) + " q=\"a=b>c=d\"/>");
  EXPECT_EQ(version.status, 200) << version.body;
  EXPECT_EQ(Field(version.body, "m-sVersion"), SHD_SERVER_VERSION);
  // A 1 MiB value with '=' and '<' in it (escaped) goes through the default size limit.
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  std::string value;
  // Repeats the nine characters a=b<=><=>. Steps of three overshoot 1048576 by two, so the resize
  // cuts the value to exactly 1 MiB.
  for (size_t i = 0; value.size() < (1u << 20); ++i) value += (i % 3 == 0) ? "a=b" : "<=>";
  value.resize(1u << 20);
  HttpAnswer set = PostSoap(server.Port(), "<ns:SetStringValue>" + Auth(id, "alice", "alice-pw") +
                                               Text("i-sParentPath", "/") + Text("i-sName", "mib") +
                                               Text("i-sValue", value) + "</ns:SetStringValue>");
  ASSERT_EQ(ResultOf(set), shd::kOk) << set.status;
  HttpAnswer get = PostSoap(server.Port(), "<ns:GetStringValueByName>" + Auth(id, "alice", "alice-pw") +
                                               Text("i-sParentPath", "/") + Text("i-sName", "mib") +
                                               "</ns:GetStringValueByName>");
  ASSERT_EQ(ResultOf(get), shd::kOk);
  const std::string escaped = Field(get.body, "m-sValue");
  std::string back;
  // Field hands back the text as it stands in the XML, so the escapes are undone here. The value
  // holds no ampersand, which is why the two angle brackets suffice; a bracket sent unescaped is
  // copied by the last branch.
  for (size_t at = 0; at < escaped.size();) {
    if (escaped.compare(at, 4, "&lt;") == 0) {
      back.push_back('<');
      at += 4;
    } else if (escaped.compare(at, 4, "&gt;") == 0) {
      back.push_back('>');
      at += 4;
    } else {
      back.push_back(escaped[at++]);
    }
  }
  // Compared as a bool so that a failure prints the size and not two strings of 1 MiB.
  EXPECT_TRUE(back == value) << back.size();
}

TEST(ServiceRobustness, SilentClientsDoNotBlockOthers) {
  shd::CServerSettings settings = TestSettings();
  // Two workers face four silent connections, so the request can be answered only if the
  // one-second receive time-out frees a worker.
  settings.workerThreads = 2;
  settings.recvTimeout = 1;
  settings.transferTimeout = 2;
  ServerUnderTest server(settings);
  // More silent connections than workers, one of them stalled in the middle of its headers.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(OpenSilentSocket(server.Port()));
  // The 26 bytes are both header lines without the blank line that would end the headers, so the
  // server is left waiting for more.
  ASSERT_GT(send(silent[0], "POST / HTTP/1.1\r\nHost: x\r\n", 26, MSG_NOSIGNAL), 0);
  auto answered = std::async(std::launch::async, [&] { return StillServes(server.Port()); });
  // Generous bound: without time-outs this would wait forever.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(answered.get());
  for (int fd : silent) close(fd);
}

// HTTP/1.1 keeps a connection open unless told otherwise, so three requests go over one socket.
// Content-Length tells the server where one ends and the next begins, as no close marks the end.
TEST(ServiceRobustness, KeptAliveConnectionServesSeveralRequests) {
  ServerUnderTest server;
  int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  const std::string body = Envelope("<ns:GetVersion/>");
  for (int i = 0; i < 3; ++i) {
    const std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    HttpAnswer answer = ReadAnswer(fd);
    EXPECT_EQ(answer.status, 200) << i;
    EXPECT_EQ(Field(answer.body, "m-sVersion"), SHD_SERVER_VERSION) << i;
  }
  close(fd);
}

TEST(ServiceRobustness, StopEndsIdleKeptAliveConnectionsPromptly) {
  shd::CServerSettings settings = TestSettings();
  settings.recvTimeout = 120;
  settings.transferTimeout = 240;
  // Held by pointer so that the server can be destroyed at a chosen moment and from another
  // thread. The port is copied first, as the last check still needs it when the server is gone.
  auto server = std::make_unique<ServerUnderTest>(settings);
  const unsigned port = server->Port();
  int idle = OpenSilentSocket(port);
  ASSERT_GE(idle, 0);
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  // Far below the 120 s receive time-out that an idle worker would otherwise wait for.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  close(idle);
  // Status 0 stands for no HTTP answer at all: nothing may be listening on the port after the
  // stop.
  EXPECT_EQ(SendRaw(port, HttpPost(Envelope("<ns:GetVersion/>"))).status, 0);
}

TEST(ServiceRobustness, StopSavesTheDataFileAndStartLoadsIt) {
  char folder[] = "/tmp/shd-server-data-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  shd::CServerSettings settings = TestSettings();
  settings.dataFile = std::string(folder) + "/data.xml";
  const std::string create = "<ns:CreateDirectory>%AUTH%" + Text("i-sParentPath", "/") +
                             Text("i-sDirName", "kept") + Text("i-sRights", "") + "</ns:CreateDirectory>";
  {
    // The end of this block destroys the server, and that stop writes the data file. The second
    // server must not be built before then, or it would find no file to load.
    ServerUnderTest first(settings);
    const unsigned id = first.Connect("alice", "alice-pw");
    std::string request = create;
    // The login part depends on the id from Connect, so the text prepared above holds a
    // six-character mark that is replaced here.
    request.replace(request.find("%AUTH%"), 6, Auth(id, "alice", "alice-pw"));
    ASSERT_EQ(ResultOf(PostSoap(first.Port(), request)), shd::kOk);
  }
  ServerUnderTest second(settings);
  const unsigned id = second.Connect("alice", "alice-pw");
  HttpAnswer exists =
      PostSoap(second.Port(), "<ns:DirExists>" + Auth(id, "alice", "alice-pw") + Text("i-sParentPath", "/") +
                                  Text("i-sDirName", "kept") + "</ns:DirExists>");
  EXPECT_EQ(Field(exists.body, "m-bExist"), "true");
  std::remove(settings.dataFile.c_str());
  rmdir(folder);
}

TEST(ServiceRobustness, CorruptDataFileRefusesToStart) {
  char folder[] = "/tmp/shd-server-bad-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  shd::CServerSettings settings = TestSettings();
  settings.dataFile = std::string(folder) + "/data.xml";
  FILE *f = std::fopen(settings.dataFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<not a dump", f);
  std::fclose(f);
  // Used directly and not through the harness, so that the result of Start and its error text can
  // be checked.
  shd::CRegistryServer server;
  std::string error;
  EXPECT_FALSE(server.Start(settings, &error));
  EXPECT_NE(error.find("data file"), std::string::npos);
  std::remove(settings.dataFile.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace shd_test
