/*
 * Turns a JSON text into a tree of JsonValue nodes with a recursive-descent parser. ParseJson
 * builds a short-lived parser over the caller's text; its entry point reads one value, which
 * descends through objects and arrays, and then insists that the input is used up. The methods
 * share one read position that only moves forward. A failing step records its message with that
 * position and returns false, and each caller passes the false straight up until it becomes the
 * failed result.
 */
#pragma once

// A strict JSON reader (RFC 8259) for tests: it keeps the order of object members and the
// exact text of numbers, so tests can check both.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace support {

/// A parsed JSON value; object members in document order.
struct JsonValue {
  // Kind tells which of the fields below carries the value; the parser leaves the others at their
  // defaults.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // the string's decoded UTF-8, or the number as written
  std::vector<JsonValue> elements;
  // A vector of pairs instead of a map, so that order survives and a repeated name keeps each of
  // its entries.
  std::vector<std::pair<std::string, JsonValue>> members;

  // Declared here and defaulted below: clang (14) would otherwise need std::pair<std::string,
  // JsonValue> complete while JsonValue itself is not yet.
  JsonValue() = default;
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  /// The first member named `key`, or nullptr (also for a value that is no object).
  const JsonValue* Find(std::string_view key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  /// The member names in document order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(m.first);
    return keys;
  }
  // The kind is checked because numbers use text as well: the number 12 has the text "12" but is
  // not the string "12".
  bool IsString(std::string_view s) const { return kind == Kind::kString && text == s; }
};

// Marked inline because these definitions stand outside the class in a header that several source
// files may include.
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

namespace json_detail {

// Serves for one text: nothing rewinds the position. The bool methods return false only after
// setting error_, and what they have stored in their output by then is abandoned.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  core::Result<JsonValue> Document() {
    JsonValue v;
    if (!Value(v, 0)) return core::Result<JsonValue>::Fail(error_);
    SkipBlanks();
    // A valid value may still be followed by junk: "1 2" stops here with "text after the value at
    // byte 2".
    if (pos_ != in_.size()) return Fail("text after the value");
    return v;
  }

 private:
  core::Result<JsonValue> Fail(std::string what) {
    return core::Result<JsonValue>::Fail(what + " at byte " + std::to_string(pos_));
  }
  // Returns false so that a parsing step can record its failure and leave in a single return
  // statement.
  bool Error(std::string what) {
    error_ = what + " at byte " + std::to_string(pos_);
    return false;
  }
  void SkipBlanks() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    // Only the word's own length is compared, so "truex" passes here and the leftover "x" is
    // refused by whoever reads on after the value.
    if (in_.substr(pos_, word.size()) != word) return Error("bad literal");
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue& v, int depth) {
    // The outermost value has depth 0, so 201 arrays inside one another are accepted and a 202nd
    // fails. The bound keeps hostile or broken input from exhausting the stack through recursion.
    if (depth > 200) return Error("nesting too deep");
    SkipBlanks();
    if (pos_ >= in_.size()) return Error("unexpected end");
    char ch = in_[pos_];
    switch (ch) {
      case '{':
        return Object(v, depth);
      case '[':
        return Array(v, depth);
      case '"':
        v.kind = JsonValue::Kind::kString;
        return String(v.text);
      case 't':
        v.kind = JsonValue::Kind::kBool;
        v.boolean = true;
        return Literal("true");
      case 'f':
        v.kind = JsonValue::Kind::kBool;
        // boolean is not assigned here; it is already false because callers pass a freshly made
        // value.
        return Literal("false");
      case 'n':
        v.kind = JsonValue::Kind::kNull;
        return Literal("null");
      default:
        // Whatever starts no other kind lands here, so a stray character is reported as "bad
        // value": "[1,]" fails that way at byte 3.
        return Number(v);
    }
  }

  bool Object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::kObject;
    ++pos_;
    SkipBlanks();
    // The empty object is settled before the loop, since the loop demands a member each time
    // round. That is also why a trailing comma fails: in {"a":1,} a member name is expected at
    // byte 7.
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipBlanks();
      if (pos_ >= in_.size() || in_[pos_] != '"') return Error("member name expected");
      std::string key;
      if (!String(key)) return false;
      SkipBlanks();
      if (pos_ >= in_.size() || in_[pos_] != ':') return Error("':' expected");
      ++pos_;
      // Made anew for each member, because strings are appended to their target and elements are
      // added to the lists already there.
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      SkipBlanks();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Error("',' or '}' expected");
    }
  }

  bool Array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::kArray;
    ++pos_;
    SkipBlanks();
    // As with objects, only an array with nothing in it may close here; after a comma another
    // value must follow.
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      JsonValue element;
      if (!Value(element, depth + 1)) return false;
      v.elements.push_back(std::move(element));
      SkipBlanks();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Error("',' or ']' expected");
    }
  }

  bool Number(JsonValue& v) {
    v.kind = JsonValue::Kind::kNumber;
    std::size_t start = pos_;
    // Skips a run of digits and gives its length, so that zero means a required digit is absent.
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    // A leading zero stands alone: in "01" the number ends after "0" and the "1" is then refused
    // as text after the value.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Error("bad value");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Error("digits expected after '.'");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Error("digits expected in exponent");
    }
    // The text is copied and never converted, so "1.50" keeps its last zero and long numbers lose
    // no precision.
    v.text = std::string(in_.substr(start, pos_ - start));
    return true;
  }

  // Picks one to four bytes by the size of the code point: the first byte carries the length mark
  // and the top bits, each later one six more bits. For example, 0xe9 gives c3 a9.
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  bool Hex4(std::uint32_t& cp) {
    // Checked once up front, so the loop can read four characters without testing for the end each
    // time.
    if (pos_ + 4 > in_.size()) return Error("short \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return Error("bad \\u escape");
    }
    return true;
  }

  bool String(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= in_.size()) return Error("unclosed string");
      // Read as unsigned so that bytes from 0x80 up, which are parts of UTF-8 sequences, do not
      // turn negative and fail the control character test below.
      auto ch = static_cast<unsigned char>(in_[pos_]);
      if (ch == '"') {
        ++pos_;
        return true;
      }
      if (ch < 0x20) return Error("control character in string");
      if (ch != '\\') {
        out += static_cast<char>(ch);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size()) return Error("unclosed string");
      char esc = in_[pos_++];
      switch (esc) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            std::uint32_t low = 0;
            // At the end of the input substr gives an empty view, so a missing second half takes
            // this error path too.
            if (in_.substr(pos_, 2) != "\\u") return Error("lone high surrogate");
            pos_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return Error("bad low surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return Error("lone low surrogate");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Error("bad escape");
      }
    }
  }

  // A view, not a copy: the text must outlive the parser. The values it produces own their
  // strings.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace json_detail

/// Parses a whole JSON text; fails with the problem and its byte offset.
inline core::Result<JsonValue> ParseJson(std::string_view text) {
  return json_detail::Parser(text).Document();
}

}  // namespace support
