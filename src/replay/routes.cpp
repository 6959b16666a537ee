#include "replay/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/request.hpp"
#include "crashes/occurrence.hpp"
#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "dbsql/replay.hpp"
#include "models/http.hpp"
#include "models/monkey_task.hpp"
#include "monkey/cli.hpp"
#include "platform/exec/pool.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/number.hpp"
#include "replay/activities.hpp"
#include "replay/plan.hpp"

namespace replay {
namespace {

constexpr metrics::Desc kReplays{
    "crash_replays_total",
    "Replays ended, by result (reproduced, not_reproduced, failed: no run was made)."};
metrics::Counter& reproduced_total =
    metrics::Registry::Default().GetCounter(kReplays, {{"result", "reproduced"}});
metrics::Counter& not_reproduced_total =
    metrics::Registry::Default().GetCounter(kReplays, {{"result", "not_reproduced"}});
metrics::Counter& failed_total =
    metrics::Registry::Default().GetCounter(kReplays, {{"result", "failed"}});

constexpr std::size_t kNoteMax = 1024;
constexpr std::size_t kDeviceMax = 255;
constexpr std::size_t kSignatureMax = 32;

using api::ApiError;

template <class F>
api::Answer Written(F&& data) {
  json::Writer w;
  data(w);
  return {w.Take()};
}

// The task, or why not ("任务不存在" as the task routes say it).
api::Result<models::MonkeyTask> FindTask(const api::Connection& db, dbsql::Conn& conn,
                                         std::int64_t id) {
  models::MonkeyTask task;
  if (auto err = dbsql::FindTask(conn, id, task)) return db.Fault(err);
  if (task.Id <= 0) return ApiError::Of("任务不存在");
  return task;
}

// The replay of a replay task, or why not.
api::Result<dbsql::Replay> ReplayOf(const api::Connection& db, dbsql::Conn& conn, std::int64_t id) {
  auto found = dbsql::FindReplay(conn, id);
  if (!found) return db.Fault(found.error());
  if (!*found) return ApiError::Of("task " + std::to_string(id) + " replays nothing");
  return std::move(**found);
}

}  // namespace

api::Result<api::Answer> GetEvidence(web::Context& c, api::Connection& db) {
  const std::int64_t task_id = api::IntField(c.Query("task_id"));
  if (task_id <= 0) return ApiError::Of("task_id error");
  const std::string signature = c.Query("signature").value_or("");
  if (signature.empty() || signature.size() > kSignatureMax) return ApiError::Of("signature error");
  const std::string device = c.Query("device").value_or("");
  if (device.empty() || device.size() > kDeviceMax) return ApiError::Of("device error");
  auto open = db.Open();
  if (!open) return open.error();
  dbsql::Conn& conn = **open;
  const auto found = dbsql::FindOccurrence(conn, task_id, signature, device);
  if (!found) return db.Fault(found.error());
  if (!*found) return ApiError::Of("no occurrence with a seed for this task, signature and device");
  const dbsql::Occurrence& o = **found;
  return Written([&](json::Writer& w) {
    w.BeginObject();
    w.Key("task_id").Int(o.task_id);
    w.Key("signature").String(o.signature);
    w.Key("device").String(o.device);
    crashes::WriteOccurrence(w, o);
    w.Key("evidence").String(o.evidence);
    w.EndObject();
  });
}

api::Result<api::Answer> CreateReplay(web::Context& c, api::Connection& db,
                                      const monkey::JobDirs& dirs) {
  const std::int64_t task_id = api::IntField(c.PostForm("task_id"));
  if (task_id <= 0) return ApiError::Of("task_id error");
  const std::string signature = c.PostForm("signature").value_or("");
  if (signature.empty() || signature.size() > kSignatureMax) return ApiError::Of("signature error");
  const auto device = c.PostForm("device");
  if (device && (device->empty() || device->size() > kDeviceMax))
    return ApiError::Of("device error");
  const auto runs = ReplayRuns(c.PostForm("runs"));
  if (!runs) return ApiError::Of(runs.error());
  auto open = db.Open();
  if (!open) return open.error();
  dbsql::Conn& conn = **open;
  const auto original = FindTask(db, conn, task_id);
  if (!original) return original.error();

  const auto found = device ? dbsql::FindOccurrence(conn, task_id, signature, *device)
                            : dbsql::FirstOccurrence(conn, task_id, signature);
  if (!found) return db.Fault(found.error());
  if (!*found) {
    return ApiError::Of("no seed on record for this problem" +
                        (device ? " on device " + *device : std::string()) +
                        ": its reports carried no seed");
  }
  const dbsql::Occurrence& o = **found;

  dbsql::Replay r;
  r.task_id = task_id;
  r.package_name = original->PackageName;
  r.signature = signature;
  r.device = o.device;
  r.seed = o.seed;
  r.throttle = o.throttle;
  r.events = ReplayEvents(o.event_index, o.events);
  r.model = o.model;
  r.sdk = o.sdk;
  r.runs = *runs;
  r.state = "pending";
  r.created = sql::NowUnixSeconds();

  // A normal task with a normal record, as create_task stores it.
  models::MonkeyTask task = ReplayTask(*original, c.PostForm("creator").value_or(""),
                                       ReplayRunTime(r.runs, r.events, r.throttle));
  if (auto err = dbsql::InsertTask(conn, task)) return db.Fault(err);
  r.replay_task_id = task.Id;
  if (auto err = dbsql::AddReplay(conn, r)) {
    // Never run as a plain task: it would not know what to replay.
    task.Status = "ERROR";
    if (auto saved = dbsql::SaveTask(conn, task)) logging::Error{saved};
    return db.Fault(err);
  }
  c.AfterAnswer([task, dirs] {
    if (!exec::Shared().Submit([task, dirs] { monkey::StartAndroidMonkeyJob(task, dirs); })) {
      logging::Error("no thread for the job of task ", task.Id);
    }
  });
  return Written([&](json::Writer& w) { WriteReplayRecord(w, r); });
}

api::Result<api::Answer> GetReplay(web::Context& c, api::Connection& db) {
  const std::int64_t id = api::IntField(c.Query("task_id"));
  if (id <= 0) return ApiError::Of("task_id error");
  auto open = db.Open();
  if (!open) return open.error();
  dbsql::Conn& conn = **open;
  const auto r = ReplayOf(db, conn, id);
  if (!r) return r.error();
  return Written([&](json::Writer& w) { WriteReplayRecord(w, *r); });
}

api::Result<api::Answer> ReplayPlan(web::Context& c, api::Connection& db) {
  const std::int64_t id = api::IntField(c.PostForm("task_id"));
  if (id <= 0) return ApiError::Of("task_id error");
  auto open = db.Open();
  if (!open) return open.error();
  dbsql::Conn& conn = **open;
  const auto found = dbsql::FindReplay(conn, id);
  if (!found) return db.Fault(found.error());
  return Written([&](json::Writer& w) {
    if (*found) {
      WriteReplayRecord(w, **found);
    } else {
      w.Null();
    }
  });
}

api::Result<api::Answer> ReplayOutcome(web::Context& c, api::Connection& db) {
  const std::int64_t id = api::IntField(c.PostForm("task_id"));
  if (id <= 0) return ApiError::Of("task_id error");
  const std::string state = c.PostForm("state").value_or("");
  if (state != "waiting" && state != "done" && state != "failed") {
    return ApiError::Of("state error: waiting, done or failed");
  }
  const std::string raw_note = c.PostForm("note").value_or("");
  if (raw_note.size() > kNoteMax) return ApiError::Of("note error: at most 1024 bytes");
  std::string note = crashes::AsText(raw_note);
  if (note.size() > kNoteMax) note = crashes::CapText(note, kNoteMax);
  auto open = db.Open();
  if (!open) return open.error();
  dbsql::Conn& conn = **open;
  const auto r = ReplayOf(db, conn, id);
  if (!r) return r.error();

  if (state == "waiting") {
    if (auto err = dbsql::NoteReplayWaiting(conn, id, note)) return db.Fault(err);
  } else {
    std::int64_t runs_done = 0;
    if (state == "done") {
      const auto runs = c.PostForm("runs");
      const auto n = runs ? text::ParseDecimal(*runs) : core::Result<std::int64_t>::Fail("");
      if (!n || *n < 0 || *n > r->runs) {
        return ApiError::Of("runs error: 0 to " + std::to_string(r->runs));
      }
      runs_done = *n;
    }
    const auto ended =
        dbsql::EndReplay(conn, id, state == "done", runs_done, note, sql::NowUnixSeconds());
    if (!ended) return db.Fault(ended.error());
    if (!*ended) return ApiError::Of("replay of task " + std::to_string(id) + " has ended already");
  }
  const auto now = ReplayOf(db, conn, id);
  if (!now) return now.error();
  if (now->state == "done") {
    (now->reproduced > 0 ? reproduced_total : not_reproduced_total).Add();
  } else if (now->state == "failed") {
    failed_total.Add();
  }
  return Written([&](json::Writer& w) { WriteReplayRecord(w, *now); });
}

api::Result<api::Answer> PostActivities(web::Context& c, api::Connection& db) {
  const std::int64_t id = api::IntField(c.PostForm("task_id"));
  if (id <= 0) return ApiError::Of("task_id error");
  const std::string device = c.PostForm("device").value_or("");
  if (device.empty() || device.size() > kDeviceMax) {
    return ApiError::Of("device error: 1 to 255 bytes");
  }
  const auto activities = ReadNames(c.PostForm("activities").value_or(""), "activities");
  if (!activities) return ApiError::Of(activities.error());
  std::optional<std::vector<std::string>> declared;
  if (const auto text = c.PostForm("declared")) {
    auto names = ReadNames(*text, "declared");
    if (!names) return ApiError::Of(names.error());
    declared = std::move(*names);
  }
  auto open = db.Open();
  if (!open) return open.error();
  dbsql::Conn& conn = **open;
  const auto task = FindTask(db, conn, id);
  if (!task) return task.error();
  if (auto err = dbsql::AddActivities(conn, id, task->PackageName, device, *activities, declared)) {
    return db.Fault(err);
  }
  return Written([&](json::Writer& w) {
    w.BeginObject().Key("device").String(device);
    w.Key("activities").Int(static_cast<std::int64_t>(activities->size())).EndObject();
  });
}

api::Result<api::Answer> GetActivities(web::Context& c, api::Connection& db) {
  const std::int64_t id = api::IntField(c.Query("task_id"));
  if (id <= 0) return ApiError::Of("task_id error");
  auto open = db.Open();
  if (!open) return open.error();
  dbsql::Conn& conn = **open;
  const auto task = FindTask(db, conn, id);
  if (!task) return task.error();
  const auto rows = dbsql::TaskActivities(conn, id);
  if (!rows) return db.Fault(rows.error());
  const auto declared = dbsql::DeclaredActivities(conn, id);
  if (!declared) return db.Fault(declared.error());
  const auto previous = dbsql::PreviousActivityTask(conn, task->PackageName, id);
  if (!previous) return db.Fault(previous.error());
  std::vector<dbsql::ActivityRow> before;
  if (*previous > 0) {
    auto read = dbsql::TaskActivities(conn, *previous);
    if (!read) return db.Fault(read.error());
    before = std::move(*read);
  }
  const ActivitySummary s = Summarize(*rows, *declared, *previous, before);
  return Written([&](json::Writer& w) { WriteActivities(w, id, s); });
}

}  // namespace replay
