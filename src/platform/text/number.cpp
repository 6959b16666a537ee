#include "platform/text/number.hpp"

#include <limits>
#include <string>

#include "platform/text/ascii.hpp"
#include "platform/text/quote.hpp"

namespace text {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

// The value of a digit in bases up to 36, or 99 for a character that is no digit.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = LowerAscii(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 99;
}

// Underscores are separators only: each one must have a digit (or the base prefix) before it and
// a digit after it. `s` is the literal without its sign.
bool UnderscoresWellPlaced(std::string_view s) {
  std::size_t i = 0;
  bool hex = false;
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    last = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      last = '0';
    } else if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  return last != '_';
}

enum class Fault { kNone, kSyntax, kRange };

// Reads the unsigned magnitude of a literal without sign. Syntax is checked over the whole text
// before the range, so a text with a foreign character is a syntax fault however long it is.
Fault ParseMagnitude(std::string_view s, bool with_prefix, std::uint64_t& out) {
  if (s.empty()) return Fault::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (with_prefix && s[0] == '0') {
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c == '_' && with_prefix) {
      underscores = true;
      continue;
    }
    const unsigned d = DigitValue(c);
    if (d >= base) return Fault::kSyntax;
    if (overflow) continue;
    if (n > (kMaxMagnitude - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoresWellPlaced(whole)) return Fault::kSyntax;
  if (overflow) return Fault::kRange;
  out = n;
  return Fault::kNone;
}

Fault ParseSigned(std::string_view s, bool with_prefix, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const Fault fault = ParseMagnitude(s, with_prefix, magnitude);
  if (fault != Fault::kNone) return fault;
  if (negative) {
    out = magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    return Fault::kNone;
  }
  if (magnitude >= kMaxMagnitude) return Fault::kRange;
  out = static_cast<std::int64_t>(magnitude);
  return Fault::kNone;
}

}  // namespace

core::Result<std::int64_t> ParseIntLiteral(std::string_view s) {
  std::int64_t value = 0;
  switch (ParseSigned(s, true, value)) {
    case Fault::kNone:
      return value;
    case Fault::kSyntax:
      return core::Result<std::int64_t>::Fail("invalid syntax");
    case Fault::kRange:
      break;
  }
  return core::Result<std::int64_t>::Fail("value out of range");
}

core::Result<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t value = 0;
  const Fault fault = ParseSigned(s, false, value);
  if (fault == Fault::kNone) return value;
  std::string text = "parse decimal: parsing ";
  text += Quote(s);
  text += fault == Fault::kSyntax ? ": invalid syntax" : ": value out of range";
  return core::Result<std::int64_t>::Fail(std::move(text));
}

}  // namespace text
