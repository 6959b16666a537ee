/*
 * Keeps one row per task that holds both its outcome and the time its cancellation was asked for.
 * SaveOutcome and RequestCancel each upsert only their own columns, so either may come first and
 * neither overwrites the other's. Both go through Write, which creates the table when it is
 * missing, while FindOutcome reads a missing table as no outcome. TaskHosts is separate: it reads
 * the device tables to find the hosts whose devices carry a task.
 */
#include "dbsql/outcome.hpp"

#include <array>
#include <charconv>

#include "dbsql/devices.hpp"

namespace dbsql {
namespace {

// The defaults let RequestCancel insert a row before any outcome exists; `devices` is NULL until
// then.
constexpr std::string_view kCreateOutcome =
    "CREATE TABLE IF NOT EXISTS `monkey_task_outcome` ("
    "`task_id` bigint NOT NULL, "
    "`result` varchar(16) CHARACTER SET ascii NOT NULL DEFAULT '', "
    "`reason` varchar(1024) NOT NULL DEFAULT '', "
    "`simulated` tinyint NOT NULL DEFAULT 0, "
    "`devices` mediumtext NULL, "
    "`cancel_requested_ms` bigint NOT NULL DEFAULT 0, "
    "`posted` bigint NOT NULL DEFAULT 0, "
    "PRIMARY KEY (`task_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// `cancel_requested_ms` is left out on purpose of the update list: saving an outcome keeps a
// request that is already stored.
constexpr std::string_view kSaveOutcome =
    "INSERT INTO `monkey_task_outcome` (`task_id`, `result`, `reason`, `simulated`, `devices`, "
    "`posted`) VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE `result` = VALUES(`result`), "
    "`reason` = VALUES(`reason`), `simulated` = VALUES(`simulated`), "
    "`devices` = VALUES(`devices`), `posted` = VALUES(`posted`)";

// The first request's time stays: a repeat changes no row.
constexpr std::string_view kRequestCancel =
    "INSERT INTO `monkey_task_outcome` (`task_id`, `cancel_requested_ms`) VALUES (?, ?) "
    "ON DUPLICATE KEY UPDATE `cancel_requested_ms` = IF(`cancel_requested_ms` = 0, "
    "VALUES(`cancel_requested_ms`), `cancel_requested_ms`)";

std::int64_t Int(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

// Runs a write, creating the table once when it is missing.
core::Result<sql::ExecResult> Write(Conn& conn, std::string_view statement,
                                    std::span<const sql::Value> values,
                                    const core::SourceLocation& loc) {
  // The statement goes first, so the table check costs nothing once the table exists. A statement
  // that failed on a missing table wrote nothing, so repeating it does not apply it twice. A
  // second failure goes to the caller.
  auto done = conn.db()->Exec(statement, values, loc);
  if (done || !IsMissingTable(done.error())) return done;
  if (auto created = conn.db()->Exec(kCreateOutcome, {}, loc); !created) return created.error();
  return conn.db()->Exec(statement, values, loc);
}

}  // namespace

std::string OutcomeTableStatement() { return std::string(kCreateOutcome); }

core::Error EnsureOutcomeTable(Conn& conn, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  auto done = conn.db()->Exec(kCreateOutcome, {}, loc);
  if (!done) return done.error();
  return {};
}

// A row may exist only because of a cancel request; then `Result` is empty and `CancelRequestedMs`
// is set. Finding a row therefore does not mean that the task has a result.
core::Result<std::optional<models::MonkeyTaskOutcome>> FindOutcome(Conn& conn, std::int64_t task_id,
                                                     core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 1> key{task_id};
  auto rs = conn.db()->Query(
      "SELECT `result`, `reason`, `simulated`, `devices`, `cancel_requested_ms`, `posted` "
      "FROM `monkey_task_outcome` WHERE `task_id` = ?",
      key, sql::RowCount::kCounted, loc);
  if (!rs) {
    if (IsMissingTable(rs.error())) return std::optional<models::MonkeyTaskOutcome>();
    return rs.error();
  }
  if (rs->rows.empty() || rs->rows[0].size() < 6) return std::optional<models::MonkeyTaskOutcome>();
  const auto& row = rs->rows[0];
  models::MonkeyTaskOutcome out;
  out.TaskId = task_id;
  out.Result = row[0].value_or("");
  out.Reason = row[1].value_or("");
  out.Simulated = Int(row[2]) != 0;
  out.Devices = row[3].value_or("");
  out.CancelRequestedMs = Int(row[4]);
  out.Posted = Int(row[5]);
  return std::optional<models::MonkeyTaskOutcome>(std::move(out));
}

// Replaces all the outcome columns, so `o` must be complete. Its `CancelRequestedMs` is not
// written.
core::Error SaveOutcome(Conn& conn, const models::MonkeyTaskOutcome& o, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 6> row{o.TaskId, o.Result, o.Reason, std::int64_t{o.Simulated},
                                      o.Devices, o.Posted};
  auto done = Write(conn, kSaveOutcome, row, loc);
  if (!done) return done.error();
  return {};
}

// Gives true only for the request that set the time. A first request at 5000 stores 5000 and gives
// true; a repeat at 6000 keeps 5000, affects no row and gives false. `now_ms` must not be 0, which
// stands for no request.
core::Result<bool> RequestCancel(Conn& conn, std::int64_t task_id, std::int64_t now_ms,
                                 core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 2> row{task_id, now_ms};
  auto done = Write(conn, kRequestCancel, row, loc);
  if (!done) return done.error();
  return done->rows_affected != 0;
}

core::Result<std::vector<TaskHost>> TaskHosts(Conn& conn, std::int64_t task_id,
                                              core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 1> key{task_id};
  // DISTINCT gives a host once even if several of its devices have the task. The left join keeps a
  // host without a host row, with 0 for both scan figures.
  auto rs = conn.db()->Query(
      "SELECT DISTINCT d.`host`, COALESCE(h.`scan_seconds`, 0), COALESCE(h.`last_scan`, 0) "
      "FROM `monkey_device` d LEFT JOIN `monkey_device_host` h ON h.`host` = d.`host` "
      "WHERE d.`task_id` = ? ORDER BY d.`host`",
      key, sql::RowCount::kCounted, loc);
  std::vector<TaskHost> out;
  if (!rs) {
    // The device tables are created by a host's first scan, so until then no host can have the
    // task.
    if (IsMissingTable(rs.error())) return out;
    return rs.error();
  }
  for (const auto& row : rs->rows) {
    if (row.size() < 3) continue;
    out.push_back({row[0].value_or(""), Int(row[1]), Int(row[2])});
  }
  return out;
}

}  // namespace dbsql
