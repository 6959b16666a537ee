/*
 * Checks the text-cutting helpers and the parsing of the optional count, all without a database or
 * an HTTP context.
 */
#include "crashes/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crashes {
namespace {

TEST(CapTextTest, CutsAtCharactersAndMarks) {
  EXPECT_EQ(CapText("short", 64), "short");
  EXPECT_EQ(CapText(std::string(64, 'a'), 64), std::string(64, 'a'));

  // The mark for 200 bytes is 36 long, so 64 of the x characters stay and the result is exactly
  // 100.
  const std::string long_text(200, 'x');
  const std::string capped = CapText(long_text, 100);
  EXPECT_LE(capped.size(), 100u);
  EXPECT_TRUE(capped.ends_with("xx\n[cut here: the text had 200 bytes]\n")) << capped;
  EXPECT_TRUE(capped.starts_with("xxxx")) << capped;

  // "é" is two bytes: a cut never leaves half of one.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  // Odd limits fall inside a character and must give one byte less, for example 51 gives 50.
  for (std::size_t limit = 50; limit < 60; ++limit) {
    const std::string cut(CutUtf8(accents, limit));
    EXPECT_EQ(cut.size() % 2, 0u) << limit;
    EXPECT_LE(cut.size(), limit);
  }
  EXPECT_EQ(CutUtf8("abc", 0), "");
}

TEST(ReportCountTest, Table) {
  const struct {
    std::optional<std::string> field;
    std::int64_t want;  // 0: refused
  } cases[] = {
      {std::nullopt, 1}, {"1", 1},  {"20", 20}, {"+3", 3},         {"2147483647", 2147483647},
      {"0", 0},          {"-1", 0}, {"", 0},    {"2147483648", 0}, {"0x10", 0},
      {"1.0", 0},        {" 1", 0}, {"abc", 0},
  };
  // The message shows the field because a failing row could not be told apart otherwise;
  // "<absent>" stands for nullopt.
  for (const auto& c : cases) {
    const auto got = ReportCount(c.field);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.field.value_or("<absent>");
      if (!got) {
        EXPECT_EQ(got.error().Text(), "count error");
      }
    } else {
      EXPECT_TRUE(got && *got == c.want) << c.field.value_or("<absent>");
    }
  }
}

}  // namespace
}  // namespace crashes
