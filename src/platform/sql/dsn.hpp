#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace sql {

/// The parts of a data source name of the form
/// `user:password@tcp(host:port)/dbname?param=value&...`.
struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";  ///< "tcp" or "unix"
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  ///< path, for net "unix"
  std::string database;
  /// From `charset=a,b`: each new server connection sends "SET NAMES a", falling back to b.
  std::vector<std::string> charsets;
  bool parse_time = false;         ///< accepted; the records hold no date or time columns
  unsigned connect_timeout_s = 0;  ///< 0: the client's default
  unsigned read_timeout_s = 0;
  unsigned write_timeout_s = 0;
  /// Every other parameter, in the order written: sent as "SET name=value,..." on connect.
  std::vector<std::pair<std::string, std::string>> session_vars;
};

/// Parses a data source name; the empty text gives the defaults (TCP to 127.0.0.1:3306, no
/// user, no password, no database). Fails on a malformed text; the failure never quotes the
/// password.
core::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace sql
