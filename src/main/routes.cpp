#include "main/routes.hpp"

#include <exception>
#include <utility>

#include "api/answer.hpp"
#include "api/request.hpp"
#include "board/board.hpp"
#include "controllers/general.hpp"
#include "crashes/report.hpp"
#include "devices/inventory.hpp"
#include "mappings/mapping.hpp"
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

std::vector<Route> Routes(monkey::JobDirs dirs) {
  using enum Need;
  constexpr web::Blocking kIo = web::Blocking::kNever;
  // These wait for the database or a child process: they run off the I/O threads.
  constexpr web::Blocking kPool = web::kMayBlock;
  apidoc::ViewerSettings viewer;  // document "doc.json", registry name "swagger"
  auto create = [dirs = std::move(dirs)](web::Context& c) { monkey::CreateTask(c, dirs); };
  // The specified routes write their own answers; the extensions go through api::Serve.
  return {
      {"GET", "/", kOpen, kIo, Root, "service::Root"},
      {"GET", "/swagger/*any", kOpen, kIo, apidoc::ViewerHandler(viewer), "apidoc::ViewerHandler"},
      {"GET", "/test", kSubmit, kPool, controllers::Test, "controllers::Test"},
      {"POST", "/api/monkey/v1/create_task", kSubmit, kPool, create, "monkey::CreateTask"},
      {"POST", "/api/monkey/v1/task/status", kSubmitOrRunner, kPool, monkey::UpdateTaskStatus,
       "monkey::UpdateTaskStatus"},
      {"GET", "/api/monkey/v1/tasks", kRead, kPool, monkey::GetTasks, "monkey::GetTasks"},
      {"GET", "/api/monkey/v1/task/detail", kRead, kPool, api::Serve(monkey::GetTaskDetail),
       "monkey::GetTaskDetail"},
      {"GET", "/api/monkey/v1/task/recent", kRead, kPool, api::Serve(monkey::GetRecentTasks),
       "monkey::GetRecentTasks"},
      {"POST", "/api/monkey/v1/task/crash", kSubmitOrRunner, kPool,
       api::Serve(crashes::ReportCrash, &crashes::RefusedReports()), "crashes::ReportCrash"},
      {"GET", "/api/monkey/v1/task/crashes", kRead, kPool, api::Serve(crashes::GetTaskCrashes),
       "crashes::GetTaskCrashes"},
      {"GET", "/api/monkey/v1/crashes", kRead, kPool, api::Serve(crashes::GetPackageCrashes),
       "crashes::GetPackageCrashes"},
      {"POST", "/api/monkey/v1/mapping", kSubmit, kPool, api::Serve(mappings::UploadMapping),
       "mappings::UploadMapping"},
      {"GET", "/api/monkey/v1/mappings", kRead, kPool, api::Serve(mappings::GetMappings),
       "mappings::GetMappings"},
      {"GET", "/api/monkey/v1/devices", kRead, kPool, api::Serve(devices::GetDevices),
       "devices::GetDevices"},
      // Extensions for people and monitoring, beside the API. The board asks for a token when
      // its data calls are refused.
      {"GET", "/board/*any", kOpen, kIo, board::Handler(), "board::Handler"},
      {"GET", "/metrics", kRead, kIo, web::MetricsHandler(), "web::MetricsHandler"},
  };
}

RouteNeeds::RouteNeeds(const std::vector<Route>& routes) {
  for (const Route& r : routes) {
    router_.Add(r.method, std::string(r.path), {}, false, needs_.size());
    needs_.push_back(r.need);
  }
}

Need RouteNeeds::Of(std::string_view method, std::string_view path) const {
  const auto match = router_.Find(method, path);
  return match ? needs_[match->tag] : Need::kSubmit;
}

std::string RunnerSubject(std::int64_t task_id) { return std::to_string(task_id); }

namespace {

void Refuse(web::Context& c, const std::string& why) {
  c.SetHeader("WWW-Authenticate", "Bearer");
  api::WriteError(
      c, {.status = 401, .code = 401, .msg = "unauthorized", .log = "unauthorized: " + why});
  c.Abort();
}

std::string_view RoleName(auth::Role role) {
  return role == auth::Role::kSubmit ? "submit" : "read";
}

}  // namespace

web::HandlerFunc Authorize(std::shared_ptr<const auth::Keys> keys, RouteNeeds needs) {
  return [keys = std::move(keys), needs = std::move(needs)](web::Context& c) {
    if (c.Method() == "OPTIONS") return c.Next();
    const Need need = needs.Of(c.Method(), c.Path());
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
      const std::int64_t id = api::IntField(c.PostForm("task_id"));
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
    setup.dirs.runner_token = [keys = setup.keys](std::int64_t task_id) {
      return keys->RunnerToken(RunnerSubject(task_id));
    };
  }
  std::vector<Route> routes = Routes(std::move(setup.dirs));
  if (setup.keys) engine->Use(Authorize(setup.keys, RouteNeeds(routes)));
  for (Route& r : routes) {
    engine->Handle(std::string(r.method), std::string(r.path), std::move(r.handler),
                   std::string(r.name), r.blocking);
  }
  return engine;
}

}  // namespace service
