// TLS of the registry client against a capture server with certificates made for the test: the
// server must chain to a trusted authority (the configured CA file alone, when there is one), match
// the host, and speak TLS 1.2 or later.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fixtures/capture_server.h"
#include "fixtures/scoped_variable.h"
#include "registry/soap_client_wrapper.h"

namespace {

using shdtest::CCaptureServer;

// A test authority, a server certificate for 127.0.0.1/localhost, one for another host, and a
// second authority that nobody trusts; made once for the whole suite in a temporary folder.
class TlsPki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/shd-tls-XXXXXX";
    const char *dir = mkdtemp(pattern);
    ASSERT_NE(nullptr, dir);
    s_dir = dir;
    const std::string d = s_dir;
    const std::string quiet = " >/dev/null 2>&1";
    auto run = [&](const std::string &command) { return std::system((command + quiet).c_str()); };
    auto ca = [&](const std::string &name) {
      return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + d +
                 "/" + name + ".key -out " + d + "/" + name +
                 ".pem -addext basicConstraints=critical,CA:TRUE" +
                 " -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    auto leaf = [&](const std::string &name, const std::string &san, const std::string &issuer) {
      std::string ext = d + "/" + name + ".ext";
      FILE *file = std::fopen(ext.c_str(), "w");
      if (file == nullptr) return 1;
      std::fprintf(file, "subjectAltName=%s\nextendedKeyUsage=serverAuth\n", san.c_str());
      std::fclose(file);
      int rc = run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + "/" + name +
                   ".key -out " + d + "/" + name + ".csr");
      return rc != 0 ? rc
                     : run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/" +
                           issuer + ".pem -CAkey " + d + "/" + issuer + ".key -CAcreateserial -extfile " +
                           ext + " -out " + d + "/" + name + ".pem");
    };
    ASSERT_EQ(0, ca("ca"));
    ASSERT_EQ(0, ca("otherca"));
    ASSERT_EQ(0, leaf("server", "IP:127.0.0.1,DNS:localhost", "ca"));
    ASSERT_EQ(0, leaf("wronghost", "DNS:wrong.example", "ca"));
    ASSERT_EQ(0, leaf("untrusted", "IP:127.0.0.1,DNS:localhost", "otherca"));
    // Two more authorities, planted where the TLS library looks by default: a certificate file
    // and a hashed certificate folder.
    ASSERT_EQ(0, ca("plantedfileca"));
    ASSERT_EQ(0, ca("planteddirca"));
    ASSERT_EQ(0, leaf("fromfileca", "IP:127.0.0.1,DNS:localhost", "plantedfileca"));
    ASSERT_EQ(0, leaf("fromdirca", "IP:127.0.0.1,DNS:localhost", "planteddirca"));
    ASSERT_EQ(0, run("mkdir " + d + "/planted && cp " + d + "/planteddirca.pem " + d +
                     "/planted/ && openssl rehash " + d + "/planted"));
  }
  static void TearDownTestSuite() {
    if (!s_dir.empty()) std::system(("rm -rf " + s_dir).c_str());
  }

  static std::string File(const std::string &name) { return s_dir + "/" + name; }

  static shdtest::TlsOptions Server(const std::string &name) {
    shdtest::TlsOptions options;
    options.certFile = File(name + ".pem");
    options.keyFile = File(name + ".key");
    return options;
  }

  // One version request over TLS to `server`, trusting the test authority (or caFile).
  uint32_t AskVersion(CCaptureServer &server, std::string &version,
                      const std::string &caFile = File("ca.pem")) {
    CSOAPClientWrapper client("u", "p");
    EXPECT_EQ(0u, client.Initialize("127.0.0.1", server.Port(), 5, 1, 0, 1, 0, caFile));
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(server.Port()), client.GetEndpoint());
    return client.GetServerVersion(version);
  }

  // Static because the suite's set-up and tear-down are static and every test reads the same
  // folder.
  static std::string s_dir;
  const std::string m_answer = "<ns:VersionResult><ns:m-sVersion>tls</ns:m-sVersion></ns:VersionResult>";
};

