#include "platform/sql/value.hpp"

#include "platform/text/sql_quote.hpp"

namespace sql {

std::string RenderStatement(std::string_view text, std::span<const Value> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  for (char c : text) {
    if (c != '?' || next >= values.size()) {
      out += c;
      continue;
    }
    const Value& v = values[next++];
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*i);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      out += text::QuoteSqlString(*s);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      out += "<blob: " + std::to_string(b->bytes.size()) + " bytes>";
    } else {
      out += "NULL";
    }
  }
  return out;
}

}  // namespace sql
