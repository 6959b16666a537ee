#include "api/request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text/number.hpp"

namespace api {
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
  for (const Case& c : cases) EXPECT_EQ(FormInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(IntFieldTest, AbsentReadsItsDefault) {
  EXPECT_EQ(IntField(std::nullopt), 0);
  EXPECT_EQ(IntField(std::nullopt, "7200"), 7200);
  EXPECT_EQ(IntField(std::string(""), "7200"), 0);  // present but empty is not absent
  EXPECT_EQ(IntField(std::string("3.0"), "1"), 3);
}

// Defaults, the strict conversion, and page_index reported first when both are bad.
TEST(ReadPagingTest, Table) {
  using Field = std::optional<std::string>;
  struct Case {
    Field index, size;
    std::int64_t want_index, want_size;
    const char* refused;  // the text whose conversion failure is expected; nullptr: read
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1, 10, nullptr},
      {"3", std::nullopt, 3, 10, nullptr},
      {std::nullopt, "25", 1, 25, nullptr},
      {"+2", "002", 2, 2, nullptr},
      {"0", "-5", 0, -5, nullptr},
      {"2.0", "10", 0, 0, "2.0"},
      {"", "10", 0, 0, ""},
      {"1", "0x2", 0, 0, "0x2"},
      {"x", "y", 0, 0, "x"},
      {"99999999999999999999", "10", 0, 0, "99999999999999999999"},
  };
  for (const Case& c : cases) {
    const auto got = ReadPaging(c.index, c.size);
    const std::string what = c.index.value_or("<absent>") + " / " + c.size.value_or("<absent>");
    if (c.refused == nullptr) {
      ASSERT_TRUE(got) << what << ": " << got.error().Text();
      EXPECT_EQ(got->index, c.want_index) << what;
      EXPECT_EQ(got->size, c.want_size) << what;
    } else {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().Text(), text::ParseDecimal(c.refused).error().Text()) << what;
    }
  }
}

}  // namespace
}  // namespace api
