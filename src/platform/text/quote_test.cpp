/*
 * Pins the exact results of the text helpers, from literal quoting and rune decoding to percent,
 * HTML and SQL escaping and errno texts. The tests feed literals straight into the functions and
 * compare whole results. They share no state, so their order does not matter.
 */
#include "platform/text/quote.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/text/ascii.hpp"
#include "platform/text/errno_text.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/sql_quote.hpp"

namespace {

TEST(Quote, EscapesLikeAGoLiteral) {
  // Two inputs need careful spelling. The control-byte row passes the length 3, because a string
  // built from the bare literal would end at the leading NUL. The \xff row is split in two
  // literals, because a hex escape swallows every hex digit after it and would take the "a" as
  // well.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},
      {"测试 é", "\"测试 é\""},
      {"\u00a0\u2028\ufeff", R"("\u00a0\u2028\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\u0085", R"("\u0085")"},
      {"/api?x=1&y", R"("/api?x=1&y")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.want;
}

TEST(DecodeRune, RejectsOverlongAndSurrogates) {
  std::size_t len = 0;
  // C0 80 is a two-byte spelling of U+0000, which UTF-8 forbids. Length 1 lets a caller go on at
  // the very next byte.
  EXPECT_EQ(text::DecodeRune("\xc0\x80", 0, len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
  // These three bytes would decode to the surrogate U+D800.
  EXPECT_EQ(text::DecodeRune("\xed\xa0\x80", 0, len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
  // The payload bits 6, 35 and 0B (hex) combine as 6000 + D40 + B = 6D4B.
  EXPECT_EQ(text::DecodeRune("\xe6\xb5\x8b", 0, len), 0x6D4Bu);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(text::DecodeRune("\xe6\xb5", 0, len), 0xFFFDu);
}

TEST(PercentDecode, EscapesPlusAndFailures) {
  EXPECT_EQ(text::PercentDecode("a%20b+c%2B", true), "a b c+");
  EXPECT_EQ(text::PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(text::PercentDecode("%e6%B5%8b", false), "\xe6\xb5\x8b");
  // The escapes break off after no digit or one digit, or hold a non-hex digit. One bad escape
  // fails the whole text, even after the good "a".
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_EQ(text::PercentDecode(bad, true), std::nullopt) << bad;
  }
}

TEST(HtmlEscape, FiveCharacters) {
  EXPECT_EQ(text::HtmlEscape("<a href='x'>\"&\"</a>"),
            "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&lt;/a&gt;");
  EXPECT_TRUE(text::EqualsIgnoreCase("Content-TYPE", "content-type"));
  EXPECT_FALSE(text::EqualsIgnoreCase("Origin", "Origins"));
}

TEST(Ascii, LowerTrimAndCount) {
  // Only ASCII letters change case; UTF-8 bytes pass through untouched.
  EXPECT_EQ(text::ToLower("Broken PIPE \xc3\x89"), "broken pipe \xc3\x89");
  EXPECT_EQ(text::TrimBlanks(" \t a b\t "), "a b");
  EXPECT_EQ(text::TrimBlanks(" \t "), "");
  EXPECT_EQ(text::TrimBlanks("\na\r"), "\na\r");  // only blanks and tabs
  // Four ASCII characters, the two-byte micro sign and "s" make 6 from 7 bytes.
  EXPECT_EQ(text::RuneCount("12.5\xc2\xb5s"), 6u);
  EXPECT_EQ(text::RuneCount("\xff\xe6\xb5"), 3u);  // each invalid byte is one
}

TEST(SqlQuote, IdentifiersAndStrings) {
  EXPECT_EQ(text::QuoteSqlIdentifier("a`b"), "`a``b`");
  EXPECT_EQ(text::QuoteSqlString("it's"), "'it\\'s'");
  EXPECT_EQ(text::QuoteSqlString(""), "''");
}

TEST(ErrnoText, LowerCaseSystemTexts) {
  EXPECT_EQ(text::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(text::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(text::ErrnoText(ENOEXEC), "exec format error");
  EXPECT_EQ(text::ErrnoText(EROFS), "read-only file system");  // from the system table
  EXPECT_EQ(text::ErrnoText(EADDRINUSE), "address already in use");
}

}  // namespace
