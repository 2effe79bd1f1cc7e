// The connection loop: kept-alive connections without a request cap (or with a configured one),
// the idle time-out, requests sent before their predecessor's answer, long and short answers on
// one connection, framing the loop refuses, TLS handshakes that stall without holding a worker, and
// connections reset while their requests are at the workers.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "fixtures/test_pki.h"
#include "fixtures/wait.h"
#include "server/base/result_codes.h"
#include "service_harness.h"

namespace shd_test {
namespace {

std::string VersionRequest() {
  const std::string body = Envelope("<ns:GetVersion/>");
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool Send(int fd, const std::string &bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True once the peer has closed the connection (recv gives 0), within the bound.
bool ClosedByPeer(int fd, std::chrono::seconds bound = std::chrono::seconds(30)) {
  return shdtest::WaitUntil(
      [fd] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) return false;
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
      },
      bound);
}

TEST(ServiceConnectionLoop, KeptAliveConnectionHasNoRequestCap) {
  ServerUnderTest server;
  const int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(Send(fd, VersionRequest())) << i;
    const HttpAnswer answer = ReadAnswer(fd);
    ASSERT_EQ(answer.status, 200) << i;
    ASSERT_EQ(Field(answer.body, "m-sVersion"), SHD_SERVER_VERSION) << i;
    ASSERT_EQ(answer.headers.count("connection") ? answer.headers.at("connection") : "", "keep-alive") << i;
  }
  close(fd);
}

TEST(ServiceConnectionLoop, ConfiguredRequestCapClosesAfterItsLastAnswer) {
  shd::CServerSettings settings = TestSettings();
  settings.maxKeepAliveRequests = 3;
  ServerUnderTest server(settings);
  const int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Send(fd, VersionRequest())) << i;
    const HttpAnswer answer = ReadAnswer(fd);
    ASSERT_EQ(answer.status, 200) << i;
    EXPECT_EQ(answer.headers.count("connection") ? answer.headers.at("connection") : "",
              i < 3 ? "keep-alive" : "close")
        << i;
  }
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);
}

TEST(ServiceConnectionLoop, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeOut) {
  shd::CServerSettings settings = TestSettings();
  settings.idleTimeout = 1;
  ServerUnderTest server(settings);
  const int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, VersionRequest()));
  ASSERT_EQ(ReadAnswer(fd).status, 200);
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);
  // With the default idle time-out the same connection stays: a second request is answered
  // after a pause longer than the receive time-out (2 s in the test settings).
  ServerUnderTest patient;
  const int kept = ConnectTo(patient.Port());
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(Send(kept, VersionRequest()));
  ASSERT_EQ(ReadAnswer(kept).status, 200);
  EXPECT_FALSE(ClosedByPeer(kept, std::chrono::seconds(3)));
  ASSERT_TRUE(Send(kept, VersionRequest()));
  EXPECT_EQ(ReadAnswer(kept).status, 200);
  close(kept);
}

// Every answer goes out whole with its length, whatever the answer before it on the connection
// was: compressed, or a page (the runtime sends both stored and then falls back to its input's
// mode).
TEST(ServiceConnectionLoop, AnswersOnOneConnectionEachCarryTheirOwnLength) {
  shd::CServerSettings settings = TestSettings();
  settings.gzip = true;
  ServerUnderTest server(settings);
  const int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  const std::string version = VersionRequest();
  const std::string gzipVersion =
      std::string(version).insert(version.find("\r\n\r\n") + 2, "Accept-Encoding: gzip\r\n");
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<HttpAnswer> answers;
  for (const std::string *request : {&version, &gzipVersion, &version, &health, &version}) {
    ASSERT_TRUE(Send(fd, *request));
    answers.push_back(ReadAnswer(fd));
    const HttpAnswer &answer = answers.back();
    SCOPED_TRACE(answers.size());
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.count("transfer-encoding"), 0u);
    ASSERT_EQ(answer.headers.count("content-length"), 1u);
    EXPECT_EQ(answer.headers.at("content-length"), std::to_string(answer.body.size()));
    EXPECT_EQ(answer.headers.count("content-encoding") ? answer.headers.at("content-encoding") : "",
              request == &gzipVersion ? "gzip" : "");
  }
  // The plain answers before and after the others are the same bytes.
  for (size_t i : {2u, 4u}) {
    EXPECT_EQ(answers[i].headers, answers[0].headers) << i;
    EXPECT_EQ(answers[i].body, answers[0].body) << i;
  }
  EXPECT_EQ(Field(answers[0].body, "m-sVersion"), SHD_SERVER_VERSION);
  close(fd);
}

