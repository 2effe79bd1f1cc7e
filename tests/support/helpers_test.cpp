/*
 * Compares helpers::Format results with exact strings, covering plain %s and %u substitution and
 * the cut after 1023 characters.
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

  const std::string exact(1023, 'e');
  EXPECT_EQ(helpers::Format("%s", exact.c_str()), exact);
  EXPECT_EQ(helpers::Format("%s!", exact.c_str()), exact);
}

}  // namespace
