#include "dbsql/crash.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "platform/sql/record.hpp"

namespace dbsql {
namespace {

// Keys for the reads: the task's problems by the primary key's prefix; `known` by
// (package_name, signature, task_id); the package view from the summary table's primary key
// and its (package_name, last_seen) index, so a page costs its own rows, not the package's.
constexpr std::string_view kCreateCrash =
    "CREATE TABLE IF NOT EXISTS `monkey_task_crash` ("
    "`task_id` bigint NOT NULL, "
    "`signature` varchar(32) CHARACTER SET ascii NOT NULL, "
    "`device` varchar(255) NOT NULL, "
    "`package_name` varchar(255) NOT NULL, "
    "`kind` varchar(16) NOT NULL, "
    "`process` varchar(255) NOT NULL, "
    "`exception` varchar(255) NOT NULL, "
    "`title` varchar(1024) NOT NULL, "
    "`count` bigint NOT NULL, "
    "`first_seen` bigint NOT NULL, "
    "`last_seen` bigint NOT NULL, "
    "`text` mediumtext NOT NULL, "
    "PRIMARY KEY (`task_id`, `signature`, `device`), "
    "KEY `package_signature_task` (`package_name`, `signature`, `task_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// One row for each signature of a package, summed over its tasks. The sums are kept up by each add
// and not recomputed, so a write to the device table that bypasses TryAdd would leave them wrong.
constexpr std::string_view kCreateProblem =
    "CREATE TABLE IF NOT EXISTS `monkey_crash_problem` ("
    "`package_name` varchar(255) NOT NULL, "
    "`signature` varchar(32) CHARACTER SET ascii NOT NULL, "
    "`kind` varchar(16) NOT NULL, "
    "`process` varchar(255) NOT NULL, "
    "`exception` varchar(255) NOT NULL, "
    "`title` varchar(1024) NOT NULL, "
    "`tasks` bigint NOT NULL, "
    "`count` bigint NOT NULL, "
    "`first_task_id` bigint NOT NULL, "
    "`last_task_id` bigint NOT NULL, "
    "`first_seen` bigint NOT NULL, "
    "`last_seen` bigint NOT NULL, "
    "PRIMARY KEY (`package_name`, `signature`), "
    "KEY `package_last_seen` (`package_name`, `last_seen`, `signature`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The device row; on a repeat the count is added in place, and LAST_INSERT_ID carries the
// sum back, so the answer needs no second read.
constexpr std::string_view kUpsertCrash =
    "INSERT INTO `monkey_task_crash` (`task_id`, `signature`, `device`, `package_name`, `kind`, "
    "`process`, `exception`, `title`, `count`, `first_seen`, `last_seen`, `text`) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE `count` = LAST_INSERT_ID(`count` + VALUES(`count`)), "
    "`last_seen` = GREATEST(`last_seen`, VALUES(`last_seen`))";

// Shared tail of both problem upserts. VALUES(`tasks`) is the 0 or 1 that the statement tried to
// insert. The kind, process, exception, title and first_seen are left out on purpose of the
// update, so they stay as the first report set them.
constexpr std::string_view kProblemUpdate =
    " ON DUPLICATE KEY UPDATE `tasks` = `tasks` + VALUES(`tasks`), "
    "`count` = `count` + VALUES(`count`), "
    "`first_task_id` = LEAST(`first_task_id`, VALUES(`first_task_id`)), "
    "`last_task_id` = GREATEST(`last_task_id`, VALUES(`last_task_id`)), "
    "`last_seen` = GREATEST(`last_seen`, VALUES(`last_seen`))";

// The number of a package's problems, so that the package view's total is one key lookup.
constexpr std::string_view kCreatePackage =
    "CREATE TABLE IF NOT EXISTS `monkey_crash_package` ("
    "`package_name` varchar(255) NOT NULL, "
    "`problems` bigint NOT NULL, "
    "PRIMARY KEY (`package_name`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// Run only when a problem row was newly inserted; running it for a repeat would inflate the total
// that the pages are computed from.
constexpr std::string_view kCountNewProblem =
    "INSERT INTO `monkey_crash_package` (`package_name`, `problems`) VALUES (?, 1) "
    "ON DUPLICATE KEY UPDATE `problems` = `problems` + 1";

// The task's rows by the primary key's prefix, in the order the view groups them.
constexpr std::string_view kTaskRows =
    "SELECT `signature`, `device`, `kind`, `process`, `exception`, `title`, `count`, "
    "`first_seen`, `last_seen` FROM `monkey_task_crash` WHERE `task_id` = ? "
    "ORDER BY `signature`, `first_seen`, `device`";

// The head of the text of each signature's first row (by first seen, then device), enough for
// its top frames: the rows are ranked without their texts, and only the first of each is read
// again, by its primary key. The whole text is read on its own (kProblemText). A retraced text
// keeps its note (which mapping, the v1 signature) after the retraced block, so its head is the
// block's head followed by the note (crashes::StoredRetraced).
constexpr std::string_view kFirstTexts =
    "SELECT h.`signature`, IF(h.`at` > 0, CONCAT(LEFT(h.`text`, LEAST(h.`at` - 1, 8192)), "
    "SUBSTRING(h.`text`, h.`at`, 512)), LEFT(h.`text`, 8192)) FROM (SELECT f.`signature`, "
    "c.`text`, LOCATE(CONCAT(CHAR(10 USING utf8mb4), '//retraced-with mapping '), c.`text`) "
    "AS `at` FROM (SELECT `signature`, `device`, ROW_NUMBER() OVER "
    "(PARTITION BY `signature` ORDER BY `first_seen`, `device`) AS `n` FROM `monkey_task_crash` "
    "WHERE `task_id` = ?) f JOIN `monkey_task_crash` c ON c.`task_id` = ? "
    "AND c.`signature` = f.`signature` AND c.`device` = f.`device` WHERE f.`n` = 1) h";

// For each of the task's signatures, the package's earlier tasks that had it: a range of the
// (package_name, signature, task_id) index per signature.
constexpr std::string_view kEarlierTasks =
    "SELECT t.`signature`, COUNT(DISTINCT e.`task_id`), MIN(e.`task_id`) FROM (SELECT DISTINCT "
    "`signature` FROM `monkey_task_crash` WHERE `task_id` = ?) t JOIN `monkey_task_crash` e "
    "ON e.`package_name` = ? AND e.`signature` = t.`signature` AND e.`task_id` < ? "
    "GROUP BY t.`signature`";

// The task's own row is the lock that puts its reports one after another, so that two of them
// cannot pass a bound together (a locking read of the crash rows' range would make concurrent
// inserts into it deadlock).
constexpr std::string_view kLockTask = "SELECT `id` FROM `monkey_task` WHERE `id` = ? FOR UPDATE";

// What the task holds so far: its distinct signatures, the device rows of the reported
// signature, and whether the reported device row exists.
constexpr std::string_view kTaskHolds =
    "SELECT COUNT(DISTINCT `signature`), COALESCE(SUM(`signature` = ?), 0), "
    "COALESCE(SUM(`signature` = ? AND `device` = ?), 0) FROM `monkey_task_crash` "
    "WHERE `task_id` = ?";

constexpr std::string_view kProblemText =
    "SELECT `device`, `text` FROM `monkey_task_crash` WHERE `task_id` = ? AND `signature` = ? "
    "ORDER BY `first_seen`, `device` LIMIT 1";

// A repeat on a known device row: the task already counts for the problem.
const std::string kUpsertProblemRepeat =
    "INSERT INTO `monkey_crash_problem` (`package_name`, `signature`, `kind`, `process`, "
    "`exception`, `title`, `tasks`, `count`, `first_task_id`, `last_task_id`, `first_seen`, "
    "`last_seen`) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)" +
    std::string(kProblemUpdate);

// A new device row: the task counts once more unless another device of it had the signature.
const std::string kUpsertProblemNewDevice =
    "INSERT INTO `monkey_crash_problem` (`package_name`, `signature`, `kind`, `process`, "
    "`exception`, `title`, `tasks`, `count`, `first_task_id`, `last_task_id`, `first_seen`, "
    "`last_seen`) SELECT ?, ?, ?, ?, ?, ?, NOT EXISTS (SELECT 1 FROM `monkey_task_crash` "
    "WHERE `task_id` = ? AND `signature` = ? AND `device` <> ?), ?, ?, ?, ?, ?" +
    std::string(kProblemUpdate);

// NULL and text that does not start with a number both give 0, because from_chars leaves v
// untouched on failure.
std::int64_t Int(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

// NULL becomes an empty string, so callers cannot tell the two apart.
std::string Text(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// A read of the tables that the first report creates: no rows while they do not exist.
core::Result<sql::ResultSet> QueryCrashTables(Conn& conn, std::string_view text,
                                              std::span<const sql::Value> values,
                                              const core::SourceLocation& loc) {
  auto rs = conn.db()->Query(text, values, sql::RowCount::kCounted, loc);
  if (!rs && IsMissingTable(rs.error())) return sql::ResultSet();
  return rs;
}

// Stops at the first failure. The statements use IF NOT EXISTS, so running them again, or at the
// same time from another connection, leaves existing tables alone.
core::Error CreateTables(Conn& conn, const core::SourceLocation& loc) {
  for (const auto& statement : CrashTableStatements()) {
    auto done = conn.db()->Exec(statement, {}, loc);
    if (!done) return done.error();
  }
  return {};
}

// One try of the add: the bounds, the device row, then the problem row (and the outbox rows of a
// new problem), committed together.
core::Result<AddedCrash> TryAdd(Conn& conn, const models::MonkeyTaskCrash& r, CrashBounds bounds,
                                std::span<const OutboxRow> outbox_if_new,
                                const core::SourceLocation& loc) {
  auto tx = conn.db()->Begin();
  if (!tx) return tx.error();
  const std::array<sql::Value, 1> task{r.TaskId};
  auto locked = tx->Query(kLockTask, task, loc);
  if (!locked) {
    if (auto rollback = tx->Rollback()) return locked.error().Join(rollback);
    return locked.error();
  }
  const std::array<sql::Value, 4> key{r.Signature, r.Signature, r.Device, r.TaskId};
  auto holds = tx->Query(kTaskHolds, key, loc);
  if (!holds) {
    if (auto rollback = tx->Rollback()) return holds.error().Join(rollback);
    return holds.error();
  }
  if (!holds->rows.empty() && holds->rows[0].size() >= 3) {
    const auto& held = holds->rows[0];
    AddedCrash refused;
    if (Int(held[2]) == 0) {  // a new device row
      if (Int(held[1]) == 0 && Int(held[0]) >= bounds.max_problems) {
        refused.refused = AddedCrash::Refused::kProblems;
      } else if (Int(held[1]) >= bounds.max_devices) {
        refused.refused = AddedCrash::Refused::kDevices;
      }
    }
    if (refused.refused != AddedCrash::Refused::kNone) {
      if (auto rollback = tx->Rollback()) return rollback;
      return refused;
    }
  }
  const std::array<sql::Value, 12> row{r.TaskId, r.Signature, r.Device,    r.PackageName,
                                       r.Kind,   r.Process,   r.Exception, r.Title,
                                       r.Count,  r.FirstSeen, r.LastSeen,  r.Text};
  auto added = tx->Exec(kUpsertCrash, row, loc);
  if (!added) {
    if (auto rollback = tx->Rollback()) return added.error().Join(rollback);
    return added.error();
  }
  const bool new_device = added->rows_affected == 1;
  const std::int64_t count = new_device ? r.Count : added->last_insert_id;
  core::Result<sql::ExecResult> summed = core::Error();
  if (new_device) {
    const std::array<sql::Value, 14> values{
        r.PackageName, r.Signature, r.Kind,  r.Process, r.Exception, r.Title,     r.TaskId,
        r.Signature,   r.Device,    r.Count, r.TaskId,  r.TaskId,    r.FirstSeen, r.LastSeen};
    summed = tx->Exec(kUpsertProblemNewDevice, values, loc);
  } else {
    const std::array<sql::Value, 11> values{r.PackageName, r.Signature, r.Kind,      r.Process,
                                            r.Exception,   r.Title,     r.Count,     r.TaskId,
                                            r.TaskId,      r.FirstSeen, r.LastSeen};
    summed = tx->Exec(kUpsertProblemRepeat, values, loc);
  }
  if (!summed) {
    if (auto rollback = tx->Rollback()) return summed.error().Join(rollback);
    return summed.error();
  }
  if (summed->rows_affected == 1) {  // a problem the package had not had
    const std::array<sql::Value, 1> package{r.PackageName};
    auto counted = tx->Exec(kCountNewProblem, package, loc);
    if (!counted) {
      if (auto rollback = tx->Rollback()) return counted.error().Join(rollback);
      return counted.error();
    }
    if (auto err = AddOutboxRows(*tx, outbox_if_new, loc)) {
      if (auto rollback = tx->Rollback()) return err.Join(rollback);
      return err;
    }
  }
  if (auto err = tx->Commit()) return err;
  return AddedCrash{count, AddedCrash::Refused::kNone};
}

}  // namespace

// The three statements are independent, with no foreign keys between them, so their order does not
// matter.
std::vector<std::string> CrashTableStatements() {
  return {std::string(kCreateCrash), std::string(kCreateProblem), std::string(kCreatePackage)};
}

core::Result<AddedCrash> AddCrash(Conn& conn, const models::MonkeyTaskCrash& report,
                                  CrashBounds bounds, core::SourceLocation loc) {
  return AddCrash(conn, report, bounds, {}, loc);
}

core::Result<AddedCrash> AddCrash(Conn& conn, const models::MonkeyTaskCrash& report,
                                  CrashBounds bounds, std::span<const OutboxRow> outbox_if_new,
                                  core::SourceLocation loc) {
  if (!conn) return ClosedError();
  bool created = false;
  // Reports of one hot signature queue on its rows; new devices of one task may deadlock on
  // each other's rows. Both are retried, with more tries than a plain write gets.
  constexpr int kTries = 12;
  for (int attempt = 0;; ++attempt) {
    auto added = TryAdd(conn, report, bounds, outbox_if_new, loc);
    if (added) return added;
    if (IsMissingTable(added.error()) && !created) {
      created = true;
      if (auto err = CreateTables(conn, loc)) return err;
      if (!outbox_if_new.empty()) {
        if (auto err = EnsureOutboxTable(conn, loc)) return err;
      }
      continue;
    }
    if (added.error().Kind() != core::ErrorKind::kTransactionAborted || attempt + 1 >= kTries) {
      return added.error();
    }
    sql::PauseBeforeRetry(attempt + 1, sql::kAbortedTransactionPause);
  }
}

core::Result<models::TaskCrashes> ReadTaskCrashes(Conn& conn, std::int64_t task_id,
                                                  std::string_view package_name,
                                                  core::SourceLocation loc) {
  if (!conn) return ClosedError();
  models::TaskCrashes out;
  const std::array<sql::Value, 1> task{task_id};
  auto rows = QueryCrashTables(conn, kTaskRows, task, loc);
  if (!rows) return rows.error();
  for (const auto& row : rows->rows) {
    if (row.size() < 9) continue;
    out.rows.push_back({task_id, Text(row[0]), Text(row[1]), {}, Text(row[2]), Text(row[3]),
                        Text(row[4]), Text(row[5]), Int(row[6]), Int(row[7]), Int(row[8]), {}});
  }
  if (out.rows.empty()) return out;

  const std::array<sql::Value, 2> twice{task_id, task_id};
  auto texts = QueryCrashTables(conn, kFirstTexts, twice, loc);
  if (!texts) return texts.error();
  for (const auto& row : texts->rows) {
    if (row.size() >= 2) out.first_texts[Text(row[0])] = Text(row[1]);
  }

  const std::array<sql::Value, 3> earlier{task_id, std::string(package_name), task_id};
  auto known = QueryCrashTables(conn, kEarlierTasks, earlier, loc);
  if (!known) return known.error();
  for (const auto& row : known->rows) {
    if (row.size() >= 3) out.known[Text(row[0])] = {Int(row[1]), Int(row[2])};
  }
  return out;
}

core::Result<models::KnownIn> EarlierTasksOf(Conn& conn, std::string_view package_name,
                                             std::string_view signature, std::int64_t before_task,
                                             core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 3> key{std::string(package_name), std::string(signature),
                                      before_task};
  auto rs = QueryCrashTables(conn,
                             "SELECT COUNT(DISTINCT `task_id`), MIN(`task_id`) FROM "
                             "`monkey_task_crash` WHERE `package_name` = ? AND `signature` = ? "
                             "AND `task_id` < ?",
                             key, loc);
  if (!rs) return rs.error();
  if (rs->rows.empty() || rs->rows[0].size() < 2) return models::KnownIn{};
  return models::KnownIn{Int(rs->rows[0][0]), Int(rs->rows[0][1])};
}

core::Result<std::optional<ProblemText>> ReadProblemText(Conn& conn, std::int64_t task_id,
                                                         std::string_view signature,
                                                         core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 2> key{task_id, std::string(signature)};
  auto rs = QueryCrashTables(conn, kProblemText, key, loc);
  if (!rs) return rs.error();
  if (rs->rows.empty() || rs->rows[0].size() < 2) return std::optional<ProblemText>();
  return std::optional<ProblemText>(ProblemText{Text(rs->rows[0][0]), Text(rs->rows[0][1])});
}

core::Result<std::int64_t> CountPackageProblems(Conn& conn, std::string_view package_name,
                                                core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 1> key{std::string(package_name)};
  auto rs = QueryCrashTables(
      conn, "SELECT `problems` FROM `monkey_crash_package` WHERE `package_name` = ?", key, loc);
  if (!rs) return rs.error();
  if (rs->rows.empty() || rs->rows[0].empty()) return std::int64_t{0};
  return Int(rs->rows[0][0]);
}

core::Result<std::vector<models::MonkeyCrashProblem>> PackageProblems(
    Conn& conn, std::string_view package_name, std::int64_t limit, std::int64_t offset,
    core::SourceLocation loc) {
  if (!conn) return ClosedError();
  const std::array<sql::Value, 3> key{std::string(package_name),
                                      limit > 0 ? limit : std::numeric_limits<std::int64_t>::max(),
                                      offset > 0 ? offset : std::int64_t{0}};
  auto rs = QueryCrashTables(
      conn,
      "SELECT `signature`, `kind`, `process`, `exception`, `title`, `tasks`, `count`, "
      "`first_task_id`, `last_task_id`, `first_seen`, `last_seen` FROM `monkey_crash_problem` "
      "WHERE `package_name` = ? ORDER BY `last_seen` DESC, `signature` DESC LIMIT ? OFFSET ?",
      key, loc);
  if (!rs) return rs.error();
  std::vector<models::MonkeyCrashProblem> out;
  for (const auto& row : rs->rows) {
    if (row.size() < 11) continue;
    out.push_back({{}, Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3]), Text(row[4]),
                   Int(row[5]), Int(row[6]), Int(row[7]), Int(row[8]), Int(row[9]), Int(row[10])});
  }
  return out;
}

}  // namespace dbsql
