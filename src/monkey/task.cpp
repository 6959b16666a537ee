#include "monkey/task.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "api/request.hpp"
#include "controllers/general.hpp"
#include "dbsql/db.hpp"
#include "dbsql/outbox.hpp"
#include "models/http.hpp"
#include "models/monkey_task.hpp"
#include "monkey/outcome.hpp"
#include "platform/core/result.hpp"
#include "platform/exec/pool.hpp"
#include "platform/log/log.hpp"
#include "platform/text/number.hpp"

namespace monkey {
namespace {

void Answer(web::Context& c, const models::Response& r) { c.JSON(200, models::ToJson(r)); }

// Answers code 500 with the text; data stays as the caller left it.
void Fail(web::Context& c, models::Response& r, std::string msg) {
  r.Error(std::move(msg));
  Answer(c, r);
}

std::string FormText(web::Context& c, std::string_view key) {
  return c.PostForm(key).value_or(std::string());
}

std::int64_t FormNumber(web::Context& c, std::string_view key, std::string_view absent) {
  return api::IntField(c.PostForm(key), absent);
}

// Opens the request's connection; when that fails, answers with the failure and gives nothing.
// The handler's handle closes the connection when the handler ends, on every path, as Close does;
// the statements made on it (declared after it) are gone by then.
std::optional<dbsql::Conn> Open(web::Context& c, models::Response& resp) {
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (resp.CheckErr(conn.error())) {
    Answer(c, resp);
    return std::nullopt;
  }
  return std::move(*conn);
}

core::Result<std::optional<std::int64_t>> CrashCountField(web::Context& c) {
  const auto value = c.PostForm("crash_count");
  return ParseCrashCount(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// Looks the task up on the request's connection; a failed lookup leaves the record empty,
// which answers as an unknown task.
std::optional<models::MonkeyTask> Lookup(web::Context& c, models::Response& resp, dbsql::Conn& conn,
                                         std::int64_t id) {
  models::MonkeyTask task;
  (void)dbsql::FindTask(conn, id, task);
  if (task.Id <= 0) {
    Fail(c, resp, "任务不存在");
    return std::nullopt;
  }
  return task;
}

}  // namespace

core::Result<std::optional<std::int64_t>> ParseCrashCount(std::optional<std::string_view> value) {
  if (!value) return std::optional<std::int64_t>();
  const auto count = text::ParseDecimal(*value);
  if (!count || *count < 0 || *count > kCrashCountMax) {
    return core::Result<std::optional<std::int64_t>>::Fail("crash_count error");
  }
  return std::optional<std::int64_t>(*count);
}

bool ValidNewTask(const models::MonkeyTask& t) {
  return !t.PackageName.empty() && !t.LaunchActivity.empty() && t.DeviceAmount > 0 &&
         !t.Platform.empty() && t.RunTime > 10 && !t.PackageURL.empty();
}

void CreateTask(web::Context& c) { CreateTask(c, JobDirs{}); }

void CreateTask(web::Context& c, const JobDirs& dirs) {
  models::Response resp = controllers::NewResponse();
  auto conn = Open(c, resp);
  if (!conn) return;

  models::MonkeyTask task;
  task.Project = FormText(c, "project");
  task.PackageURL = FormText(c, "package_url");
  task.PackageName = FormText(c, "package_name");
  task.LaunchActivity = FormText(c, "launch_activity");
  task.DeviceAmount = FormNumber(c, "device_amount", "1");
  task.Platform = FormText(c, "platform");
  task.RunTime = FormNumber(c, "run_time", "7200");
  task.Creator = FormText(c, "creator");
  task.Status = "WAITTING";

  if (!ValidNewTask(task)) {
    resp.Data = task;
    return Fail(c, resp, "get formdata error");
  }
  if (auto err = dbsql::InsertTask(*conn, task)) {
    return Fail(c, resp, err.Text());
  }
  resp.Success();
  resp.Data = task;
  Answer(c, resp);

  // The job gets its own copy and is never waited for; its first step (claiming the package
  // file, starting the download) runs on a pool thread, so the answer does not wait for it. It
  // is handed over once the answer is out: a thread woken before would compete with the answer,
  // often for this very core.
  c.AfterAnswer([task, dirs] {
    if (!exec::Shared().Submit([task, dirs] { StartAndroidMonkeyJob(task, dirs); })) {
      logging::Error("no thread for the job of task ", task.Id);
    }
  });
}

void UpdateTaskStatus(web::Context& c) { UpdateTaskStatusWith(c, StatusEffects()); }

void UpdateTaskStatusWith(web::Context& c, const StatusEffects& effects) {
  models::Response resp = controllers::NewResponse();
  const std::int64_t id = FormNumber(c, "task_id", "");
  const std::string status = FormText(c, "status");
  if (id <= 0) {
    return Fail(c, resp, "task_id error");
  }
  const auto crash_count = CrashCountField(c);
  if (!crash_count) {
    return Fail(c, resp, crash_count.error().Text());
  }
  auto conn = Open(c, resp);
  if (!conn) return;

  auto task = Lookup(c, resp, *conn, id);
  if (!task) return;
  const std::optional<models::MonkeyTask> before = effects ? task : std::nullopt;
  task->Status = status;
  if (*crash_count) task->CrashCount = **crash_count;
  const dbsql::OutboxRows rows = effects ? effects(*conn, *before, *task) : dbsql::OutboxRows();
  if (auto err = rows.empty() ? dbsql::SaveTask(*conn, *task)
                              : dbsql::SaveTaskWithOutbox(*conn, *task, rows)) {
    return Fail(c, resp, err.Text());
  }
  resp.Success();
  resp.Data = std::move(*task);
  Answer(c, resp);
}

api::Result<api::Answer> GetTaskDetail(web::Context& c, api::Connection& db) {
  const std::int64_t id = api::IntField(c.Query("task_id"));
  if (id <= 0) return api::ApiError::Of("task_id error");
  auto conn = db.Open();
  if (!conn) return conn.error();
  // A failed lookup leaves the record empty, which answers as an unknown task.
  models::MonkeyTask task;
  (void)dbsql::FindTask(**conn, id, task);
  if (task.Id <= 0) return api::ApiError::Of("任务不存在");
  // The outcome only when asked for: a plain detail sends one lookup and answers the record.
  if (c.Query("outcome").value_or("") != "1") return api::JsonAnswer(task);
  auto outcome = DetailOutcome(**conn, id, IsTerminalStatus(task.Status));
  if (!outcome) return db.Fault(outcome.error());
  return api::Answer{WithOutcome(api::JsonAnswer(task).data, *outcome)};
}

void GetTasks(web::Context& c) {
  models::Response resp = controllers::NewResponse();
  const auto paging = api::ReadPaging(c.Query("page_index"), c.Query("page_size"));
  if (resp.CheckErr(paging.error())) {
    Answer(c, resp);
    return;
  }
  auto conn = Open(c, resp);
  if (!conn) return;

  models::Page page;
  page.Size = paging->size;
  page.Index = paging->index;
  dbsql::TaskQuery query(*conn);
  page.Total = query.Count();
  dbsql::SetPageQuery(query, paging->index, paging->size);
  page.List = query.Page();
  if (resp.CheckErr(query.error())) {
    Answer(c, resp);
    return;
  }
  page.MaxPage = models::MaxPage(page.Total, page.Size);
  resp.Success();
  resp.Data = std::move(page);
  Answer(c, resp);
}

}  // namespace monkey