// A client may end its side once its request is out (half-close): the answer still comes, then
// the connection closes. This holds for an answer that keeps the connection (a result) and for
// one that ends it (a fault).
TEST(ServiceConnectionLoop, ClientThatEndsItsSideAfterTheRequestStillGetsTheAnswer) {
  ServerUnderTest server;
  const std::string version = VersionRequest();
  const std::string fault = HttpPost(Envelope("<ns:NoSuchOperation/>"));
  for (const std::string *request : {&version, &fault}) {
    for (int i = 0; i < 20; ++i) {
      const int fd = ConnectTo(server.Port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(Send(fd, *request));
      ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
      const HttpAnswer answer = ReadAnswer(fd);
      EXPECT_EQ(answer.status, request == &fault ? 500 : 200) << i;
      EXPECT_TRUE(ClosedByPeer(fd)) << i;
      close(fd);
    }
  }
}

TEST(ServiceConnectionLoop, RequestsSentTogetherAreAnsweredInOrder) {
  ServerUnderTest server;
  const int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  const std::string unauthenticated =
      Envelope("<ns:DirExists>" + Auth(12345, "alice", "alice-pw") + Text("i-sParentPath", "/") +
               Text("i-sDirName", "x") + "</ns:DirExists>");
  const std::string second =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
      std::to_string(unauthenticated.size()) + "\r\n\r\n" + unauthenticated;
  ASSERT_TRUE(Send(fd, VersionRequest() + second + VersionRequest()));
  const HttpAnswer a = ReadAnswer(fd);
  const HttpAnswer b = ReadAnswer(fd);
  const HttpAnswer c = ReadAnswer(fd);
  EXPECT_EQ(Field(a.body, "m-sVersion"), SHD_SERVER_VERSION);
  EXPECT_EQ(ResultOf(b), shd::kNotAuthenticated) << b.body;
  EXPECT_EQ(Field(c.body, "m-sVersion"), SHD_SERVER_VERSION);
  close(fd);
}

// A kept-alive GetStringValueByName request of value `name` as alice.
std::string KeptAliveGet(unsigned id, const std::string &name) {
  const std::string body =
      Envelope("<ns:GetStringValueByName>" + Auth(id, "alice", "alice-pw") + Text("i-sParentPath", "/") +
               Text("i-sName", name) + "</ns:GetStringValueByName>");
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers below and above the size from which the loop hands an answer's own buffer to the output
// instead of copying it (16 KiB) go out whole and in order: asked one after the other and all at
// once on one connection, whatever the one before was. A client that goes away without reading
// its long answers costs the server nothing that the next client would notice.
TEST(ServiceConnectionLoop, LongAndShortAnswersGoOutWholeAndInOrder) {
  shd::CServerSettings settings = TestSettings();
  settings.maxRequestBytes = 1 << 20;
  ServerUnderTest server(settings);
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  const size_t sizes[] = {10, 16000, 16384, 17000, 200000, 3, 70000};
  std::vector<std::string> requests;
  std::vector<std::string> texts;
  for (size_t size : sizes) {
    const std::string name = "v" + std::to_string(size);
    std::string text(size, 'x');
    for (size_t i = 0; i < size; ++i) text[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[(i * 7 + size) % 36];
    const HttpAnswer set = PostSoap(server.Port(), "<ns:SetStringValue>" + Auth(id, "alice", "alice-pw") +
                                                       Text("i-sParentPath", "/") + Text("i-sName", name) +
                                                       Text("i-sValue", text) + "</ns:SetStringValue>");
    ASSERT_EQ(ResultOf(set), shd::kOk) << size;
    requests.push_back(KeptAliveGet(id, name));
    texts.push_back(text);
  }
  auto check = [&](const HttpAnswer &answer, size_t i) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.headers.count("content-length"), 1u);
    EXPECT_EQ(answer.headers.at("content-length"), std::to_string(answer.body.size()));
    EXPECT_EQ(ResultOf(answer), shd::kOk);
    EXPECT_EQ(Field(answer.body, "m-sValue"), texts[i]);
  };
  const int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < requests.size(); ++i) {
      ASSERT_TRUE(Send(fd, requests[i])) << i;
      check(ReadAnswer(fd), i);
    }
  }
  std::string together;
  for (const std::string &request : requests) together += request;
  ASSERT_TRUE(Send(fd, together));
  for (size_t i = 0; i < requests.size(); ++i) check(ReadAnswer(fd), i);
  close(fd);
  // Clients that ask for every long answer at once and close without reading one.
  for (int i = 0; i < 20; ++i) {
    const int leaving = ConnectTo(server.Port());
    ASSERT_GE(leaving, 0);
    ASSERT_TRUE(Send(leaving, together));
    close(leaving);
  }
  const int next = ConnectTo(server.Port());
  ASSERT_GE(next, 0);
  ASSERT_TRUE(Send(next, requests[4]));
  check(ReadAnswer(next), 4);
  close(next);
}

