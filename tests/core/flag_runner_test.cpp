// The frame's runner for a yes-or-no export (SHDC_IsConnected): an answer of its own, never the
// result-code channel, in which an allocation failure (1) would read as "yes".
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "api/api_frame.h"

namespace {

TEST(FlagRunner, AnyFailureOfTheBodyAnswersNo) {
  // The failure the result-code runner maps to 1: through it, the answer would be "yes".
  auto outOfMemory = []() -> bool { throw std::bad_alloc(); };
  ASSERT_EQ(api::Run([&]() -> uint32_t { return outOfMemory() ? 1 : 0; }), 1u);
  EXPECT_EQ(api::RunFlag(outOfMemory), 0);
  EXPECT_EQ(api::RunFlag([]() -> bool { throw std::runtime_error("unexpected"); }), 0);
  EXPECT_EQ(api::RunFlag([]() -> bool { throw 7; }), 0);
}

TEST(FlagRunner, PassesTheBodysAnswerAsZeroOrOne) {
  EXPECT_EQ(api::RunFlag([] { return true; }), 1);
  EXPECT_EQ(api::RunFlag([] { return false; }), 0);
}

}  // namespace
