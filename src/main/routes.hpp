#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/config.hpp"
#include "monkey/cli.hpp"
#include "platform/auth/tokens.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/router.hpp"
#include "webhooks/webhooks.hpp"

namespace service {

/// The service's port on all interfaces.
inline constexpr std::string_view kListenAddress = ":6364";
/// Its port.
inline constexpr std::uint16_t kServicePort = 6364;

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

/// One route: a row of the route table.
struct Route {
  std::string_view method;
  /// "/exact/path" or "/prefix/*name" (every path under the prefix).
  std::string_view path;
  /// What it needs while tokens are on.
  Need need;
  /// kMayBlock for a handler that waits for the database or a child process (runs on the pool).
  web::Blocking blocking;
  web::HandlerFunc handler;
  /// The handler's name in the route's debug line.
  std::string_view name;
};

/// The route table, in registration order; created tasks' jobs work in `dirs`, and crash
/// reports are kept within `limits`. With `hooks`, the status and crash routes also store their
/// events' deliveries, and the deliveries list is routed (without, it does not exist).
std::vector<Route> Routes(monkey::JobDirs dirs = {}, env::CrashLimits limits = {},
                          std::shared_ptr<webhooks::Webhooks> hooks = nullptr);

/// What the request of `method` for the decoded `path` needs, by the route the engine would
/// match (the same router, from the same table); a request that no route matches (an unknown
/// path or method, a trailing-slash redirect) needs a submit token.
class RouteNeeds {
 public:
  explicit RouteNeeds(const std::vector<Route>& routes);
  Need Of(std::string_view method, std::string_view path) const;

 private:
  web::Router router_;
  std::vector<Need> needs_;  // by the router's tag: the row's index
};

/// The text a task's runner token is made from: the task id in decimal.
std::string RunnerSubject(std::int64_t task_id);

/// How much of an urlencoded body is searched for the task_id of a runner token; a task_id
/// after it (or in a body of another type) needs a submit token.
inline constexpr std::size_t kRunnerPeekBytes = 4096;

/// The body's first bytes as the token check sees them.
struct BodyStart {
  std::optional<std::string_view> bytes;  ///< nullopt: a chunked body
  bool whole = false;                     ///< the bytes are the whole body
};

/// What a request's credentials come to, as far as its head (and the body's first
/// kRunnerPeekBytes, when given) tell.
struct Judgement {
  enum class Outcome {
    kPass,    ///< it may go on
    kRefuse,  ///< 401, for `why`
    kPeek,    ///< a runner token: ask again with the body's first bytes
    kRunner,  ///< the runner token of `task_id`: it may go on once that is the form's task_id
              ///< and the task still runs
  };
  Outcome outcome = Outcome::kPass;
  std::string why;
  std::int64_t task_id = 0;
};

/// Judges a request by the token middleware's rules (below) without reading its body or asking
/// the database; the route's need comes from `needs`; `body` nullptr while its bytes have not
/// been read. The same for the screen that refuses before the body is read and for the
/// middleware, so that both agree.
Judgement Judge(const auth::Keys& keys, const RouteNeeds& needs, std::string_view method,
                std::string_view path, std::optional<std::string_view> authorization,
                std::string_view raw_query, std::string_view content_type, const BodyStart* body);

/// Whether task `id` still runs (status WAITTING or RUNNING); nullopt when that cannot be read.
using TaskRunsCheck = std::function<std::optional<bool>(std::int64_t id)>;

/// The check against the configured database (dbsql::DSN).
std::optional<bool> TaskRunsInDatabase(std::int64_t id);

/// The token middleware: lets a request on when it shows what its route needs (`needs`), else
/// answers 401 with "WWW-Authenticate: Bearer" and the unauthorized envelope, before any
/// handler, and records why in the request log by the token's name or "no token". A refused
/// request's body is left unread (the connection closes after the answer). A runner token
/// counts for the task_id of the query or of the urlencoded body's first kRunnerPeekBytes,
/// which must be the form's task_id, and only while that task runs (`task_runs`). Preflight
/// requests (OPTIONS) carry no credentials and pass.
web::HandlerFunc Authorize(std::shared_ptr<const auth::Keys> keys, RouteNeeds needs,
                           TaskRunsCheck task_runs = TaskRunsInDatabase);

/// The engine's screen for the same rules: refuses on the head (and the first bytes of an
/// urlencoded body) what Authorize would refuse, so that it is answered at once, without a
/// pool thread and without reading the body.
web::Screen ScreenTokens(std::shared_ptr<const auth::Keys> keys, RouteNeeds needs);

/// How the service is put together; the defaults give the plain service (no tokens, the fixed
/// job directories).
struct Setup {
  /// The farm's keys; nullptr while tokens are off (every route open, runners get no token).
  std::shared_ptr<const auth::Keys> keys;
  /// Where created tasks' jobs work.
  monkey::JobDirs dirs;
  /// What one task may store of crash reports.
  env::CrashLimits crash_limits;
  /// The hooks file's webhooks; nullptr without one (no outbox writes, no sender).
  std::shared_ptr<webhooks::Webhooks> webhooks = nullptr;
};

/// The engine with request log, fault trap, Cors, the token middleware when keys are given, and
/// the routes of Routes (RegisterMetrics first); the webhooks' sender ticks on it when they are
/// given.
std::unique_ptr<web::Engine> BuildEngine(Setup setup = {});

}  // namespace service
