#include "monkey/outcome.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "controllers/general.hpp"
#include "dbsql/db.hpp"
#include "devices/inventory.hpp"
#include "models/http.hpp"
#include "models/monkey_task.hpp"
#include "api/request.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/number.hpp"

namespace monkey {
namespace {

constexpr metrics::Desc kOutcomes{"task_outcomes_total",
                                  "Task outcomes stored, by result (posted or the service's own)."};
constexpr std::array<double, 8> kStopBounds{0.5, 1, 2, 3, 5, 10, 30, 60};

metrics::Counter& OutcomeCounter(std::string_view result) {
  return metrics::Registry::Default().GetCounter(kOutcomes, {{"result", std::string(result)}});
}

// Registered at start-up, so that the figures show (as 0) before the first outcome.
const bool kOutcomesRegistered = [] {
  for (const auto result : kResults) OutcomeCounter(result);
  return true;
}();
metrics::Counter& devices_lost = metrics::Registry::Default().GetCounter(
    {"task_devices_lost_total", "Devices that posted outcomes count as lost."});
metrics::Counter& cancels = metrics::Registry::Default().GetCounter(
    {"task_cancels_total", "Tasks whose cancel was requested (repeats not counted)."});
metrics::Histogram& cancel_stop = metrics::Registry::Default().GetHistogram(
    {"task_cancel_stop_seconds",
     "From a task's cancel request to the last of its devices stopped, as its runner tells."},
    kStopBounds);

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The answer's data: {"task_id","cancel_requested"}.
api::Answer CancelState(std::int64_t task_id, bool cancel_requested) {
  json::Writer w;
  w.BeginObject().Key("task_id").Int(task_id).Key("cancel_requested").Bool(cancel_requested);
  w.EndObject();
  return {w.Take()};
}

class ConnGuard {
 public:
  explicit ConnGuard(dbsql::Conn& conn) : conn_(conn) {}
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard() { dbsql::Close(conn_); }

 private:
  dbsql::Conn& conn_;
};

bool OneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool PrintableLine(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
}

bool SerialOk(std::string_view s) {
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u > 0x20 && u < 0x7f;
  });
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The task, or why not ("任务不存在" as the task routes say it).
api::Result<models::MonkeyTask> FindTask(const api::Connection& db, dbsql::Conn& conn,
                                         std::int64_t id) {
  models::MonkeyTask task;
  if (auto err = dbsql::FindTask(conn, id, task)) return db.Fault(err);
  if (task.Id <= 0) return api::ApiError::Of("任务不存在");
  return task;
}

void CountStored(const OutcomePost& post) {
  OutcomeCounter(post.result).Add();
  for (const auto& d : post.devices) {
    if (d.outcome == "lost") devices_lost.Add();
  }
}

}  // namespace

bool IsTerminalStatus(std::string_view status) {
  return status == "FINIASHED" || status == "ERROR" || status == kCancelledStatus;
}

core::Result<std::vector<DeviceFigures>> ParseDeviceLines(std::string_view text) {
  using Out = core::Result<std::vector<DeviceFigures>>;
  std::vector<DeviceFigures> out;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return out;
  std::size_t number = 0;
  for (const auto line : Split(text, '\n')) {
    ++number;
    const std::string where = "devices error: line " + std::to_string(number) + ": ";
    if (out.size() == kMaxOutcomeDevices) {
      return Out::Fail("devices error: more than " + std::to_string(kMaxOutcomeDevices) +
                       " devices");
    }
    const auto fields = Split(line, ' ');
    if (fields.size() != 7) return Out::Fail(where + "7 fields apart by one blank");
    DeviceFigures d;
    if (!SerialOk(fields[0])) return Out::Fail(where + "serial of 1 to 255 printable bytes");
    d.serial = std::string(fields[0]);
    if (!OneOf(fields[1], kDeviceOutcomes)) {
      return Out::Fail(where + "outcome ok, crashed, incomplete or lost");
    }
    d.outcome = std::string(fields[1]);
    std::int64_t* numbers[] = {&d.rounds, &d.rounds_complete, &d.events_requested,
                               &d.events_injected, &d.monkey_seconds};
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
      const auto n = text::ParseDecimal(fields[i + 2]);
      if (!n || *n < 0) return Out::Fail(where + "figures are whole numbers from 0");
      *numbers[i] = *n;
    }
    if (d.rounds_complete > d.rounds) return Out::Fail(where + "more complete rounds than rounds");
    out.push_back(std::move(d));
  }
  return out;
}

