// The text forms of typed values (server/tree/value_text.h), on their own.
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "server/tree/value_text.h"

namespace shd {
namespace {

// Checks the text conversions of integers, floats, booleans and type names as plain functions,
// with no tree behind them. The integer, float and boolean tests walk tables of accepted and
// refused texts; a parser returns a status and hands its result back through a pointer. The
// formatters are compared with fixed strings, and floats are also formatted and parsed back. The
// tests share no data, but the locale test switches the process-wide locale and has to put it back
// for the tests after it.
TEST(TreeValueText, ParseInt) {
  const std::vector<std::pair<std::string, int64_t>> good = {{"0", 0},
                                                             {"42", 42},
                                                             {"-1", -1},
                                                             {"+5", 5},
                                                             {"007", 7},
                                                             {"2147483647", INT32_MAX},
                                                             {"-2147483648", INT32_MIN},
                                                             {"-0", 0}};
  for (const auto &c : good) {
    // 99 is not among the expected results, so a parser that reports kOk without storing anything
    // fails the comparison below.
    int32_t v = 99;
    EXPECT_EQ(kOk, ParseInt(c.first, &v)) << c.first;
    EXPECT_EQ(c.second, v) << c.first;
  }
  const std::vector<std::string> bad = {"",           "-",           "+",
                                        "12abc",      " 5",          "5 ",
                                        "2147483648", "-2147483649", "99999999999999999999999",
                                        "1.0",        "0x10",        "1e3",
                                        "--1",        "\xEF\xBC\x95"};
  for (const auto &text : bad) {
    // A refused text must leave the caller's variable alone: 99 goes in and 99 has to come out,
    // even for "12abc", where a valid prefix was read.
    int32_t v = 99;
    EXPECT_EQ(kInvalidArgument, ParseInt(text, &v)) << text;
    EXPECT_EQ(99, v) << text;
  }
  EXPECT_EQ("-2147483648", FormatInt(INT32_MIN));
  EXPECT_EQ("2147483647", FormatInt(INT32_MAX));
  EXPECT_EQ("0", FormatInt(0));
}

TEST(TreeValueText, ParseFloat) {
  const std::vector<std::pair<std::string, double>> good = {
      {"0", 0.0},  {"0.1", 0.1},      {"-2.5", -2.5},      {"1e308", 1e308},  {"1E-3", 1e-3},
      {"+3", 3.0}, {"inf", INFINITY}, {"-inf", -INFINITY}, {"INF", INFINITY}, {"Infinity", INFINITY}};
  for (const auto &c : good) {
    double v = 99;
    EXPECT_EQ(kOk, ParseFloat(c.first, &v)) << c.first;
    EXPECT_EQ(c.second, v) << c.first;
  }
  for (const char *text : {"nan", "NaN", "-nan"}) {
    double v = 0;
    // NaN compares unequal to itself, so this case needs isnan and cannot sit in the table above.
    EXPECT_EQ(kOk, ParseFloat(text, &v)) << text;
    EXPECT_TRUE(std::isnan(v)) << text;
  }
  double tiny = 1;
  EXPECT_EQ(kOk, ParseFloat("1e-400", &tiny));  // underflow reads as zero
  EXPECT_EQ(0.0, tiny);
  const std::vector<std::string> bad = {"", "1e400", "-1e400", " 5", "5 ", "abc", "1,5", "1.5x", "\t1", "."};
  for (const auto &text : bad) {
    double v = 99;
    EXPECT_EQ(kInvalidArgument, ParseFloat(text, &v)) << text;
    EXPECT_EQ(99, v) << text;
  }
}

TEST(TreeValueText, FormatFloat) {
  // Seventeen significant digits are enough to bring a double back exactly, which is why 0.1 shows
  // its rounding tail while 1.0 stays short.
  EXPECT_EQ("0.10000000000000001", FormatFloat(0.1));
  EXPECT_EQ("1", FormatFloat(1.0));
  EXPECT_EQ("-0", FormatFloat(-0.0));
  EXPECT_EQ("inf", FormatFloat(INFINITY));
  EXPECT_EQ("-inf", FormatFloat(-INFINITY));
  EXPECT_EQ("nan", FormatFloat(std::nan("")));
  // The sign of a NaN is dropped in the text, unlike the sign of zero or of infinity.
  EXPECT_EQ("nan", FormatFloat(-std::nan("")));
  for (double d : {0.1, 1.0 / 3, DBL_MAX, DBL_MIN, -DBL_MAX, std::numeric_limits<double>::denorm_min(),
                   123456789.0, -1e-300}) {
    double back = 0;
    ASSERT_EQ(kOk, ParseFloat(FormatFloat(d), &back)) << d;
    // Exact equality is intended, with no tolerance: the list includes the largest, the smallest
    // normal and the smallest denormal double.
    EXPECT_EQ(d, back);
  }
}

TEST(TreeValueText, FloatTextIgnoresTheGlobalLocale) {
  const char *chosen = nullptr;
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    // setlocale returns null for a locale that is not installed, so the loop tries several
    // spellings and keeps the first that takes effect.
    if (std::setlocale(LC_ALL, name)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ("0.5", FormatFloat(0.5));
  double v = 0;
  EXPECT_EQ(kOk, ParseFloat("0.5", &v));
  EXPECT_EQ(0.5, v);
  EXPECT_EQ(kInvalidArgument, ParseFloat("0,5", &v));
  // The checks above are EXPECT and not ASSERT, so a failure still reaches this line and the comma
  // locale does not leak into later tests.
  std::setlocale(LC_ALL, "C");
}

TEST(TreeValueText, ParseBool) {
  const std::vector<std::pair<std::string, bool>> good = {
      {"true", true},   {"TRUE", true},   {"True", true},   {"1", true},
      {"false", false}, {"FALSE", false}, {"fAlSe", false}, {"0", false}};
  for (const auto &c : good) {
    // Starting from the opposite of the expected result proves that the parser wrote it.
    bool v = !c.second;
    EXPECT_EQ(kOk, ParseBool(c.first, &v)) << c.first;
    EXPECT_EQ(c.second, v) << c.first;
  }
  for (const char *text : {"", "yes", "no", "2", " true", "true ", "truex", "01", "t"}) {
    bool v = true;
    EXPECT_EQ(kInvalidArgument, ParseBool(text, &v)) << text;
  }
  EXPECT_EQ("true", FormatBool(true));
  EXPECT_EQ("false", FormatBool(false));
}

TEST(TreeValueText, TypeNames) {
  for (ValueType t : {ValueType::kString, ValueType::kInteger, ValueType::kBoolean, ValueType::kFloat})
    EXPECT_EQ(t, TypeFromName(TypeName(t)));
  // Type names are matched with their case, unlike the boolean words; a name that is not known
  // gives kUnknown.
  EXPECT_EQ(ValueType::kUnknown, TypeFromName("Integer"));
  EXPECT_EQ(ValueType::kUnknown, TypeFromName(""));
}

}  // namespace
}  // namespace shd
