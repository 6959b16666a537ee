/*
 * Pins down how a crash form's run fields are read and how raw bytes become text. Forms are plain
 * maps, handed to ReadOccurrence through a lookup, so no web request is needed. The field table
 * starts from a full valid form and spoils one field at a time; the evidence and AsText cases
 * check the cap, the cut mark and the replacement of bytes that are no text.
 */
#include "crashes/occurrence.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace crashes {
namespace {

using Form = std::map<std::string, std::string, std::less<>>;

// Form compares with std::less<>, so find takes the string_view key without building a string. A
// missing key must become nullopt, not an empty string: a posted empty seed is an error, while an
// absent one may just mean a plain report.
core::Result<std::optional<OccurrenceFields>> Read(const Form& form) {
  return ReadOccurrence([&](std::string_view key) -> std::optional<std::string> {
    const auto it = form.find(key);
    if (it == form.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ReadOccurrenceTest, AbsentFieldsAreAPlainReport) {
  const auto got = Read({{"task_id", "1"}, {"text", "x"}});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(ReadOccurrenceTest, Table) {
  const Form full = {{"seed", "-42"},        {"round", "3"},
                     {"event_index", "117"}, {"throttle", "300"},
                     {"events", "500"},      {"model", "Pixel 7"},
                     {"sdk", "34"},          {"evidence", "04-01 10:00:00.000  4242  4242 E x\n"}};
  const auto got = Read(full);
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().Text());
  const OccurrenceFields& f = **got;
  EXPECT_EQ(f.seed, -42);
  EXPECT_EQ(f.round, 3);
  EXPECT_EQ(f.event_index, 117);
  EXPECT_EQ(f.throttle, 300);
  EXPECT_EQ(f.events, 500);
  EXPECT_EQ(f.model, "Pixel 7");
  EXPECT_EQ(f.sdk, "34");
  EXPECT_EQ(f.evidence, full.at("evidence"));

  const struct {
    std::string key, value, error;  // error "" : accepted
  } cases[] = {
      {"seed", "", "seed error: a whole number, required with the run fields"},
      {"seed", "0x10", "seed error: a whole number, required with the run fields"},
      {"round", "0", "round error: a whole number from 1"},
      {"event_index", "-1", "event_index error: a whole number from 0"},
      {"throttle", "3e2", "throttle error: a whole number from 0"},
      {"events", " 5", "events error: a whole number from 0"},
      {"model", std::string(256, 'm'), "model error: at most 255 bytes"},
      {"sdk", std::string(33, '3'), "sdk error: at most 32 bytes"},
      {"round", "9223372036854775807", ""},
  };
  for (const auto& c : cases) {
    Form form = full;
    form[c.key] = c.value;
    const auto r = Read(form);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.key;
    } else {
      EXPECT_FALSE(r) << c.key << "=" << c.value;
      // EXPECT_FALSE does not stop the test, so this keeps error() from being read on a success.
      if (!r) {
        EXPECT_EQ(r.error().Text(), c.error);
      }
    }
  }
  // Evidence alone still needs the seed it belongs to.
  EXPECT_FALSE(Read({{"evidence", "log"}}));
}

TEST(ReadOccurrenceTest, EvidenceIsCappedTextWithTheCutMarked) {
  const std::string big(kMaxEvidence + 1000, 'e');
  const auto got = Read({{"seed", "1"}, {"evidence", big}});
  ASSERT_TRUE(got && got->has_value());
  const std::string& e = (*got)->evidence;
  EXPECT_LE(e.size(), kMaxEvidence);
  // The mark gives the size before the cut, here 262144 + 1000 = 263144, and itself counts towards
  // the cap.
  EXPECT_TRUE(e.ends_with("[cut here: the text had " + std::to_string(big.size()) + " bytes]\n"));

  // Bytes that are no text become U+FFFD, even when that makes the text longer than the cap.
  const std::string binary(kMaxEvidence, '\x01');
  const auto bin = Read({{"seed", "1"}, {"evidence", binary}});
  ASSERT_TRUE(bin && bin->has_value());
  // Each \x01 is replaced by three bytes, so the text would grow to 786432 bytes; the cap has to
  // hold after the replacement.
  EXPECT_LE((*bin)->evidence.size(), kMaxEvidence);
  EXPECT_TRUE((*bin)->evidence.starts_with("\xEF\xBF\xBD\xEF\xBF\xBD"));
}

// One U+FFFD stands for each bad byte, not for each bad sequence. The NUL case passes its length,
// as the string would otherwise end at the NUL, and its wanted text is split so that the b is not
// read as part of the hex escape.
TEST(AsTextTest, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain\ttext\r\n", "plain\ttext\r\n"},
      {"é ✓ 😀", "é ✓ 😀"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\x1b[31mred", "\xEF\xBF\xBD[31mred"},
      {"\x7f", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},                                                    // cut character
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                    // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                    // a surrogate
      {"\xF4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // > U+10FFFF
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},  // text: the board escapes
  };
  for (const auto& c : cases) EXPECT_EQ(AsText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace crashes
