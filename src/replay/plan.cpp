#include "replay/plan.hpp"

#include <algorithm>
#include <limits>

#include "platform/text/number.hpp"

namespace replay {

core::Result<std::int64_t> ReplayRuns(const std::optional<std::string>& field) {
  if (!field) return kDefaultRuns;
  const auto n = text::ParseDecimal(*field);
  if (!n || *n < 1 || *n > kMaxRuns) return core::Result<std::int64_t>::Fail("runs error: 1 to 10");
  return *n;
}

std::int64_t ReplayEvents(std::int64_t event_index, std::int64_t events) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t n = std::clamp<std::int64_t>(event_index, 0, kMax - kEventMargin) + kEventMargin;
  if (events > 0) n = std::min(n, events);
  return std::max<std::int64_t>(n, 1);
}

std::int64_t ReplayRunTime(std::int64_t runs, std::int64_t events, std::int64_t throttle_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kPerRun = 120;  // restart, monkey's own start and stop, the log read
  const std::int64_t per_run = std::min<std::int64_t>(events, kMax) *
                                   std::clamp<std::int64_t>(throttle_ms, 0, 60000) / 1000 +
                               kPerRun;
  return std::min(std::clamp<std::int64_t>(runs, 1, kMaxRuns) * per_run + 60, kMax);
}

models::MonkeyTask ReplayTask(const models::MonkeyTask& original, const std::string& creator,
                              std::int64_t run_time) {
  models::MonkeyTask t;
  t.Project = original.Project;
  t.PackageURL = original.PackageURL;
  t.PackageName = original.PackageName;
  t.LaunchActivity = original.LaunchActivity;
  t.DeviceAmount = 1;
  t.Platform = original.Platform;
  t.RunTime = run_time;
  t.Creator = creator.empty() ? original.Creator : creator;
  t.Status = "WAITTING";
  return t;
}

void WriteReplayRecord(json::Writer& w, const dbsql::Replay& r) {
  w.BeginObject();
  w.Key("task_id").Int(r.replay_task_id);
  w.Key("original_task_id").Int(r.task_id);
  w.Key("package_name").String(r.package_name);
  w.Key("signature").String(r.signature);
  w.Key("device").String(r.device);
  w.Key("seed").Int(r.seed);
  w.Key("throttle").Int(r.throttle);
  w.Key("events").Int(r.events);
  w.Key("model").String(r.model);
  w.Key("sdk").String(r.sdk);
  w.Key("runs").Int(r.runs);
  w.Key("state").String(r.state);
  w.Key("note").String(r.note);
  w.Key("runs_done").Int(r.runs_done);
  w.Key("reproduced").Int(r.reproduced);
  w.Key("created").Int(r.created);
  w.Key("ended").Int(r.ended);
  w.EndObject();
}

}  // namespace replay
