/*
 * Builds the database DSN from environment variables, reading them again on each call. The host is
 * checked first, then the password, and the first failure returns before any text is joined.
 */
#include "env/config.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>

namespace env {
namespace {

std::optional<std::string> Get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An empty value takes the fallback here, while Get keeps empty and unset apart.
std::string GetOr(const char* name, const char* fallback) {
  auto value = Get(name);
  return value && !value->empty() ? *value : fallback;
}

core::Result<std::string> Password() {
  // Set but empty still counts as present: the password is then empty and the file is not
  // consulted.
  if (auto value = Get("MONKEY_DB_PASSWORD")) return *value;
  auto file = Get("MONKEY_DB_PASSWORD_FILE");
  if (!file || file->empty()) {
    return core::Result<std::string>::Fail(
        "database password not configured: set MONKEY_DB_PASSWORD or MONKEY_DB_PASSWORD_FILE");
  }
  std::ifstream in(*file);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return core::Result<std::string>::Fail(
        "cannot read the database password from MONKEY_DB_PASSWORD_FILE " + *file);
  }
  // getline removes only the '\n', so a file with CRLF line ends would leave '\r' in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

core::Result<std::string> ConfiguredDSN() {
  auto host = Get("MONKEY_DB_HOST");
  if (!host || host->empty()) {
    return core::Result<std::string>::Fail("database host not configured: set MONKEY_DB_HOST");
  }
  auto password = Password();
  if (!password) return password.error();
  std::string dsn = GetOr("MONKEY_DB_USER", "root") + ":" + *password + "@tcp(" + *host + ":" +
                    GetOr("MONKEY_DB_PORT", "3306") + ")/" + GetOr("MONKEY_DB_NAME", "qa");
  std::string params = Get("MONKEY_DB_PARAMS").value_or("charset=utf8&parseTime=true");
  if (!params.empty()) dsn += "?" + params;
  return dsn;
}

}  // namespace env
