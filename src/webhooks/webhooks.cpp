/*
 * Turns task endings and new problems into outbox rows and sends those rows to the configured
 * hooks over HTTP. The callbacks from StatusEffects and NewProblemEffects build one row per
 * interested hook and return the rows to their caller. Sending runs apart from that: a timer calls
 * Tick, which starts at most one Round at a time on the shared pool, and Round has TryBatch claim
 * due rows, post them and record the results. mu_ guards the flags that keep rounds single and let
 * Stop wait for the last one. GetDeliveries lists recent rows for the API.
 */
#include "webhooks/webhooks.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "dbsql/outcome.hpp"
#include "platform/core/fault.hpp"
#include "platform/exec/pool.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/outbound/post.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/number.hpp"

namespace webhooks {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kErrorMax = 1024;
// Frames of a new problem that its event carries.
constexpr std::size_t kEventFrames = 5;
// The service's own port, which a hook must not name on this machine.
constexpr std::string_view kDefaultPort = "6364";
constexpr std::int64_t kListLimitDefault = 20;
constexpr std::int64_t kListLimitMax = 100;

constexpr metrics::Desc kTries{"webhook_deliveries_total",
                               "Tries of webhook deliveries, by hook and result (delivered; "
                               "retried: it failed and is tried again; failed: given up)."};
// Registered by the first Webhooks, so that a service without hooks shows none of them.
metrics::Gauge& Depth() {
  static metrics::Gauge& gauge = metrics::Registry::Default().GetGauge(
      {"webhook_outbox_depth", "Webhook deliveries waiting for a try, due or not."});
  return gauge;
}
metrics::Gauge& OldestDue() {
  static metrics::Gauge& gauge = metrics::Registry::Default().GetGauge(
      {"webhook_outbox_oldest_due_seconds",
       "How long the oldest due webhook delivery has waited past its due time."});
  return gauge;
}

// Wall clock, not a steady one: due times are stored in the database and must mean the same to
// other processes and after a restart.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A whole number from the variable, `fallback` when unset or empty.
core::Result<std::int64_t> EnvNumber(const char* name, std::int64_t fallback, std::int64_t min,
                                     std::int64_t max) {
  const std::string text = EnvText(name);
  if (text.empty()) return fallback;
  const auto n = text::ParseDecimal(text);
  if (!n || *n < min || *n > max) {
    return core::Result<std::int64_t>::Fail(std::string(name) + " must be a whole number from " +
                                            std::to_string(min) + " to " + std::to_string(max));
  }
  return *n;
}

std::string HostName() {
  // Zero-filled, and the last byte is not offered to gethostname, so the name ends in a zero even
  // when it is cut.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

// Printable ASCII kept, everything else '?', at most `max` bytes.
std::string Plain(std::string_view s, std::size_t max) {
  std::string out(s.substr(0, max));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

void Count(const std::string& hook, std::string_view result) {
  metrics::Registry::Default()
      .GetCounter(kTries, {{"hook", hook}, {"result", std::string(result)}})
      .Add();
}

}  // namespace

// Gives an empty optional when no hooks file is named, complete settings, or an error that names
// the variable at fault.
core::Result<std::optional<Settings>> SettingsFromEnv(std::uint16_t own_port) {
  using R = core::Result<std::optional<Settings>>;
  const std::string file = EnvText(std::string(kFileVariable).c_str());
  if (file.empty()) return std::optional<Settings>();
  Settings s;
  auto hooks = LoadHooks(file);
  if (!hooks) return R::Fail(std::string(kFileVariable) + ": " + hooks.error().Text());
  s.hooks = std::move(*hooks);
  const auto poll = EnvNumber("MONKEY_WEBHOOK_POLL_MS", 1000, 10, 3600000);
  if (!poll) return poll.error();
  const auto timeout = EnvNumber("MONKEY_WEBHOOK_TIMEOUT_MS", 10000, 10, 600000);
  if (!timeout) return timeout.error();
  const auto backoff = EnvNumber("MONKEY_WEBHOOK_BACKOFF_MS", 30000, 1, 3600000);
  if (!backoff) return backoff.error();
  const auto window = EnvNumber("MONKEY_WEBHOOK_RETRY_SECONDS", 86400, 0, 30 * 86400);
  if (!window) return window.error();
  s.poll = std::chrono::milliseconds(*poll);
  s.timeout = std::chrono::milliseconds(*timeout);
  s.backoff = std::chrono::milliseconds(*backoff);
  s.retry_window = std::chrono::seconds(*window);
  const std::string host = EnvText("MONKEY_HOST_NAME");
  // The host goes into each claim and into the default public URL, so it is made plain and cut to
  // 64 bytes.
  s.host = Plain(host.empty() ? HostName() : host, 64);
  const std::string public_url = EnvText("MONKEY_PUBLIC_URL");
  s.public_url = Plain(public_url.empty() ? "http://" + s.host + ":" + std::string(kDefaultPort)
                                          : public_url,
                       1024);
  // A public URL that does not parse is no error here; it just cannot match a hook.
  const auto own_url = outbound::ParseUrl(s.public_url);
  for (const Hook& hook : s.hooks) {
    // There are three outcomes: the URL reaches this service, it does not, or that could not be
    // found out. The last is logged below and the hook is kept, unless the public URL matches.
    const auto self = outbound::NamesThisService(hook.url, own_port);
    const bool public_self =
        own_url && own_url->host == hook.url.host && own_url->port == hook.url.port;
    if ((self && *self) || public_self) {
      return R::Fail(std::string(kFileVariable) + ": hook " + hook.name +
                     ": its URL reaches this service itself");
    }
    if (!self) logging::Error("webhook ", hook.name, ": ", self.error().Text());
  }
  return std::optional<Settings>(std::move(s));
}

// Doubles the backoff for each earlier try up to kBackoffCap, then takes between half and all of
// it by `jitter` (0 to 1), which spreads out deliveries that failed together. `tries` counts from
// 1. With 100 ms, tries 3 and jitter 0.5, the full delay is 400 and the result 400 * 0.75 = 300
// ms.
std::chrono::milliseconds RetryDelay(std::chrono::milliseconds backoff, std::int64_t tries,
                                     double jitter) {
  double full = static_cast<double>(backoff.count());
  // Stopping at the cap keeps a large try count from looping long or growing past what the integer
  // cast below can hold.
  for (std::int64_t i = 1; i < tries && full < static_cast<double>(kBackoffCap.count()); ++i) {
    full *= 2;
  }
  full = std::min(full, static_cast<double>(kBackoffCap.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(full * (0.5 + 0.5 * jitter)));
}

// Decides from its arguments alone, with no clock of its own. `created` and the window are in
// seconds, `now_ms` and due_ms in milliseconds.
dbsql::TryResult Conclude(int status, const std::string& error, std::int64_t created,
                          std::int64_t now_ms, std::chrono::milliseconds delay,
                          std::chrono::seconds retry_window) {
  dbsql::TryResult r;
  r.tried = now_ms / 1000;
  r.status = status;
  // Only 2xx counts as delivered; a redirect status is retried like an error.
  if (status >= 200 && status < 300) {
    r.state = std::string(dbsql::kDelivered);
    return r;
  }
  r.error = Plain(error.empty() ? "HTTP " + std::to_string(status) : error, kErrorMax);
  r.due_ms = now_ms + delay.count();
  const std::int64_t last_start_ms = (created + retry_window.count()) * 1000;
  // Judged by when the next try would start, not by now. Created at 1000 with a 5 second window,
  // starts are allowed up to 1005000, and a due time of exactly that is still pending.
  r.state = std::string(r.due_ms > last_start_ms ? dbsql::kFailed : dbsql::kPending);
  return r;
}

Webhooks::Webhooks(Settings settings)
    : settings_(std::move(settings)), jitter_(std::random_device{}()) {
  (void)Depth();
  (void)OldestDue();
  for (const Hook& h : settings_.hooks) {
    hook_names_.push_back(h.name);
    // Creates the counters up front, so a hook's series exist before its first delivery.
    for (const char* result : {"delivered", "retried", "failed"}) {
      (void)metrics::Registry::Default().GetCounter(kTries, {{"hook", h.name}, {"result", result}});
    }
  }
}

// 128 bits as 32 hex digits: four 32-bit values, each written from its lowest four bits up. It
// leaves jitter_ alone, which the round uses, so building rows does not share a generator with
// sending.
std::string Webhooks::NewDeliveryId() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = random();
    for (int j = 0; j < 8; ++j, v >>= 4) id += kHex[v & 15];
  }
  return id;
}

// Builds the rows for a task that has just ended. The connection is used only to read the outcome;
// the rows are returned, not written here.
dbsql::OutboxRows Webhooks::ForStatus(dbsql::Conn& conn, const models::MonkeyTask& before,
                                      const models::MonkeyTask& after) const {
  dbsql::OutboxRows rows;
  // Only the step from a status that does not end the task to one that does counts, so FINIASHED
  // followed by ERROR gives no second event.
  if (!EndsTask(after.Status) || EndsTask(before.Status)) return rows;
  const auto wants = [&](const Hook& h) { return h.Wants(kTaskEnded, after.PackageName); };
  // Saves the outcome query when no hook would get a row.
  if (std::none_of(settings_.hooks.begin(), settings_.hooks.end(), wants)) return rows;
  Event e;
  e.name = std::string(kTaskEnded);
  e.time = sql::NowUnixSeconds();
  e.task = {after.Id, after.PackageName, after.Status, std::nullopt, after.CrashCount,
            BoardLink(settings_.public_url, after.Id)};
  // A runner that posted its outcome before the final status: the delivery says how it went.
  // A failed read leaves it out rather than lose the event.
  const auto stored = dbsql::FindOutcome(conn, after.Id);
  if (stored && *stored && !(*stored)->Result.empty()) e.task.outcome = (*stored)->Result;
  for (const Hook& hook : settings_.hooks) {
    if (!hook.Wants(kTaskEnded, after.PackageName)) continue;
    // Set before Body runs, since the JSON body carries the id. Each hook's delivery gets its own.
    e.delivery_id = NewDeliveryId();
    rows.push_back({e.delivery_id, hook.name, e.name, after.Id, Body(hook.format, e), e.time,
                    NowMs()});
  }
  return rows;
}

// Needs no connection, unlike ForStatus: the facts come from the arguments, the time from the
// report, and the outcome stays unset.
dbsql::OutboxRows Webhooks::ForNewProblem(const models::MonkeyTask& task,
                                          const models::MonkeyTaskCrash& report,
                                          const crashes::Problem& problem) const {
  dbsql::OutboxRows rows;
  Event e;
  e.name = std::string(kProblemNew);
  e.time = report.FirstSeen;
  e.task = {task.Id, task.PackageName, task.Status, std::nullopt, task.CrashCount,
            BoardLink(settings_.public_url, task.Id)};
  ProblemFacts p{report.Signature, report.Title, {}, {report.Device}};
  for (std::size_t i = 0; i < problem.frames.size() && i < kEventFrames; ++i) {
    p.frames.push_back(problem.frames[i]);
  }
  e.problem = std::move(p);
  for (const Hook& hook : settings_.hooks) {
    if (!hook.Wants(kProblemNew, task.PackageName)) continue;
    e.delivery_id = NewDeliveryId();
    rows.push_back({e.delivery_id, hook.name, e.name, task.Id, Body(hook.format, e), e.time,
                    NowMs()});
  }
  return rows;
}

monkey::StatusEffects Webhooks::StatusEffects() {
  // The captured shared_ptr keeps this object alive for as long as the callback exists.
  // shared_from_this throws unless a shared_ptr already owns the object, so call this after
  // construction.
  return [self = shared_from_this()](dbsql::Conn& conn, const models::MonkeyTask& before,
                                     const models::MonkeyTask& after) {
    return self->ForStatus(conn, before, after);
  };
}

crashes::NewProblemEffects Webhooks::NewProblemEffects() {
  return [self = shared_from_this()](const models::MonkeyTask& task,
                                     const models::MonkeyTaskCrash& report,
                                     const crashes::Problem& problem) {
    return self->ForNewProblem(task, report, problem);
  };
}

void Webhooks::ScheduleOn(web::Engine& engine) {
  engine.Every(settings_.poll, [self = shared_from_this()] { self->Tick(); });
  logging::Info("webhooks: ", static_cast<std::int64_t>(settings_.hooks.size()),
                " hooks, deliveries looked for every ",
                static_cast<std::int64_t>(settings_.poll.count()), " ms as host ", settings_.host);
}

// Starts a round unless one is running or Stop was called. The sending happens on the pool, so
// slow hooks do not hold up the timer.
void Webhooks::Tick() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || in_flight_) return;
    // Set before Submit, because the round may run and clear the flag before Submit returns.
    in_flight_ = true;
  }
  auto self = shared_from_this();
  if (!exec::Shared().Submit([self] { self->Round(); })) {
    std::lock_guard lock(mu_);
    // No round will run to clear the flag, and later Ticks would all return early.
    in_flight_ = false;
  }
}

