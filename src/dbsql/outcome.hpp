#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/db.hpp"
#include "models/monkey_task_outcome.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"

namespace dbsql {

/// A task's outcome and cancel request, one row per task, created by the first write.
inline constexpr std::string_view kOutcomeTable = "monkey_task_outcome";

/// The task's row; nullopt when it has none (or the table does not exist yet).
core::Result<std::optional<models::MonkeyTaskOutcome>> FindOutcome(
    Conn& conn, std::int64_t task_id, core::SourceLocation loc = core::SourceLocation::current());

/// Stores the result, reason, simulated flag, devices and post time of `outcome` (its cancel
/// request stays as stored). Creates the table when the server says it does not exist.
core::Error SaveOutcome(Conn& conn, const models::MonkeyTaskOutcome& outcome,
                        core::SourceLocation loc = core::SourceLocation::current());

/// Records a cancel request at `now_ms` unless one is stored already. Gives true for the first
/// request of the task, false for a repeat. Creates the table when need be.
core::Result<bool> RequestCancel(Conn& conn, std::int64_t task_id, std::int64_t now_ms,
                                 core::SourceLocation loc = core::SourceLocation::current());

/// A host that holds devices of a task in the devices inventory.
struct TaskHost {
  std::string host;
  std::int64_t scan_seconds = 0;  ///< 0 when the host has no row
  std::int64_t last_scan = 0;
};

/// The hosts whose devices the inventory shows leased to the task; none while the device
/// tables do not exist.
core::Result<std::vector<TaskHost>> TaskHosts(
    Conn& conn, std::int64_t task_id, core::SourceLocation loc = core::SourceLocation::current());

/// Sends the table's CREATE TABLE IF NOT EXISTS: for a writer whose reads must not fail on a
/// table that no one has made yet. Fails with the server's failure.
core::Error EnsureOutcomeTable(Conn& conn,
                               core::SourceLocation loc = core::SourceLocation::current());

/// The CREATE TABLE IF NOT EXISTS statement of the outcome table.
std::string OutcomeTableStatement();

}  // namespace dbsql
