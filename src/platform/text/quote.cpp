/*
 * Converts between UTF-8 and code points and writes texts as double-quoted literals with escapes.
 * DecodeRune carries the reading side: it reports the length it consumed, and RuneCount and Quote
 * advance by that length. An invalid byte has length 1, so malformed input still moves forward one
 * byte at a time.
 */
#include "platform/text/quote.hpp"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Code points that are not printable beyond the C0/C1 controls: other spaces, format
// characters, separators, surrogates, private use and non-characters.
constexpr Range kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

}  // namespace

// The index must be below the size, as the first byte is read unchecked. Each continuation byte
// adds six bits: E4 B8 AD starts with 4, grows to 0x138, then to 0x4E2D with length 3.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The length stays 1 on every failure path. A real U+FFFD in the text takes three bytes, so
  // callers can tell the two apart.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; F5 and above
  // would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0xFFFD;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // An invalid byte counts as one rune, so the two bytes FF FF give 2.
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 1;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

// A code point outside the controls and the table counts as printable, even an unassigned one.
bool IsPrint(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  for (const Range& r : kNotPrint) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

// The caller must pass a valid code point, since surrogates and values above U+10FFFF are encoded
// without a check. For example, 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes can make the string grow further.
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t cp = DecodeRune(s, i, len);
    if (cp == 0xFFFD && len == 1) {  // an invalid byte
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(cp)) {
          // Copies the original bytes, which DecodeRune has already found to be a valid sequence.
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          // Reached by controls without a short escape, such as 0x7F, written \x7f.
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (cp < 0x10000) {
          out += "\\u";
          // Writes four digits from the highest down, padded with zeros.
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        } else {
          out += "\\U";
          // The long form has eight digits: 0xE0001 becomes \U000e0001.
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace text
