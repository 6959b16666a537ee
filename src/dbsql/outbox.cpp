/*
 * Keeps webhook deliveries in a table that serves as a queue between hosts. SaveTaskWithOutbox
 * commits new rows together with the task change that caused them. A sender then takes due rows
 * with ClaimDeliveries, which marks them with its claim and an expiry time, and reports each try
 * with FinishTry, which writes only while that claim is still on the row. A claim that is never
 * finished runs out, and the row can be claimed again. The reading functions treat a missing table
 * as an empty queue.
 */
#include "dbsql/outbox.hpp"

#include <array>
#include <charconv>

#include "platform/sql/record.hpp"

namespace dbsql {
namespace {

using models::MonkeyTask;

// The claim reads pending rows by due time (state_due); the list reads by id.
constexpr std::string_view kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS `monkey_webhook_delivery` ("
    "`id` bigint NOT NULL AUTO_INCREMENT, "
    "`delivery_id` varchar(64) CHARACTER SET ascii NOT NULL, "
    "`hook` varchar(64) NOT NULL, "
    "`event` varchar(32) CHARACTER SET ascii NOT NULL, "
    "`task_id` bigint NOT NULL, "
    "`state` varchar(16) CHARACTER SET ascii NOT NULL, "
    "`tries` bigint NOT NULL DEFAULT 0, "
    "`created` bigint NOT NULL, "
    "`due_ms` bigint NOT NULL, "
    "`claim` varchar(128) CHARACTER SET ascii NOT NULL DEFAULT '', "
    "`claim_until_ms` bigint NOT NULL DEFAULT 0, "
    "`last_try` bigint NOT NULL DEFAULT 0, "
    "`last_status` bigint NOT NULL DEFAULT 0, "
    "`last_error` varchar(1024) NOT NULL DEFAULT '', "
    "`body` mediumtext NOT NULL, "
    "PRIMARY KEY (`id`), "
    "UNIQUE KEY `delivery_id` (`delivery_id`), "
    "KEY `state_due` (`state`, `due_ms`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The columns not named here take their defaults. `claim_until_ms` starts at 0, so a new row can
// be claimed as soon as it is due.
constexpr std::string_view kInsert =
    "INSERT INTO `monkey_webhook_delivery` (`delivery_id`, `hook`, `event`, `task_id`, `state`, "
    "`created`, `due_ms`, `body`) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?)";

std::int64_t Int(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

std::string Text(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// One try of the save with its rows; gives the update's changed rows.
core::Result<std::int64_t> TrySave(Conn& conn, const MonkeyTask& task,
                                   std::span<const OutboxRow> rows,
                                   const core::SourceLocation& loc) {
  auto tx = conn.db()->Begin();
  if (!tx) return tx.error();
  const sql::Statement update = MonkeyTask::Columns().Update(task);
  auto changed = tx->Exec(update.text, update.values, loc);
  // An update that changed no row is not an error here, so the outbox rows are added and committed
  // in that case too; the caller sees it from the returned count.
  core::Error err = changed ? AddOutboxRows(*tx, rows, loc) : changed.error();
  if (!err) err = tx->Commit();
  if (err) {
    // A failed rollback is joined to the first error, so the cause of the failure is not lost.
    if (auto rollback = tx->Rollback()) return err.Join(rollback);
    return err;
  }
  return changed->rows_affected;
}

}  // namespace

core::Error EnsureOutboxTable(Conn& conn, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  auto done = conn.db()->Exec(kCreateOutbox, {}, loc);
  return done ? core::Error() : done.error();
}

// Stops at the first failure and leaves the rows already added in the transaction, so the caller
// must roll back, as TrySave does.
core::Error AddOutboxRows(sql::Transaction& tx, std::span<const OutboxRow> rows,
                          const core::SourceLocation& loc) {
  for (const OutboxRow& r : rows) {
    // Seven values in the order of the placeholders of kInsert; the state is a literal in the
    // statement.
    const std::array<sql::Value, 7> values{r.delivery_id, r.hook,   r.event, r.task_id,
                                           r.created,     r.due_ms, r.body};
    auto added = tx.Exec(kInsert, values, loc);
    if (!added) return added.error();
  }
  return {};
}

core::Error SaveTaskWithOutbox(Conn& conn, MonkeyTask& task, std::span<const OutboxRow> rows,
                               core::SourceLocation loc) {
  if (!conn) return ClosedError();
  // Done once before the loop, so that every attempt writes the same task.
  MonkeyTask::Columns().FillUpdateTimes(task, sql::NowUnixSeconds());
  bool created = false;
  for (int attempt = 0;; ++attempt) {
    auto changed = TrySave(conn, task, rows, loc);
    if (changed) {
      if (*changed > 0) return {};
      // The row is gone (or nothing differed): the plain save decides, as it would alone.
      return SaveTask(conn, task, loc);
    }
    // The error does not say here which table is missing. The flag allows one creation, so a
    // missing task table ends in an error, not in an endless loop. The CREATE runs after TrySave
    // has ended its transaction, since in MySQL it would commit an open one.
    if (IsMissingTable(changed.error()) && !created) {
      created = true;
      if (auto err = EnsureOutboxTable(conn, loc)) return err;
      continue;
    }
    // An aborted transaction left nothing behind, so it can be issued again whole. Other errors
    // return at once, and `attempt` bounds the repeats.
    if (changed.error().Kind() != core::ErrorKind::kTransactionAborted ||
        attempt >= sql::kAbortedTransactionRetries) {
      return changed.error();
    }
    sql::PauseBeforeRetry(attempt + 1, sql::kAbortedTransactionPause);
  }
}

// One UPDATE picks and marks the rows, so two hosts claiming at once cannot both get a row; the
// SELECT then finds the batch by its claim. A claim value used twice would also bring back the
// unfinished rows of the earlier batch.
core::Result<std::vector<ClaimedDelivery>> ClaimDeliveries(
    Conn& conn, std::span<const std::string> hooks, std::string_view claim, std::int64_t now_ms,
    std::int64_t claim_until_ms, std::int64_t limit, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  std::vector<ClaimedDelivery> out;
  // Without hooks the statement would contain `IN ()`, which MySQL rejects.
  if (hooks.empty()) return out;
  std::string text =
      "UPDATE `monkey_webhook_delivery` SET `claim` = ?, `claim_until_ms` = ? "
      "WHERE `state` = 'pending' AND `due_ms` <= ? AND `claim_until_ms` <= ? AND `hook` IN (";
  // The order follows the placeholders: claim, expiry, then `now_ms` for the due time and again
  // for the old claim's expiry; the hooks and the limit are appended after them. A claim until
  // 5000 blocks others at 4999 and no longer at 5000.
  std::vector<sql::Value> values{std::string(claim), claim_until_ms, now_ms, now_ms};
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    text += i == 0 ? "?" : ",?";
    values.emplace_back(hooks[i]);
  }
  // The order applies to the UPDATE's limit, so the deliveries due longest are taken first.
  text += ") ORDER BY `due_ms`, `id` LIMIT ?";
  values.emplace_back(limit);
  auto claimed = conn.db()->Exec(text, values, loc);
  if (!claimed) {
    if (IsMissingTable(claimed.error())) return out;
    return claimed.error();
  }
  if (claimed->rows_affected == 0) return out;
  const std::array<sql::Value, 1> key{std::string(claim)};
  auto rs = conn.db()->Query(
      "SELECT `id`, `delivery_id`, `hook`, `event`, `tries`, `created`, `body` FROM "
      "`monkey_webhook_delivery` WHERE `claim` = ? AND `state` = 'pending' ORDER BY `due_ms`, `id`",
      key, sql::RowCount::kCounted, loc);
  if (!rs) return rs.error();
  for (const auto& row : rs->rows) {
    if (row.size() < 7) continue;
    out.push_back({Int(row[0]), Text(row[1]), Text(row[2]), Text(row[3]), Int(row[4]), Int(row[5]),
                   Text(row[6])});
  }
  return out;
}

// The claim in the WHERE clause decides. If another sender has claimed the row since, nothing is
// written and the result is false. A claim that ran out but was not taken over still matches, so
// its try is recorded.
core::Result<bool> FinishTry(Conn& conn, std::int64_t id, std::string_view claim,
                             const TryResult& r, core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 7> values{r.state, r.due_ms, r.tried, r.status,
                                         r.error, id,       std::string(claim)};
  // Clearing the claim makes a row that stays pending available again at its new `due_ms`. The
  // server adds to `tries`, so a matched row always changes and the affected count tells whether
  // the claim matched.
  auto done = conn.db()->Exec(
      "UPDATE `monkey_webhook_delivery` SET `state` = ?, `tries` = `tries` + 1, `due_ms` = ?, "
      "`last_try` = ?, `last_status` = ?, `last_error` = ?, `claim` = '', `claim_until_ms` = 0 "
      "WHERE `id` = ? AND `claim` = ?",
      values, loc);
  if (!done) return done.error();
  return done->rows_affected > 0;
}

// Pages by id, not by offset, so new deliveries do not shift later pages. If a page ends at id 71,
// passing 71 as before_id continues with the next lower id.
core::Result<std::vector<DeliveryView>> RecentDeliveries(Conn& conn,
                                                         std::optional<std::int64_t> before_id,
                                                         std::int64_t limit,
                                                         core::SourceLocation loc) {
  if (!conn) return ClosedError();
  constexpr std::string_view kColumns =
      "SELECT `id`, `delivery_id`, `hook`, `event`, `task_id`, `state`, `tries`, `created`, "
      "`due_ms`, `last_try`, `last_status`, `last_error` FROM `monkey_webhook_delivery` ";
  // Only a starting value; both branches replace it before it is read.
  core::Result<sql::ResultSet> rs = core::Error();
  if (before_id) {
    const std::array<sql::Value, 2> values{*before_id, limit};
    rs = conn.db()->Query(std::string(kColumns) + "WHERE `id` < ? ORDER BY `id` DESC LIMIT ?",
                          values, sql::RowCount::kCounted, loc);
  } else {
    const std::array<sql::Value, 1> values{limit};
    rs = conn.db()->Query(std::string(kColumns) + "ORDER BY `id` DESC LIMIT ?", values,
                          sql::RowCount::kCounted, loc);
  }
  std::vector<DeliveryView> out;
  if (!rs) {
    if (IsMissingTable(rs.error())) return out;
    return rs.error();
  }
  for (const auto& row : rs->rows) {
    if (row.size() < 12) continue;
    out.push_back({Int(row[0]), Text(row[1]), Text(row[2]), Text(row[3]), Int(row[4]),
                   Text(row[5]), Int(row[6]), Int(row[7]), Int(row[8]), Int(row[9]), Int(row[10]),
                   Text(row[11])});
  }
  return out;
}

// Counts every pending row, claimed or not yet due, while the minimum looks only at due ones. With
// `now_ms` 1000 and due times 400, 900 and 1500 the figures are 3 pending and 400 as the oldest.
core::Result<OutboxFigures> ReadOutboxFigures(Conn& conn, std::int64_t now_ms,
                                              core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 1> values{now_ms};
  auto rs = conn.db()->Query(
      "SELECT COUNT(*), MIN(CASE WHEN `due_ms` <= ? THEN `due_ms` END) FROM "
      "`monkey_webhook_delivery` WHERE `state` = 'pending'",
      values, sql::RowCount::kCounted, loc);
  OutboxFigures figures;
  if (!rs) {
    if (IsMissingTable(rs.error())) return figures;
    return rs.error();
  }
  if (rs->rows.empty() || rs->rows[0].size() < 2) return figures;
  figures.pending = Int(rs->rows[0][0]);
  // MIN is NULL when no pending row is due. Int would turn that into 0, a due time in 1970, so the
  // field is left unset.
  if (rs->rows[0][1]) figures.oldest_due_ms = Int(rs->rows[0][1]);
  return figures;
}

}  // namespace dbsql
