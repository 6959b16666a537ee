#pragma once

#include <cstdint>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/table.hpp"

namespace sql {

/// Runs one statement of a write in a transaction of its own: START TRANSACTION, the
/// statement, then COMMIT, or ROLLBACK when it failed (both failures joined).
inline core::Result<ExecResult> ExecInTransaction(Db& db, const Statement& s,
                                                  core::SourceLocation loc) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  auto result = tx->Exec(s.text, s.values, loc);
  if (!result) return result.error().Join(tx->Rollback());
  if (auto err = tx->Commit()) return err;
  return result;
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
