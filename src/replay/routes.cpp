#include "replay/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "controllers/general.hpp"
#include "crashes/occurrence.hpp"
#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "dbsql/replay.hpp"
#include "models/http.hpp"
#include "models/monkey_task.hpp"
#include "monkey/convert.hpp"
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

void Fail(web::Context& c, std::string msg) {
  models::Response resp = controllers::NewResponse();
  resp.Error(std::move(msg));
  c.JSON(200, models::ToJson(resp));
}

template <class F>
void Succeed(web::Context& c, F&& data) {
  json::Writer w;
  w.BeginObject().Key("code").Int(200).Key("msg").String("success").Key("data");
  data(w);
  w.EndObject();
  c.JSON(200, w.Take());
}

std::int64_t IdOf(const std::optional<std::string>& field) {
  return monkey::FormInt(field ? std::string_view(*field) : std::string_view());
}

// The connection, or nullopt after answering the failure.
std::optional<dbsql::Conn> Open(web::Context& c) {
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) {
    Fail(c, conn.error().Text());
    return std::nullopt;
  }
  return std::move(*conn);
}

// The task, or nullopt after answering why not.
std::optional<models::MonkeyTask> FindTask(web::Context& c, dbsql::Conn& conn, std::int64_t id) {
  models::MonkeyTask task;
  if (auto err = dbsql::FindTask(conn, id, task)) {
    Fail(c, err.Text());
    return std::nullopt;
  }
  if (task.Id <= 0) {
    Fail(c, "任务不存在");
    return std::nullopt;
  }
  return task;
}

// The replay of a replay task, or nullopt after answering why not.
std::optional<dbsql::Replay> FindReplay(web::Context& c, dbsql::Conn& conn, std::int64_t id) {
  auto found = dbsql::FindReplay(conn, id);
  if (!found) {
    Fail(c, found.error().Text());
    return std::nullopt;
  }
  if (!*found) {
    Fail(c, "task " + std::to_string(id) + " replays nothing");
    return std::nullopt;
  }
  return std::move(**found);
}

}  // namespace

void GetEvidence(web::Context& c) {
  const std::int64_t task_id = IdOf(c.Query("task_id"));
  if (task_id <= 0) return Fail(c, "task_id error");
  const std::string signature = c.Query("signature").value_or("");
  if (signature.empty() || signature.size() > kSignatureMax) return Fail(c, "signature error");
  const std::string device = c.Query("device").value_or("");
  if (device.empty() || device.size() > kDeviceMax) return Fail(c, "device error");
  auto conn = Open(c);
  if (!conn) return;
  const auto found = dbsql::FindOccurrence(*conn, task_id, signature, device);
  if (!found) return Fail(c, found.error().Text());
  if (!*found) return Fail(c, "no occurrence with a seed for this task, signature and device");
  const dbsql::Occurrence& o = **found;
  Succeed(c, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("task_id").Int(o.task_id);
    w.Key("signature").String(o.signature);
    w.Key("device").String(o.device);
    crashes::WriteOccurrence(w, o);
    w.Key("evidence").String(o.evidence);
    w.EndObject();
  });
}

