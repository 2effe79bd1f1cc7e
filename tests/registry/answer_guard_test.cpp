// Answers whose start tags carry too many attributes are refused before the runtime parses them:
// the call ends with 4 and one soap error line that says why, however the attributes are written
// (with or without values, namespace declarations) and whether the body is compressed or not.
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/capture_server.h"
#include "registry/soap_client_wrapper.h"
#include "registry_test_support.h"
#include "support/attribute_guard.h"

namespace {

using shdtest::CannedResponse;
using shdtest::CCaptureServer;

const std::string kRefusedLine =
    "GetServerVersion error: soap error '45' 'SOAP fault : SOAP-ENV:Server [no subcode] \"Answer refused\" "
    "Detail : a start tag has more than 64 attributes'";

// " a0 a1 ..." or " a0=\"0\" a1=\"1\" ..." or " xmlns:p0=\"urn:0\" ...".
enum class EForm { eNames, eValues, eNamespaces };

std::string Attributes(size_t count, EForm form) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (form) {
      case EForm::eNames:
        text += " a" + n;
        break;
      case EForm::eValues:
        text += " a" + n + "=\"" + n + "\"";
        break;
      case EForm::eNamespaces:
        text += " xmlns:p" + n + "=\"urn:" + n + "\"";
        break;
    }
  }
  return text;
}

std::string VersionBody(const std::string &attributes) {
  return "<ns:VersionResult" + attributes + "><ns:m-sVersion>9.9</ns:m-sVersion></ns:VersionResult>";
}

std::string Gzip(const std::string &in) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, in.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

CannedResponse Answer(const std::string &bodyXml, bool gzip) {
  if (!gzip) return CCaptureServer::SoapAnswer(bodyXml);
  std::string body = Gzip(CCaptureServer::SoapEnvelope(bodyXml));
  CannedResponse answer;
  answer.bytes =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Encoding: gzip\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return answer;
}

struct GuardCase {
  const char *name;
  size_t attributes;
  EForm form;
  bool gzip;
  uint32_t result;
};

class AnswerGuard : public ::testing::TestWithParam<GuardCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(m_server.Start()); }
  CCaptureServer m_server;
};

TEST_P(AnswerGuard, RefusesAnOverfullStartTagWithOneLine) {
  const GuardCase &c = GetParam();
  m_server.Enqueue(Answer(VersionBody(Attributes(c.attributes, c.form)), c.gzip));
  CSOAPClientWrapper client("u", "p");
  ASSERT_EQ(0u, client.Initialize("127.0.0.1", m_server.Port(), 30, 3, 0, 0, 0));
  regtest::CLogCapture log;
  std::string version = "untouched";
  EXPECT_EQ(c.result, client.GetServerVersion(version));
  std::vector<std::string> lines = log.Lines();
  if (c.result == 0) {
    EXPECT_EQ("9.9", version);
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ("untouched", version);
    EXPECT_EQ(std::vector<std::string>{kRefusedLine}, lines);
    EXPECT_EQ(1u, m_server.RequestCount());  // a refused answer is not asked for again
  }
  // The next answer on the same object is read normally.
  m_server.Enqueue(CCaptureServer::SoapAnswer(VersionBody("")));
  EXPECT_EQ(0u, client.GetServerVersion(version));
  EXPECT_EQ("9.9", version);
}

// Unguarded, the runtime spends time quadratic in the attributes of one tag: the floods of 150,000
// below cost it tens of seconds each (measured: about 20 s for names alone, 30 s with values, in
// the plain build); guarded, they are refused after the 65th.
constexpr size_t kLimit = CAttributeGuard::kMaxAttributes;
INSTANTIATE_TEST_SUITE_P(
    Floods, AnswerGuard,
    ::testing::Values(GuardCase{"AtTheLimit", kLimit, EForm::eValues, false, 0},
                      GuardCase{"OneOverWithValues", kLimit + 1, EForm::eValues, false, 4},
                      GuardCase{"OneOverWithoutValues", kLimit + 1, EForm::eNames, false, 4},
                      GuardCase{"OneOverAsNamespaces", kLimit + 1, EForm::eNamespaces, false, 4},
                      GuardCase{"OneOverCompressed", kLimit + 1, EForm::eNames, true, 4},
                      GuardCase{"FloodWithValues", 150000, EForm::eValues, false, 4},
                      GuardCase{"FloodWithoutValues", 150000, EForm::eNames, false, 4},
                      GuardCase{"FloodCompressed", 150000, EForm::eValues, true, 4}),
    [](const ::testing::TestParamInfo<GuardCase> &info) { return std::string(info.param.name); });

}  // namespace
