#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/answer.hpp"
#include "dbsql/db.hpp"
#include "platform/core/result.hpp"
#include "platform/retrace/mapping.hpp"
#include "platform/web/context.hpp"

namespace mappings {

/// The largest mapping file the upload takes.
inline constexpr std::size_t kMaxMappingBytes = 256u << 20;
/// Bytes of the file compressed into one stored frame.
inline constexpr std::size_t kChunkBytes = 1u << 20;

/// POST /api/monkey/v1/mapping (multipart: package_name, version_code, file): checks and stores
/// the file as it streams in (zstd frames, one copy per content) and makes it the package
/// version's mapping; answers {package_name, version_code, sha256, size, stored, replaced} and,
/// when another file was replaced, its hash as previous_sha256.
api::Result<api::Answer> UploadMapping(web::Context& c, api::Connection& db);

/// GET /api/monkey/v1/mappings?package_name=P: the package's mappings, newest version first,
/// each {version_code, size, sha256, uploaded_at}.
api::Result<api::Answer> GetMappings(web::Context& c, api::Connection& db);

/// Sets the memory limit of parsed mappings kept between reports (before the first report).
void SetCacheLimit(std::size_t bytes);

/// A package version's mapping, parsed.
struct Found {
  std::shared_ptr<const retrace::Mapping> mapping;
  std::int64_t version_code = 0;
  std::string sha256;
};

/// The mapping stored for the package version, parsed through the bounded cache; nullopt when
/// there is none.
core::Result<std::optional<Found>> MappingFor(dbsql::Conn& conn, std::string_view package_name,
                                              std::int64_t version_code);

}  // namespace mappings
