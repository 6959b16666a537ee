#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string_view>;

TEST(SplitLines, CutsAtLineFeedsOnly) {
  struct Case {
    std::string_view text;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {std::string_view("a\0b\nc", 5), {std::string_view("a\0b", 3), "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::SplitLines(c.text), c.want) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Words, RunsBetweenTheGivenBlanks) {
  EXPECT_EQ(text::Words(""), Lines{});
  EXPECT_EQ(text::Words(" \t "), Lines{});
  EXPECT_EQ(text::Words("  read  ci\ttoken "), (Lines{"read", "ci", "token"}));
  EXPECT_EQ(text::Words("a\rb"), Lines{"a\rb"});
  EXPECT_EQ(text::Words("a\rb\vc", " \t\r\v\f"), (Lines{"a", "b", "c"}));
}

TEST(Trim, EachEndByItsOwnSet) {
  EXPECT_EQ(text::TrimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(text::TrimBlanks("\ra\r"), "\ra\r");
  EXPECT_EQ(text::Trim("\r a \r\t", " \t", " \t\r"), "\r a");
  EXPECT_EQ(text::Trim(" \r\t", " \t", " \t\r"), "");
  EXPECT_EQ(text::Trim("x\r\r", "", "\r"), "x");
}

TEST(Plain, PrintableAsciiWithinTheBound) {
  EXPECT_EQ(text::Plain("ok ~", 10), "ok ~");
  EXPECT_EQ(text::Plain("a\tb\x7f\xc3\xa9", 10), "a?b???");
  EXPECT_EQ(text::Plain("abcdef", 3), "abc");
  EXPECT_EQ(text::Plain("", 0), "");
}

TEST(AsciiClasses, OnlyAsciiCounts) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool digit = i >= '0' && i <= '9';
    const bool letter = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    const bool hex = digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
    EXPECT_EQ(text::IsDigit(c), digit) << i;
    EXPECT_EQ(text::IsAlnum(c), digit || letter) << i;
    EXPECT_EQ(text::IsHexDigit(c), hex) << i;
    EXPECT_EQ(text::IsBlank(c), i == ' ' || i == '\t') << i;
  }
}

}  // namespace
