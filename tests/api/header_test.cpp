/*
 * Links two C objects that use the public header and expects 1 from each.
 */
#include <gtest/gtest.h>
extern "C" int shd_header_compiles_as_c(void);
extern "C" int shd_header_compiles_as_c89(void);
TEST(Header, CompilesAsC) { EXPECT_EQ(shd_header_compiles_as_c(), 1); }
TEST(Header, CompilesAsC89) { EXPECT_EQ(shd_header_compiles_as_c89(), 1); }
