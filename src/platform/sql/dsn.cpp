/*
 * Turns a data source name into a Dsn by cutting the text at its separators: the last slash splits
 * off the database and parameters, the last '@' before it ends the user part, and what lies
 * between is the network and address. Each piece overwrites a default in the Dsn, so a part left
 * out keeps that default. The first malformed piece ends the parse with an error. No server is
 * contacted; charsets and session variables are checked for form only and take effect when a
 * connection is opened.
 */
#include "platform/sql/dsn.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/text/escape.hpp"

namespace sql {
namespace {

core::Error Invalid(std::string_view why) {
  return core::Error::Of("invalid DSN: " + std::string(why));
}

// Accepts just these spellings; others, such as "yes" or "tRUE", give nullopt rather than false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

// A duration such as "30s", "1m30s" or "500ms", as whole seconds rounded up.
std::optional<unsigned> ParseDurationSeconds(std::string_view s) {
  // Sums number and unit pairs: "1m30s" is 60 + 30 = 90. Apart from a bare "0", each number needs
  // a unit, so "5" is refused, and so is a sign, as in "-1s".
  if (s.empty()) return std::nullopt;
  if (s == "0") return 0u;
  double total_s = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (start == i) return std::nullopt;
    double amount = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, amount);
    // The number must use up all its characters: "1.2.3s" stops after 1.2 and is refused.
    if (ec != std::errc() || p != s.data() + i) return std::nullopt;
    std::size_t unit_start = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    double scale = 0;
    if (unit == "ns")
      scale = 1e-9;
    else if (unit == "us" || unit == "\xC2\xB5s")
      scale = 1e-6;
    else if (unit == "ms")
      scale = 1e-3;
    else if (unit == "s")
      scale = 1;
    else if (unit == "m")
      scale = 60;
    else if (unit == "h")
      scale = 3600;
    else
      return std::nullopt;
    total_s += amount * scale;
  }
  // Checked before the conversion, because casting a double beyond the range of unsigned is
  // undefined.
  if (total_s > 4e9) return std::nullopt;
  auto whole = static_cast<unsigned>(total_s);
  // Rounding up keeps a short timeout from becoming 0, which would mean the client's default:
  // "1ms" gives 1 and "1500ms" gives 2.
  if (static_cast<double>(whole) < total_s) ++whole;
  return whole;
}

// Charset and parameter names are later placed unquoted in SET statements, so spaces, commas, '='
// and ';' are refused. The '@' and '.' allow forms such as "@@session.sql_mode".
bool IsVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '@' || c == '.';
    if (!ok) return false;
  }
  return true;
}

core::Error ParseAddress(std::string_view addr, Dsn& dsn) {
  // For a socket the whole address is the path, so colons in it have no special meaning.
  if (dsn.net == "unix") {
    dsn.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    return {};
  }
  if (addr.empty()) return {};
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("missing ']' in the IPv6 address");
    // For "[::1]:3310" the bracket closes at index 4, which gives the host "::1" and leaves
    // ":3310" for the port. Without brackets the last colon would be taken as the port separator.
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Invalid("unexpected text after the IPv6 address");
      port = rest.substr(1);
    }
  } else if (std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  dsn.host = std::string(host);
  // "h" has no port and keeps the default, but "h:" announces one; the second test sends it into
  // the number parser, which rejects the empty text.
  if (!port.empty() || addr.back() == ':') {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return Invalid("invalid port");
    }
    dsn.port = value;
  }
  return {};
}

// Only the value is percent-decoded. The name is matched as written, so an escape in it fails the
// name check.
core::Error ParseParam(std::string_view name, std::string_view raw_value, Dsn& dsn) {
  auto value = text::PercentDecode(raw_value, true);
  if (!value) return Invalid("invalid escape in the value of parameter " + std::string(name));
  if (name == "charset") {
    std::string_view list = *value;
    // An empty entry between commas is an error, while a trailing comma just ends the list. A
    // repeated charset parameter appends to the earlier entries.
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view one = list.substr(0, comma);
      if (one.empty() || !IsVariableName(one)) return Invalid("invalid charset");
      dsn.charsets.emplace_back(one);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return {};
  }
  if (name == "parseTime") {
    auto b = ParseBool(*value);
    if (!b) return Invalid("invalid bool value for parseTime");
    dsn.parse_time = *b;
    return {};
  }
  if (name == "loc") return {};  // only matters for date/time columns, of which there are none
  if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    auto seconds = ParseDurationSeconds(*value);
    if (!seconds) return Invalid("invalid duration for " + std::string(name));
    (name == "timeout"       ? dsn.connect_timeout_s
     : name == "readTimeout" ? dsn.read_timeout_s
                             : dsn.write_timeout_s) = *seconds;
    return {};
  }
  // Anything not recognized above is a session variable. Order and duplicates are kept, and the
  // value is not checked.
  if (!IsVariableName(name)) return Invalid("invalid parameter name " + std::string(name));
  dsn.session_vars.emplace_back(std::string(name), std::move(*value));
  return {};
}

}  // namespace

core::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  if (text.empty()) return dsn;

  // The last slash is used because a socket path contains slashes itself, as in
  // "u:p@unix(/run/db.sock)/d". A slash in the database name or a parameter value must therefore
  // be written as %2F.
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return Invalid("missing the slash separating the database name");
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);

  std::string_view location = head;
  // Taking the last '@' and then the first ':' lets a password contain both characters, while a
  // user name cannot contain ':'. Neither part is percent-decoded.
  if (std::size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    location = head.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    dsn.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(userinfo.substr(colon + 1));
  }

  std::string_view addr;
  if (std::size_t open = location.find('('); open != std::string_view::npos) {
    if (location.back() != ')') {
      return Invalid("network address not terminated (missing closing brace)");
    }
    dsn.net = std::string(location.substr(0, open));
    // Drops both parentheses: in "tcp(h:1)" the opening one is at 3 and the size is 8, so 3
    // characters from index 4 give "h:1".
    addr = location.substr(open + 1, location.size() - open - 2);
  } else {
    dsn.net = std::string(location);
  }
  if (dsn.net.empty()) dsn.net = "tcp";
  if (dsn.net != "tcp" && dsn.net != "unix") return Invalid("unknown network type " + dsn.net);
  if (auto err = ParseAddress(addr, dsn)) return err;

  std::size_t question = tail.find('?');
  auto database = text::PercentDecode(tail.substr(0, question), false);
  if (!database) return Invalid("invalid escape in the database name");
  dsn.database = std::move(*database);

  if (question != std::string_view::npos) {
    std::string_view params = tail.substr(question + 1);
    while (!params.empty()) {
      std::size_t amp = params.find('&');
      std::string_view param = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      // Skips the empty piece left by a doubled or leading '&'.
      if (param.empty()) continue;
      // Only the first '=' splits, so a value may contain more of them. "x=" is accepted with an
      // empty value.
      std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) {
        return Invalid("parameter without a value: " + std::string(param));
      }
      if (auto err = ParseParam(param.substr(0, eq), param.substr(eq + 1), dsn)) return err;
    }
  }
  return dsn;
}

}  // namespace sql
