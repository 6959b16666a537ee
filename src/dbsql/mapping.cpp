/*
 * Stores uploaded mapping files as ordered zstd frames and records which file each package version
 * uses. An upload runs BeginMappingFile, then AddMappingChunk for each frame, then
 * FinishMappingFile, whose id goes to SetMapping. The hash is written last, and the unique key on
 * it makes equal content share one file row. Readers take a file id from FindMapping or
 * ListMappings and pass it to LoadMappingText. The steps of an upload are separate statements, so
 * a failed one is undone with DropMappingFile, not by a rollback.
 */
#include "dbsql/mapping.hpp"

#include <charconv>

#include "platform/compress/zstd.hpp"
#include "platform/sql/db.hpp"

namespace dbsql {
namespace {

// A file row exists from the first chunk on; its hash is set once the upload ends, so a
// failed upload leaves a row without one (dropped by the upload's own cleanup).
constexpr std::string_view kCreateFile =
    "CREATE TABLE IF NOT EXISTS `monkey_mapping_file` ("
    "`id` bigint NOT NULL AUTO_INCREMENT, "
    "`sha256` char(64) CHARACTER SET ascii NULL, "
    "`size` bigint NOT NULL, "
    "`stored_size` bigint NOT NULL, "
    "`chunks` bigint NOT NULL, "
    "`created_at` bigint NOT NULL, "
    "PRIMARY KEY (`id`), UNIQUE KEY `sha256` (`sha256`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The primary key keeps a file's frames together and in `seq` order, which the range reads of
// LoadMappingText use, and it refuses a second frame with the same number.
constexpr std::string_view kCreateChunk =
    "CREATE TABLE IF NOT EXISTS `monkey_mapping_chunk` ("
    "`file_id` bigint NOT NULL, "
    "`seq` bigint NOT NULL, "
    "`data` mediumblob NOT NULL, "
    "PRIMARY KEY (`file_id`, `seq`)"
    ") ENGINE=InnoDB";

// Several versions may point at one file. There is no foreign key, so the server does not stop a
// file row from being deleted while a mapping still names it.
constexpr std::string_view kCreateMapping =
    "CREATE TABLE IF NOT EXISTS `monkey_mapping` ("
    "`package_name` varchar(255) NOT NULL, "
    "`version_code` bigint NOT NULL, "
    "`file_id` bigint NOT NULL, "
    "`uploaded_at` bigint NOT NULL, "
    "PRIMARY KEY (`package_name`, `version_code`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// Entries reads these columns by position, so their order must stay that of MappingEntry's fields.
// The inner join leaves out a mapping whose file row does not exist.
constexpr std::string_view kEntryColumns =
    "SELECT m.`version_code`, m.`file_id`, f.`sha256`, f.`size`, m.`uploaded_at` "
    "FROM `monkey_mapping` m JOIN `monkey_mapping_file` f ON f.`id` = m.`file_id` ";

// Frames read per statement: a few MiB of compressed text at a time.
constexpr std::int64_t kChunksPerRead = 16;

// NULL, text that does not start with a number and a value out of range all give 0, because
// from_chars leaves `v` alone when it fails.
std::int64_t Int(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

// 1062 is MySQL's duplicate key error. The test depends on the error text starting with the code,
// and the colon keeps a longer code from matching.
bool IsDuplicateKey(const core::Error& err) { return err.Text().starts_with("Error 1062: "); }

std::vector<MappingEntry> Entries(const sql::ResultSet& rs) {
  std::vector<MappingEntry> out;
  for (const auto& row : rs.rows) {
    out.push_back({Int(row[0]), Int(row[1]), row[2].value_or(""), Int(row[3]), Int(row[4])});
  }
  return out;
}

}  // namespace

std::vector<std::string> MappingTableStatements() {
  return {std::string(kCreateFile), std::string(kCreateChunk), std::string(kCreateMapping)};
}

// The insert is tried first, so the usual upload costs one statement. The hash starts as NULL,
// which a unique key accepts any number of times, so many uploads can be open at once.
core::Result<std::int64_t> BeginMappingFile(Conn& conn) {
  constexpr std::string_view kInsert =
      "INSERT INTO `monkey_mapping_file` (`sha256`, `size`, `stored_size`, `chunks`, "
      "`created_at`) VALUES (NULL, 0, 0, 0, ?)";
  const sql::Value values[] = {sql::NowUnixSeconds()};
  auto done = conn.db()->Exec(kInsert, values);
  if (!done && IsMissingTable(done.error())) {
    // All three tables are created here, since the later steps of an upload do not create any. IF
    // NOT EXISTS lets two first uploads do this at the same time.
    for (const auto& statement : MappingTableStatements()) {
      if (auto created = conn.db()->Exec(statement); !created) return created.error();
    }
    done = conn.db()->Exec(kInsert, values);
  }
  if (!done) return done.error();
  return done->last_insert_id;
}

core::Error AddMappingChunk(Conn& conn, std::int64_t id, std::int64_t seq, std::string frame) {
  // The frame is bound as binary bytes, so that a log line shows its size, not its content.
  const sql::Value values[] = {id, seq, sql::Blob{std::move(frame)}};
  auto done = conn.db()->Exec(
      "INSERT INTO `monkey_mapping_chunk` (`file_id`, `seq`, `data`) VALUES (?, ?, ?)", values);
  return done ? core::Error{} : done.error();
}

// Chunks go first: if the second delete fails, the file row still names the id and the call can be
// repeated. In the other order a failure would leave chunks that no file row points to.
core::Error DropMappingFile(Conn& conn, std::int64_t id) {
  const sql::Value values[] = {id};
  if (auto done = conn.db()->Exec("DELETE FROM `monkey_mapping_chunk` WHERE `file_id` = ?", values);
      !done) {
    return done.error();
  }
  auto done = conn.db()->Exec("DELETE FROM `monkey_mapping_file` WHERE `id` = ?", values);
  return done ? core::Error{} : done.error();
}

// Example: uploads A and B of the same content both find no row with the hash. A's update
// succeeds; B's hits the unique key, B looks again, finds A's row, drops its own file and returns
// A's id with stored=false.
core::Result<FinishedFile> FinishMappingFile(Conn& conn, std::int64_t id, const std::string& sha256,
                                             std::int64_t size, std::int64_t stored_size,
                                             std::int64_t chunks) {
  const sql::Value hash[] = {sha256};
  // Twice at most: a concurrent upload of the same content may take the hash in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found =
        conn.db()->Query("SELECT `id` FROM `monkey_mapping_file` WHERE `sha256` = ?", hash);
    if (!found) return found.error();
    if (!found->rows.empty()) {
      if (auto err = DropMappingFile(conn, id)) return err;
      return FinishedFile{Int(found->rows[0][0]), false};
    }
    const sql::Value values[] = {sha256, size, stored_size, chunks, id};
    auto done = conn.db()->Exec(
        "UPDATE `monkey_mapping_file` SET `sha256` = ?, `size` = ?, `stored_size` = ?, "
        "`chunks` = ? WHERE `id` = ?",
        values);
    if (done) return FinishedFile{id, true};
    // Only a duplicate hash is worth another lookup; other failures end the call and leave file
    // `id` in place for the caller to drop.
    if (!IsDuplicateKey(done.error())) return done.error();
  }
  // Reached when both updates met a duplicate key though each lookup before them had found
  // nothing.
  return core::Error::Of("the mapping file could not be stored");
}

core::Result<std::optional<std::string>> SetMapping(Conn& conn, std::string_view package_name,
                                                    std::int64_t version_code,
                                                    std::int64_t file_id) {
  // Read before the upsert, which overwrites the file id that tells what was replaced.
  auto previous = FindMapping(conn, package_name, version_code);
  if (!previous) return previous.error();
  const sql::Value values[] = {std::string(package_name), version_code, file_id,
                               sql::NowUnixSeconds()};
  auto done = conn.db()->Exec(
      "INSERT INTO `monkey_mapping` (`package_name`, `version_code`, `file_id`, `uploaded_at`) "
      "VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE `file_id` = VALUES(`file_id`), "
      "`uploaded_at` = VALUES(`uploaded_at`)",
      values);
  if (!done) return done.error();
  // If version 42 moves from file 7 to file 9, the hash of file 7 is returned. Uploading the same
  // content again leads to the same file id, so only the upload time changes and nothing counts as
  // replaced.
  if (*previous && (*previous)->file_id != file_id) return std::optional((*previous)->sha256);
  return std::optional<std::string>();
}

core::Result<std::vector<MappingEntry>> ListMappings(Conn& conn, std::string_view package_name) {
  const sql::Value values[] = {std::string(package_name)};
  auto rs = conn.db()->Query(
      std::string(kEntryColumns) + "WHERE m.`package_name` = ? ORDER BY m.`version_code` DESC",
      values);
  if (!rs && IsMissingTable(rs.error())) return std::vector<MappingEntry>();
  if (!rs) return rs.error();
  return Entries(*rs);
}

// Package and version form the primary key, so at most one row comes back. A missing table reads
// as no mapping, while other failures are passed on.
core::Result<std::optional<MappingEntry>> FindMapping(Conn& conn, std::string_view package_name,
                                                      std::int64_t version_code) {
  const sql::Value values[] = {std::string(package_name), version_code};
  auto rs = conn.db()->Query(
      std::string(kEntryColumns) + "WHERE m.`package_name` = ? AND m.`version_code` = ?", values);
  if (!rs && IsMissingTable(rs.error())) return std::optional<MappingEntry>();
  if (!rs) return rs.error();
  auto entries = Entries(*rs);
  if (entries.empty()) return std::optional<MappingEntry>();
  return std::optional(std::move(entries.front()));
}

// Reads windows of 16 sequence numbers, [0,16), [16,32) and so on, and takes a window with fewer
// than 16 rows as the last. 40 frames need three reads (16, 16, 8); 32 frames also need three, the
// last one empty. This relies on `seq` running from 0 without gaps. A file without chunks gives an
// empty text.
core::Result<std::string> LoadMappingText(Conn& conn, std::int64_t file_id, std::size_t max_bytes) {
  std::string text;
  for (std::int64_t from = 0;; from += kChunksPerRead) {
    const sql::Value values[] = {file_id, from, from + kChunksPerRead};
    auto rs = conn.db()->Query(
        "SELECT `data` FROM `monkey_mapping_chunk` WHERE `file_id` = ? AND `seq` >= ? AND "
        "`seq` < ? ORDER BY `seq`",
        values, sql::RowCount::kNotCounted);
    if (!rs) return rs.error();
    for (const auto& row : rs->rows) {
      // Each frame is appended to the same text under the same limit, so `max_bytes` is meant for
      // the whole file, not for one frame.
      if (auto err = compress::ZstdDecompressAppend(row[0].value_or(""), text, max_bytes)) {
        return err;
      }
    }
    if (rs->rows.size() < static_cast<std::size_t>(kChunksPerRead)) break;
  }
  return text;
}

}  // namespace dbsql
