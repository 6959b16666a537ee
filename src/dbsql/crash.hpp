#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/db.hpp"
#include "dbsql/outbox.hpp"
#include "models/monkey_crash.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"

namespace dbsql {

/// The per-device table of crash reports, created by the first report.
inline constexpr std::string_view kCrashTable = "monkey_task_crash";
/// The per-package summary of problems, kept beside it by the same reports.
inline constexpr std::string_view kProblemTable = "monkey_crash_problem";
/// The number of problems of each package.
inline constexpr std::string_view kPackageTable = "monkey_crash_package";

/// What one task may hold: distinct signatures, and devices of one signature.
struct CrashBounds {
  std::int64_t max_problems = 200;
  std::int64_t max_devices = 64;
};

/// An add's outcome: the device row's count after it, or the bound that refused it (nothing
/// written).
struct AddedCrash {
  enum class Refused { kNone, kProblems, kDevices };
  std::int64_t count = 0;
  Refused refused = Refused::kNone;
};

/// Adds a report (`Count` occurrences of one signature on one device of a task, seen from
/// FirstSeen to LastSeen; Text stored with the first occurrence only) in one transaction: the
/// device's row of the task gets `Count` more (or is stored with it), the package's problem row
/// likewise, and a new problem counts for the package. Creates the tables (CREATE TABLE IF NOT
/// EXISTS) when the server says they do not exist, and tries again; an aborted transaction is
/// issued again a few times. A new signature beyond the task's `max_problems`, or a new device
/// of a signature beyond `max_devices`, is refused inside the same transaction (the task's
/// monkey_task row locked first, so concurrent reports cannot pass a bound together).
core::Result<AddedCrash> AddCrash(Conn& conn, const models::MonkeyTaskCrash& report,
                                  CrashBounds bounds = {},
                                  core::SourceLocation loc = core::SourceLocation::current());
/// AddCrash that also stores `outbox_if_new` in its transaction when the report finds a problem
/// new for the package (creating the outbox when it does not exist); a refused report stores
/// none of them.
core::Result<AddedCrash> AddCrash(Conn& conn, const models::MonkeyTaskCrash& report,
                                  CrashBounds bounds, std::span<const OutboxRow> outbox_if_new,
                                  core::SourceLocation loc = core::SourceLocation::current());

/// The stored text of a signature's first device row of the task (by first seen, then device),
/// with that device; none when the task has no such signature (or the table does not exist).
struct ProblemText {
  std::string device;
  std::string text;
};
core::Result<std::optional<ProblemText>> ReadProblemText(
    Conn& conn, std::int64_t task_id, std::string_view signature,
    core::SourceLocation loc = core::SourceLocation::current());

/// What a task's crash view needs, in three statements whatever the number of problems: the
/// task's device rows, the head (8 KiB) of each signature's first stored text, and its earlier
/// tasks of `package_name` (from the package index of the crash table, never from
/// monkey_task). Empty while the table does not exist.
core::Result<models::TaskCrashes> ReadTaskCrashes(
    Conn& conn, std::int64_t task_id, std::string_view package_name,
    core::SourceLocation loc = core::SourceLocation::current());

/// The number of distinct problems of a package (one key lookup); 0 while the table does not
/// exist.
core::Result<std::int64_t> CountPackageProblems(
    Conn& conn, std::string_view package_name,
    core::SourceLocation loc = core::SourceLocation::current());

/// One page of a package's problems, most recently seen first, without their PackageName;
/// limit <= 0 reads all, from offset (below 0 reads from 0). None while the table does not
/// exist.
core::Result<std::vector<models::MonkeyCrashProblem>> PackageProblems(
    Conn& conn, std::string_view package_name, std::int64_t limit, std::int64_t offset,
    core::SourceLocation loc = core::SourceLocation::current());

/// How many tasks of the package before `before_task` had `signature`, and the first of them:
/// the `known` of one signature, for a problem that also goes by an older signature.
core::Result<models::KnownIn> EarlierTasksOf(
    Conn& conn, std::string_view package_name, std::string_view signature,
    std::int64_t before_task, core::SourceLocation loc = core::SourceLocation::current());

/// The CREATE TABLE IF NOT EXISTS statements of the crash, problem and package tables.
std::vector<std::string> CrashTableStatements();

}  // namespace dbsql
