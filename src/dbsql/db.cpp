/*
 * Opens and closes the pool handle and runs the reads and writes of the `monkey_task` table
 * through it. Each statement function first tests the handle and answers with the shared
 * closed-database error when it has no pool, so nothing is sent then. Single-shot functions hand a
 * failure straight back, while a query chain keeps its first failure and lets later steps return
 * empty without sending. A chain takes its limit and offset before the page is read, and it holds
 * a pointer to the handle, which must outlive it.
 */
#include "dbsql/db.hpp"

#include <array>
#include <charconv>

#include "models/http.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/statement_log.hpp"

namespace dbsql {

// A plain string without a lock: assigning it while another thread reads it would be a data race,
// so start-up must set it before requests run.
std::string DSN;

namespace {

using models::MonkeyTask;

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const core::Error& ClosedError() {
  static const core::Error kClosed = core::Error::Of("sql: database is closed");
  return kClosed;
}

// Tests the start of the text only, so a failure wrapped in a longer message is not recognised.
// The colon and space keep a longer number such as 11460 from matching.
bool IsMissingTable(const core::Error& err) { return err.Text().starts_with("Error 1146: "); }

core::Result<Conn> GetConn(const std::string& dsn, core::SourceLocation loc) {
  auto db = sql::Db::Open(dsn, loc);
  if (!db) {
    sql::PrintLine(db.error().Text());
    return db.error();
  }
  return Conn(std::move(*db));
}

void Close(Conn& conn) {
  if (!conn.db_) {
    sql::PrintLine("invalid db");
    return;
  }
  // Leaves the handle empty, so later statements on it get ClosedError and a second Close takes
  // the branch above.
  conn.db_.reset();
}

core::Error InsertTask(Conn& conn, MonkeyTask& task, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const auto& table = MonkeyTask::Columns();
  // The times go into the caller's task before the insert, so they stay there even when the insert
  // fails.
  table.FillInsertTimes(task, sql::NowUnixSeconds());
  return sql::InsertRecord(*conn.db(), table, task, loc);
}

core::Error FindTask(Conn& conn, std::int64_t id, MonkeyTask& task, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 1> values{id};
  auto rs = conn.db()->Query("SELECT * FROM `monkey_task` WHERE id = ?", values,
                             sql::RowCount::kCounted, loc);
  if (!rs) return rs.error();
  // With no row the result is still success, so a caller must tell from task itself whether
  // anything was found.
  if (!rs->rows.empty()) MonkeyTask::Columns().Scan(*rs, 0, task);
  return {};
}

core::Error SaveTask(Conn& conn, MonkeyTask& task, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const auto& table = MonkeyTask::Columns();
  table.FillUpdateTimes(task, sql::NowUnixSeconds());
  auto changed = sql::UpdateRecord(*conn.db(), table, task, loc);
  if (!changed) return changed.error();
  if (*changed > 0) return {};

  // No changed row: either nothing differed (same values within the same second) or the row
  // is gone; only the latter stores the record anew.
  const std::array<sql::Value, 1> key{task.Id};
  auto found = sql::QueryRecords(*conn.db(), table,
                                 "SELECT * FROM `monkey_task` WHERE `id` = ? LIMIT 1", key, loc);
  if (!found) return found.error();
  if (!found->empty()) return {};
  // UpdateTime was already set above, so this fills only a CreateTime that is still 0.
  table.FillInsertTimes(task, sql::NowUnixSeconds());
  return sql::InsertRecord(*conn.db(), table, task, loc);
}

TaskQuery::TaskQuery(Conn& conn) : conn_(&conn) {}

std::int64_t TaskQuery::Count(core::SourceLocation loc) {
  if (error_) return 0;
  if (!*conn_) {
    error_ = ClosedError();
    return 0;
  }
  auto rs =
      conn_->db()->Query("SELECT count(*) FROM `monkey_task`", {}, sql::RowCount::kCounted, loc);
  if (!rs) {
    error_ = rs.error();
    return 0;
  }
  // A missing or NULL cell counts as 0 and leaves no failure on the chain, so Page may still run.
  if (rs->rows.empty() || rs->rows[0].empty() || !rs->rows[0][0]) return 0;
  const std::string& text = *rs->rows[0][0];
  std::int64_t count = 0;
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

std::string TaskQuery::PageStatement() const {
  std::string text = "SELECT * FROM `monkey_task` ORDER BY id desc ";
  if (limit_ > 0) text += "LIMIT " + std::to_string(limit_);
  // Limit 10 and offset 20 end the text with "LIMIT 10 OFFSET 20"; an offset of 0 is left out.
  if (offset_ > 0) {
    if (limit_ > 0) text += ' ';
    text += "OFFSET " + std::to_string(offset_);
  }
  return text;
}

std::optional<std::vector<MonkeyTask>> TaskQuery::Page(core::SourceLocation loc) {
  if (error_) return std::nullopt;
  if (!*conn_) {
    error_ = ClosedError();
    return std::nullopt;
  }
  auto rows = sql::QueryRecords(*conn_->db(), MonkeyTask::Columns(), PageStatement(), {}, loc);
  if (!rows) {
    error_ = rows.error();
    return std::nullopt;
  }
  return std::move(*rows);
}

TaskQuery& SetPageQuery(TaskQuery& q, std::int64_t page_index, std::int64_t page_size) {
  q.SetLimit(page_size);
  // Page 3 of size 10 starts at offset 20. Page 0 would give -10, which SetOffset raises to 0.
  q.SetOffset(models::PageOffset(page_index, page_size));
  return q;
}

core::Result<std::vector<MonkeyTask>> RecentTasks(Conn& conn, std::optional<std::int64_t> before_id,
                                                  std::int64_t limit, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  // The bound is exclusive: passing the lowest id of one page continues with the next older task
  // and repeats none.
  if (before_id) {
    const std::array<sql::Value, 2> values{*before_id, limit};
    return sql::QueryRecords(*conn.db(), MonkeyTask::Columns(),
                             "SELECT * FROM `monkey_task` WHERE id < ? ORDER BY id DESC LIMIT ?",
                             values, loc);
  }
  const std::array<sql::Value, 1> values{limit};
  return sql::QueryRecords(*conn.db(), MonkeyTask::Columns(),
                           "SELECT * FROM `monkey_task` ORDER BY id DESC LIMIT ?", values, loc);
}

core::Result<std::vector<MonkeyTask>> TasksByIds(Conn& conn, std::span<const std::int64_t> ids,
                                                 core::SourceLocation loc) {
  if (!conn) return ClosedError();
  // MySQL rejects an empty `IN ()`, so an empty list has to be answered here.
  if (ids.empty()) return std::vector<MonkeyTask>();
  std::string text = "SELECT * FROM `monkey_task` WHERE id IN (";
  std::vector<sql::Value> values;
  values.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Three ids give "IN (?,?,?)", with the values in the same order. An id listed twice still
    // yields its row once.
    text += i == 0 ? "?" : ",?";
    values.emplace_back(ids[i]);
  }
  text += ") ORDER BY id DESC";
  return sql::QueryRecords(*conn.db(), MonkeyTask::Columns(), text, values, loc);
}

core::Result<TaskTableFigures> ReadTaskTableFigures(Conn& conn, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  // MAX(id) is answered from the end of the primary key; TABLE_ROWS is what the statistics
  // hold, so neither reads the rows. The subquery on MAX(id) also fails when the table is gone.
  auto rs = conn.db()->Query(
      "SELECT (SELECT MAX(id) FROM `monkey_task`), (SELECT TABLE_ROWS FROM "
      "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'monkey_task')",
      {}, sql::RowCount::kCounted, loc);
  if (!rs) return rs.error();
  TaskTableFigures figures;
  if (rs->rows.empty() || rs->rows[0].size() < 2) return figures;
  // Accepts a cell only when all of it is a number in range; NULL, as MAX(id) gives for an empty
  // table, or text such as "12x" becomes nullopt.
  const auto read = [](const std::optional<std::string>& cell) -> std::optional<std::int64_t> {
    if (!cell) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), n);
    if (ec != std::errc() || end != cell->data() + cell->size()) return std::nullopt;
    return n;
  };
  figures.newest_id = read(rs->rows[0][0]);
  figures.estimated_rows = read(rs->rows[0][1]).value_or(0);
  return figures;
}

}  // namespace dbsql
