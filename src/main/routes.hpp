#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "monkey/cli.hpp"
#include "platform/auth/tokens.hpp"
#include "platform/web/engine.hpp"

namespace service {

/// The service's port on all interfaces.
inline constexpr std::string_view kListenAddress = ":6364";

/// How long answers in flight may take to finish once a stop signal arrives.
inline constexpr std::chrono::seconds kStopGrace{10};

/// The CORS middleware: echoes a non-empty Origin with the service's CORS headers, answers
/// OPTIONS with "ok!", and contains any fault of the rest of the chain (logged, then the request
/// completes with whatever was written).
web::HandlerFunc Cors();

/// The namespace of the service's own metric names ("monkey_http_requests_total").
inline constexpr std::string_view kMetricsNamespace = "monkey";

/// Sets up the default metrics registry: the namespace, the process figures, the pool's size.
/// Repeating it changes nothing.
void RegisterMetrics();

/// GET /: "hello World!".
void Root(web::Context& c);

/// The variable that names the token file; unset or empty, every route is open.
inline constexpr std::string_view kAuthFileVariable = "MONKEY_AUTH_FILE";

/// What a caller must show for a route while tokens are on.
enum class Need {
  kOpen,            ///< nothing
  kRead,            ///< a read or submit token, once read tokens are listed; else nothing
  kSubmit,          ///< a submit token
  kSubmitOrRunner,  ///< a submit token, or the runner token of the form's task_id
};

/// One line of the role table: a method and a path; a path that ends in "/" covers every path
/// under it.
struct RouteNeed {
  std::string_view method;
  std::string_view path;
  Need need;
};

/// The role table: what each route needs while tokens are on. A request that no line covers
/// (a route added without its line, or no route at all) needs a submit token.
inline constexpr RouteNeed kRouteNeeds[] = {
    {"GET", "/", Need::kOpen},
    {"GET", "/swagger/", Need::kOpen},
    // The board's page and files: it asks for a token when its data calls are refused.
    {"GET", "/board/", Need::kOpen},
    {"POST", "/api/monkey/v1/create_task", Need::kSubmit},
    {"GET", "/test", Need::kSubmit},
    {"POST", "/api/monkey/v1/task/status", Need::kSubmitOrRunner},
    {"POST", "/api/monkey/v1/task/crash", Need::kSubmitOrRunner},
    {"POST", "/api/monkey/v1/task/outcome", Need::kSubmitOrRunner},
    {"POST", "/api/monkey/v1/task/cancel", Need::kSubmit},
    {"GET", "/api/monkey/v1/tasks", Need::kRead},
    {"GET", "/api/monkey/v1/task/detail", Need::kRead},
    {"GET", "/api/monkey/v1/task/crashes", Need::kRead},
    {"GET", "/api/monkey/v1/task/recent", Need::kRead},
    {"GET", "/api/monkey/v1/crashes", Need::kRead},
    {"GET", "/api/monkey/v1/devices", Need::kRead},
    {"GET", "/metrics", Need::kRead},
};

/// The line of kRouteNeeds that covers a request; kSubmit when none does.
Need NeedOf(std::string_view method, std::string_view path);

/// The text a task's runner token is made from: the task id in decimal.
std::string RunnerSubject(std::int64_t task_id);

/// The token middleware: lets a request on when it shows what its route needs (NeedOf), else
/// answers 401 with "WWW-Authenticate: Bearer" and the unauthorized envelope, before any
/// handler, and records why in the request log by the token's name or "no token". Preflight
/// requests (OPTIONS) carry no credentials and pass.
web::HandlerFunc Authorize(std::shared_ptr<const auth::Keys> keys);

/// How the service is put together; the defaults give the plain service (no tokens, the fixed
/// job directories).
struct Setup {
  /// The farm's keys; nullptr while tokens are off (every route open, runners get no token).
  std::shared_ptr<const auth::Keys> keys;
  /// Where created tasks' jobs work.
  monkey::JobDirs dirs;
};

/// The engine with request log, fault trap, Cors, the token middleware when keys are given, and
/// the route table (RegisterMetrics first).
std::unique_ptr<web::Engine> BuildEngine(Setup setup = {});

}  // namespace service
