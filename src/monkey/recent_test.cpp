/*
 * Checks the query parser alone, without a web context or a database. One table lists accepted
 * inputs with the complete query expected from each, the other lists refused inputs with the exact
 * failure text. Together they pin the bounds 1 and 100, the strict decimal form and the rule that
 * ids excludes the other two keys.
 */
#include "monkey/recent.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace monkey {
namespace {

using Opt = std::optional<std::string>;

// Each row compares all three fields, so it also shows what an absent key leaves behind: limit 20
// and the two optionals empty. A plus sign and leading zeros are accepted ("+05" is 5), and
// repeated ids stay repeated.
TEST(ParseRecentQuery, AcceptedForms) {
  struct Case {
    Opt limit, before_id, ids;
    std::int64_t want_limit;
    std::optional<std::int64_t> want_before;
    std::optional<std::vector<std::int64_t>> want_ids;
  } cases[] = {
      {{}, {}, {}, 20, {}, {}},
      {"1", {}, {}, 1, {}, {}},
      {"100", "7", {}, 100, 7, {}},
      {"+05", "0009", {}, 5, 9, {}},
      {{}, "9223372036854775807", {}, 20, INT64_MAX, {}},
      {{}, {}, "1,5,9", 20, {}, std::vector<std::int64_t>{1, 5, 9}},
      {{}, {}, "9,9", 20, {}, std::vector<std::int64_t>{9, 9}},
  };
  for (const auto& c : cases) {
    const auto q = ParseRecentQuery(c.limit, c.before_id, c.ids);
    // Stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(q) << c.limit.value_or("-") << " " << q.error().Text();
    EXPECT_EQ(q->limit, c.want_limit);
    EXPECT_EQ(q->before_id, c.want_before);
    EXPECT_EQ(q->ids, c.want_ids);
  }
}

// The full text is compared because callers read it. The row with limit "abc" and before_id "0"
// has two faults and expects the limit's text, which fixes the order of the checks.
TEST(ParseRecentQuery, RefusedFormsNameTheKey) {
  std::string hundred_and_one = "1";
  // Builds "1,2,...,101", one id more than a request may hold; each id is valid by itself, so only
  // the count can refuse it.
  for (int i = 2; i <= 101; ++i) hundred_and_one += "," + std::to_string(i);
  struct Case {
    Opt limit, before_id, ids;
    std::string want;
  } cases[] = {
      {"", {}, {}, "limit: parse decimal: parsing \"\": invalid syntax"},
      {"2.0", {}, {}, "limit: parse decimal: parsing \"2.0\": invalid syntax"},
      {" 2", {}, {}, "limit: parse decimal: parsing \" 2\": invalid syntax"},
      {"0", {}, {}, "limit: must be 1 or more"},
      {"-3", {}, {}, "limit: must be 1 or more"},
      {"101", {}, {}, "limit: must be 100 or less"},
      {"99999999999999999999",
       {},
       {},
       "limit: parse decimal: parsing \"99999999999999999999\": value out of range"},
      {{}, "0x10", {}, "before_id: parse decimal: parsing \"0x10\": invalid syntax"},
      {{}, "0", {}, "before_id: must be 1 or more"},
      {"abc", "0", {}, "limit: parse decimal: parsing \"abc\": invalid syntax"},
      {{}, {}, "", "ids: parse decimal: parsing \"\": invalid syntax"},
      {{}, {}, "1,,2", "ids: parse decimal: parsing \"\": invalid syntax"},
      {{}, {}, "1,2,", "ids: parse decimal: parsing \"\": invalid syntax"},
      {{}, {}, "1, 2", "ids: parse decimal: parsing \" 2\": invalid syntax"},
      {{}, {}, "1,-2", "ids: must be 1 or more"},
      {{}, {}, hundred_and_one, "ids: at most 100 ids"},
      {"5", {}, "1", "ids: stands alone, without limit or before_id"},
      {{}, "5", "1", "ids: stands alone, without limit or before_id"},
  };
  for (const auto& c : cases) {
    const auto q = ParseRecentQuery(c.limit, c.before_id, c.ids);
    ASSERT_FALSE(q) << c.want;
    EXPECT_EQ(q.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace monkey
