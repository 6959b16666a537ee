#pragma once

#include <string>
#include <string_view>

namespace text {

/// The ASCII lower case of one character; other bytes are left as they are.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// The text with ASCII letters lower-cased; other bytes are left as they are.
std::string ToLower(std::string_view s);

/// The text without leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);

/// ASCII case-insensitive comparison (header names, media types, tokens).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace text
