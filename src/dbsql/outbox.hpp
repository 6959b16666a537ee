#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/db.hpp"
#include "models/monkey_task.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/sql/db.hpp"

namespace dbsql {

/// The webhook outbox: one row per delivery of an event to a hook, created by the first write.
inline constexpr std::string_view kOutboxTable = "monkey_webhook_delivery";

/// A delivery's state: waiting for a (further) try, answered with 2xx, or given up.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";

/// A delivery to add, written in the transaction of what caused it.
struct OutboxRow {
  std::string delivery_id;
  std::string hook;
  std::string event;
  std::int64_t task_id = 0;
  std::string body;
  std::int64_t created = 0;  ///< Unix seconds
  std::int64_t due_ms = 0;   ///< Unix milliseconds of the first try
};
using OutboxRows = std::vector<OutboxRow>;

/// CREATE TABLE IF NOT EXISTS of the outbox.
core::Error EnsureOutboxTable(Conn& conn,
                              core::SourceLocation loc = core::SourceLocation::current());

/// Adds the rows inside a transaction; fails with the first failure.
core::Error AddOutboxRows(sql::Transaction& tx, std::span<const OutboxRow> rows,
                          const core::SourceLocation& loc);

/// The task save with the rows in the same transaction: the update of every column, then the
/// rows. When no row changed (the row is gone), the rows stay stored and the task save's
/// lookup and insert follow. Creates the outbox when it does not exist; an aborted transaction
/// is issued again, as a plain save's is.
core::Error SaveTaskWithOutbox(Conn& conn, models::MonkeyTask& task, std::span<const OutboxRow> rows,
                               core::SourceLocation loc = core::SourceLocation::current());

/// A delivery claimed for a try.
struct ClaimedDelivery {
  std::int64_t id = 0;
  std::string delivery_id;
  std::string hook;
  std::string event;
  std::int64_t tries = 0;
  std::int64_t created = 0;
  std::string body;
};

/// Claims up to `limit` pending deliveries of these hooks that are due at `now_ms` and not
/// claimed by anyone until then, under `claim` (unique to the caller's batch) until
/// `claim_until_ms`; gives them oldest due first. None (no failure) while the outbox does not
/// exist.
core::Result<std::vector<ClaimedDelivery>> ClaimDeliveries(
    Conn& conn, std::span<const std::string> hooks, std::string_view claim, std::int64_t now_ms,
    std::int64_t claim_until_ms, std::int64_t limit,
    core::SourceLocation loc = core::SourceLocation::current());

/// The outcome of one try of a claimed delivery.
struct TryResult {
  std::string state;         ///< kPending (try again at due_ms), kDelivered or kFailed
  std::int64_t due_ms = 0;   ///< the next try, for kPending
  std::int64_t tried = 0;    ///< Unix seconds of the try
  std::int64_t status = 0;   ///< the answer's HTTP status, 0 for none
  std::string error;         ///< why it did not count as delivered; empty when it did
};

/// Records a try and lets go of the claim, if the claim is still the caller's; gives whether it
/// was (false: the claim had expired and another host took the delivery).
core::Result<bool> FinishTry(Conn& conn, std::int64_t id, std::string_view claim,
                             const TryResult& result,
                             core::SourceLocation loc = core::SourceLocation::current());

/// A delivery as the deliveries list shows it (without its body).
struct DeliveryView {
  std::int64_t id = 0;
  std::string delivery_id;
  std::string hook;
  std::string event;
  std::int64_t task_id = 0;
  std::string state;
  std::int64_t tries = 0;
  std::int64_t created = 0;
  std::int64_t due_ms = 0;
  std::int64_t last_try = 0;
  std::int64_t last_status = 0;
  std::string last_error;
};

/// At most `limit` deliveries with an id below before_id (all when nullopt), newest first. None
/// while the outbox does not exist.
core::Result<std::vector<DeliveryView>> RecentDeliveries(
    Conn& conn, std::optional<std::int64_t> before_id, std::int64_t limit,
    core::SourceLocation loc = core::SourceLocation::current());

/// The pending deliveries and the due time of the oldest one due at now_ms (nullopt: none).
struct OutboxFigures {
  std::int64_t pending = 0;
  std::optional<std::int64_t> oldest_due_ms;
};

/// Reads the figures of the pending deliveries; zero while the outbox does not exist.
core::Result<OutboxFigures> ReadOutboxFigures(
    Conn& conn, std::int64_t now_ms, core::SourceLocation loc = core::SourceLocation::current());

}  // namespace dbsql