TEST(ServiceConnectionLoop, FramingTheLoopRefusesGetsAClientFault) {
  ServerUnderTest server;  // max_request_bytes 64 KiB in the test settings
  const struct {
    const char *label;
    std::string request;
    const char *fault;
  } cases[] = {
      {"a length above the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(4096, 'x'),
       "larger than 65536 bytes"},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12ab\r\n\r\n<x/>",
       "HTTP framing cannot be read"},
      {"a chunk size that is no number",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP framing cannot be read"},
      {"headers above 64 KiB", "POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(70000, 'p'),
       "larger than"},
  };
  for (const auto &c : cases) {
    const HttpAnswer answer = SendRaw(server.Port(), c.request);
    EXPECT_EQ(answer.status, 500) << c.label;
    EXPECT_NE(answer.body.find("SOAP-ENV:Client"), std::string::npos) << c.label << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.fault), std::string::npos) << c.label << ": " << answer.body;
  }
  EXPECT_EQ(Field(PostSoap(server.Port(), "<ns:GetVersion/>").body, "m-sVersion"), SHD_SERVER_VERSION);
}

// Framing by the rules of HTTP/1.1: a body framed by its length or by chunks keeps the connection;
// one that gives both, or whose last transfer coding is not chunked, is answered 400 and the
// connection closes, so what follows it never runs as a request.
TEST(ServiceConnectionLoop, FramingTableDecidesWhetherTheNextBytesAreARequest) {
  ServerUnderTest server;
  const std::string body = Envelope("<ns:GetVersion/>");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunked = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const struct {
    const char *label;
    std::string request;
    int status;  // of the first answer
    bool next;   // the request sent after it is answered on the same connection
  } cases[] = {
      {"a length", head + length + "\r\n" + body, 200, true},
      {"chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 200, true},
      {"chunks after another coding field",
       head + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 200, true},
      {"chunks and a length", head + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunked, 400,
       false},
      {"a length and chunks, names in other case",
       head + "content-length: " + std::to_string(chunked.size()) + "\r\ntransfer-encoding: CHUNKED\r\n\r\n" +
           chunked,
       400, false},
      {"a last coding that is not chunked", head + "Transfer-Encoding: chunked, gzip\r\n" + "\r\n" + body,
       400, false},
      {"two lengths that differ",
       head + length + "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body, 500, false},
  };
  for (const auto &c : cases) {
    const int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, c.request + VersionRequest())) << c.label;
    const HttpAnswer first = ReadAnswer(fd);
    EXPECT_EQ(first.status, c.status) << c.label << ": " << first.body;
    if (c.status == 200) {
      EXPECT_EQ(Field(first.body, "m-sVersion"), SHD_SERVER_VERSION) << c.label;
    }
    const HttpAnswer second = ReadAnswer(fd);
    EXPECT_EQ(second.status, c.next ? 200 : 0) << c.label << ": " << second.body;
    if (!c.next) {
      EXPECT_TRUE(ClosedByPeer(fd)) << c.label;
    }
    close(fd);
  }
}

