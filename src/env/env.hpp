#pragma once

#include <string>

#include "platform/core/source_location.hpp"

namespace env {

/// The start-up migration with the configured DSN. A configuration failure is written as one
/// logger error line and nothing is migrated; otherwise as InitDB(dsn). Always returns.
void InitDB();

/// The start-up migration: opens a connection with dsn and migrates `base`, then
/// `monkey_task`. An open failure has already been reported by GetConn; a migration failure
/// is printed as one plain line on standard output and stops the migration. Always returns.
void InitDB(const std::string& dsn);

}  // namespace env
