#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/result.hpp"

namespace text {

/// Reads an integer literal whose base comes from its prefix: an optional sign, then 0x/0X,
/// 0o/0O or 0b/0B (a prefix counts only when a character follows it), else a leading 0 for
/// octal, else decimal. Underscores may stand only between digits or after a prefix. Fails on
/// anything else (empty text, blanks, foreign characters) and outside the int64 range.
core::Result<std::int64_t> ParseIntLiteral(std::string_view s);

/// Reads a strict decimal: an optional "+" or "-" and one or more digits 0-9, int64 range.
/// Fails with `parse decimal: parsing "<quoted value>": invalid syntax` or
/// `...: value out of range` (the value quoted by text::Quote).
core::Result<std::int64_t> ParseDecimal(std::string_view s);

}  // namespace text