std::string TlsPki::s_dir;

TEST_F(TlsPki, TrustedCertificateForTheHostIsAccepted) {
  CCaptureServer server;
  server.SetDefault(CCaptureServer::SoapAnswer(m_answer));
  ASSERT_TRUE(server.Start(Server("server")));
  for (int i = 0; i < 2; ++i) {  // the second connection shares the first one's TLS template
    std::string version;
    EXPECT_EQ(0u, AskVersion(server, version));
    EXPECT_EQ("tls", version);
  }
  EXPECT_EQ(2u, server.RequestCount());
}

TEST_F(TlsPki, RefusedServers) {
  struct Case {
    const char *name;
    shdtest::TlsOptions options;
  };
  // The good certificate is reused, so the protocol version is what this case gets wrong.
  shdtest::TlsOptions old = Server("server");
  old.minVersion = TLS1_1_VERSION;
  old.maxVersion = TLS1_1_VERSION;
  old.lowSecurity = true;
  const Case cases[] = {
      {"untrusted", Server("untrusted")}, {"wrong host", Server("wronghost")}, {"TLS 1.1", old}};
  for (const Case &c : cases) {
    CCaptureServer server;
    server.SetDefault(CCaptureServer::SoapAnswer(m_answer));
    ASSERT_TRUE(server.Start(c.options)) << c.name;
    // A marker value: it must survive the call, which shows that a refused server leaves the
    // output untouched.
    std::string version = "none";
    EXPECT_EQ(4u, AskVersion(server, version)) << c.name;
    EXPECT_EQ("none", version) << c.name;
    // No request arrives although a connection does, so the client gives up before it sends its
    // login. The connection count rules out a client that failed without ever reaching the server.
    EXPECT_EQ(0u, server.RequestCount()) << c.name;
    EXPECT_GE(server.ConnectionCount(), 1u) << c.name;
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR stand for the TLS library's default certificate file and folder
// (they replace the compiled-in system locations). With a CA file configured, authorities planted
// there are not trusted; without one they are, as the system's bundle is on Linux, which shows
// that the plants work. The CA file is a copy under a name of this test, so that its trusted store
// is loaded with the plants in place.
TEST_F(TlsPki, WithCaFileAuthoritiesInTheDefaultLocationsAreRefused) {
  shdtest::CScopedVariable file("SSL_CERT_FILE", File("plantedfileca.pem").c_str());
  shdtest::CScopedVariable dir("SSL_CERT_DIR", File("planted").c_str());
  const std::string caFile = File("ca-planted-test.pem");
  ASSERT_EQ(0, std::system(("cp " + File("ca.pem") + " " + caFile).c_str()));
  for (const char *name : {"fromfileca", "fromdirca"}) {
    CCaptureServer server;
    server.SetDefault(CCaptureServer::SoapAnswer(m_answer));
    ASSERT_TRUE(server.Start(Server(name))) << name;
    std::string version = "none";
    EXPECT_EQ(4u, AskVersion(server, version, caFile)) << name;
    EXPECT_EQ("none", version) << name;
    EXPECT_EQ(0u, AskVersion(server, version, "")) << name << " (no CA file: default locations)";
    EXPECT_EQ("tls", version) << name;
    EXPECT_EQ(1u, server.RequestCount()) << name;
  }
}

TEST_F(TlsPki, MissingCaFileFailsTheSetUpAndEveryCall) {
  CCaptureServer server;
  server.SetDefault(CCaptureServer::SoapAnswer(m_answer));
  ASSERT_TRUE(server.Start(Server("server")));
  CSOAPClientWrapper client("u", "p");
  EXPECT_EQ(5u, client.Initialize("127.0.0.1", server.Port(), 5, 1, 0, 1, 0, File("missing.pem")));
  std::string version;
  // The client stays unusable after the failed set-up: the call returns the same 4 as for a
  // refused server, and does not go on without checking the certificate.
  EXPECT_EQ(4u, client.GetServerVersion(version));
  EXPECT_EQ(0u, server.RequestCount());
}

}  // namespace
