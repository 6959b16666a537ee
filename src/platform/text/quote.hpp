#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

/// Decodes the UTF-8 sequence that starts at s[i]. Returns the code point and sets len to the
/// number of bytes it takes; an invalid or truncated sequence gives U+FFFD with len 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

/// The number of characters (code points) in UTF-8 text; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

/// True when the code point is printable: a letter, mark, number, punctuation, symbol or the
/// ASCII space (controls, format characters, other spaces and private-use points are not).
bool IsPrint(char32_t cp);

/// The text as a double-quoted literal: \" and \\, the controls as \a \b \f \n \r \t \v,
/// other bytes below 0x80 and invalid UTF-8 bytes as \xNN, other non-printable code points as
/// \uNNNN or \UNNNNNNNN (lower-case hex); printable characters, non-ASCII included, as they are.
std::string Quote(std::string_view s);

/// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, char32_t cp);

}  // namespace text
