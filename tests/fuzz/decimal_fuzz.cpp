// The strict decimal conversion, checked against std::from_chars and its failure texts.
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/text/number.hpp"
#include "platform/text/quote.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view text = fuzz::AsText(data, size);
  const auto got = text::ParseDecimal(text);

  // An optional sign and one or more ASCII digits; from_chars reads no "+".
  std::string_view digits = text;
  // One sign at most is removed: "+-5" leaves "-5", which then fails the digit test.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool syntax_ok =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::string unsigned_text(digits);
  // The minus goes back before the conversion, not after it, because the magnitude of the smallest
  // int64 does not fit as a positive value. "+12" is read as "12", "-12" as itself.
  if (!text.empty() && text[0] == '-') unsigned_text.insert(0, "-");
  std::int64_t want = 0;
  std::errc ec = std::errc::invalid_argument;
  if (syntax_ok) {
    ec =
        std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), want).ec;
  }

  // The failure must quote the original text, with its sign, not the digits prepared for
  // from_chars.
  const std::string prefix = "parse decimal: parsing " + text::Quote(text);
  if (syntax_ok && ec == std::errc()) {
    fuzz::Check(got && *got == want, "ParseDecimal differs from from_chars");
    // The value is compared, not the spelling: "+007" gives 7, is written as "7" and must read as
    // 7 again.
    fuzz::Check(text::ParseDecimal(std::to_string(*got)) &&
                    *text::ParseDecimal(std::to_string(*got)) == *got,
                "the decimal form of a value does not read back");
  } else if (syntax_ok) {
    // With at least one digit and nothing else, being out of range is the only failure left to
    // from_chars.
    fuzz::Check(ec == std::errc::result_out_of_range, "from_chars failed on digits");
    fuzz::Check(!got && got.error().Text() == prefix + ": value out of range",
                "out-of-range decimal not failed as such");
  } else {
    fuzz::Check(!got && got.error().Text() == prefix + ": invalid syntax",
                "malformed decimal not failed as such");
  }
  return 0;
}
