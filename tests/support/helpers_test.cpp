/*
 * Checks two helpers by their exact results: printf-style formatting with its length limit, and
 * the reduction of a request's Accept-Encoding headers to one of three answers.
 */
#include "support/helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HelpersTest, FormatsAnEndpointUrl) {
  EXPECT_EQ(helpers::Format("http://%s:%u", "127.0.0.1", 55000u), "http://127.0.0.1:55000");
  EXPECT_EQ(helpers::Format("https://%s:%u", "registry.example", 443u), "https://registry.example:443");
  EXPECT_EQ(helpers::Format("%s", ""), "");
}

TEST(HelpersTest, CutsAnOverlongResultAt1023Characters) {
  const std::string host(5000, 'h');
  std::string url = helpers::Format("http://%s:%u", host.c_str(), 55000u);
  EXPECT_EQ(url, "http://" + std::string(1023 - 7, 'h'));

  // The boundary itself: 1023 characters come back whole, while the "!" would be the 1024th and is
  // dropped.
  const std::string exact(1023, 'e');
  EXPECT_EQ(helpers::Format("%s", exact.c_str()), exact);
  EXPECT_EQ(helpers::Format("%s!", exact.c_str()), exact);
}

TEST(HelpersTest, GzipAcceptanceFollowsTheAcceptEncodingHeaders) {
  using EGzip = helpers::EGzip;
  // eNotAsked is expected where the headers hold no Accept-Encoding; one that is present but does
  // not admit gzip, even an empty one, gives eRefused.
  const struct {
    const char *headers;
    EGzip expected;
  } cases[] = {
      {"Host: x\r\n", EGzip::eNotAsked},
      {"Accept-Encoding: gzip\r\n", EGzip::eAccepted},
      {"accept-encoding:GZIP\r\n", EGzip::eAccepted},
      {"Accept-Encoding: x-gzip\r\n", EGzip::eAccepted},
      {"Accept-Encoding: deflate, gzip;q=0.5\r\n", EGzip::eAccepted},
      {"Accept-Encoding: *\r\n", EGzip::eAccepted},
      {"Accept-Encoding: identity\r\n", EGzip::eRefused},
      {"Accept-Encoding: gzip;q=0\r\n", EGzip::eRefused},
      {"Accept-Encoding: gzip; q=0.000\r\n", EGzip::eRefused},
      {"Accept-Encoding: *, gzip;q=0\r\n", EGzip::eRefused},  // the explicit entry wins
      {"Accept-Encoding: gzip;q=0, *\r\n", EGzip::eRefused},
      {"Accept-Encoding: *;q=0\r\n", EGzip::eRefused},
      {"Accept-Encoding: deflate\r\n", EGzip::eRefused},
      {"Accept-Encoding:\r\n", EGzip::eRefused},
      {"Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n", EGzip::eAccepted},  // one list
      {"Host: x\r\n\r\nAccept-Encoding: identity\r\n", EGzip::eNotAsked},            // after the headers
  };
  for (const auto &c : cases) {
    // The request line goes in front because the first line is not read as a header; without it, a
    // case's only Accept-Encoding would be ignored.
    EXPECT_EQ(helpers::GzipAcceptance(std::string("POST / HTTP/1.1\r\n") + c.headers), c.expected)
        << c.headers;
  }
  // The request line is no header.
  EXPECT_EQ(helpers::GzipAcceptance("Accept-Encoding: identity\r\n"), EGzip::eNotAsked);
}

}  // namespace
