#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/db.hpp"
#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"

namespace dbsql {

/// Where a crash happened in its monkey run, and what the device logged around it: one row per
/// task, signature and device, from the first report that carried it.
inline constexpr std::string_view kOccurrenceTable = "monkey_crash_occurrence";
/// What each replay task replays, and how it went.
inline constexpr std::string_view kReplayTable = "monkey_crash_replay";
/// The runs of a replay task that hit the replayed signature.
inline constexpr std::string_view kReplayHitTable = "monkey_crash_replay_hit";
/// The distinct activities a task's runs started, per device.
inline constexpr std::string_view kActivityTable = "monkey_task_activity";
/// The activities a task's package declares, when the runner could read them.
inline constexpr std::string_view kManifestTable = "monkey_task_manifest";

/// The run a crash came from: the monkey round, its seed and the event it happened at.
struct Occurrence {
  std::int64_t task_id = 0;
  std::string signature;
  std::string device;
  std::int64_t seed = 0;
  std::int64_t round = 0;
  std::int64_t event_index = 0;
  std::int64_t throttle = 0;
  std::int64_t events = 0;
  std::string model;
  std::string sdk;
  std::string evidence;
  /// The evidence's size in bytes (reads that leave the evidence out still give it).
  std::int64_t evidence_bytes = 0;
};

/// Stores the occurrence unless the task's signature on that device has one already; gives
/// whether it was stored. Creates the tables on first use.
core::Result<bool> AddOccurrence(Conn& conn, const Occurrence& o,
                                 core::SourceLocation loc = core::SourceLocation::current());

/// The occurrences of a task, without their evidence (which stays empty); none while the
/// table does not exist.
core::Result<std::vector<Occurrence>> TaskOccurrences(
    Conn& conn, std::int64_t task_id, core::SourceLocation loc = core::SourceLocation::current());

/// One occurrence with its evidence; nullopt when there is none.
core::Result<std::optional<Occurrence>> FindOccurrence(
    Conn& conn, std::int64_t task_id, std::string_view signature, std::string_view device,
    core::SourceLocation loc = core::SourceLocation::current());

/// The first occurrence of a task's signature that has a seed (by device name when several
/// devices have one and `device` is empty); nullopt when there is none.
core::Result<std::optional<Occurrence>> FirstOccurrence(
    Conn& conn, std::int64_t task_id, std::string_view signature,
    core::SourceLocation loc = core::SourceLocation::current());

/// A replay task: what it replays and where it stands.
struct Replay {
  std::int64_t replay_task_id = 0;
  std::int64_t task_id = 0;
  std::string package_name;
  std::string signature;
  std::string device;
  std::int64_t seed = 0;
  std::int64_t throttle = 0;
  std::int64_t events = 0;
  std::string model;
  std::string sdk;
  std::int64_t runs = 0;
  /// "pending" (created), "waiting" (its runner waits for a device), "done", "failed".
  std::string state;
  std::string note;
  std::int64_t runs_done = 0;
  std::int64_t reproduced = 0;
  std::int64_t created = 0;
  std::int64_t ended = 0;
};

/// Records a new replay task (state "pending").
core::Error AddReplay(Conn& conn, const Replay& r,
                      core::SourceLocation loc = core::SourceLocation::current());

/// The replay of a replay task; nullopt when the task replays nothing.
core::Result<std::optional<Replay>> FindReplay(
    Conn& conn, std::int64_t replay_task_id,
    core::SourceLocation loc = core::SourceLocation::current());

/// Counts a run of a replay task that hit its signature (once per run).
core::Error AddReplayHit(Conn& conn, std::int64_t replay_task_id, std::int64_t run,
                         core::SourceLocation loc = core::SourceLocation::current());

/// Notes that the replay's runner waits for a device, and why; only while it is not ended.
core::Error NoteReplayWaiting(Conn& conn, std::int64_t replay_task_id, std::string_view note,
                              core::SourceLocation loc = core::SourceLocation::current());

/// Ends a replay: "done" after `runs_done` runs, reproduced counted from its hits of runs 1 to
/// runs_done; "failed" with a note. A replay ends once; gives false when it had ended already.
core::Result<bool> EndReplay(Conn& conn, std::int64_t replay_task_id, bool done,
                             std::int64_t runs_done, std::string_view note, std::int64_t ended,
                             core::SourceLocation loc = core::SourceLocation::current());

/// The last ended ("done") replay of each signature of a task, by signature.
core::Result<std::vector<Replay>> TaskReplays(
    Conn& conn, std::int64_t task_id, core::SourceLocation loc = core::SourceLocation::current());

/// The signatures of a package whose last done replay reproduced nothing.
core::Result<std::vector<std::string>> FlakySignatures(
    Conn& conn, std::string_view package_name,
    core::SourceLocation loc = core::SourceLocation::current());

/// Adds the activities a device of the task reached (those it had are kept), and the package's
/// declared activities when `declared` is given.
core::Error AddActivities(Conn& conn, std::int64_t task_id, std::string_view package_name,
                          std::string_view device, const std::vector<std::string>& activities,
                          const std::optional<std::vector<std::string>>& declared,
                          core::SourceLocation loc = core::SourceLocation::current());

/// One activity a device of a task reached.
struct ActivityRow {
  std::string device;
  std::string activity;
};

/// The activities of a task, by device then name; none while the table does not exist.
core::Result<std::vector<ActivityRow>> TaskActivities(
    Conn& conn, std::int64_t task_id, core::SourceLocation loc = core::SourceLocation::current());

/// The declared activities of a task's package; nullopt when none were read.
core::Result<std::optional<std::vector<std::string>>> DeclaredActivities(
    Conn& conn, std::int64_t task_id, core::SourceLocation loc = core::SourceLocation::current());

/// The package's last task before `task_id` that reached activities and finished; 0 when none.
core::Result<std::int64_t> PreviousActivityTask(
    Conn& conn, std::string_view package_name, std::int64_t task_id,
    core::SourceLocation loc = core::SourceLocation::current());

/// The CREATE TABLE IF NOT EXISTS statements of these tables.
std::vector<std::string> ReplayTableStatements();

}  // namespace dbsql
