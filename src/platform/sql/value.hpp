#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sql {

/// A value bound to a "?" placeholder: none (SQL NULL), an integer or a text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;

/// The statement text with each "?" replaced by the next bound value, as the statement log
/// shows it: texts in single quotes with a backslash before each inner quote, integers in
/// decimal, none as NULL. Placeholders beyond the values stay "?".
std::string RenderStatement(std::string_view text, std::span<const Value> values);

}  // namespace sql
