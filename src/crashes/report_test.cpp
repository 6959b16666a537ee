/*
 * Tests the text helpers behind crash reports without a database or a web context. CutUtf8 and
 * CapText are held to their byte limits, and ReportCount and ReportVersionCode to strict parsing
 * with fixed error texts. The last test joins the pieces of a retraced report with StoredRetraced
 * and takes them apart with ParseRetraced, which must give back the same bytes.
 */
#include "crashes/report.hpp"
#include "crashes/block.hpp"
#include "crashes/retraced.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crashes {
namespace {

TEST(CapTextTest, CutsAtCharactersAndMarks) {
  EXPECT_EQ(CapText("short", 64), "short");
  EXPECT_EQ(CapText(std::string(64, 'a'), 64), std::string(64, 'a'));

  const std::string long_text(200, 'x');
  // The closing note counts toward the limit: here it takes 36 bytes with its two newlines, so at
  // most 64 of the 200 x's remain.
  const std::string capped = CapText(long_text, 100);
  EXPECT_LE(capped.size(), 100u);
  EXPECT_TRUE(capped.ends_with("xx\n[cut here: the text had 200 bytes]\n")) << capped;
  EXPECT_TRUE(capped.starts_with("xxxx")) << capped;

  // "é" is two bytes: a cut never leaves half of one.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  // Odd and even limits both matter: at 51 the cut must step back to 50 bytes.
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
  for (const auto& c : cases) {
    const auto got = ReportCount(c.field);
    // Zero can stand for a refusal because the smallest accepted count is 1. An empty field is
    // refused, unlike an absent one, which gives 1.
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.field.value_or("<absent>");
      // EXPECT_FALSE does not end the test, so the error is read only when there is one.
      if (!got) {
        EXPECT_EQ(got.error().Text(), "count error");
      }
    } else {
      EXPECT_TRUE(got && *got == c.want) << c.field.value_or("<absent>");
    }
  }
}

TEST(ReportVersionCodeTest, AbsentOrAStrictDecimal) {
  EXPECT_EQ(*ReportVersionCode(std::nullopt), std::nullopt);
  EXPECT_EQ(*ReportVersionCode("0"), 0);
  EXPECT_EQ(*ReportVersionCode("4200"), 4200);
  // The twenty nines overflow a 64-bit integer, which must be an error and not a clamped value.
  for (const char* bad : {"", "-1", "1.5", "0x10", " 7", "99999999999999999999"}) {
    const auto got = ReportVersionCode(std::string(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "version_code error");
  }
}

// The stored text gives back its parts; a text without the marker (every report stored before)
// is all text; a block's own comment lines are never taken for the marker.
TEST(StoredRetracedTest, RoundTripsAndLeavesOtherTextsAlone) {
  const std::string retraced = "// CRASH: p (pid 1)\n// \tat com.A.f(A.kt:3)\n// \n";
  const std::string raw = "// CRASH: p (pid 1)\n// \tat a.a(Unknown Source:1)\n// \n";
  const std::string stored = StoredRetraced(retraced, raw, {7, "ab12", "v1-0011"});
  // The parts are views into `stored`, so the string has to outlive them.
  const auto back = ParseRetraced(stored);
  ASSERT_TRUE(back.note);
  EXPECT_EQ(back.text, retraced);
  EXPECT_EQ(back.raw, raw);
  EXPECT_EQ(back.note->version_code, 7);
  EXPECT_EQ(back.note->sha256, "ab12");
  EXPECT_EQ(back.note->signature_v1, "v1-0011");
  EXPECT_EQ(ParseBlock(stored)->frames, ParseBlock(retraced)->frames);

  // An empty hash still makes a note: the version code and signature are kept though no mapping
  // was used.
  const std::string unmapped_text = StoredRetraced(raw, "", {3, "", "v1-22"});
  const auto unmapped = ParseRetraced(unmapped_text);
  ASSERT_TRUE(unmapped.note);
  EXPECT_EQ(unmapped.text, raw);
  EXPECT_EQ(unmapped.note->sha256, "");
  for (const std::string& plain :
       {raw, std::string("// retraced-with mapping 1 x\n"), std::string("")}) {
    const auto same = ParseRetraced(plain);
    EXPECT_FALSE(same.note);
    EXPECT_EQ(same.text, plain);
  }
}

}  // namespace
}  // namespace crashes
