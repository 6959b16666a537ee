#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/answer.hpp"
#include "platform/core/result.hpp"
#include "platform/web/context.hpp"

namespace monkey {

/// The largest page and the most ids that one recent-tasks request reads.
inline constexpr std::int64_t kRecentLimitMax = 100;
/// The page size when the request names none.
inline constexpr std::int64_t kRecentLimitDefault = 20;

/// What a recent-tasks request asks for: a keyset page (limit, before_id) or a re-read of ids.
struct RecentQuery {
  std::int64_t limit = kRecentLimitDefault;
  std::optional<std::int64_t> before_id;
  /// Set for the ids form; then limit and before_id are unused.
  std::optional<std::vector<std::int64_t>> ids;
};

/// Reads the query values (nullopt: key absent) by the strict decimal rule: limit 1-100,
/// before_id above 0, ids a comma-separated list of 1-100 ids above 0 that stands alone. Fails
/// with a text that names the key.
core::Result<RecentQuery> ParseRecentQuery(const std::optional<std::string>& limit,
                                           const std::optional<std::string>& before_id,
                                           const std::optional<std::string>& ids);

/// GET /api/monkey/v1/task/recent: newest tasks first by cursor (`limit`, `before_id`), or
/// the tasks of `ids`, with the newest id and the statistics' estimate of the task count.
api::Result<api::Answer> GetRecentTasks(web::Context& c, api::Connection& db);

}  // namespace monkey