// Runs up to eight batches, then updates the gauges. A batch that is short or failed ends the
// loop, as TryBatch returns 0 on failure.
void Webhooks::Round() {
  // A fault must not leave the round in flight for good: no delivery would go out again.
  try {
    // A full batch suggests more are due: go on, within one poll period's worth of batches.
    for (int i = 0; i < 8 && TryBatch() == kBatch; ++i) {
    }
    // Still null when the database could not be opened; the gauges then keep their last values.
    if (conn_) {
      const std::int64_t now = NowMs();
      if (auto figures = dbsql::ReadOutboxFigures(*conn_, now)) {
        Depth().Set(figures->pending);
        OldestDue().Set(figures->oldest_due_ms ? (now - *figures->oldest_due_ms) / 1000 : 0);
      }
    }
  } catch (...) {
    logging::Error("webhooks: fault: ", core::CurrentExceptionText().value_or("unknown fault"));
  }
  // Reached after a fault as well. The notification wakes a waiting Stop, which then finds the
  // flag cleared.
  std::lock_guard lock(mu_);
  in_flight_ = false;
  ++rounds_;
  idle_.notify_all();
}

const Hook* Webhooks::FindHook(const std::string& name) const {
  for (const Hook& h : settings_.hooks) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// Claims due rows, posts them together and records each result. Returns the number claimed, not
// delivered; a full kBatch tells Round to ask again.
std::int64_t Webhooks::TryBatch() {
  // Opened on first use and kept for later rounds. It needs no lock, since in_flight_ lets one
  // round run at a time.
  if (!conn_) {
    auto conn = dbsql::GetConn(dbsql::DSN);
    if (!conn) return 0;  // the layer has said why; the next round tries again
    conn_ = std::move(*conn);
  }
  std::string claim;
  {
    std::lock_guard lock(mu_);
    // Marks the rows as this batch's own. Host, process id and counter tell batches apart, and the
    // random part covers a process id used again after a restart.
    claim = settings_.host + "/" + std::to_string(::getpid()) + "/" + std::to_string(++claims_) +
            "/" + NewDeliveryId().substr(0, 8);
  }
  const std::int64_t now = NowMs();
  // The claim outlasts the post timeout by a margin that leaves time to record the results.
  const std::int64_t until = now + (settings_.timeout + kClaimMargin).count();
  auto claimed = dbsql::ClaimDeliveries(*conn_, hook_names_, claim, now, until, kBatch);
  if (!claimed) {
    // Two hosts claiming at once may collide; the next round tries again.
    if (claimed.error().Kind() != core::ErrorKind::kTransactionAborted) {
      logging::Error("webhooks: cannot claim deliveries: ", claimed.error());
    }
    return 0;
  }
  if (claimed->empty()) return 0;

  std::vector<outbound::Request> requests;
  // One time for the whole batch, in seconds. The header and the signature must use the same
  // value, because the signature covers the timestamp, a dot and the body.
  const std::int64_t timestamp = NowMs() / 1000;
  for (const auto& d : *claimed) {
    // The claim asked for hook_names_, which come from the same settings_.hooks; the lines below
    // rely on a match.
    const Hook* hook = FindHook(d.hook);
    outbound::Request r;
    r.url = hook->url;
    r.body = d.body;
    r.headers = {{"X-Monkey-Event", d.event},
                 {"X-Monkey-Delivery", d.delivery_id},
                 {"X-Monkey-Timestamp", std::to_string(timestamp)},
                 {"X-Monkey-Signature", Signature(hook->secret, timestamp, d.body)}};
    requests.push_back(std::move(r));
  }
  const auto outcomes = outbound::PostAll(requests, settings_.timeout);
  // outcomes[i] belongs to requests[i] and so to claimed[i]; the three lists must keep the same
  // order.
  for (std::size_t i = 0; i < claimed->size(); ++i) {
    const auto& d = (*claimed)[i];
    const double jitter = std::uniform_real_distribution<double>(0, 1)(jitter_);
    // d.tries counts the earlier tries, so + 1 includes this one: after a first failure the delay
    // is half to all of the plain backoff.
    const auto result = Conclude(outcomes[i].status, outcomes[i].error, d.created, NowMs(),
                                 RetryDelay(settings_.backoff, d.tries + 1, jitter),
                                 settings_.retry_window);
    auto mine = dbsql::FinishTry(*conn_, d.id, claim, result);
    if (!mine) {
      logging::Error("webhooks: cannot record a try of delivery ", d.delivery_id, ": ",
                     mine.error());
      // The rest of the batch still gets its results recorded.
      continue;
    }
    if (!*mine) continue;  // the claim had expired: the host that took it counts it
    const bool delivered = result.state == dbsql::kDelivered;
    const bool failed = result.state == dbsql::kFailed;
    // Counted only after the result is stored under this claim, so a row that another host took
    // over is not counted here too.
    Count(d.hook, delivered ? "delivered" : failed ? "failed" : "retried");
    if (failed) {
      logging::Error("webhook ", d.hook, ": delivery ", d.delivery_id, " given up after ",
                     d.tries + 1, " tries: ", result.error);
    }
  }
  return static_cast<std::int64_t>(claimed->size());
}

// Once stopped_ is set no round starts, as Tick checks it under the same mutex. Blocks until a
// running round ends; the wait releases the lock so that Round can finish.
void Webhooks::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  idle_.wait(lock, [this] { return !in_flight_; });
}

