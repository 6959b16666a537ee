/*
 * Builds the service's engine from one route table, which feeds both the registration of handlers
 * and the token checks, so that a route and the token it needs cannot drift apart. With keys
 * loaded, ScreenTokens judges a request by its head and Authorize judges it again as middleware;
 * both leave the decision to Judge. A runner token needs more than Judge can see, so Authorize
 * also compares the form's task_id and asks whether the task still runs. BuildEngine must complete
 * the job settings before Routes takes them, and derive the needs before the handlers are moved
 * out.
 */
#include "main/routes.hpp"

#include <exception>
#include <utility>

#include "api/answer.hpp"
#include "api/request.hpp"
#include "board/board.hpp"
#include "controllers/general.hpp"
#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "devices/inventory.hpp"
#include "mappings/mapping.hpp"
#include "monkey/outcome.hpp"
#include "monkey/recent.hpp"
#include "monkey/task.hpp"
#include "platform/apidoc/viewer.hpp"
#include "platform/core/fault.hpp"
#include "platform/exec/pool.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/form.hpp"
#include "platform/web/http_metrics.hpp"
#include "replay/routes.hpp"

namespace service {

// Wraps the rest of the chain: it sets the headers before calling Next, so that later answers
// carry them, refusals included, and it catches what later handlers throw.
web::HandlerFunc Cors() {
  return [](web::Context& c) {
    const auto origin = c.Header("Origin");
    if (origin && !origin->empty()) {
      // The origin is echoed instead of "*", because browsers refuse the wildcard for requests
      // with credentials, which are allowed below.
      c.SetHeader("Access-Control-Allow-Origin", *origin);
      c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
      c.SetHeader("Access-Control-Allow-Headers",
                  "Authorization, Content-Length, X-CSRF-Token, Token,session, Origin, "
                  "X-Requested-With, Content-Type, Accept");
      c.SetHeader("Access-Control-Expose-Headers",
                  "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                  "Cache-Control, Content-Language, Content-Type");
      // In seconds: 48 hours for which a browser may keep the preflight's answer, though browsers
      // apply their own lower caps.
      c.SetHeader("Access-Control-Max-Age", "172800");
      c.SetHeader("Access-Control-Allow-Credentials", "true");
    }
    // The chain goes on after this answer. Judge lets OPTIONS pass without a token, so Authorize
    // adds no refusal to it.
    if (c.Method() == "OPTIONS") c.JSON(200, R"("ok!")");
    try {
      c.Next();
    } catch (...) {
      // The fault stops here: it is logged, with a fixed text if it has none of its own, and the
      // handlers still to come are skipped.
      logging::Error("Panic info is: ", core::CurrentExceptionText().value_or("unknown fault"));
      c.Abort();
    }
  };
}

void Root(web::Context& c) { c.String(200, "hello World!"); }

// Makes the whole table. Hooks change what the status and crash handlers do, but not their paths,
// needs or names.
std::vector<Route> Routes(monkey::JobDirs dirs, env::CrashLimits limits,
                          std::shared_ptr<webhooks::Webhooks> hooks) {
  using enum Need;
  // Handlers marked so must not wait for anything, as they would hold up an I/O thread.
  constexpr web::Blocking kIo = web::Blocking::kNever;
  // These wait for the database or a child process: they run off the I/O threads.
  constexpr web::Blocking kPool = web::kMayBlock;
  apidoc::ViewerSettings viewer;  // document "doc.json", registry name "swagger"
  // Copied into the handlers below, which live on after this call.
  const dbsql::CrashBounds bounds{limits.max_problems, limits.max_devices};
  // Replay tasks are made and started as created tasks are.
  auto create_replay = [dirs](web::Context& c, api::Connection& db) {
    return replay::CreateReplay(c, db, dirs);
  };
  // Takes `dirs` over, so it has to come after create_replay has made its copy.
  auto create = [dirs = std::move(dirs)](web::Context& c) { monkey::CreateTask(c, dirs); };
  // The plain handlers, which stay in place when there are no hooks.
  web::HandlerFunc status = monkey::UpdateTaskStatus;
  api::Handler crash = [bounds](web::Context& c, api::Connection& db) {
    return crashes::ReportCrash(c, db, bounds);
  };
  if (hooks) {
    // The effects are fetched once, while the table is built, and kept in the handler; they are
    // not asked for on each request.
    status = [effects = hooks->StatusEffects()](web::Context& c) {
      monkey::UpdateTaskStatusWith(c, effects);
    };
    crash = [bounds, effects = hooks->NewProblemEffects()](web::Context& c, api::Connection& db) {
      return crashes::ReportCrashWith(c, db, bounds, effects);
    };
  }
  // The specified routes write their own answers; the extensions go through api::Serve, which
  // hides their database faults' text. The task detail shows it, as specified.
  std::vector<Route> routes{
      {"GET", "/", kOpen, kIo, Root, "service::Root"},
      {"GET", "/swagger/*any", kOpen, kIo, apidoc::ViewerHandler(viewer), "apidoc::ViewerHandler"},
      {"GET", "/test", kSubmit, kPool, controllers::Test, "controllers::Test"},
      {"POST", "/api/monkey/v1/create_task", kSubmit, kPool, create, "monkey::CreateTask"},
      {"POST", "/api/monkey/v1/task/status", kSubmitOrRunner, kPool, std::move(status),
       "monkey::UpdateTaskStatus"},
      {"GET", "/api/monkey/v1/tasks", kRead, kPool, monkey::GetTasks, "monkey::GetTasks"},
      {"GET", "/api/monkey/v1/task/detail", kRead, kPool,
       api::Serve(monkey::GetTaskDetail, nullptr, api::Faults::kShown), "monkey::GetTaskDetail"},
      {"GET", "/api/monkey/v1/task/recent", kRead, kPool, api::Serve(monkey::GetRecentTasks),
       "monkey::GetRecentTasks"},
      {"POST", "/api/monkey/v1/task/crash", kSubmitOrRunner, kPool,
       api::Serve(std::move(crash), &crashes::RefusedReports()), "crashes::ReportCrash"},
      {"GET", "/api/monkey/v1/task/crashes", kRead, kPool, api::Serve(crashes::GetTaskCrashes),
       "crashes::GetTaskCrashes"},
      {"GET", "/api/monkey/v1/task/crash/text", kRead, kPool, api::Serve(crashes::GetCrashText),
       "crashes::GetCrashText"},
      {"GET", "/api/monkey/v1/crashes", kRead, kPool, api::Serve(crashes::GetPackageCrashes),
       "crashes::GetPackageCrashes"},
      {"POST", "/api/monkey/v1/mapping", kSubmit, kPool, api::Serve(mappings::UploadMapping),
       "mappings::UploadMapping"},
      {"GET", "/api/monkey/v1/mappings", kRead, kPool, api::Serve(mappings::GetMappings),
       "mappings::GetMappings"},
      {"GET", "/api/monkey/v1/devices", kRead, kPool, api::Serve(devices::GetDevices),
       "devices::GetDevices"},
      {"GET", "/api/monkey/v1/task/crash/evidence", kRead, kPool, api::Serve(replay::GetEvidence),
       "replay::GetEvidence"},
      {"POST", "/api/monkey/v1/task/replay", kSubmit, kPool, api::Serve(create_replay),
       "replay::CreateReplay"},
      {"GET", "/api/monkey/v1/task/replay", kRead, kPool, api::Serve(replay::GetReplay),
       "replay::GetReplay"},
      {"POST", "/api/monkey/v1/task/replay/plan", kSubmitOrRunner, kPool,
       api::Serve(replay::ReplayPlan), "replay::ReplayPlan"},
      {"POST", "/api/monkey/v1/task/replay/outcome", kSubmitOrRunner, kPool,
       api::Serve(replay::ReplayOutcome), "replay::ReplayOutcome"},
      {"POST", "/api/monkey/v1/task/activities", kSubmitOrRunner, kPool,
       api::Serve(replay::PostActivities), "replay::PostActivities"},
      {"GET", "/api/monkey/v1/task/activities", kRead, kPool, api::Serve(replay::GetActivities),
       "replay::GetActivities"},
      // A runner posts its outcome (or, with task_id alone, looks for a cancel) while its task
      // runs, with the same tokens as its status.
      {"POST", "/api/monkey/v1/task/outcome", kSubmitOrRunner, kPool,
       api::Serve(monkey::PostOutcome), "monkey::PostOutcome"},
      {"POST", "/api/monkey/v1/task/cancel", kSubmit, kPool, api::Serve(monkey::CancelTask),
       "monkey::CancelTask"},
      // Extensions for people and monitoring, beside the API. The board asks for a token when
      // its data calls are refused.
      {"GET", "/board/*any", kOpen, kIo, board::Handler(), "board::Handler"},
      {"GET", "/metrics", kRead, kIo, web::MetricsHandler(), "web::MetricsHandler"},
  };
  // Only with a hooks file, so that the plain service's route table stays as it was.
  if (hooks) {
    // Added to the table and not straight to the engine, so that RouteNeeds learns its need.
    // Otherwise Of would ask for a submit token here.
    routes.push_back({"GET", "/api/monkey/v1/webhooks/deliveries", kRead, kPool,
                      api::Serve(webhooks::GetDeliveries), "webhooks::GetDeliveries"});
  }
  return routes;
}

// Each route's tag is the index of its need. The size is taken before the push, so the first route
// gets tag 0 and needs_[0]; swapping the two lines would shift every lookup by one.
RouteNeeds::RouteNeeds(const std::vector<Route>& routes) {
  for (const Route& r : routes) {
    router_.Add(r.method, std::string(r.path), {}, false, needs_.size());
    needs_.push_back(r.need);
  }
}

// A method and path that match no route need a submit token, so a route missing from the table is
// closed and not open.
Need RouteNeeds::Of(std::string_view method, std::string_view path) const {
  const auto match = router_.Find(method, path);
  return match ? needs_[match->tag] : Need::kSubmit;
}

// Tokens are made in BuildEngine and checked in Judge with this same text. A different form in one
// of the two places would make every runner token fail.
std::string RunnerSubject(std::int64_t task_id) { return std::to_string(task_id); }

namespace {

// The reason goes only into the log text; the message is the same for every refusal, so a client
// cannot tell which check failed. The body is left unread, and Abort keeps the route's handler
// from running.
void Refuse(web::Context& c, const std::string& why) {
  c.SetHeader("WWW-Authenticate", "Bearer");
  c.LeaveBodyUnread();
  api::WriteError(
      c, {.status = 401, .code = 401, .msg = "unauthorized", .log = "unauthorized: " + why});
  c.Abort();
}

std::string_view RoleName(auth::Role role) {
  return role == auth::Role::kSubmit ? "submit" : "read";
}

Judgement Refusal(std::string why) { return {Judgement::Outcome::kRefuse, std::move(why), 0}; }

// Compares the parsed type, so that parameters such as "; charset=utf-8" do not matter.
bool IsUrlencoded(std::string_view content_type) {
  const auto media = web::ParseMediaType(content_type);
  return media && media->type == "application/x-www-form-urlencoded";
}

// The task_id a runner token is shown for: the query's, else the first one among the whole
// pairs of the body's start, as the form reading will find it; 0 when there is none.
std::int64_t RunnerTaskId(std::string_view raw_query, const BodyStart* body) {
  // A task_id in the query decides even if the body holds another one; Authorize compares it with
  // the form's later.
  if (const auto id = web::ParseQuery(raw_query).First("task_id")) return api::FormInt(*id);
  if (body == nullptr || !body->bytes) return 0;
  std::string_view start = *body->bytes;
  // A pair cut by the end of the bytes may go on after them.
  if (!body->whole) {
    // Drops the last pair, which may be incomplete: "a=1&task_id=12", cut from "a=1&task_id=123",
    // becomes "a=1", so task 12 is not taken for task 123. Without any "&" nothing is left, and
    // the id is 0.
    const std::size_t last = start.rfind('&');
    start = start.substr(0, last == std::string_view::npos ? 0 : last);
  }
  // This pair is whole, so its number can be relied on to be the one that was sent.
  const auto id = web::ParseQuery(start).First("task_id");
  return id ? api::FormInt(*id) : 0;
}

}  // namespace

// Decides from its arguments alone, without reading the request or the database. A null `body`
// means that its start has not been asked for yet; kPeek then asks the caller to fetch it and call
// again. kRunner is not yet a pass: the id it carries still has to be checked against the form and
// the task's state.
Judgement Judge(const auth::Keys& keys, const RouteNeeds& needs, std::string_view method,
                std::string_view path, std::optional<std::string_view> authorization,
                std::string_view raw_query, std::string_view content_type, const BodyStart* body) {
  if (method == "OPTIONS") return {};
  const Need need = needs.Of(method, path);
  // Reading is open to everyone until the keys hold a read token; from then on it needs a token as
  // well.
  if (need == Need::kOpen || (need == Need::kRead && !keys.HasReadTokens())) return {};
  const auto token = authorization ? auth::BearerToken(*authorization) : std::nullopt;
  if (!token) return Refusal("no token");
  if (const auto grant = keys.Find(*token)) {
    // A submit token may use every route, a read token only those that need kRead.
    if (grant->role == auth::Role::kSubmit || need == Need::kRead) return {};
    return Refusal("token \"" + grant->name + "\" (" + std::string(RoleName(grant->role)) +
                   ") may not do this");
  }
  // A token of no known grant has one chance left, as a runner's, and only on the routes open to
  // runners. Checking its shape first means that arbitrary text never causes a body to be peeked
  // at.
  if (need != Need::kSubmitOrRunner || !auth::Keys::LooksLikeRunnerToken(*token)) {
    return Refusal("unknown token");
  }
  const bool in_query = web::ParseQuery(raw_query).First("task_id").has_value();
  // Asks for the body only if it can help: the query has no id and the form is urlencoded. The
  // second call brings a body, so it cannot end here again.
  if (!in_query && body == nullptr && IsUrlencoded(content_type)) {
    return {Judgement::Outcome::kPeek, "", 0};
  }
  // Other body types are not searched. A multipart form therefore needs its task_id in the query,
  // or the id stays 0.
  const std::int64_t id =
      in_query || IsUrlencoded(content_type) ? RunnerTaskId(raw_query, body) : 0;
  // Covers a missing id, which is 0, and negative ones, before a subject is made from them.
  if (id <= 0) {
    return Refusal("runner token without a task_id in the query or the urlencoded form's first " +
                   std::to_string(kRunnerPeekBytes) + " bytes");
  }
  // The token is bound to one task: one made for task 12 and shown with task_id=13 ends here.
  if (!keys.IsRunnerToken(*token, RunnerSubject(id))) {
    return Refusal("runner token of another task");
  }
  return {Judgement::Outcome::kRunner, "", id};
}

// Has three answers: true or false if the database could be read, and nullopt if not, so that the
// caller can tell an ended task from a failed lookup.
std::optional<bool> TaskRunsInDatabase(std::int64_t id) {
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return std::nullopt;
  models::MonkeyTask task;
  const core::Error err = dbsql::FindTask(*conn, id, task);
  // Closed before the error is looked at, so that both ways out give the connection back.
  dbsql::Close(*conn);
  if (err) return std::nullopt;
  // Without the check of the id, an unknown task would be judged by the status of an empty record.
  return task.Id > 0 && monkey::TaskRuns(task.Status);
}

// The full check, run for each request that reaches the middleware. Only kPass and a runner token
// that meets all the conditions below get to Next.
web::HandlerFunc Authorize(std::shared_ptr<const auth::Keys> keys, RouteNeeds needs,
                           TaskRunsCheck task_runs) {
  return [keys = std::move(keys), needs = std::move(needs),
          task_runs = std::move(task_runs)](web::Context& c) {
    const std::string_view type = c.Header("Content-Type").value_or("");
    const auto authorization = c.Header("Authorization");
    Judgement j =
        Judge(*keys, needs, c.Method(), c.Path(), authorization, c.RawQuery(), type, nullptr);
    // At most one more round: with the body's start at hand, Judge comes to a decision.
    if (j.outcome == Judgement::Outcome::kPeek) {
      BodyStart body;
      body.bytes = c.BodyStart(kRunnerPeekBytes, body.whole);
      j = Judge(*keys, needs, c.Method(), c.Path(), authorization, c.RawQuery(), type, &body);
    }
    switch (j.outcome) {
      case Judgement::Outcome::kPass:
        return c.Next();
      case Judgement::Outcome::kRefuse:
      // Not expected after the second Judge, but refused all the same, so that an undecided
      // request never reaches a handler.
      case Judgement::Outcome::kPeek:
        return Refuse(c, j.why);
      case Judgement::Outcome::kRunner:
        break;
    }
    // The handler acts on the form's task_id (read once, here, with its own limits): the token
    // must be for that one.
    if (api::IntField(c.PostForm("task_id")) != j.task_id) {
      return Refuse(c, "runner token of another task");
    }
    // Asked last, so that only a request with a matching token costs a status lookup. If the
    // status cannot be read, the request is refused, not let through.
    const auto runs = task_runs(j.task_id);
    if (!runs) return Refuse(c, "runner token, and the task's status cannot be read");
    if (!*runs) return Refuse(c, "runner token of an ended task");
    c.Next();
  };
}

// Applies Judge to the head, before the middleware runs. It can only refuse early: what it passes
// is judged again by Authorize.
web::Screen ScreenTokens(std::shared_ptr<const auth::Keys> keys, RouteNeeds needs) {
  return [keys = std::move(keys), needs = std::move(needs)](const web::RequestHead& head) {
    const std::string_view type = head.Header("Content-Type").value_or("");
    BodyStart body{head.body_start, head.body_whole};
    // Null until the body has been asked for, which is how Judge tells "not asked yet" from
    // "asked, and nothing came". Only the first leads to kPeek.
    const Judgement j = Judge(*keys, needs, head.method, head.path, head.Header("Authorization"),
                              head.raw_query, type, head.body_asked ? &body : nullptr);
    switch (j.outcome) {
      case Judgement::Outcome::kRefuse:
        return web::Screening::kRefuse;
      case Judgement::Outcome::kPeek:
        return web::Screening::kPeek;
      case Judgement::Outcome::kPass:
      // Passes for now: the form's task_id and the task's state are left to Authorize.
      case Judgement::Outcome::kRunner:
        break;
    }
    return web::Screening::kPass;
  };
}

// The pool's gauges are functions, so their values come from the pool itself and no code has to
// keep them up to date.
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
    // Has to be set before `dirs` is moved into Routes. The function shares ownership of the keys,
    // so they last as long as the handlers that make tokens.
    setup.dirs.runner_token = [keys = setup.keys](std::int64_t task_id) {
      return keys->RunnerToken(RunnerSubject(task_id));
    };
  }
  // A callback already given by the caller is kept.
  if (!setup.dirs.runner_failed) setup.dirs.runner_failed = monkey::RecordRunnerEnd;
  // `setup.dirs` is moved from here on and must not be read again.
  std::vector<Route> routes = Routes(std::move(setup.dirs), setup.crash_limits, setup.webhooks);
  if (setup.keys) {
    // The screen refuses on the head what the middleware would: both read the same table.
    const RouteNeeds needs(routes);
    engine->Use(Authorize(setup.keys, needs));
    engine->SetScreen(ScreenTokens(setup.keys, needs), kRunnerPeekBytes);
  }
  // Moves the handlers out of the table, so nothing may use them from `routes` afterwards. The
  // needs were derived above and do not depend on them.
  for (Route& r : routes) {
    engine->Handle(std::string(r.method), std::string(r.path), std::move(r.handler),
                   std::string(r.name), r.blocking);
  }
  if (setup.webhooks) setup.webhooks->ScheduleOn(*engine);
  return engine;
}

}  // namespace service
