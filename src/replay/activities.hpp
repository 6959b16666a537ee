#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbsql/replay.hpp"
#include "platform/core/result.hpp"
#include "platform/json/writer.hpp"

namespace replay {

/// The most names one activities post may carry, and the longest name.
inline constexpr std::size_t kMaxActivities = 5000;
inline constexpr std::size_t kActivityMax = 255;

/// A list field of one name per line: the distinct names, in first-seen order, blanks and
/// surrounding spaces dropped. Fails with "<name> error: ..." for a name longer than
/// kActivityMax, a control character, or more than kMaxActivities names.
core::Result<std::vector<std::string>> ReadNames(std::string_view text, std::string_view name);

/// What a task's runs reached, against what its package declares and what the package's
/// previous finished task reached.
struct ActivitySummary {
  std::vector<std::string> reached;  ///< the union over devices, sorted
  std::vector<std::pair<std::string, std::vector<std::string>>> devices;  ///< by device
  std::optional<std::vector<std::string>> declared;  ///< nullopt: the denominator is unknown
  std::vector<std::string> not_reached;  ///< declared and not reached (with declared only)
  std::int64_t previous_task_id = 0;     ///< 0: no previous finished task reached any
  std::vector<std::string> lost;         ///< reached by the previous task and not by this one
};

/// The summary from a task's rows (by device then name), its declared activities and the
/// previous task's rows.
ActivitySummary Summarize(const std::vector<dbsql::ActivityRow>& rows,
                          std::optional<std::vector<std::string>> declared,
                          std::int64_t previous_task_id,
                          const std::vector<dbsql::ActivityRow>& previous);

/// The summary as the activities route answers it: an object with "task_id", "reached" (the
/// count), "declared" (the count, or null when unknown), "summary" ("reached 7 of 12", or
/// "reached 7 (declared activities unknown)"), "activities", "devices", "not_reached",
/// "previous_task_id" and "lost".
void WriteActivities(json::Writer& w, std::int64_t task_id, const ActivitySummary& s);

}  // namespace replay
