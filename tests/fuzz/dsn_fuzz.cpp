// The DSN parser: anything it accepts is consistent, and no failure quotes the password.
#include <cstdint>
#include <string>

#include "platform/sql/dsn.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Accepts one or more ASCII letters, digits, "_", "@" or "."; the empty string is no name.
bool VariableName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '@' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view text = fuzz::AsText(data, size);
  const auto dsn = sql::ParseDsn(text);

  // The password is what lies between the first ":" and the last "@" before the last "/".
  // Put a marker in its place: the outcome must not change, and no failure may show it.
  const std::size_t slash = text.rfind('/');
  // In "u:a:b@c@tcp(h)/db" the slash is at 14, the last "@" before it at 7 and the first ":" at 1,
  // so the password is "a:b@c". If a separator is absent, substr takes the whole text and the test
  // below drops the case.
  const std::size_t at = text.substr(0, slash).rfind('@');
  const std::size_t colon = text.substr(0, at).find(':');
  constexpr std::string_view kMarker = "\x01secret\x01";
  // A text that already holds the marker is left out, since finding the marker in its failure
  // would prove nothing about the password.
  if (slash != std::string_view::npos && at != std::string_view::npos &&
      colon != std::string_view::npos && text.find(kMarker) == std::string_view::npos) {
    std::string marked(text.substr(0, colon + 1));
    marked += kMarker;
    marked += text.substr(at);
    const auto other = sql::ParseDsn(marked);
    fuzz::Check(static_cast<bool>(other) == static_cast<bool>(dsn),
                "the password changes the outcome");
    if (!other) {
      fuzz::Check(other.error().Text().find(kMarker) == std::string::npos,
                  "a DSN failure quotes the password");
      // Both parses have failed here, as the outcomes were compared above, so `dsn` does hold an
      // error to read.
      fuzz::Check(other.error().Text() == dsn.error().Text(), "the password changes the failure");
    } else {
      fuzz::Check(other->password == kMarker, "the password is not the text after the colon");
    }
  }
  if (!dsn) return 0;

  fuzz::Check(dsn->net == "tcp" || dsn->net == "unix", "unknown network accepted");
  // This holds for every accepted DSN, also for one on a unix socket.
  fuzz::Check(dsn->port >= 1 && dsn->port <= 65535, "port out of range");
  if (dsn->net == "unix") fuzz::Check(!dsn->socket.empty(), "unix network without a socket");
  for (const std::string& charset : dsn->charsets) {
    fuzz::Check(VariableName(charset), "charset that is no name");
  }
  // Only the names are held to this alphabet; the values are not examined.
  for (const auto& [name, value] : dsn->session_vars) {
    fuzz::Check(VariableName(name), "session variable that is no name");
  }
  // User and password are separate pieces of the text, so together they cannot be longer than it.
  fuzz::Check(dsn->user.size() + dsn->password.size() <= text.size(), "user part from nowhere");
  fuzz::Check(dsn->connect_timeout_s <= 4000000000u && dsn->read_timeout_s <= 4000000000u &&
                  dsn->write_timeout_s <= 4000000000u,
              "timeout beyond the bound");
  return 0;
}
