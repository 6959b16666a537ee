#pragma once

#include <string>

#include "platform/core/result.hpp"

namespace env {

/// The configured DSN, `user:password@tcp(host:port)/name?params`, from the environment:
/// MONKEY_DB_HOST (required), MONKEY_DB_PORT (3306), MONKEY_DB_USER (root),
/// MONKEY_DB_PASSWORD or else the first line of the file MONKEY_DB_PASSWORD_FILE (one is
/// required), MONKEY_DB_NAME (qa), MONKEY_DB_PARAMS ("charset=utf8&parseTime=true"; set but
/// empty means none). Empty host, port, user or name count as unset. Fails with a text naming
/// the missing variable or the unreadable file; the password never appears in it.
core::Result<std::string> ConfiguredDSN();

}  // namespace env
