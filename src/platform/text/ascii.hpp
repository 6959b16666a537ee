#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

/// The ASCII lower case of one character; other bytes are left as they are.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// A blank or a tab (HTTP's optional white space).
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
/// An ASCII digit 0-9 (never another script's, whatever the locale).
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
/// An ASCII hexadecimal digit, either case.
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
/// An ASCII letter or digit.
inline bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// The text with ASCII letters lower-cased; other bytes are left as they are.
std::string ToLower(std::string_view s);

/// The text without leading bytes that `lead` lists and trailing bytes that `trail` lists.
std::string_view Trim(std::string_view s, std::string_view lead, std::string_view trail);

/// The text without leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);

/// The lines of a text, cut at each "\n" (which no line keeps); a final "\n" starts no line, so
/// an empty text has none. Carriage returns are left to the caller.
std::vector<std::string_view> SplitLines(std::string_view text);

/// The words of a line: the runs of bytes that `blanks` does not list.
std::vector<std::string_view> Words(std::string_view line, std::string_view blanks = " \t");

/// At most `max` bytes of the text with every byte outside printable ASCII (0x20-0x7e) as '?':
/// safe to log and to show whatever the text held.
std::string Plain(std::string_view s, std::size_t max);

/// ASCII case-insensitive comparison (header names, media types, tokens).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace text
