#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/table.hpp"

namespace sql {

/// How many times a write whose transaction the server aborted (deadlock, or on a Galera
/// cluster a failed certification against a replicated write) is issued again, and the pause
/// before each new try: the base times the try's number, plus up to the base at random, so
/// that two writers that collided do not collide again in step.
inline constexpr int kAbortedTransactionRetries = 3;
inline constexpr std::chrono::milliseconds kAbortedTransactionPause{5};

/// Runs one statement of a write in a transaction of its own: START TRANSACTION, the
/// statement, then COMMIT, or ROLLBACK when it failed (both failures joined). A transaction
/// that the server aborted stored nothing, so it is issued again on a fresh transaction, at
/// most kAbortedTransactionRetries times; each try is sent and logged like the first. Fails
/// with the last try's failure.
inline core::Result<ExecResult> ExecInTransaction(Db& db, const Statement& s,
                                                  core::SourceLocation loc) {
  for (int attempt = 0;; ++attempt) {
    core::Error err;
    {
      auto tx = db.Begin();
      if (!tx) return tx.error();
      auto result = tx->Exec(s.text, s.values, loc);
      if (result) {
        err = tx->Commit();
        if (!err) return result;
      } else {
        err = result.error();
        // A failed rollback leaves the outcome unknown: answer it rather than try again.
        if (auto rollback = tx->Rollback()) return err.Join(rollback);
      }
    }
    if (err.Kind() != core::ErrorKind::kTransactionAborted ||
        attempt == kAbortedTransactionRetries) {
      return err;
    }
    PauseBeforeRetry(attempt + 1, kAbortedTransactionPause);
  }
}

/// Runs statements in order in one transaction, as ExecInTransaction runs one: all of them or
/// none are stored, and an aborted transaction is issued again as a whole. Fails with the first
/// failing statement's (and the rollback's) failure of the last try.
inline core::Error ExecAllInTransaction(Db& db, std::span<const Statement> statements,
                                        core::SourceLocation loc) {
  for (int attempt = 0;; ++attempt) {
    core::Error err;
    {
      auto tx = db.Begin();
      if (!tx) return tx.error();
      for (const Statement& s : statements) {
        auto result = tx->Exec(s.text, s.values, loc);
        if (!result) {
          err = result.error();
          break;
        }
      }
      if (!err) {
        err = tx->Commit();
        if (!err) return {};
      } else if (auto rollback = tx->Rollback()) {
        return err.Join(rollback);
      }
    }
    if (err.Kind() != core::ErrorKind::kTransactionAborted ||
        attempt == kAbortedTransactionRetries) {
      return err;
    }
    PauseBeforeRetry(attempt + 1, kAbortedTransactionPause);
  }
}

/// Inserts r with the table's insert statement in its own transaction. When a row was
/// inserted and r's auto-increment key is 0, the key is set to the last insert id. Fails with
/// the statement's (and the rollback's) failure; r then keeps its key.
template <class R>
core::Error InsertRecord(Db& db, const Table<R>& table, R& r, core::SourceLocation loc) {
  auto result = ExecInTransaction(db, table.Insert(r), loc);
  if (!result) return result.error();
  const Column<R>& key = table.PrimaryKey();
  if (result->rows_affected > 0 && result->last_insert_id > 0 && key.attrs.AutoIncrement() &&
      key.IsZero(r)) {
    key.Set(r, std::to_string(result->last_insert_id));
  }
  return {};
}

/// Updates r's row by its key with every column, in its own transaction; gives the number
/// of changed rows. Fails with the statement's (and the rollback's) failure.
template <class R>
core::Result<std::int64_t> UpdateRecord(Db& db, const Table<R>& table, const R& r,
                                        core::SourceLocation loc) {
  auto result = ExecInTransaction(db, table.Update(r), loc);
  if (!result) return result.error();
  return result->rows_affected;
}

/// Sends a query and reads every row into a fresh record, in the order received.
template <class R>
core::Result<std::vector<R>> QueryRecords(Db& db, const Table<R>& table, std::string_view text,
                                          std::span<const Value> values, core::SourceLocation loc) {
  auto rs = db.Query(text, values, RowCount::kCounted, loc);
  if (!rs) return rs.error();
  std::vector<R> out(rs->rows.size());
  for (std::size_t i = 0; i < rs->rows.size(); ++i) table.Scan(*rs, i, out[i]);
  return out;
}

}  // namespace sql
