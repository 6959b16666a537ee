#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/db.hpp"
#include "dbsql/outbox.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"

namespace dbsql {

/// The per-device table of crash reports, created by the first report.
inline constexpr std::string_view kCrashTable = "monkey_task_crash";
/// The per-package summary of problems, kept beside it by the same reports.
inline constexpr std::string_view kProblemTable = "monkey_crash_problem";
/// The number of problems of each package.
inline constexpr std::string_view kPackageTable = "monkey_crash_package";

/// One crash report to add: `count` occurrences of one signature on one device of a task.
struct CrashReport {
  std::int64_t task_id = 0;
  std::string package_name;
  std::string signature;
  std::string device;
  std::string kind;
  std::string process;
  std::string exception;
  std::string title;
  /// Stored with the first occurrence only.
  std::string text;
  std::int64_t count = 1;
  /// Unix seconds of the report.
  std::int64_t seen = 0;
  /// Written in the same transaction when the report finds a problem new for the package.
  OutboxRows outbox_if_new;
};

/// Adds a report in one transaction: the device's row of the task gets `count` more (or is
/// stored with it), the package's problem row likewise, and a new problem counts for the
/// package (with the report's outbox rows). Creates the tables (CREATE TABLE IF NOT EXISTS) when the server says they do not
/// exist, and tries again; an aborted transaction is issued again a few times. Gives the device
/// row's count after the add.
core::Result<std::int64_t> AddCrash(Conn& conn, const CrashReport& report,
                                    core::SourceLocation loc = core::SourceLocation::current());

/// One device's row of a task's problem, without its text.
struct CrashDeviceRow {
  std::string signature;
  std::string device;
  std::string kind;
  std::string process;
  std::string exception;
  std::string title;
  std::int64_t count = 0;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

/// The device rows of a task, by signature then first seen; none while the table does not exist.
core::Result<std::vector<CrashDeviceRow>> TaskCrashRows(
    Conn& conn, std::int64_t task_id, core::SourceLocation loc = core::SourceLocation::current());

/// The stored text of the first occurrence of a task's signature; empty when there is none.
core::Result<std::string> CrashText(Conn& conn, std::int64_t task_id, std::string_view signature,
                                    core::SourceLocation loc = core::SourceLocation::current());

/// How many tasks of the package before `task_id` had the signature, and the first of them (0).
struct KnownIn {
  std::int64_t tasks = 0;
  std::int64_t first_task_id = 0;
};

/// The earlier tasks of the package with this signature, from the package index of the crash
/// table (never from monkey_task).
core::Result<KnownIn> EarlierTasks(Conn& conn, std::string_view package_name,
                                   std::string_view signature, std::int64_t task_id,
                                   core::SourceLocation loc = core::SourceLocation::current());

/// One problem of a package across its tasks.
struct PackageProblem {
  std::string signature;
  std::string kind;
  std::string process;
  std::string exception;
  std::string title;
  std::int64_t tasks = 0;
  std::int64_t count = 0;
  std::int64_t first_task_id = 0;
  std::int64_t last_task_id = 0;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

/// The number of distinct problems of a package (one key lookup); 0 while the table does not
/// exist.
core::Result<std::int64_t> CountPackageProblems(
    Conn& conn, std::string_view package_name,
    core::SourceLocation loc = core::SourceLocation::current());

/// One page of a package's problems, most recently seen first; limit <= 0 reads all, from
/// offset (below 0 reads from 0). None while the table does not exist.
core::Result<std::vector<PackageProblem>> PackageProblems(
    Conn& conn, std::string_view package_name, std::int64_t limit, std::int64_t offset,
    core::SourceLocation loc = core::SourceLocation::current());

/// The CREATE TABLE IF NOT EXISTS statements of the crash, problem and package tables.
std::vector<std::string> CrashTableStatements();

}  // namespace dbsql
