// The attribute guard installed on a context: an answer with a flooded start tag ends the input,
// the guard starts afresh with the next message, and a copy of the context has a guard of its own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fixtures/loopback.h"
#include "registry/soap_setup.h"
#include "stdsoap2.h"
#include "support/attribute_guard.h"

namespace {

std::string Flood() {
  std::string tag = "<x";
  for (unsigned i = 0; i <= CAttributeGuard::kMaxAttributes; ++i) tag += " a" + std::to_string(i);
  return tag + "/>";
}

std::string Http(const std::string &body, const std::string &extraHeaders = std::string()) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one message from the text; returns the number of body characters the runtime saw.
size_t ReadMessage(struct soap *soap, const std::string &message) {
  std::istringstream in(message);
  soap->is = &in;
  size_t read = 0;
  if (soap_begin_recv(soap) == SOAP_OK) {
    while (soap_getchar(soap) != EOF) ++read;
  }
  soap_end_recv(soap);
  soap->is = nullptr;
  return read;
}

void Free(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

}  // namespace

TEST(AttributeGuardPlugin, EndsAFloodedMessageAndStartsAfreshWithTheNext) {
  struct soap *soap = soap_new();
  ASSERT_NE(soap, nullptr);
  ASSERT_EQ(soapsetup::ApplyAttributeGuard(soap), SOAP_OK);
  ASSERT_EQ(soapsetup::ApplyAttributeGuard(soap), SOAP_OK);  // a second call installs nothing more

  const std::string good = "<a b=\"1\">" + std::string(100000, 't') + "</a>";
  EXPECT_EQ(ReadMessage(soap, Http(good)), good.size());
  EXPECT_FALSE(soapsetup::AttributeGuardTripped(soap));

  const std::string flooded = Flood() + std::string(100000, 't');
  EXPECT_LT(ReadMessage(soap, Http(flooded)), flooded.size());
  EXPECT_TRUE(soapsetup::AttributeGuardTripped(soap));

  EXPECT_EQ(ReadMessage(soap, Http(good)), good.size());
  EXPECT_FALSE(soapsetup::AttributeGuardTripped(soap));

  struct soap *copy = soap_copy(soap);
  ASSERT_NE(copy, nullptr);
  EXPECT_LT(ReadMessage(copy, Http(flooded)), flooded.size());
  EXPECT_TRUE(soapsetup::AttributeGuardTripped(copy));
  EXPECT_FALSE(soapsetup::AttributeGuardTripped(soap));
  Free(copy);
  Free(soap);
}

TEST(AttributeGuardPlugin, AContextWithoutTheGuardReadsEverything) {
  struct soap *soap = soap_new();
  ASSERT_NE(soap, nullptr);
  const std::string flooded = Flood();
  EXPECT_EQ(ReadMessage(soap, Http(flooded)), flooded.size());
  EXPECT_FALSE(soapsetup::AttributeGuardTripped(soap));
  Free(soap);
}

// The guard protects the XML reader, so it reads what the reader will read: not the HTTP headers,
// and not the raw bytes of a compressed body (they can hold anything: here the member's header
// comment), which it checks once inflated.
TEST(AttributeGuardPlugin, ChecksTheXmlOnlyNotHeadersOrCompressedBytes) {
  const std::string good = "<a b=\"1\">" + std::string(1000, 't') + "</a>";
  const std::string flooded = Flood() + std::string(1000, 't');
  const std::string gzip = "Content-Encoding: gzip\r\n";
  struct Case {
    const char *label;
    std::string message;
    size_t xmlSize;  // what the reader gets when nothing is refused
    bool refused;
  } cases[] = {
      {"a header line that looks like a flooded tag", Http(good, "X-Note: " + Flood() + "\r\n"), good.size(),
       false},
      {"a gzip body whose member header holds a flooded tag", Http(shdtest::Gzip(good, Flood()), gzip),
       good.size(), false},
      {"a gzip body that is flooded once inflated", Http(shdtest::Gzip(flooded), gzip), flooded.size(), true},
      {"a flooded plain body read with the headers", Http(flooded), flooded.size(), true},
      {"a flooded message without HTTP headers", "\r\n " + flooded, flooded.size(), true},
  };
  struct soap *soap = soap_new();
  ASSERT_NE(soap, nullptr);
  ASSERT_EQ(soapsetup::ApplyAttributeGuard(soap), SOAP_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const size_t read = ReadMessage(soap, c.message);
    EXPECT_EQ(soapsetup::AttributeGuardTripped(soap), c.refused);
    if (c.refused) {
      EXPECT_LT(read, c.xmlSize);
    } else {
      EXPECT_EQ(read, c.xmlSize);
    }
  }
  Free(soap);
}
