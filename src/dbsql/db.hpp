#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/monkey_task.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/sql/db.hpp"

namespace dbsql {

/// The request-time data source name; set once at start-up, only read afterwards.
extern std::string DSN;

/// A move-only handle on a pool of server connections; empty when moved from or closed. Destroying
/// a handle that has a pool closes it, as Close does.
class Conn {
 public:
  Conn() = default;
  explicit Conn(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  /// True while the handle has a pool.
  explicit operator bool() const { return db_ != nullptr; }
  /// The pool, or null.
  sql::Db* db() const { return db_.get(); }

 private:
  friend void Close(Conn& conn);
  std::unique_ptr<sql::Db> db_;
};

/// Opens a handle from a data source name. On failure the layer logs its open-failure entry
/// (at `loc`) and the failure's text is printed as one plain line on standard output.
core::Result<Conn> GetConn(const std::string& dsn,
                           core::SourceLocation loc = core::SourceLocation::current());

/// Closes the handle's pool; prints "invalid db" on standard output when it has none.
void Close(Conn& conn);

/// The failure of a statement on a handle without a pool ("sql: database is closed").
const core::Error& ClosedError();

/// True for the server's failure of a missing table ("Error 1146: ...").
bool IsMissingTable(const core::Error& err);

/// Task insert: fills CreateTime/UpdateTime that are 0 from one clock reading, inserts in a
/// transaction and sets Id from the new row. Fails with the server's failure; nothing stored.
core::Error InsertTask(Conn& conn, models::MonkeyTask& task,
                       core::SourceLocation loc = core::SourceLocation::current());

/// Task lookup by id: the first row found is read into task; a missing row leaves task as it
/// was and is no failure. Fails with the server's failure, task unchanged.
core::Error FindTask(Conn& conn, std::int64_t id, models::MonkeyTask& task,
                     core::SourceLocation loc = core::SourceLocation::current());

/// Task save (task.Id > 0): sets UpdateTime, updates every column in a transaction; when no
/// row changed, looks the id up and, if the row is gone, inserts it again under the same id.
core::Error SaveTask(Conn& conn, models::MonkeyTask& task,
                     core::SourceLocation loc = core::SourceLocation::current());

/// One query chain on MonkeyTask: the task count, then the task page query. The first
/// failure stays on the chain and stops later statements.
class TaskQuery {
 public:
  explicit TaskQuery(Conn& conn);

  /// Task count ("SELECT count(*) FROM `monkey_task`"); 0 on failure.
  std::int64_t Count(core::SourceLocation loc = core::SourceLocation::current());
  /// Task page query, newest first, with the chain's limit and offset; nullopt on failure or
  /// when an earlier statement of the chain failed (then nothing is sent).
  std::optional<std::vector<models::MonkeyTask>> Page(
      core::SourceLocation loc = core::SourceLocation::current());
  /// The first failure of the chain; empty when none.
  const core::Error& error() const { return error_; }

  /// Sets the row limit (written when above 0).
  void SetLimit(std::int64_t limit) { limit_ = limit; }
  /// Sets the row offset (written when above 0; below 0 becomes 0).
  void SetOffset(std::int64_t offset) { offset_ = offset < 0 ? 0 : offset; }
  /// The text the page query sends, e.g. "SELECT * FROM `monkey_task` ORDER BY id desc LIMIT 10".
  std::string PageStatement() const;

 private:
  Conn* conn_;
  std::int64_t limit_ = 0;
  std::int64_t offset_ = 0;
  core::Error error_;
};

/// Paging: limit = page_size, offset = page_size * (page_index - 1) in wrapping 64-bit
/// arithmetic (pages from 1). Returns q for chaining.
TaskQuery& SetPageQuery(TaskQuery& q, std::int64_t page_index, std::int64_t page_size);

/// Keyset page on the primary key: at most `limit` tasks with an id below before_id (every
/// task when nullopt), highest id first, in one prepared statement. Fails with the server's
/// failure.
core::Result<std::vector<models::MonkeyTask>> RecentTasks(
    Conn& conn, std::optional<std::int64_t> before_id, std::int64_t limit,
    core::SourceLocation loc = core::SourceLocation::current());

/// The tasks with these ids that exist, highest id first, in one prepared statement on the
/// primary key (no statement for an empty list). Fails with the server's failure.
core::Result<std::vector<models::MonkeyTask>> TasksByIds(
    Conn& conn, std::span<const std::int64_t> ids,
    core::SourceLocation loc = core::SourceLocation::current());

/// What the task table's index and the server's statistics tell without reading the rows.
struct TaskTableFigures {
  std::optional<std::int64_t> newest_id;  ///< MAX(id); nullopt for an empty table
  std::int64_t estimated_rows = 0;        ///< the statistics' row estimate (InnoDB's is rough)
};

/// Reads the newest id (an index lookup) and the row estimate of the table statistics, in one
/// statement; never counts the rows. Fails with the server's failure.
core::Result<TaskTableFigures> ReadTaskTableFigures(
    Conn& conn, core::SourceLocation loc = core::SourceLocation::current());

}  // namespace dbsql