void CreateReplay(web::Context& c, const monkey::JobDirs& dirs) {
  const std::int64_t task_id = IdOf(c.PostForm("task_id"));
  if (task_id <= 0) return Fail(c, "task_id error");
  const std::string signature = c.PostForm("signature").value_or("");
  if (signature.empty() || signature.size() > kSignatureMax) return Fail(c, "signature error");
  const auto device = c.PostForm("device");
  if (device && (device->empty() || device->size() > kDeviceMax)) return Fail(c, "device error");
  const auto runs = ReplayRuns(c.PostForm("runs"));
  if (!runs) return Fail(c, runs.error().Text());
  auto conn = Open(c);
  if (!conn) return;
  const auto original = FindTask(c, *conn, task_id);
  if (!original) return;

  const auto found = device ? dbsql::FindOccurrence(*conn, task_id, signature, *device)
                            : dbsql::FirstOccurrence(*conn, task_id, signature);
  if (!found) return Fail(c, found.error().Text());
  if (!*found) {
    return Fail(c, "no seed on record for this problem" +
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
  if (auto err = dbsql::InsertTask(*conn, task)) return Fail(c, err.Text());
  r.replay_task_id = task.Id;
  if (auto err = dbsql::AddReplay(*conn, r)) {
    // Never run as a plain task: it would not know what to replay.
    task.Status = "ERROR";
    if (auto saved = dbsql::SaveTask(*conn, task)) logging::Error{saved};
    return Fail(c, err.Text());
  }
  Succeed(c, [&](json::Writer& w) { WriteReplayRecord(w, r); });
  c.AfterAnswer([task, dirs] {
    if (!exec::Shared().Submit([task, dirs] { monkey::StartAndroidMonkeyJob(task, dirs); })) {
      logging::Error("no thread for the job of task ", task.Id);
    }
  });
}

void GetReplay(web::Context& c) {
  const std::int64_t id = IdOf(c.Query("task_id"));
  if (id <= 0) return Fail(c, "task_id error");
  auto conn = Open(c);
  if (!conn) return;
  const auto r = FindReplay(c, *conn, id);
  if (!r) return;
  Succeed(c, [&](json::Writer& w) { WriteReplayRecord(w, *r); });
}

void ReplayPlan(web::Context& c) {
  const std::int64_t id = IdOf(c.PostForm("task_id"));
  if (id <= 0) return Fail(c, "task_id error");
  auto conn = Open(c);
  if (!conn) return;
  const auto found = dbsql::FindReplay(*conn, id);
  if (!found) return Fail(c, found.error().Text());
  Succeed(c, [&](json::Writer& w) {
    if (*found) {
      WriteReplayRecord(w, **found);
    } else {
      w.Null();
    }
  });
}

void ReplayOutcome(web::Context& c) {
  const std::int64_t id = IdOf(c.PostForm("task_id"));
  if (id <= 0) return Fail(c, "task_id error");
  const std::string state = c.PostForm("state").value_or("");
  if (state != "waiting" && state != "done" && state != "failed") {
    return Fail(c, "state error: waiting, done or failed");
  }
  const std::string raw_note = c.PostForm("note").value_or("");
  if (raw_note.size() > kNoteMax) return Fail(c, "note error: at most 1024 bytes");
  std::string note = crashes::AsText(raw_note);
  if (note.size() > kNoteMax) note = crashes::CapText(note, kNoteMax);
  auto conn = Open(c);
  if (!conn) return;
  const auto r = FindReplay(c, *conn, id);
  if (!r) return;

  if (state == "waiting") {
    if (auto err = dbsql::NoteReplayWaiting(*conn, id, note)) return Fail(c, err.Text());
  } else {
    std::int64_t runs_done = 0;
    if (state == "done") {
      const auto runs = c.PostForm("runs");
      const auto n = runs ? text::ParseDecimal(*runs) : core::Result<std::int64_t>::Fail("");
      if (!n || *n < 0 || *n > r->runs) {
        return Fail(c, "runs error: 0 to " + std::to_string(r->runs));
      }
      runs_done = *n;
    }
    const auto ended =
        dbsql::EndReplay(*conn, id, state == "done", runs_done, note, sql::NowUnixSeconds());
    if (!ended) return Fail(c, ended.error().Text());
    if (!*ended) return Fail(c, "replay of task " + std::to_string(id) + " has ended already");
  }
  const auto now = FindReplay(c, *conn, id);
  if (!now) return;
  if (now->state == "done") {
    (now->reproduced > 0 ? reproduced_total : not_reproduced_total).Add();
  } else if (now->state == "failed") {
    failed_total.Add();
  }
  Succeed(c, [&](json::Writer& w) { WriteReplayRecord(w, *now); });
}

void PostActivities(web::Context& c) {
  const std::int64_t id = IdOf(c.PostForm("task_id"));
  if (id <= 0) return Fail(c, "task_id error");
  const std::string device = c.PostForm("device").value_or("");
  if (device.empty() || device.size() > kDeviceMax) {
    return Fail(c, "device error: 1 to 255 bytes");
  }
  const auto activities = ReadNames(c.PostForm("activities").value_or(""), "activities");
  if (!activities) return Fail(c, activities.error().Text());
  std::optional<std::vector<std::string>> declared;
  if (const auto text = c.PostForm("declared")) {
    auto names = ReadNames(*text, "declared");
    if (!names) return Fail(c, names.error().Text());
    declared = std::move(*names);
  }
  auto conn = Open(c);
  if (!conn) return;
  const auto task = FindTask(c, *conn, id);
  if (!task) return;
  if (auto err =
          dbsql::AddActivities(*conn, id, task->PackageName, device, *activities, declared)) {
    return Fail(c, err.Text());
  }
  Succeed(c, [&](json::Writer& w) {
    w.BeginObject().Key("device").String(device);
    w.Key("activities").Int(static_cast<std::int64_t>(activities->size())).EndObject();
  });
}

void GetActivities(web::Context& c) {
  const std::int64_t id = IdOf(c.Query("task_id"));
  if (id <= 0) return Fail(c, "task_id error");
  auto conn = Open(c);
  if (!conn) return;
  const auto task = FindTask(c, *conn, id);
  if (!task) return;
  const auto rows = dbsql::TaskActivities(*conn, id);
  if (!rows) return Fail(c, rows.error().Text());
  const auto declared = dbsql::DeclaredActivities(*conn, id);
  if (!declared) return Fail(c, declared.error().Text());
  const auto previous = dbsql::PreviousActivityTask(*conn, task->PackageName, id);
  if (!previous) return Fail(c, previous.error().Text());
  std::vector<dbsql::ActivityRow> before;
  if (*previous > 0) {
    auto read = dbsql::TaskActivities(*conn, *previous);
    if (!read) return Fail(c, read.error().Text());
    before = std::move(*read);
  }
  const ActivitySummary s = Summarize(*rows, *declared, *previous, before);
  Succeed(c, [&](json::Writer& w) { WriteActivities(w, id, s); });
}

}  // namespace replay