// A TLS client's GetVersion; the answer's text, empty on failure.
std::string TlsGetVersion(unsigned port, const std::string &caFile) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  std::string out;
  if (ctx == nullptr) return out;
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = ConnectTo(port, 30);
  SSL *ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
  if (ssl != nullptr) {
    SSL_set_fd(ssl, fd);
    const std::string request = VersionRequest();
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char block[4096];
      for (;;) {
        const int n = SSL_read(ssl, block, sizeof block);
        if (n <= 0) break;
        out.append(block, static_cast<size_t>(n));
        if (out.find("</SOAP-ENV:Envelope>") != std::string::npos) break;
      }
    }
    SSL_free(ssl);
  }
  if (fd >= 0) close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST(ServiceConnectionLoop, StalledTlsHandshakesHoldNoWorker) {
  CTestPki pki;
  const std::string pem = pki.Issue("server", "IP:127.0.0.1", "key-pw");
  ASSERT_FALSE(pem.empty());
  shd::CServerSettings settings = TestSettings();
  settings.workerThreads = 1;
  settings.recvTimeout = 60;  // a handshake stall would hold a worker this long
  settings.transferTimeout = 120;
  settings.tlsPemFile = pem;
  settings.tlsKeyPassword = "key-pw";
  ServerUnderTest server(settings);
  // Connections that never start their handshake, and one that stops half-way through its hello.
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(ConnectTo(server.Port(), 30));
  ASSERT_TRUE(Send(stalled[0], std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  auto answered = std::async(std::launch::async, [&] { return TlsGetVersion(server.Port(), pki.CAFile()); });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(answered.get().find(SHD_SERVER_VERSION), std::string::npos);
  for (int fd : stalled) close(fd);
}

// Everything the peer sends until it closes (or the socket's time-out).
std::string ReadToEnd(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return all;
    all.append(buffer, static_cast<size_t>(n));
  }
}

// A stop that comes while the last answer of a kept-alive connection is still going out (more of
// it than the loopback sockets buffer, about 10 MB) lets that answer go out whole before the
// connection closes.
TEST(ServiceConnectionLoop, AnswerStillGoingOutAtAStopArrivesWhole) {
  shd::CServerSettings settings = TestSettings();
  settings.maxRequestBytes = 64u << 20;
  ServerUnderTest server(settings);
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  const std::string text((16u << 20) - 64, 'x');  // about the largest value the tree takes
  ASSERT_EQ(ResultOf(PostSoap(server.Port(), "<ns:SetStringValue>" + Auth(id, "alice", "alice-pw") +
                                                 Text("i-sParentPath", "/") + Text("i-sName", "big") +
                                                 Text("i-sValue", text) + "</ns:SetStringValue>")),
            shd::kOk);
  const int fd = ConnectTo(server.Port(), 30);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, KeptAliveGet(id, "big")));
  // The answer has begun to arrive, so it is made and the connection waits for the next request.
  std::string answer(16, '\0');
  ASSERT_EQ(recv(fd, &answer[0], answer.size(), MSG_WAITALL), static_cast<ssize_t>(answer.size()));
  auto stopped = std::async(std::launch::async, [&] { server.Server().Stop(); });
  answer += ReadToEnd(fd);
  close(fd);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_EQ(Field(answer, "m-sValue").size(), text.size());
}

// Clients that reset their connections while their requests are at the workers (or queued for
// one), or while the answers go out: every connection is freed, and the server goes on serving.
TEST(ServiceConnectionLoop, ConnectionsResetWhileTheirRequestsAreAtTheWorkersAreAllFreed) {
  ServerUnderTest server;
  const unsigned id = server.Connect("alice", "alice-pw");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(ResultOf(PostSoap(server.Port(), "<ns:SetStringValue>" + Auth(id, "alice", "alice-pw") +
                                                 Text("i-sParentPath", "/") + Text("i-sName", "big") +
                                                 Text("i-sValue", std::string(48u << 10, 'x')) +
                                                 "</ns:SetStringValue>")),
            shd::kOk);
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    const int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(Send(fd, KeptAliveGet(id, "big") + KeptAliveGet(id, "big")));
  }
  for (int fd : fds) {
    const linger reset{1, 0};  // the close sends a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  EXPECT_TRUE(shdtest::WaitUntil([&] { return server.Server().CurrentStatus().tcpConnections == 0; },
                                 std::chrono::seconds(60)))
      << server.Server().CurrentStatus().tcpConnections;
  const int fd = ConnectTo(server.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, VersionRequest()));
  EXPECT_EQ(ReadAnswer(fd).status, 200);
  close(fd);
}

}  // namespace
}  // namespace shd_test
