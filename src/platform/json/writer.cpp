/*
 * Builds compact JSON text in a single string. Methods that write a key or a value first call
 * Separate, which decides on a comma from one flag per open container and from whether a key was
 * just written. Nesting is up to the caller: an End call pops the entry its Begin pushed, so the
 * two must pair up.
 */
#include "platform/json/writer.hpp"

#include <charconv>

#include "platform/text/quote.hpp"

namespace json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied; runs that need no escape go out in one append.
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t upto) { out.append(s.substr(plain_from, upto - plain_from)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t len = 1;
      const char32_t cp = text::DecodeRune(s, i, len);
      // Length 1 marks a bad byte. A U+FFFD really present in the text takes three bytes and is
      // copied as it is.
      if ((cp == 0xFFFD && len == 1) || cp == 0x2028 || cp == 0x2029) {
        flush(i);
        out += cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : "\\ufffd";
        plain_from = i + len;
      }
      i += len;
      continue;
    }
    const char* esc = nullptr;
    switch (b) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        break;
    }
    if (esc != nullptr || b < 0x20) {
      flush(i);
      if (esc != nullptr) {
        out += esc;
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      plain_from = i + 1;
    }
    ++i;
  }
  flush(s.size());
  out += '"';
}

void Writer::Separate() {
  // The comma, if one was due, went in before the key, so the value after it needs none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which must still see the enclosing container's flag.
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  Separate();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  Separate();
  // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  Separate();
  out_ += encoded;
  return *this;
}

}  // namespace json
