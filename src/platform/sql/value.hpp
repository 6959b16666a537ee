#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sql {

/// Binary bytes bound to a "?" placeholder; the statement log shows their size, never them.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

/// A value bound to a "?" placeholder: none (SQL NULL), an integer, a text or binary bytes.
using Value = std::variant<std::monostate, std::int64_t, std::string, Blob>;

/// The statement text with each "?" replaced by the next bound value, as the statement log
/// shows it: texts in single quotes with a backslash before each inner quote, integers in
/// decimal, none as NULL, binary bytes as "<blob: N bytes>". Placeholders beyond the values
/// stay "?".
std::string RenderStatement(std::string_view text, std::span<const Value> values);

}  // namespace sql
