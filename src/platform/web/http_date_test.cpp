/*
 * Checks the HTTP date reader, the formatter and the cached current date against known instants.
 * The first test reads one instant from three spellings and then feeds the reader near misses; the
 * second brackets the cached text between two clock readings.
 */
#include "platform/web/http_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

using namespace std::chrono_literals;

TEST(HttpDate, ReadsTheThreeFormsAndRejectsOthers) {
  const auto want = std::chrono::sys_seconds(784111777s);
  for (std::string_view form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(form), want) << form;
  }
  // Most of these are one step from a good form: a zone other than GMT, a day February lacks, hour
  // 24, an unpadded day, or one space where asctime pads the day to two columns.
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                               "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                               "Sund, 06-Nov-94 08:49:37 GMT", "Sun Nov 6 08:49:37 1994",
                               "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
  // The extra 250 ms must be cut off.
  EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::time_point(784111777s) + 250ms),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::time_point(951782400s)),
            "Tue, 29 Feb 2000 00:00:00 GMT");
}

// The Date header's cached text is the formatter's text of the current second.
TEST(HttpDate, NowIsTheFormattedCurrentSecond) {
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::system_clock::now();
    const std::string now = HttpDateNow();
    const auto after = std::chrono::system_clock::now();
    // Equal texts on both sides mean the second did not change around the call, so just one answer
    // is right; otherwise the loop tries again.
    if (FormatHttpDate(before) == FormatHttpDate(after)) {
      EXPECT_EQ(now, FormatHttpDate(before));
      return;
    }
  }
  FAIL() << "the second changed during every try";
}

}  // namespace
}  // namespace web
