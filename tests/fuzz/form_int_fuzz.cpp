// Form number conversion: FormInt and the integer literal reader under it, checked against a
// reading written from their documented rules.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "api/request.hpp"
#include "platform/text/number.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

enum class Outcome { kValue, kSyntax, kRange };

struct Reading {
  Outcome outcome;
  std::int64_t value = 0;
};

unsigned DigitIn(char c, unsigned base) {
  unsigned d = 99;
  if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
  return d < base ? d : 99;
}

// Sign; then 0b/0o/0x with at least one character after it, a leading 0 for octal, or decimal;
// underscores only between two digits or between the prefix (or the leading 0) and a digit.
Reading ReferenceLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {Outcome::kSyntax};
  unsigned base = 10;
  std::string_view digits = s;
  bool lead = false;  // a prefix or the octal 0 stands before `digits`
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      digits = s.substr(2);
    } else {
      base = 8;
      digits = s.substr(1);
    }
    lead = true;
  }
  std::string plain;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') continue;
    if (DigitIn(digits[i], base) == 99) return {Outcome::kSyntax};
    plain += digits[i];
  }
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] != '_') continue;
    const bool before = i == 0 ? lead : digits[i - 1] != '_';
    const bool after = i + 1 < digits.size() && digits[i + 1] != '_';
    if (!before || !after) return {Outcome::kSyntax};
  }
  if (plain.empty()) return {Outcome::kValue, 0};  // "0" alone
  std::uint64_t magnitude = 0;
  auto [end, ec] =
      std::from_chars(plain.data(), plain.data() + plain.size(), magnitude, static_cast<int>(base));
  if (ec == std::errc::result_out_of_range) return {Outcome::kRange};
  fuzz::Check(ec == std::errc() && end == plain.data() + plain.size(), "reference digits");
  constexpr std::uint64_t kMin = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kMin) return {Outcome::kRange};
    return {Outcome::kValue, magnitude == kMin ? INT64_MIN : -static_cast<std::int64_t>(magnitude)};
  }
  if (magnitude >= kMin) return {Outcome::kRange};
  return {Outcome::kValue, static_cast<std::int64_t>(magnitude)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view text = fuzz::AsText(data, size);

  const auto got = text::ParseIntLiteral(text);
  const Reading want = ReferenceLiteral(text);
  if (want.outcome == Outcome::kValue) {
    fuzz::Check(got && *got == want.value, "ParseIntLiteral differs from the reference value");
  } else {
    fuzz::Check(!got, "ParseIntLiteral accepts what the reference rejects");
    fuzz::Check(got.error().Text() ==
                    (want.outcome == Outcome::kSyntax ? "invalid syntax" : "value out of range"),
                "ParseIntLiteral gives the wrong failure");
  }

  // FormInt: text without a point is read whole; otherwise only a run of points and zeros
  // after a point may be cut, and a text it cannot read is 0.
  const std::int64_t form = api::FormInt(text);
  if (text.find('.') == std::string_view::npos) {
    fuzz::Check(form == (got ? *got : 0), "FormInt differs from the literal without a point");
  } else if (form != 0) {
    bool explained = false;
    for (std::size_t i = text.find('.'); i != std::string_view::npos && !explained;
         i = text.find('.', i + 1)) {
      const std::string_view tail = text.substr(i);
      if (tail.find_first_not_of(".0") != std::string_view::npos ||
          tail.find('0') == std::string_view::npos) {
        continue;
      }
      const auto head = text::ParseIntLiteral(text.substr(0, i));
      explained = head && *head == form;
    }
    fuzz::Check(explained, "FormInt value is no literal before a run of zero decimals");
  }
  if (got) {
    fuzz::Check(api::FormInt(std::string(text) + ".0") == *got, "\"<literal>.0\" is not cut");
  }
  return 0;
}
