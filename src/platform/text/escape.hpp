#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

/// Decodes %XX escapes (and "+" as a blank when plus_is_space); nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

/// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace text
