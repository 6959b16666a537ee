#pragma once

// The only place that includes the MariaDB C API; everything else in the layer goes through
// the owners and guards declared here.

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <memory>

namespace sql::mariadb {

/// Closes a server connection handle.
struct MysqlCloser {
  void operator()(MYSQL* handle) const { mysql_close(handle); }
};
/// Closes a prepared statement handle.
struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
/// Frees a stored text-protocol result.
struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

/// Runs the client library's global initialisation once per process and the per-thread
/// initialisation once per calling thread (ended when the thread exits). Call before any
/// other C API function on a thread; aborts the process if the library cannot start.
void EnsureThreadReady();

}  // namespace sql::mariadb
