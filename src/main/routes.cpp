#include "main/routes.hpp"

#include <exception>

#include "board/board.hpp"
#include "controllers/general.hpp"
#include "crashes/report.hpp"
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

void RegisterMetrics() {
  metrics::Registry& registry = metrics::Registry::Default();
  registry.SetNamespace(std::string(kMetricsNamespace));
  metrics::RegisterProcessMetrics(registry);
  registry.AddGaugeFunction({"pool_threads", "Threads of the pool for work that blocks."},
                            [] { return static_cast<double>(exec::Shared().Threads()); });
  registry.AddGaugeFunction({"pool_idle_threads", "Pool threads waiting for work."},
                            [] { return static_cast<double>(exec::Shared().Idle()); });
}

std::unique_ptr<web::Engine> BuildEngine() {
  RegisterMetrics();
  auto engine = web::Engine::Default();
  engine->Use(Cors());

  apidoc::ViewerSettings viewer;  // document "doc.json", registry name "swagger"
  engine->GET("/", Root, "service::Root");
  engine->GET("/swagger/*any", apidoc::ViewerHandler(viewer), "apidoc::ViewerHandler");
  // These wait for the database or a child process: they run off the I/O threads.
  engine->GET("/test", controllers::Test, "controllers::Test", web::kMayBlock);
  engine->POST(
      "/api/monkey/v1/create_task", [](web::Context& c) { monkey::CreateTask(c); },
      "monkey::CreateTask", web::kMayBlock);
  engine->POST("/api/monkey/v1/task/status", monkey::UpdateTaskStatus, "monkey::UpdateTaskStatus",
               web::kMayBlock);
  engine->GET("/api/monkey/v1/tasks", monkey::GetTasks, "monkey::GetTasks", web::kMayBlock);
  engine->GET("/api/monkey/v1/task/detail", monkey::GetTaskDetail, "monkey::GetTaskDetail",
              web::kMayBlock);
  engine->POST("/api/monkey/v1/task/crash", crashes::ReportCrash, "crashes::ReportCrash",
               web::kMayBlock);
  engine->GET("/api/monkey/v1/task/crashes", crashes::GetTaskCrashes, "crashes::GetTaskCrashes",
              web::kMayBlock);
  engine->GET("/api/monkey/v1/crashes", crashes::GetPackageCrashes, "crashes::GetPackageCrashes",
              web::kMayBlock);
  // Extensions for people and monitoring, beside the API.
  engine->GET("/board/*any", board::Handler(), "board::Handler");
  engine->GET("/metrics", web::MetricsHandler(), "web::MetricsHandler");
  return engine;
}

}  // namespace service
