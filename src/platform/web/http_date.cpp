#include "platform/web/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/text/ascii.hpp"

namespace web {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
using text::IsDigit;

// Reads exactly `width` digits at text[pos...].
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Signs and blanks are refused like any other non-digit. Callers ask for at most 4 digits, so
  // the value cannot overflow.
  if (pos + width > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Matches case exactly and counts from 1, as std::chrono::month does.
std::optional<int> MonthIndex(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// "HH:MM:SS" at text[pos...].
std::optional<std::chrono::seconds> ClockTime(std::string_view text, std::size_t pos) {
  // The length check must come first, since indexing a string_view is unchecked.
  if (pos + 8 > text.size() || text[pos + 2] != ':' || text[pos + 5] != ':') return std::nullopt;
  auto h = Digits(text, pos, 2);
  auto m = Digits(text, pos + 3, 2);
  auto s = Digits(text, pos + 6, 2);
  // Second 60 is allowed for leap seconds; 23:59:60 then yields midnight of the next day.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*s);
}

// Takes month and clock as optionals, so that the parsers can pass lookup results on unchecked and
// fail in one place.
std::optional<std::chrono::sys_seconds> Compose(int year, std::optional<int> month, int day,
                                                std::optional<std::chrono::seconds> clock) {
  if (!month || !clock) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days that the month does not have, such as 30 Feb or day 0.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + *clock;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::chrono::sys_seconds> ParseImfFixdate(std::string_view t) {
  // The size test guards everything behind it: substr throws when it starts past the end, and
  // operator[] does not check at all.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t.substr(25) != " GMT" || !OneOf(kDays, t.substr(0, 3))) {
    return std::nullopt;
  }
  auto day = Digits(t, 5, 2);
  auto year = Digits(t, 12, 4);
  if (!day || !year) return std::nullopt;
  return Compose(*year, MonthIndex(t.substr(8, 3)), *day, ClockTime(t, 17));
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<std::chrono::sys_seconds> ParseRfc850(std::string_view t) {
  // Full weekday names differ in length, so all later offsets count from behind the comma.
  std::size_t comma = t.find(", ");
  if (comma == std::string_view::npos || !OneOf(kLongDays, t.substr(0, comma))) {
    return std::nullopt;
  }
  std::string_view rest = t.substr(comma + 2);
  // "06-Nov-94 08:49:37 GMT" has 22 characters, with the clock at 10 and the zone at 18.
  if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
      rest.substr(18) != " GMT") {
    return std::nullopt;
  }
  auto day = Digits(rest, 0, 2);
  auto yy = Digits(rest, 7, 2);
  if (!day || !yy) return std::nullopt;
  // Two-digit years: 70..99 are the last century, the rest this one.
  int year = *yy >= 70 ? 1900 + *yy : 2000 + *yy;
  return Compose(year, MonthIndex(rest.substr(3, 3)), *day, ClockTime(rest, 10));
}

// Sun Nov  6 08:49:37 1994
std::optional<std::chrono::sys_seconds> ParseAsctime(std::string_view t) {
  if (t.size() != 24 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[19] != ' ' ||
      !OneOf(kDays, t.substr(0, 3))) {
    return std::nullopt;
  }
  std::optional<int> day;
  // A one-digit day is padded with a blank, not a zero, so only its second column is read.
  if (t[8] == ' ') {
    day = Digits(t, 9, 1);
  } else {
    day = Digits(t, 8, 2);
  }
  auto year = Digits(t, 20, 4);
  if (!day || !year) return std::nullopt;
  return Compose(*year, MonthIndex(t.substr(4, 3)), *day, ClockTime(t, 11));
}

}  // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  // Flooring instead of truncating keeps the time of day non-negative for moments before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::seconds> clock{secs - days};
  std::chrono::weekday wd{days};
  char buf[64];
  std::snprintf(
      buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
      static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
      static_cast<int>(ymd.year()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return buf;
}

// The layouts exclude each other by length or weekday form, so their order affects only speed; the
// most common one goes first.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

// The reference points to a string of the calling thread, so no lock is needed. A later call on
// that thread may rewrite it, so copy the text to keep it.
const std::string& HttpDateNow() {
  thread_local std::time_t at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != at) {
    text = FormatHttpDate(std::chrono::system_clock::from_time_t(now));
    at = now;
  }
  return text;
}

// Only the second decides whether the text is rebuilt, so one object must be given the same
// `local` and `format` on every call.
const std::string& SecondText::Get(std::time_t secs, bool local, const char* format) {
  if (secs != at_) {
    std::tm tm{};
    if (local) {
      localtime_r(&secs, &tm);
    } else {
      gmtime_r(&secs, &tm);
    }
    char buf[64];
    // strftime returns 0 when the result does not fit into the buffer, which gives an empty text.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    text_.assign(buf, n);
    at_ = secs;
  }
  return text_;
}

}  // namespace web
