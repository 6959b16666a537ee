#include "main/routes.hpp"

#include <exception>

#include "board/board.hpp"
#include "controllers/general.hpp"
#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "devices/inventory.hpp"
#include "monkey/convert.hpp"
#include "monkey/recent.hpp"
#include "monkey/task.hpp"
#include "platform/apidoc/viewer.hpp"
#include "platform/core/fault.hpp"
#include "platform/exec/pool.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/form.hpp"
#include "platform/web/http_metrics.hpp"

namespace service {

web::HandlerFunc Cors() {
  return [](web::Context& c) {
    const auto origin = c.Header("Origin");
    if (origin && !origin->empty()) {
      c.SetHeader("Access-Control-Allow-Origin", *origin);
      c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
      c.SetHeader("Access-Control-Allow-Headers",
                  "Authorization, Content-Length, X-CSRF-Token, Token,session, Origin, "
                  "X-Requested-With, Content-Type, Accept");
      c.SetHeader("Access-Control-Expose-Headers",
                  "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                  "Cache-Control, Content-Language, Content-Type");
      c.SetHeader("Access-Control-Max-Age", "172800");
      c.SetHeader("Access-Control-Allow-Credentials", "true");
    }
    if (c.Method() == "OPTIONS") c.JSON(200, R"("ok!")");
    try {
      c.Next();
    } catch (...) {
      logging::Error("Panic info is: ", core::CurrentExceptionText().value_or("unknown fault"));
      c.Abort();
    }
  };
}

void Root(web::Context& c) { c.String(200, "hello World!"); }

Need NeedOf(std::string_view method, std::string_view path) {
  for (const RouteNeed& line : kRouteNeeds) {
    if (line.method != method) continue;
    const bool under = line.path.size() > 1 && line.path.back() == '/' &&
                       path.substr(0, line.path.size()) == line.path;
    if (path == line.path || under) return line.need;
  }
  return Need::kSubmit;
}

std::string RunnerSubject(std::int64_t task_id) { return std::to_string(task_id); }

namespace {

constexpr std::string_view kUnauthorized = R"({"code":401,"msg":"unauthorized","data":null})";

void Refuse(web::Context& c, std::string why) {
  c.AddError("unauthorized: " + why);
  c.SetHeader("WWW-Authenticate", "Bearer");
  c.LeaveBodyUnread();
  c.JSON(401, kUnauthorized);
  c.Abort();
}

std::string_view RoleName(auth::Role role) {
  return role == auth::Role::kSubmit ? "submit" : "read";
}

Judgement Refusal(std::string why) {
  return {Judgement::Outcome::kRefuse, std::move(why), 0};
}

bool IsUrlencoded(std::string_view content_type) {
  const auto media = web::ParseMediaType(content_type);
  return media && media->type == "application/x-www-form-urlencoded";
}

// The task_id a runner token is shown for: the query's, else the first one among the whole
// pairs of the body's start, as the form reading will find it; 0 when there is none.
std::int64_t RunnerTaskId(std::string_view raw_query, const BodyStart* body) {
  if (const auto id = web::ParseQuery(raw_query).First("task_id")) return monkey::FormInt(*id);
  if (body == nullptr || !body->bytes) return 0;
  std::string_view start = *body->bytes;
  // A pair cut by the end of the bytes may go on after them.
  if (!body->whole) start = start.substr(0, start.rfind('&') == std::string_view::npos
                                                ? 0
                                                : start.rfind('&'));
  const auto id = web::ParseQuery(start).First("task_id");
  return id ? monkey::FormInt(*id) : 0;
}

}  // namespace

Judgement Judge(const auth::Keys& keys, std::string_view method, std::string_view path,
                std::optional<std::string_view> authorization, std::string_view raw_query,
                std::string_view content_type, const BodyStart* body) {
  if (method == "OPTIONS") return {};
  const Need need = NeedOf(method, path);
  if (need == Need::kOpen || (need == Need::kRead && !keys.HasReadTokens())) return {};
  const auto token = authorization ? auth::BearerToken(*authorization) : std::nullopt;
  if (!token) return Refusal("no token");
  if (const auto grant = keys.Find(*token)) {
    if (grant->role == auth::Role::kSubmit || need == Need::kRead) return {};
    return Refusal("token \"" + grant->name + "\" (" + std::string(RoleName(grant->role)) +
                   ") may not do this");
  }
  if (need != Need::kSubmitOrRunner || !auth::Keys::LooksLikeRunnerToken(*token)) {
    return Refusal("unknown token");
  }
  const bool in_query = web::ParseQuery(raw_query).First("task_id").has_value();
  if (!in_query && body == nullptr && IsUrlencoded(content_type)) {
    return {Judgement::Outcome::kPeek, "", 0};
  }
  const std::int64_t id =
      in_query || IsUrlencoded(content_type) ? RunnerTaskId(raw_query, body) : 0;
  if (id <= 0) {
    return Refusal("runner token without a task_id in the query or the urlencoded form's first " +
                   std::to_string(kRunnerPeekBytes) + " bytes");
  }
  if (!keys.IsRunnerToken(*token, RunnerSubject(id))) {
    return Refusal("runner token of another task");
  }
  return {Judgement::Outcome::kRunner, "", id};
}

std::optional<bool> TaskRunsInDatabase(std::int64_t id) {
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return std::nullopt;
  models::MonkeyTask task;
  const core::Error err = dbsql::FindTask(*conn, id, task);
  dbsql::Close(*conn);
  if (err) return std::nullopt;
  return task.Id > 0 && monkey::TaskRuns(task.Status);
}

web::HandlerFunc Authorize(std::shared_ptr<const auth::Keys> keys, TaskRunsCheck task_runs) {
  return [keys = std::move(keys), task_runs = std::move(task_runs)](web::Context& c) {
    const std::string_view type = c.Header("Content-Type").value_or("");
    const auto authorization = c.Header("Authorization");
    Judgement j = Judge(*keys, c.Method(), c.Path(), authorization, c.RawQuery(), type, nullptr);
    if (j.outcome == Judgement::Outcome::kPeek) {
      BodyStart body;
      body.bytes = c.BodyStart(kRunnerPeekBytes, body.whole);
      j = Judge(*keys, c.Method(), c.Path(), authorization, c.RawQuery(), type, &body);
    }
    switch (j.outcome) {
      case Judgement::Outcome::kPass:
        return c.Next();
      case Judgement::Outcome::kRefuse:
      case Judgement::Outcome::kPeek:
        return Refuse(c, j.why);
      case Judgement::Outcome::kRunner:
        break;
    }
    // The handler acts on the form's task_id (read once, here, with its own limits): the token
    // must be for that one.
    const auto raw_id = c.PostForm("task_id");
    if (monkey::FormInt(raw_id ? std::string_view(*raw_id) : "") != j.task_id) {
      return Refuse(c, "runner token of another task");
    }
    const auto runs = task_runs(j.task_id);
    if (!runs) return Refuse(c, "runner token, and the task's status cannot be read");
    if (!*runs) return Refuse(c, "runner token of an ended task");
    c.Next();
  };
}

web::Screen ScreenTokens(std::shared_ptr<const auth::Keys> keys) {
  return [keys = std::move(keys)](const web::RequestHead& head) {
    const std::string_view type = head.Header("Content-Type").value_or("");
    BodyStart body{head.body_start, head.body_whole};
    const Judgement j = Judge(*keys, head.method, head.path, head.Header("Authorization"),
                              head.raw_query, type, head.body_asked ? &body : nullptr);
    switch (j.outcome) {
      case Judgement::Outcome::kRefuse:
        return web::Screening::kRefuse;
      case Judgement::Outcome::kPeek:
        return web::Screening::kPeek;
      case Judgement::Outcome::kPass:
      case Judgement::Outcome::kRunner:
        break;
    }
    return web::Screening::kPass;
  };
}

void RegisterMetrics() {
  metrics::Registry& registry = metrics::Registry::Default();
  registry.SetNamespace(std::string(kMetricsNamespace));
  metrics::RegisterProcessMetrics(registry);
  registry.AddGaugeFunction({"pool_threads", "Threads of the pool for work that blocks."},
                            [] { return static_cast<double>(exec::Shared().Threads()); });
  registry.AddGaugeFunction({"pool_idle_threads", "Pool threads waiting for work."},
                            [] { return static_cast<double>(exec::Shared().Idle()); });
}

std::unique_ptr<web::Engine> BuildEngine(Setup setup) {
  RegisterMetrics();
  auto engine = web::Engine::Default();
  // After Cors: a refusal carries its headers, so that a page can read it; a preflight is
  // answered before.
  engine->Use(Cors());
  if (setup.keys) {
    engine->Use(Authorize(setup.keys));
    engine->SetScreen(ScreenTokens(setup.keys), kRunnerPeekBytes);
    setup.dirs.runner_token = [keys = setup.keys](std::int64_t task_id) {
      return keys->RunnerToken(RunnerSubject(task_id));
    };
  }

  apidoc::ViewerSettings viewer;  // document "doc.json", registry name "swagger"
  engine->GET("/", Root, "service::Root");
  engine->GET("/swagger/*any", apidoc::ViewerHandler(viewer), "apidoc::ViewerHandler");
  // These wait for the database or a child process: they run off the I/O threads.
  engine->GET("/test", controllers::Test, "controllers::Test", web::kMayBlock);
  engine->POST(
      "/api/monkey/v1/create_task",
      [dirs = std::move(setup.dirs)](web::Context& c) { monkey::CreateTask(c, dirs); },
      "monkey::CreateTask", web::kMayBlock);
  engine->POST("/api/monkey/v1/task/status", monkey::UpdateTaskStatus, "monkey::UpdateTaskStatus",
               web::kMayBlock);
  engine->GET("/api/monkey/v1/tasks", monkey::GetTasks, "monkey::GetTasks", web::kMayBlock);
  engine->GET("/api/monkey/v1/task/detail", monkey::GetTaskDetail, "monkey::GetTaskDetail",
              web::kMayBlock);
  engine->GET("/api/monkey/v1/task/recent", monkey::GetRecentTasks, "monkey::GetRecentTasks",
              web::kMayBlock);
  engine->POST("/api/monkey/v1/task/crash", crashes::ReportCrash, "crashes::ReportCrash",
               web::kMayBlock);
  engine->GET("/api/monkey/v1/task/crashes", crashes::GetTaskCrashes, "crashes::GetTaskCrashes",
              web::kMayBlock);
  engine->GET("/api/monkey/v1/crashes", crashes::GetPackageCrashes, "crashes::GetPackageCrashes",
              web::kMayBlock);
  engine->GET("/api/monkey/v1/devices", devices::GetDevices, "devices::GetDevices", web::kMayBlock);
  // Extensions for people and monitoring, beside the API.
  engine->GET("/board/*any", board::Handler(), "board::Handler");
  engine->GET("/metrics", web::MetricsHandler(), "web::MetricsHandler");
  return engine;
}

}  // namespace service
