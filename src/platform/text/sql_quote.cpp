#include "platform/text/sql_quote.hpp"

namespace text {
namespace {

// `s` between two `quote` characters, with `escape` put before each inner `quote`.
std::string Enclose(std::string_view s, char quote, char escape) {
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote) out += escape;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string QuoteSqlIdentifier(std::string_view name) { return Enclose(name, '`', '`'); }

std::string QuoteSqlString(std::string_view s) { return Enclose(s, '\'', '\\'); }

}  // namespace text
