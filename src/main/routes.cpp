#include "main/routes.hpp"

#include <exception>

#include "board/board.hpp"
#include "controllers/general.hpp"
#include "crashes/report.hpp"
#include "devices/inventory.hpp"
#include "monkey/convert.hpp"
#include "monkey/outcome.hpp"
#include "monkey/recent.hpp"
#include "monkey/task.hpp"
#include "platform/apidoc/viewer.hpp"
#include "platform/core/fault.hpp"
#include "platform/exec/pool.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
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
  c.JSON(401, kUnauthorized);
  c.Abort();
}

std::string_view RoleName(auth::Role role) {
  return role == auth::Role::kSubmit ? "submit" : "read";
}

}  // namespace

web::HandlerFunc Authorize(std::shared_ptr<const auth::Keys> keys) {
  return [keys = std::move(keys)](web::Context& c) {
    if (c.Method() == "OPTIONS") return c.Next();
    const Need need = NeedOf(c.Method(), c.Path());
    if (need == Need::kOpen || (need == Need::kRead && !keys->HasReadTokens())) return c.Next();

    const auto header = c.Header("Authorization");
    const auto token = header ? auth::BearerToken(*header) : std::nullopt;
    if (!token) return Refuse(c, "no token");
    if (const auto grant = keys->Find(*token)) {
      if (grant->role == auth::Role::kSubmit || need == Need::kRead) return c.Next();
      return Refuse(c, "token \"" + grant->name + "\" (" + std::string(RoleName(grant->role)) +
                           ") may not do this");
    }
    if (need == Need::kSubmitOrRunner && auth::Keys::LooksLikeRunnerToken(*token)) {
      // The handler reads the same form later from what is read here, limits included.
      const auto raw_id = c.PostForm("task_id");
      const std::int64_t id = monkey::FormInt(raw_id ? std::string_view(*raw_id) : "");
      if (id > 0 && keys->IsRunnerToken(*token, RunnerSubject(id))) return c.Next();
      return Refuse(c, "runner token of another task");
    }
    return Refuse(c, "unknown token");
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
    setup.dirs.runner_token = [keys = setup.keys](std::int64_t task_id) {
      return keys->RunnerToken(RunnerSubject(task_id));
    };
  }
  if (!setup.dirs.runner_failed) setup.dirs.runner_failed = monkey::RecordRunnerEnd;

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
  engine->POST("/api/monkey/v1/task/outcome", monkey::PostOutcome, "monkey::PostOutcome",
               web::kMayBlock);
  engine->POST("/api/monkey/v1/task/cancel", monkey::CancelTask, "monkey::CancelTask",
               web::kMayBlock);
  // Extensions for people and monitoring, beside the API.
  engine->GET("/board/*any", board::Handler(), "board::Handler");
  engine->GET("/metrics", web::MetricsHandler(), "web::MetricsHandler");
  return engine;
}

}  // namespace service
