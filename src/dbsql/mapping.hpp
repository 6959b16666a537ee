#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/db.hpp"
#include "platform/core/result.hpp"

namespace dbsql {

/// Stored mapping files, one row per distinct content (by SHA-256), created by the first upload.
inline constexpr std::string_view kMappingFileTable = "monkey_mapping_file";
/// Their content in zstd frames, in order.
inline constexpr std::string_view kMappingChunkTable = "monkey_mapping_chunk";
/// Which file each package version uses.
inline constexpr std::string_view kMappingTable = "monkey_mapping";

/// A package version's mapping.
struct MappingEntry {
  std::int64_t version_code = 0;
  std::int64_t file_id = 0;
  std::string sha256;            ///< of the file as uploaded, lower-case hex
  std::int64_t size = 0;         ///< bytes as uploaded
  std::int64_t uploaded_at = 0;  ///< Unix seconds
};

/// Starts a file whose hash is not known yet (creating the tables when they do not exist);
/// gives its id for AddMappingChunk.
core::Result<std::int64_t> BeginMappingFile(Conn& conn);
/// Stores the next zstd frame (`seq` from 0) of file `id`.
core::Error AddMappingChunk(Conn& conn, std::int64_t id, std::int64_t seq, std::string frame);
/// Ends file `id`: when a file of the same content is stored already, `id` is dropped and that
/// one's id given with stored=false; else `id` gets its hash and sizes (stored=true).
struct FinishedFile {
  std::int64_t id = 0;
  bool stored = false;
};
core::Result<FinishedFile> FinishMappingFile(Conn& conn, std::int64_t id, const std::string& sha256,
                                             std::int64_t size, std::int64_t stored_size,
                                             std::int64_t chunks);
/// Drops file `id` and its chunks (an upload that failed).
core::Error DropMappingFile(Conn& conn, std::int64_t id);

/// Makes file `file_id` the mapping of the package version; gives the hash it replaces, if any.
core::Result<std::optional<std::string>> SetMapping(Conn& conn, std::string_view package_name,
                                                    std::int64_t version_code,
                                                    std::int64_t file_id);
/// The package's mappings, newest version first; none while the tables do not exist.
core::Result<std::vector<MappingEntry>> ListMappings(Conn& conn, std::string_view package_name);
/// The mapping of one package version, or nullopt.
core::Result<std::optional<MappingEntry>> FindMapping(Conn& conn, std::string_view package_name,
                                                      std::int64_t version_code);
/// The text of file `file_id`, its frames decompressed in order; fails past `max_bytes`.
core::Result<std::string> LoadMappingText(Conn& conn, std::int64_t file_id, std::size_t max_bytes);

/// The CREATE TABLE IF NOT EXISTS statements of the mapping tables.
std::vector<std::string> MappingTableStatements();

}  // namespace dbsql
