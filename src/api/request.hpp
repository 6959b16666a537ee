#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace api {

/// A form field's text as an integer: trailing zero decimals are cut ("7200.0" is 7200), then
/// the rest is read as an integer literal with base prefix and underscores ("010" is 8, "0x10"
/// is 16, "1_000" is 1000). Any text that does not convert gives 0; nothing fails.
std::int64_t FormInt(std::string_view text);

/// A field's value (a query or form lookup) by FormInt; `absent` is read when the field is
/// missing ("" gives 0).
std::int64_t IntField(const std::optional<std::string>& field, std::string_view absent = "");

/// The page a list request asks for, as sent (pages are numbered from 1).
struct Paging {
  std::int64_t index = 1;  ///< "page_index"
  std::int64_t size = 10;  ///< "page_size"
};

/// Reads "page_index" (default "1"), then "page_size" (default "10"), each by the strict decimal
/// conversion; fails with the first conversion's failure text.
core::Result<Paging> ReadPaging(const std::optional<std::string>& page_index,
                                const std::optional<std::string>& page_size);

/// The "limit" of a paged read: none when absent; else a strict decimal from 1 to `max`, or
/// fails with "limit error: 1 to <max>".
core::Result<std::optional<std::int64_t>> ReadLimit(const std::optional<std::string>& field,
                                                    std::int64_t max);

}  // namespace api