std::string DeviceLines(const std::vector<DeviceFigures>& devices) {
  std::string out;
  for (const auto& d : devices) {
    out += d.serial + " " + d.outcome + " " + std::to_string(d.rounds) + " " +
           std::to_string(d.rounds_complete) + " " + std::to_string(d.events_requested) + " " +
           std::to_string(d.events_injected) + " " + std::to_string(d.monkey_seconds) + "\n";
  }
  return out;
}

core::Result<std::optional<OutcomePost>> ReadOutcomeForm(
    const std::function<std::optional<std::string>(std::string_view)>& field) {
  using Out = core::Result<std::optional<OutcomePost>>;
  const auto result = field("result");
  if (!result) return std::optional<OutcomePost>();
  OutcomePost post;
  if (!OneOf(*result, kResults)) {
    return Out::Fail("result error: passed, failed, incomplete, cancelled or error");
  }
  post.result = *result;
  post.reason = field("reason").value_or("");
  if (post.reason.size() > kMaxReason || !PrintableLine(post.reason)) {
    return Out::Fail("reason error: one line of at most 1024 bytes");
  }
  const auto simulated = field("simulated").value_or("0");
  if (simulated != "0" && simulated != "1") return Out::Fail("simulated error: 0 or 1");
  post.simulated = simulated == "1";
  if (const auto stopped = field("stopped_ms")) {
    const auto n = text::ParseDecimal(*stopped);
    if (!n || *n < 0) return Out::Fail("stopped_ms error");
    post.stopped_ms = *n;
  }
  auto devices = ParseDeviceLines(field("devices").value_or(""));
  if (!devices) return devices.error();
  post.devices = std::move(*devices);
  return std::optional<OutcomePost>(std::move(post));
}

std::string OutcomeJson(const models::MonkeyTaskOutcome& stored, const std::optional<Silence>& silence) {
  json::Writer w;
  w.BeginObject().Key("result");
  if (stored.Result.empty()) {
    w.Null();
  } else {
    w.String(stored.Result);
  }
  std::string reason = stored.Reason;
  if (stored.Result.empty() && silence) {
    reason = "host " + silence->host + " is silent (last scan at unix time " +
             std::to_string(silence->last_scan) + "); its runner cannot be heard";
  }
  w.Key("reason").String(reason).Key("simulated").Bool(stored.Simulated);
  w.Key("devices").BeginArray();
  // Stored by this service in its own form; a line it cannot read is left out.
  if (auto devices = ParseDeviceLines(stored.Devices)) {
    for (const auto& d : *devices) {
      w.BeginObject().Key("serial").String(d.serial).Key("outcome").String(d.outcome);
      w.Key("rounds").Int(d.rounds).Key("rounds_complete").Int(d.rounds_complete);
      w.Key("events_requested").Int(d.events_requested);
      w.Key("events_injected").Int(d.events_injected);
      w.Key("monkey_seconds").Int(d.monkey_seconds).EndObject();
    }
  }
  w.EndArray();
  w.Key("cancel_requested").Bool(stored.CancelRequestedMs > 0);
  w.Key("host_silent").Bool(silence.has_value());
  w.EndObject();
  return w.Take();
}

std::string WithOutcome(std::string_view task_json, std::string_view outcome_json) {
  if (task_json.empty() || task_json.back() != '}') return std::string(task_json);
  std::string out(task_json.substr(0, task_json.size() - 1));
  if (out.size() > 1) out += ',';
  out += "\"outcome\":";
  out += outcome_json;
  out += '}';
  return out;
}

std::string RunnerEndReason(const core::Error& err) {
  return "the runner ended without a final status: " + err.Text();
}

api::Result<api::Answer> PostOutcome(web::Context& c, api::Connection& db) {
  const std::int64_t task_id = api::IntField(c.PostForm("task_id"));
  if (task_id <= 0) return api::ApiError::Of("task_id error");
  auto post = ReadOutcomeForm([&c](std::string_view key) { return c.PostForm(key); });
  if (!post) return api::ApiError::Of(post.error());

  auto conn = db.Open();
  if (!conn) return conn.error();
  if (*post) {
    if (auto task = FindTask(db, **conn, task_id); !task) return task.error();
  }
  auto stored = dbsql::FindOutcome(**conn, task_id);
  if (!stored) return db.Fault(stored.error());
  const std::int64_t cancel_ms = *stored ? (*stored)->CancelRequestedMs : 0;
  if (*post) {
    const OutcomePost& p = **post;
    models::MonkeyTaskOutcome row;
    row.TaskId = task_id;
    row.Result = p.result;
    row.Reason = p.reason;
    row.Simulated = p.simulated;
    row.Devices = DeviceLines(p.devices);
    row.Posted = sql::NowUnixSeconds();
    if (auto err = dbsql::SaveOutcome(**conn, row)) return db.Fault(err);
    CountStored(p);
    if (p.result == "cancelled" && cancel_ms > 0) {
      const std::int64_t stopped = p.stopped_ms > 0 ? p.stopped_ms : NowMs();
      cancel_stop.Observe(static_cast<double>(std::max<std::int64_t>(0, stopped - cancel_ms)) /
                          1000.0);
    }
  }
  return CancelState(task_id, cancel_ms > 0);
}

