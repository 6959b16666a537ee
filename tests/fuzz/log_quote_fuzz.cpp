// Log value quoting: a value of any bytes becomes one token of a plain log line that reads back
// as exactly those bytes. Checked with a reader of the quoted form written here.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/log/log.hpp"
#include "platform/text/quote.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::optional<std::uint32_t> Hex(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the quoted form writes lower-case hex only
    }
  }
  return v;
}

// Reads a quoted literal back into its bytes; nullopt when it is no such literal.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      const std::size_t n = fuzz::Utf8SequenceLength(q, i);
      if (n == 0) return std::nullopt;  // raw bytes are valid UTF-8 only
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) return std::nullopt;
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) {
      const std::string_view simple = "\"\\abfnrtv";
      const std::string_view value = "\"\\\a\b\f\n\r\t\v";
      const std::size_t k = simple.find(e);
      if (k == std::string_view::npos) return std::nullopt;
      out += value[k];
      continue;
    }
    if (i + digits > q.size()) return std::nullopt;
    const auto v = Hex(q.substr(i, digits));
    i += digits;
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      text::AppendRune(out, static_cast<char32_t>(*v));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view value = fuzz::AsText(data, size);

  // The decoder agrees with a strict one on every position.
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::size_t len = 0;
    const char32_t cp = text::DecodeRune(value, i, len);
    const std::size_t want = fuzz::Utf8SequenceLength(value, i);
    fuzz::Check(want == 0 ? (cp == 0xFFFD && len == 1) : len == want, "DecodeRune disagrees");
  }

  const std::string quoted = text::Quote(value);
  const auto back = Unquote(quoted);
  fuzz::Check(back && *back == value, "Quote does not read back as the text");

  std::string line = "level=info";
  logging::detail::AppendPair(line, "msg", value);
  fuzz::Check(line.rfind("level=info msg=", 0) == 0, "pair not appended after a blank");
  const std::string_view token = std::string_view(line).substr(15);
  if (token.empty() || token.front() != '"') {
    fuzz::Check(token == value, "a bare value was changed");
    for (char c : token) {
      fuzz::Check(c != ' ' && c != '"' && c != '=' && static_cast<unsigned char>(c) > 0x20 &&
                      static_cast<unsigned char>(c) < 0x7f,
                  "a bare value that needs quotes");
    }
  } else {
    fuzz::Check(token == quoted, "a quoted value is not Quote's form");
  }
  fuzz::Check(line.find('\n') == std::string::npos, "a value breaks the log line");
  return 0;
}
