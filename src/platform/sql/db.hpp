#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/sql/dsn.hpp"
#include "platform/sql/value.hpp"

namespace sql {

class ServerConn;

/// One result row: a text per column, nullopt for SQL NULL.
using Row = std::vector<std::optional<std::string>>;

/// What the client reports about a result column's type.
struct ColumnMeta {
  std::string name;
  /// Set for decimal, floating-point and date/time columns only.
  std::optional<std::int64_t> precision;
};

/// The rows of a query with their column names, in the order received.
struct ResultSet {
  std::vector<ColumnMeta> columns;
  std::vector<Row> rows;
  /// The index of the column with this exact name, or -1.
  int ColumnIndex(std::string_view name) const;
};

/// What a statement without result rows reports.
struct ExecResult {
  std::int64_t rows_affected = 0;  ///< changed rows, not matched rows
  std::int64_t last_insert_id = 0;
};

/// Whether the statement log shows the number of rows read ("-" when not counted).
enum class RowCount { kCounted, kNotCounted };

/// Unix seconds from the layer's clock: now rounded to the millisecond, fraction dropped.
std::int64_t NowUnixSeconds();
/// Replaces the layer's clock (an empty function restores the system clock). For tests.
void SetClockForTest(std::function<std::int64_t()> clock);
/// Sleeps before try number `attempt` (from 1) of an aborted transaction: base * attempt,
/// plus a random part below base. Blocks the calling thread.
void PauseBeforeRetry(int attempt, std::chrono::milliseconds base);

class Transaction;

/// A handle on a pool of server connections opened from one data source name. Server
/// connections are opened on demand and reused; a broken one is dropped and the next
/// statement opens a fresh one. Use a handle from one thread at a time.
class Db {
 public:
  /// Parses the DSN, opens the first server connection, learns the version with
  /// "SELECT VERSION()" and pings. Fails (after logging the open-failure entry at `loc`)
  /// on a malformed DSN (before any network traffic) or any failure of those steps.
  static core::Result<std::unique_ptr<Db>> Open(
      std::string_view dsn, core::SourceLocation loc = core::SourceLocation::current());
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  /// Sends a statement without result rows: prepared when values are given, plain text
  /// otherwise. Logged when it fails or is slow; fails with "Error <n>: <message>" for a
  /// server error or the client's own text.
  core::Result<ExecResult> Exec(std::string_view text, std::span<const Value> values = {},
                                core::SourceLocation loc = core::SourceLocation::current());
  /// Sends a query and reads all its rows; as Exec for sending, logging and failures.
  core::Result<ResultSet> Query(std::string_view text, std::span<const Value> values = {},
                                RowCount count = RowCount::kCounted,
                                core::SourceLocation loc = core::SourceLocation::current());
  /// Starts a transaction with "START TRANSACTION" on a server connection of its own.
  core::Result<Transaction> Begin();

  /// The server's version text as "SELECT VERSION()" gave it.
  const std::string& Version() const { return version_; }
  /// True when the version names a MariaDB server.
  bool IsMariaDb() const;
  /// False for version-5 servers other than 5.6 and 5.7, which lack date-time precisions.
  bool ReadsDatetimePrecision() const;

 private:
  friend class Transaction;
  explicit Db(Dsn dsn);
  core::Result<std::unique_ptr<ServerConn>> Acquire();
  void Release(std::unique_ptr<ServerConn> conn);
  // One statement on a pooled connection, logged: rows are read into `rows` (a query) or the
  // counts into `exec` (a statement); `count` decides the row figure of the log entry.
  core::Error Send(std::string_view text, std::span<const Value> values, ResultSet* rows,
                   ExecResult* exec, RowCount count, const core::SourceLocation& loc);

  Dsn dsn_;
  std::vector<std::unique_ptr<ServerConn>> idle_;
  std::string version_;
};

/// A transaction on one server connection of a pool; rolls back in its destructor unless
/// Commit or Rollback ran. Must not outlive its Db.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  /// As Db::Exec, inside the transaction.
  core::Result<ExecResult> Exec(std::string_view text, std::span<const Value> values = {},
                                core::SourceLocation loc = core::SourceLocation::current());
  /// As Db::Query, inside the transaction (rows counted in the log).
  core::Result<ResultSet> Query(std::string_view text, std::span<const Value> values = {},
                                core::SourceLocation loc = core::SourceLocation::current());
  /// Sends "COMMIT"; fails with the server's or client's failure.
  core::Error Commit();
  /// Sends "ROLLBACK"; fails with the server's or client's failure.
  core::Error Rollback();

 private:
  friend class Db;
  Transaction(Db* db, std::unique_ptr<ServerConn> conn);
  core::Error Finish(std::string_view text);

  Db* db_;
  std::unique_ptr<ServerConn> conn_;
};

}  // namespace sql
