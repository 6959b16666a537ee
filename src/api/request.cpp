#include "api/request.hpp"

#include "platform/text/number.hpp"

namespace api {
namespace {

// Scanning from the end: zeros are passed over, and so are points while no zero has been seen;
// a point met after a zero is where the text is cut. Any other character keeps the text whole.
std::string_view CutZeroDecimals(std::string_view text) {
  bool seen_zero = false;
  for (std::size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == '0') {
      seen_zero = true;
    } else if (c == '.') {
      if (seen_zero) return text.substr(0, i);
    } else {
      break;
    }
  }
  return text;
}

}  // namespace

std::int64_t FormInt(std::string_view text) {
  const auto value = text::ParseIntLiteral(CutZeroDecimals(text));
  return value ? *value : 0;
}

std::int64_t IntField(const std::optional<std::string>& field, std::string_view absent) {
  return FormInt(field ? std::string_view(*field) : absent);
}

core::Result<Paging> ReadPaging(const std::optional<std::string>& page_index,
                                const std::optional<std::string>& page_size) {
  const auto index = text::ParseDecimal(page_index.value_or("1"));
  if (!index) return index.error();
  const auto size = text::ParseDecimal(page_size.value_or("10"));
  if (!size) return size.error();
  return Paging{*index, *size};
}

core::Result<std::optional<std::int64_t>> ReadLimit(const std::optional<std::string>& field,
                                                    std::int64_t max) {
  if (!field) return std::optional<std::int64_t>();
  const auto n = text::ParseDecimal(*field);
  if (!n || *n < 1 || *n > max) {
    return core::Result<std::optional<std::int64_t>>::Fail("limit error: 1 to " +
                                                           std::to_string(max));
  }
  return std::optional<std::int64_t>(*n);
}

}  // namespace api
