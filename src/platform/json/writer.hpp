#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

/// Appends s as a JSON string literal in the service's wire format: \" \\ \n \r \t, other
/// controls as \u00xx (lower-case), < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped,
/// every byte that is not part of valid UTF-8 as \ufffd, all else as UTF-8.
void AppendString(std::string& out, std::string_view s);

/// Compact JSON writer: members and elements are written in call order, commas are automatic.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  /// The next member's key (inside an object only).
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  /// An already encoded JSON value, written unchanged.
  Writer& Raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace json
