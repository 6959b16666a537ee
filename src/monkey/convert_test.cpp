/*
 * Checks FormInt against a table of texts, covering both the cutting of zero decimals and the
 * strict literal parsing that follows.
 */
#include "monkey/convert.hpp"

#include <gtest/gtest.h>

#include <string>

namespace monkey {
namespace {

TEST(FormIntTest, Cases) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  const Case cases[] = {
      {"7200", 7200},
      {"7200.0", 7200},
      {"7200.000", 7200},
      {"1.0.", 1},
      {"100", 100},
      {"0", 0},
      {"0.0", 0},
      {"7.0", 7},
      {"0x7", 7},
      {"010", 8},
      {"0x10", 16},
      {"0x_1f", 31},
      {"1_000", 1000},
      {"1_0", 10},
      {"-3", -3},
      {"+5", 5},
      {"010.0", 8},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      // Everything below fails and gives 0.
      {"", 0},
      {"7200.", 0},
      {"1.50", 0},
      {"7200.5", 0},
      {".0", 0},
      {"1.0.0.", 0},
      {"09", 0},
      {"0x", 0},
      {"_1", 0},
      {"1_", 0},
      {"1__0", 0},
      {" 7", 0},
      {"7 ", 0},
      {"1e3", 0},
      {"1e4", 0},
      {"abc", 0},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
  };
  // "1.0." is cut at its first point and gives 1, while "1.0.0." is cut only to "1.0", which does
  // not parse and gives 0. The quotes in the failure message make stray spaces visible.
  for (const Case& c : cases) EXPECT_EQ(FormInt(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace monkey
