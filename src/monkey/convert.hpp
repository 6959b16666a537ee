#pragma once

#include <cstdint>
#include <string_view>

namespace monkey {

/// A form field's text as an integer: trailing zero decimals are cut ("7200.0" is 7200), then
/// the rest is read as an integer literal with base prefix and underscores ("010" is 8, "0x10"
/// is 16, "1_000" is 1000). Any text that does not convert gives 0; nothing fails.
std::int64_t FormInt(std::string_view text);

}  // namespace monkey
