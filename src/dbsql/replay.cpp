/*
 * Keeps the crash occurrences, replay tasks, replay hits and reached or declared activities of
 * monkey tasks in five MySQL tables. Inserts and updates go through Writing, which creates the
 * tables when the server reports one missing and then tries again; selects go through Reading,
 * which turns a missing table into an empty result. Rows come back as optional text cells read by
 * position, so a column list, its bound values and its converter must change together. A replay
 * starts as pending, may become waiting and ends as done or failed through updates that test the
 * stored state. Its hits have to be stored before EndReplay runs, because the reproduced count is
 * taken there.
 */
#include "dbsql/replay.hpp"

#include <array>
#include <charconv>
#include <functional>

#include "platform/sql/record.hpp"

namespace dbsql {
namespace {

// The primary key is what makes a second report of the same task, signature and device a
// duplicate, which AddOccurrence relies on. The columns are NOT NULL without a default, so an
// insert has to name them all.
constexpr std::string_view kCreateOccurrence =
    "CREATE TABLE IF NOT EXISTS `monkey_crash_occurrence` ("
    "`task_id` bigint NOT NULL, "
    "`signature` varchar(32) CHARACTER SET ascii NOT NULL, "
    "`device` varchar(255) NOT NULL, "
    "`seed` bigint NOT NULL, "
    "`round` bigint NOT NULL, "
    "`event_index` bigint NOT NULL, "
    "`throttle` bigint NOT NULL, "
    "`events` bigint NOT NULL, "
    "`model` varchar(255) NOT NULL, "
    "`sdk` varchar(32) NOT NULL, "
    "`evidence` mediumtext NOT NULL, "
    "PRIMARY KEY (`task_id`, `signature`, `device`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The crash routes read a task's last ended replay per signature, the package view a
// package's: one index each.
constexpr std::string_view kCreateReplay =
    "CREATE TABLE IF NOT EXISTS `monkey_crash_replay` ("
    "`replay_task_id` bigint NOT NULL, "
    "`task_id` bigint NOT NULL, "
    "`package_name` varchar(255) NOT NULL, "
    "`signature` varchar(32) CHARACTER SET ascii NOT NULL, "
    "`device` varchar(255) NOT NULL, "
    "`seed` bigint NOT NULL, "
    "`throttle` bigint NOT NULL, "
    "`events` bigint NOT NULL, "
    "`model` varchar(255) NOT NULL, "
    "`sdk` varchar(32) NOT NULL, "
    "`runs` bigint NOT NULL, "
    "`state` varchar(16) CHARACTER SET ascii NOT NULL, "
    "`note` varchar(1024) NOT NULL, "
    "`runs_done` bigint NOT NULL, "
    "`reproduced` bigint NOT NULL, "
    "`created` bigint NOT NULL, "
    "`ended` bigint NOT NULL, "
    "PRIMARY KEY (`replay_task_id`), "
    "KEY `task_signature` (`task_id`, `signature`, `ended`), "
    "KEY `package_signature` (`package_name`, `signature`, `ended`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The key on replay and run lets a run count once however often it is reported, and lets EndReplay
// count a range of runs of one replay from the index.
constexpr std::string_view kCreateReplayHit =
    "CREATE TABLE IF NOT EXISTS `monkey_crash_replay_hit` ("
    "`replay_task_id` bigint NOT NULL, "
    "`run` bigint NOT NULL, "
    "PRIMARY KEY (`replay_task_id`, `run`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// `package_task` finds the package's previous task with activities.
constexpr std::string_view kCreateActivity =
    "CREATE TABLE IF NOT EXISTS `monkey_task_activity` ("
    "`task_id` bigint NOT NULL, "
    "`device` varchar(255) NOT NULL, "
    "`activity` varchar(255) NOT NULL, "
    "`package_name` varchar(255) NOT NULL, "
    "PRIMARY KEY (`task_id`, `device`, `activity`), "
    "KEY `package_task` (`package_name`, `task_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// One row per task, with the names in a single text, one per line, as Joined writes them and
// DeclaredActivities splits them. A row with an empty text means a list was read and held nothing;
// no row means no list was stored.
constexpr std::string_view kCreateManifest =
    "CREATE TABLE IF NOT EXISTS `monkey_task_manifest` ("
    "`task_id` bigint NOT NULL, "
    "`declared` mediumtext NOT NULL, "
    "PRIMARY KEY (`task_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The order is shared by the insert in AddReplay, the selects and the cell numbers in ReplayOf. A
// new column also needs one more placeholder and bound value in AddReplay, and a higher count in
// the checks for 17 cells.
constexpr std::string_view kReplayColumns =
    "`replay_task_id`, `task_id`, `package_name`, `signature`, `device`, `seed`, `throttle`, "
    "`events`, `model`, `sdk`, `runs`, `state`, `note`, `runs_done`, `reproduced`, `created`, "
    "`ended`";

// 1146 is MySQL's number for a table that does not exist. The test reads the start of the error
// text, so wording put in front of it would stop both the table creation in Writing and the empty
// result in Reading.
bool IsMissingTable(const core::Error& err) { return err.Text().starts_with("Error 1146:"); }

// Built once on first use and handed out by reference, so Writing and Reading give the same
// failure for a connection without a database.
const core::Error& ClosedError() {
  static const core::Error kClosed = core::Error::Of("sql: database is closed");
  return kClosed;
}

// Gives 0 for NULL, for text that does not start with a number and for a number out of range,
// since from_chars then leaves the value untouched. Trailing text is ignored: "12ab" gives 12. A
// caller cannot tell a stored 0 from an unreadable cell.
std::int64_t Int(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

// NULL and an empty string look the same to callers.
std::string Text(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// A write that creates the tables when the server says one is missing, then tries once more.
template <class T>
core::Result<T> Writing(Conn& conn, const core::SourceLocation& loc,
                        const std::function<core::Result<T>()>& write) {
  // Must come before the first call of the write, because the callbacks use conn.db() without a
  // check of their own.
  if (!conn) return ClosedError();
  auto done = write();
  // Success and every failure but a missing table go back as they are, so a duplicate key or a
  // lost connection does not cause a second attempt.
  if (done || !IsMissingTable(done.error())) return done;
  // Creates all five tables, not just the one the error named. A statement that touches two of
  // them, like the update in EndReplay, therefore needs no more than one retry; tables that exist
  // are left alone.
  for (const auto& statement : ReplayTableStatements()) {
    auto made = conn.db()->Exec(statement, {}, loc);
    if (!made) return made.error();
  }
  // The second result is final, even if it is a missing table again, so there is no loop. As the
  // callback may run twice, it must not move from or change the values it captured.
  return write();
}

// Drops the row counts for callers that only report failure; a default-built Error stands for
// success.
core::Error Written(const core::Result<sql::ExecResult>& r) {
  return r ? core::Error() : r.error();
}

// A read: the rows, none while the table does not exist.
core::Result<sql::ResultSet> Reading(Conn& conn, std::string_view text,
                                     std::span<const sql::Value> key,
                                     const core::SourceLocation& loc) {
  if (!conn) return ClosedError();
  auto rs = conn.db()->Query(text, key, sql::RowCount::kCounted, loc);
  // Reads create nothing. The check covers any table in the statement, so a join with a table that
  // this code does not create also gives no rows when that table is missing.
  if (!rs && IsMissingTable(rs.error())) return sql::ResultSet{};
  return rs;
}

// Cells follow kOccurrenceColumns. The row must have at least 11 of them, which callers check
// first, since the indexing here does not.
Occurrence OccurrenceOf(const sql::Row& row) {
  Occurrence o;
  o.task_id = Int(row[0]);
  o.signature = Text(row[1]);
  o.device = Text(row[2]);
  o.seed = Int(row[3]);
  o.round = Int(row[4]);
  o.event_index = Int(row[5]);
  o.throttle = Int(row[6]);
  o.events = Int(row[7]);
  o.model = Text(row[8]);
  o.sdk = Text(row[9]);
  o.evidence_bytes = Int(row[10]);
  // The twelfth cell is there only when the select asked for the evidence, as FindOccurrence does.
  // Otherwise the evidence stays empty while evidence_bytes still gives its size.
  if (row.size() > 11) o.evidence = Text(row[11]);
  return o;
}

// LENGTH counts bytes, not characters: a stored "é" counts as 2 in utf8mb4. It lets a list show
// the size without fetching the text. FirstOccurrence spells out the same columns with a table
// prefix, so a change here has to be made there too.
constexpr std::string_view kOccurrenceColumns =
    "`task_id`, `signature`, `device`, `seed`, `round`, `event_index`, `throttle`, `events`, "
    "`model`, `sdk`, LENGTH(`evidence`)";

// Cells follow kReplayColumns. The row must have at least 17 of them, which callers check first.
Replay ReplayOf(const sql::Row& row) {
  Replay r;
  r.replay_task_id = Int(row[0]);
  r.task_id = Int(row[1]);
  r.package_name = Text(row[2]);
  r.signature = Text(row[3]);
  r.device = Text(row[4]);
  r.seed = Int(row[5]);
  r.throttle = Int(row[6]);
  r.events = Int(row[7]);
  r.model = Text(row[8]);
  r.sdk = Text(row[9]);
  r.runs = Int(row[10]);
  r.state = Text(row[11]);
  r.note = Text(row[12]);
  r.runs_done = Int(row[13]);
  r.reproduced = Int(row[14]);
  r.created = Int(row[15]);
  r.ended = Int(row[16]);
  return r;
}

// Ends each name with a line feed, so "A" and "B" become "A\nB\n". A name that held a line feed
// itself would be read back as two, and an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

// The order is free because no table refers to another by a foreign key. A table that a new write
// needs has to be added here, or the retry in Writing fails just as the first attempt did.
std::vector<std::string> ReplayTableStatements() {
  return {std::string(kCreateOccurrence), std::string(kCreateReplay), std::string(kCreateReplayHit),
          std::string(kCreateActivity), std::string(kCreateManifest)};
}

core::Result<bool> AddOccurrence(Conn& conn, const Occurrence& o, core::SourceLocation loc) {
  // Same order as the column list of the insert below. evidence_bytes is left out because reads
  // work it out from the stored evidence.
  const std::array<sql::Value, 11> row{o.task_id, o.signature,   o.device,   o.seed,
                                       o.round,   o.event_index, o.throttle, o.events,
                                       o.model,   o.sdk,         o.evidence};
  return Writing<bool>(conn, loc, [&]() -> core::Result<bool> {
    // A repeat keeps the first occurrence as it was.
    auto added = conn.db()->Exec(
        "INSERT INTO `monkey_crash_occurrence` (`task_id`, `signature`, `device`, `seed`, "
        "`round`, `event_index`, `throttle`, `events`, `model`, `sdk`, `evidence`) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE `task_id` = `task_id`",
        row, loc);
    if (!added) return added.error();
    // MySQL counts 1 row for a fresh insert and 0 for a duplicate whose assignment changes
    // nothing. This holds while the connection reports changed rows rather than matched ones.
    return added->rows_affected == 1;
  });
}

core::Result<std::vector<Occurrence>> TaskOccurrences(Conn& conn, std::int64_t task_id,
                                                      core::SourceLocation loc) {
  const std::array<sql::Value, 1> key{task_id};
  auto rs = Reading(conn,
                    "SELECT " + std::string(kOccurrenceColumns) +
                        " FROM `monkey_crash_occurrence` WHERE `task_id` = ? "
                        "ORDER BY `signature`, `device`",
                    key, loc);
  if (!rs) return rs.error();
  std::vector<Occurrence> out;
  for (const auto& row : rs->rows) {
    // A row with too few cells is skipped, since OccurrenceOf would read past its end.
    if (row.size() >= 11) out.push_back(OccurrenceOf(row));
  }
  return out;
}

core::Result<std::optional<Occurrence>> FindOccurrence(Conn& conn, std::int64_t task_id,
                                                       std::string_view signature,
                                                       std::string_view device,
                                                       core::SourceLocation loc) {
  const std::array<sql::Value, 3> key{task_id, std::string(signature), std::string(device)};
  auto rs = Reading(conn,
                    "SELECT " + std::string(kOccurrenceColumns) +
                        ", `evidence` FROM `monkey_crash_occurrence` WHERE `task_id` = ? AND "
                        "`signature` = ? AND `device` = ?",
                    key, loc);
  if (!rs) return rs.error();
  // The condition names the whole primary key, so at most one row comes back. It needs 12 cells
  // here, one more than the other reads, for the evidence.
  if (rs->rows.empty() || rs->rows[0].size() < 12) return std::optional<Occurrence>();
  return std::optional<Occurrence>(OccurrenceOf(rs->rows[0]));
}

core::Result<std::optional<Occurrence>> FirstOccurrence(Conn& conn, std::int64_t task_id,
                                                        std::string_view signature,
                                                        core::SourceLocation loc) {
  // The first in the crash table's order (first seen, then device name).
  const std::array<sql::Value, 2> key{task_id, std::string(signature)};
  // The time of first sight lives in the crash table, so an occurrence without a matching crash
  // row is not found. With device A first seen at 200 and B at 100, B is given; with both at 100,
  // the name decides and A is given. Columns carry a prefix because both tables have the key
  // columns.
  auto rs = Reading(conn,
                    "SELECT o.`task_id`, o.`signature`, o.`device`, o.`seed`, o.`round`, "
                    "o.`event_index`, o.`throttle`, o.`events`, o.`model`, o.`sdk`, "
                    "LENGTH(o.`evidence`) "
                    "FROM `monkey_crash_occurrence` o JOIN `monkey_task_crash` c "
                    "ON c.`task_id` = o.`task_id` AND c.`signature` = o.`signature` "
                    "AND c.`device` = o.`device` WHERE o.`task_id` = ? AND o.`signature` = ? "
                    "ORDER BY c.`first_seen`, o.`device` LIMIT 1",
                    key, loc);
  if (!rs) return rs.error();
  if (rs->rows.empty() || rs->rows[0].size() < 11) return std::optional<Occurrence>();
  return std::optional<Occurrence>(OccurrenceOf(rs->rows[0]));
}

core::Error AddReplay(Conn& conn, const Replay& r, core::SourceLocation loc) {
  // State, note, run counts and end time are set here, whatever `r` holds in those fields, so a
  // new replay starts open and with nothing counted.
  const std::array<sql::Value, 17> row{
      r.replay_task_id, r.task_id,       r.package_name,  r.signature,
      r.device,         r.seed,          r.throttle,      r.events,
      r.model,          r.sdk,           r.runs,          std::string("pending"),
      std::string(),    std::int64_t{0}, std::int64_t{0}, r.created,
      std::int64_t{0}};
  // A plain insert without a duplicate clause: a second replay with the same replay_task_id fails
  // on the primary key instead of resetting the first.
  auto added = Writing<sql::ExecResult>(conn, loc, [&] {
    return conn.db()->Exec("INSERT INTO `monkey_crash_replay` (" + std::string(kReplayColumns) +
                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           row, loc);
  });
  return Written(added);
}

core::Result<std::optional<Replay>> FindReplay(Conn& conn, std::int64_t replay_task_id,
                                               core::SourceLocation loc) {
  const std::array<sql::Value, 1> key{replay_task_id};
  auto rs = Reading(conn,
                    "SELECT " + std::string(kReplayColumns) +
                        " FROM `monkey_crash_replay` WHERE `replay_task_id` = ?",
                    key, loc);
  if (!rs) return rs.error();
  if (rs->rows.empty() || rs->rows[0].size() < 17) return std::optional<Replay>();
  return std::optional<Replay>(ReplayOf(rs->rows[0]));
}

core::Error AddReplayHit(Conn& conn, std::int64_t replay_task_id, std::int64_t run,
                         core::SourceLocation loc) {
  const std::array<sql::Value, 2> row{replay_task_id, run};
  // Reporting the same run again changes nothing, so a caller may repeat the call. Neither the
  // replay's state nor the range of `run` is checked here; a hit stored after the end does not
  // alter the reproduced count already written.
  return Written(Writing<sql::ExecResult>(conn, loc, [&] {
    return conn.db()->Exec(
        "INSERT INTO `monkey_crash_replay_hit` (`replay_task_id`, `run`) VALUES (?, ?) "
        "ON DUPLICATE KEY UPDATE `run` = `run`",
        row, loc);
  }));
}

core::Error NoteReplayWaiting(Conn& conn, std::int64_t replay_task_id, std::string_view note,
                              core::SourceLocation loc) {
  const std::array<sql::Value, 2> row{std::string(note), replay_task_id};
  // The state test keeps a late note from reopening an ended replay. In that case, or for an
  // unknown id, no row matches and the call still succeeds. A repeated call while waiting replaces
  // the note.
  return Written(Writing<sql::ExecResult>(conn, loc, [&] {
    return conn.db()->Exec(
        "UPDATE `monkey_crash_replay` SET `state` = 'waiting', `note` = ? "
        "WHERE `replay_task_id` = ? AND `state` IN ('pending', 'waiting')",
        row, loc);
  }));
}

core::Result<bool> EndReplay(Conn& conn, std::int64_t replay_task_id, bool done,
                             std::int64_t runs_done, std::string_view note, std::int64_t ended,
                             core::SourceLocation loc) {
  // A failed replay is stored with 0 runs done. The range in the update then becomes 1 to 0, which
  // matches nothing, so reproduced is 0 as well even when hits were stored.
  const std::int64_t runs = done ? runs_done : 0;
  // Values follow the placeholders in order. The run count and the replay id each appear twice, as
  // the subquery that counts the hits needs them too.
  const std::array<sql::Value, 7> row{std::string(done ? "done" : "failed"),
                                      std::string(note),
                                      runs,
                                      replay_task_id,
                                      runs,
                                      ended,
                                      replay_task_id};
  return Writing<bool>(conn, loc, [&]() -> core::Result<bool> {
    // With hits stored for runs 2, 5 and 7 and runs_done 5, reproduced becomes 2, as run 7 is out
    // of range. Testing the state in the same statement that changes it means that of two callers
    // ending one replay at once, just one finds it open.
    auto set = conn.db()->Exec(
        "UPDATE `monkey_crash_replay` SET `state` = ?, `note` = ?, `runs_done` = ?, "
        "`reproduced` = (SELECT COUNT(*) FROM `monkey_crash_replay_hit` WHERE "
        "`replay_task_id` = ? AND `run` BETWEEN 1 AND ?), `ended` = ? "
        "WHERE `replay_task_id` = ? AND `state` IN ('pending', 'waiting')",
        row, loc);
    if (!set) return set.error();
    // A matched row goes from an open state to an ended one and so counts as changed. False covers
    // a replay that had ended and an id that has no replay.
    return set->rows_affected == 1;
  });
}

core::Result<std::vector<Replay>> TaskReplays(Conn& conn, std::int64_t task_id,
                                              core::SourceLocation loc) {
  const std::array<sql::Value, 1> key{task_id};
  // Puts the replays of a signature next to each other, newest first, which the loop below depends
  // on. The higher replay_task_id wins when two ended at the same time.
  auto rs = Reading(conn,
                    "SELECT " + std::string(kReplayColumns) +
                        " FROM `monkey_crash_replay` WHERE `task_id` = ? AND `state` = 'done' "
                        "ORDER BY `signature`, `ended` DESC, `replay_task_id` DESC",
                    key, loc);
  if (!rs) return rs.error();
  std::vector<Replay> out;
  for (const auto& row : rs->rows) {
    if (row.size() < 17) continue;
    Replay r = ReplayOf(row);
    // Comparing with the last kept entry is enough because of the sort. For X ended at 300, X at
    // 200 and Y at 100, the result is X at 300 and Y at 100.
    if (!out.empty() && out.back().signature == r.signature) continue;  // an older one
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::vector<std::string>> FlakySignatures(Conn& conn, std::string_view package_name,
                                                       core::SourceLocation loc) {
  const std::array<sql::Value, 1> key{std::string(package_name)};
  // Looks at the done replays of the package across all its tasks, so a replay from a later task
  // can override the verdict of an earlier one. Failed replays are left out, as their count of 0
  // says nothing about the crash.
  auto rs = Reading(conn,
                    "SELECT `signature`, `reproduced` FROM `monkey_crash_replay` "
                    "WHERE `package_name` = ? AND `state` = 'done' "
                    "ORDER BY `signature`, `ended` DESC, `replay_task_id` DESC",
                    key, loc);
  if (!rs) return rs.error();
  std::vector<std::string> out;
  std::string last;
  for (const auto& row : rs->rows) {
    if (row.size() < 2) continue;
    std::string signature = Text(row[0]);
    if (signature == last) continue;
    // Remembered before the count is tested, so the newest replay alone decides. If X reproduced 2
    // times in its newest replay and 0 times in an older one, the older row is skipped and X is
    // not listed.
    last = signature;
    if (Int(row[1]) == 0) out.push_back(std::move(signature));
  }
  return out;
}

core::Error AddActivities(Conn& conn, std::int64_t task_id, std::string_view package_name,
                          std::string_view device, const std::vector<std::string>& activities,
                          const std::optional<std::vector<std::string>>& declared,
                          core::SourceLocation loc) {
  // With no activities there would be nothing after VALUES, which is not valid SQL. The declared
  // list below is still stored in that case.
  if (!activities.empty()) {
    std::string statement =
        "INSERT INTO `monkey_task_activity` (`task_id`, `device`, `activity`, `package_name`) "
        "VALUES ";
    std::vector<sql::Value> values;
    values.reserve(activities.size() * 4);
    for (std::size_t i = 0; i < activities.size(); ++i) {
      // Each activity adds one group of four placeholders and, in the next statement, four values
      // in the same order; the two must grow together. Two activities give two groups and 8
      // values.
      statement += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
      values.insert(values.end(),
                    {task_id, std::string(device), activities[i], std::string(package_name)});
    }
    // An activity the device already has, or one that appears twice in the list, keeps its first
    // row instead of failing the whole insert.
    statement += " ON DUPLICATE KEY UPDATE `task_id` = `task_id`";
    auto added = Writing<sql::ExecResult>(conn, loc,
                                          [&] { return conn.db()->Exec(statement, values, loc); });
    if (!added) return added.error();
  }
  // Without a list the stored one stays; an empty list replaces it with an empty text. This is a
  // separate statement, so when it fails the activities above remain stored, and calling again
  // with the same input does no harm.
  if (declared) {
    const std::array<sql::Value, 2> row{task_id, Joined(*declared)};
    auto kept = Writing<sql::ExecResult>(conn, loc, [&] {
      // Unlike the activities, the newest list wins: the task has one row, and a later report
      // overwrites its text.
      return conn.db()->Exec(
          "INSERT INTO `monkey_task_manifest` (`task_id`, `declared`) VALUES (?, ?) "
          "ON DUPLICATE KEY UPDATE `declared` = VALUES(`declared`)",
          row, loc);
    });
    if (!kept) return kept.error();
  }
  return {};
}

core::Result<std::vector<ActivityRow>> TaskActivities(Conn& conn, std::int64_t task_id,
                                                      core::SourceLocation loc) {
  const std::array<sql::Value, 1> key{task_id};
  auto rs = Reading(conn,
                    "SELECT `device`, `activity` FROM `monkey_task_activity` WHERE `task_id` = ? "
                    "ORDER BY `device`, `activity`",
                    key, loc);
  if (!rs) return rs.error();
  std::vector<ActivityRow> out;
  for (const auto& row : rs->rows) {
    if (row.size() >= 2) out.push_back({Text(row[0]), Text(row[1])});
  }
  return out;
}

core::Result<std::optional<std::vector<std::string>>> DeclaredActivities(Conn& conn,
                                                                         std::int64_t task_id,
                                                                         core::SourceLocation loc) {
  using Out = std::optional<std::vector<std::string>>;
  const std::array<sql::Value, 1> key{task_id};
  auto rs =
      Reading(conn, "SELECT `declared` FROM `monkey_task_manifest` WHERE `task_id` = ?", key, loc);
  if (!rs) return rs.error();
  // No row gives nullopt, while a row with an empty text goes on and gives an empty list, so
  // callers can tell "not read" from "declares none".
  if (rs->rows.empty() || rs->rows[0].empty()) return Out();
  std::vector<std::string> names;
  const std::string text = Text(rs->rows[0][0]);
  std::size_t start = 0;
  // Undoes Joined. "A\n\nB" gives A and B: the empty line is skipped because end equals start, and
  // a last line without a line feed runs to the end of the text. Moving to end + 1 then passes the
  // text's size and ends the loop.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return Out(std::move(names));
}

core::Result<std::int64_t> PreviousActivityTask(Conn& conn, std::string_view package_name,
                                                std::int64_t task_id, core::SourceLocation loc) {
  const std::array<sql::Value, 2> key{std::string(package_name), task_id};
  // Takes a smaller task id as an earlier task. A task with many activities yields many rows, but
  // the descending order and the limit leave the one with the highest id. The join drops
  // activities whose task has no row in monkey_task.
  auto rs = Reading(conn,
                    "SELECT a.`task_id` FROM `monkey_task_activity` a JOIN `monkey_task` t "
                    "ON t.`id` = a.`task_id` WHERE a.`package_name` = ? AND a.`task_id` < ? "
                    "AND t.`status` = 'FINIASHED' ORDER BY a.`task_id` DESC LIMIT 1",
                    key, loc);
  if (!rs) return rs.error();
  if (rs->rows.empty() || rs->rows[0].empty()) return std::int64_t{0};
  return Int(rs->rows[0][0]);
}

}  // namespace dbsql
