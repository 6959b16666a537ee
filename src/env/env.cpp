/*
 * Runs the start-up migration over a single connection, one table after the other. Failures are
 * reported here and not passed on to the caller.
 */
#include "env/env.hpp"

#include "dbsql/db.hpp"
#include "env/config.hpp"
#include "models/base.hpp"
#include "models/monkey_task.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/migrator.hpp"
#include "platform/sql/statement_log.hpp"

namespace env {

void InitDB() {
  auto dsn = ConfiguredDSN();
  if (!dsn) {
    logging::Error(dsn.error().Text());
    return;
  }
  InitDB(*dsn);
}

void InitDB(const std::string& dsn) {
  auto conn = dbsql::GetConn(dsn);
  if (!conn) return;
  sql::Db& db = *conn->db();
  if (auto err = sql::MigrateTable(db, models::Base::Columns())) {
    sql::PrintLine(err.Text());
  } else if (auto err2 = sql::MigrateTable(db, models::MonkeyTask::Columns())) {
    sql::PrintLine(err2.Text());
  }
  // Reached after a failed migration too, so an opened connection is closed on both paths.
  dbsql::Close(*conn);
}

}  // namespace env
