/*
 * Links in the C-compiled checks and expects 1, meaning all held.
 */
#include <gtest/gtest.h>
extern "C" int shd_header_compiles_as_c(void);
TEST(Header, CompilesAsC) { EXPECT_EQ(shd_header_compiles_as_c(), 1); }
