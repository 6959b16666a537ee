/*
 * Drives the two integer parsers through tables of inputs. A row with a value must parse to
 * exactly that value, and a row with nullopt must fail. For ParseDecimal the failure text is
 * compared as well, which also pins how the rejected input is quoted.
 */
#include "platform/text/number.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace text {
namespace {

// A failing row gives no reason, so syntax and range faults count alike here.
struct LiteralCase {
  std::string in;
  std::optional<std::int64_t> want;  // nullopt: the text fails
};

TEST(ParseIntLiteralTest, Cases) {
  // "010" is octal, 1 * 8 + 0 = 8, while "09" fails because 9 is no octal digit. "0_7" passes
  // since its underscore stands between digits. A bare "0x" is too short for the prefix to count,
  // so the x is read as an octal digit and fails. The magnitude 9223372036854775808 fits only with
  // a minus sign.
  const LiteralCase cases[] = {
      {"0", 0},
      {"7200", 7200},
      {"-3", -3},
      {"+5", 5},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x10", 16},
      {"0XfF", 255},
      {"0b101", 5},
      {"0B1", 1},
      {"-0x10", -16},
      {"0x_1f", 31},
      {"0_7", 7},
      {"1_000", 1000},
      {"1_0", 10},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"00", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"09", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0o", std::nullopt},
      {"0x_", std::nullopt},
      {"0b2", std::nullopt},
      {"0o8", std::nullopt},
      {"0xg", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0_", std::nullopt},
      {"-_1", std::nullopt},
      {"+-1", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"1e3", std::nullopt},
      {"7200.0", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const LiteralCase& c : cases) {
    const auto got = ParseIntLiteral(c.in);
    if (c.want) {
      // ASSERT_TRUE leaves the test on failure, so the value is read only after a successful
      // parse.
      ASSERT_TRUE(got) << '"' << c.in << "\": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << '"' << c.in << '"';
    } else {
      // The message is evaluated only when the expectation fails, which is when there is a value
      // to print.
      EXPECT_FALSE(got) << '"' << c.in << "\" gave " << *got;
    }
  }
}

struct DecimalCase {
  std::string in;
  std::optional<std::int64_t> want;
  std::string error;  // the failure text when want is nullopt
};

TEST(ParseDecimalTest, Cases) {
  const std::string syntax = ": invalid syntax";
  const std::string range = ": value out of range";
  // Twenty digits overflow with either sign, as the int64 limits have nineteen.
  const std::string nines(20, '9');
  const DecimalCase cases[] = {
      {"1", 1, ""},
      {"+2", 2, ""},
      {"002", 2, ""},
      {"-7", -7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"abc", std::nullopt, "parse decimal: parsing \"abc\"" + syntax},
      {"", std::nullopt, "parse decimal: parsing \"\"" + syntax},
      {"+", std::nullopt, "parse decimal: parsing \"+\"" + syntax},
      {"2.0", std::nullopt, "parse decimal: parsing \"2.0\"" + syntax},
      {"0x2", std::nullopt, "parse decimal: parsing \"0x2\"" + syntax},
      {"2 ", std::nullopt, "parse decimal: parsing \"2 \"" + syntax},
      {"1_0", std::nullopt, "parse decimal: parsing \"1_0\"" + syntax},
      {nines, std::nullopt, "parse decimal: parsing \"" + nines + "\"" + range},
      {"-" + nines, std::nullopt, "parse decimal: parsing \"-" + nines + "\"" + range},
      {"9223372036854775808", std::nullopt,
       "parse decimal: parsing \"9223372036854775808\"" + range},
      // A foreign character anywhere is a syntax fault, even past an overflow.
      {nines + "x", std::nullopt, "parse decimal: parsing \"" + nines + "x\"" + syntax},
      {"a\"\\\n\x01\x7f\xff", std::nullopt,
       "parse decimal: parsing \"a\\\"\\\\\\n\\x01\\x7f\\xff\"" + syntax},
      {"页\u00a0", std::nullopt, "parse decimal: parsing \"页\\u00a0\"" + syntax},
  };
  for (const DecimalCase& c : cases) {
    const auto got = ParseDecimal(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << '"' << c.in << "\": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << '"' << c.in << '"';
    } else {
      ASSERT_FALSE(got) << '"' << c.in << "\" gave " << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace text
