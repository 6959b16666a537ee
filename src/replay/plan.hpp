#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dbsql/replay.hpp"
#include "models/monkey_task.hpp"
#include "platform/core/result.hpp"
#include "platform/json/writer.hpp"

namespace replay {

/// Events a replay runs past the crash's index, so that a crash a little late still counts.
inline constexpr std::int64_t kEventMargin = 50;
/// The runs a replay makes unless asked otherwise, and the most it may be asked for.
inline constexpr std::int64_t kDefaultRuns = 3;
inline constexpr std::int64_t kMaxRuns = 10;

/// The optional "runs" field: kDefaultRuns when absent, else a strict decimal from 1 to
/// kMaxRuns; fails with "runs error: 1 to 10".
core::Result<std::int64_t> ReplayRuns(const std::optional<std::string>& field);

/// The events of one replay run: up to the crash's event index plus kEventMargin, never more
/// than the original run had (when it is known, above 0), at least 1.
std::int64_t ReplayEvents(std::int64_t event_index, std::int64_t events);

/// The run time of a replay task in seconds: each run's events at its throttle, plus time to
/// install, restart and read logs, within what the run_time column holds.
std::int64_t ReplayRunTime(std::int64_t runs, std::int64_t events, std::int64_t throttle_ms);

/// The new task of a replay: the original's package, activity, platform, project and creator
/// (`creator` when not empty), on one device, for `run_time` seconds, "WAITTING".
models::MonkeyTask ReplayTask(const models::MonkeyTask& original, const std::string& creator,
                              std::int64_t run_time);

/// The replay's record as the replay routes answer it (an object).
void WriteReplayRecord(json::Writer& w, const dbsql::Replay& r);

}  // namespace replay