api::Result<api::Answer> CancelTask(web::Context& c, api::Connection& db) {
  const std::int64_t task_id = api::IntField(c.PostForm("task_id"));
  if (task_id <= 0) return api::ApiError::Of("task_id error");
  auto conn = db.Open();
  if (!conn) return conn.error();
  const auto task = FindTask(db, **conn, task_id);
  if (!task) return task.error();
  if (IsTerminalStatus(task->Status)) return api::ApiError::Of("task already ended");
  const auto first = dbsql::RequestCancel(**conn, task_id, NowMs());
  if (!first) return db.Fault(first.error());
  if (*first) {
    cancels.Add();
    logging::Info("cancel requested for task ", task_id);
  }
  return CancelState(task_id, true);
}

core::Result<std::string> DetailOutcome(dbsql::Conn& conn, std::int64_t task_id, bool terminal) {
  auto stored = dbsql::FindOutcome(conn, task_id);
  if (!stored) return stored.error();
  std::optional<Silence> silence;
  if (!terminal && !(*stored && !(*stored)->Result.empty())) {
    auto hosts = dbsql::TaskHosts(conn, task_id);
    if (!hosts) return hosts.error();
    const std::int64_t now = sql::NowUnixSeconds();
    for (const auto& h : *hosts) {
      models::MonkeyDeviceHost host;
      host.Host = h.host;
      host.ScanSeconds = h.scan_seconds;
      host.LastScan = h.last_scan;
      if (devices::IsSilent(host, now)) {
        silence = Silence{h.host, h.last_scan};
        break;
      }
    }
  }
  const models::MonkeyTaskOutcome row = *stored ? **stored : models::MonkeyTaskOutcome{};
  return OutcomeJson(row, silence);
}

void RecordRunnerEnd(std::int64_t task_id, const core::Error& err) {
  try {
    auto conn = dbsql::GetConn(dbsql::DSN);
    if (!conn) return;
    ConnGuard guard(*conn);
    models::MonkeyTask task;
    if (auto failed = dbsql::FindTask(*conn, task_id, task)) {
      logging::Error("task ", task_id, ": ", failed.Text());
      return;
    }
    if (task.Id <= 0 || IsTerminalStatus(task.Status)) return;
    // The service's own write: no statement of it fails on a table not made yet.
    if (auto failed = dbsql::EnsureOutcomeTable(*conn)) {
      logging::Error("task ", task_id, ": ", failed.Text());
      return;
    }
    auto stored = dbsql::FindOutcome(*conn, task_id);
    const bool cancelled = stored && *stored && (*stored)->CancelRequestedMs > 0;
    OutcomePost post;
    post.result = cancelled ? "cancelled" : "error";
    models::MonkeyTaskOutcome row;
    row.TaskId = task_id;
    row.Result = post.result;
    row.Reason = RunnerEndReason(err);
    // Figures the runner posted before it died are kept.
    if (stored && *stored) {
      row.Devices = (*stored)->Devices;
      row.Simulated = (*stored)->Simulated;
    }
    row.Posted = sql::NowUnixSeconds();
    if (auto failed = dbsql::SaveOutcome(*conn, row)) {
      logging::Error("task ", task_id, ": ", failed.Text());
      return;
    }
    CountStored(post);
    // After the outcome: whoever sees the terminal status finds the outcome beside it.
    task.Status = std::string(cancelled ? kCancelledStatus : "ERROR");
    if (auto failed = dbsql::SaveTask(*conn, task)) {
      logging::Error("task ", task_id, ": ", failed.Text());
      return;
    }
    logging::Info("task ", task_id, " set to ", task.Status, ": ", row.Reason);
  } catch (...) {
    logging::Error("task ", task_id, ": the runner's end could not be recorded");
  }
}

}  // namespace monkey