std::uint64_t Webhooks::Rounds() const {
  std::lock_guard lock(mu_);
  return rounds_;
}

// Answers with recent deliveries page by page. Both parameters are checked before the database is
// opened. A caller passes next_before_id back as before_id to get the next page.
api::Result<api::Answer> GetDeliveries(web::Context& c, api::Connection& db) {
  std::int64_t limit = kListLimitDefault;
  std::optional<std::int64_t> before_id;
  if (const auto raw = c.Query("limit")) {
    const auto n = text::ParseDecimal(*raw);
    if (!n || *n < 1 || *n > kListLimitMax) return api::ApiError::Of("limit: 1 to 100");
    limit = *n;
  }
  if (const auto raw = c.Query("before_id")) {
    const auto n = text::ParseDecimal(*raw);
    if (!n || *n < 1) return api::ApiError::Of("before_id: a whole number above 0");
    before_id = *n;
  }
  auto conn = db.Open();
  if (!conn) return conn.error();
  auto list = dbsql::RecentDeliveries(**conn, before_id, limit);
  if (!list) return db.Fault(list.error());
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const auto& d : *list) {
    w.BeginObject();
    w.Key("id").Int(d.id);
    w.Key("delivery_id").String(d.delivery_id);
    w.Key("hook").String(d.hook);
    w.Key("event").String(d.event);
    w.Key("task_id").Int(d.task_id);
    w.Key("state").String(d.state);
    w.Key("tries").Int(d.tries);
    w.Key("created").Int(d.created);
    // A row that is not pending has no next try and shows 0.
    w.Key("next_try").Int(d.state == dbsql::kPending ? d.due_ms / 1000 : 0);
    w.Key("last_try").Int(d.last_try);
    w.Key("last_status").Int(d.last_status);
    w.Key("last_error").String(d.last_error);
    w.EndObject();
  }
  w.EndArray();
  w.Key("next_before_id");
  // A full page may have more behind it, so its last id becomes the cursor. With limit 20 and
  // exactly 20 rows left, the following page is empty and its cursor null.
  if (static_cast<std::int64_t>(list->size()) == limit && !list->empty()) {
    w.Int(list->back().id);
  } else {
    w.Null();
  }
  w.EndObject();
  return api::Answer{w.Take()};
}

}  // namespace webhooks
