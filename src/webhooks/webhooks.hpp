#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/answer.hpp"
#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "dbsql/outbox.hpp"
#include "models/monkey_crash.hpp"
#include "monkey/task.hpp"
#include "platform/core/result.hpp"
#include "platform/web/context.hpp"
#include "platform/web/engine.hpp"
#include "webhooks/event.hpp"
#include "webhooks/hooks_file.hpp"

namespace webhooks {

/// The variable that names the hooks file; unset or empty, there are no webhooks at all.
inline constexpr std::string_view kFileVariable = "MONKEY_WEBHOOKS_FILE";

/// The longest backoff between two tries.
inline constexpr std::chrono::milliseconds kBackoffCap = std::chrono::hours(1);
/// Deliveries one try round claims.
inline constexpr std::int64_t kBatch = 32;
/// How long a claim outlives the posts' timeout, for the database work around them.
inline constexpr std::chrono::milliseconds kClaimMargin = std::chrono::seconds(30);

/// What the webhooks of a host need.
struct Settings {
  std::vector<Hook> hooks;
  std::chrono::milliseconds poll{1000};      ///< how often due deliveries are looked for
  std::chrono::milliseconds timeout{10000};  ///< one post's limit, connection to answer
  std::chrono::milliseconds backoff{30000};  ///< the pause after the first failed try
  std::chrono::seconds retry_window{86400};  ///< no try starts later after the event
  std::string host;                          ///< this host's name in claims
  std::string public_url;                    ///< the service's address for board links
};

/// The settings from the environment: the hooks file of MONKEY_WEBHOOKS_FILE (nullopt when
/// unset or empty), MONKEY_WEBHOOK_POLL_MS (1000), MONKEY_WEBHOOK_TIMEOUT_MS (10000),
/// MONKEY_WEBHOOK_BACKOFF_MS (30000), MONKEY_WEBHOOK_RETRY_SECONDS (86400), MONKEY_HOST_NAME,
/// MONKEY_PUBLIC_URL (http://<host>:6364). Fails, naming the variable or the file's line, for a
/// malformed value, a bad file, or a hook whose URL reaches this service (its host resolves to
/// an address of this machine and its port is `own_port`, or it is MONKEY_PUBLIC_URL's).
core::Result<std::optional<Settings>> SettingsFromEnv(std::uint16_t own_port);

/// The pause before try number tries + 1 after `tries` failed ones (from 1): backoff doubled
/// per failed try up to kBackoffCap, times a jitter factor from 0.5 to 1 (`jitter` in [0, 1)).
std::chrono::milliseconds RetryDelay(std::chrono::milliseconds backoff, std::int64_t tries,
                                     double jitter);

/// The outcome of a try, as the outbox stores it: delivered for a 2xx answer; else pending
/// again at now + delay, or failed when that would start after the retry window.
dbsql::TryResult Conclude(int status, const std::string& error, std::int64_t created,
                          std::int64_t now_ms, std::chrono::milliseconds delay,
                          std::chrono::seconds retry_window);

/// The webhooks of a running service: the events' outbox rows for the handlers, and the sender
/// that claims due deliveries on a timer of the service's loop and posts them from the pool.
class Webhooks : public std::enable_shared_from_this<Webhooks> {
 public:
  explicit Webhooks(Settings settings);
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  /// The rows of task.ended when a status update ends the task (its status becomes one that
  /// ends it from one that did not), one per hook that wants it; the task carries its outcome
  /// when one is stored (read through `conn` only when some hook wants the event).
  dbsql::OutboxRows ForStatus(dbsql::Conn& conn, const models::MonkeyTask& before,
                              const models::MonkeyTask& after) const;
  /// The rows of problem.new for a report, one per hook that wants it (stored only when the
  /// problem is new for the package).
  dbsql::OutboxRows ForNewProblem(const models::MonkeyTask& task,
                                  const models::MonkeyTaskCrash& report,
                                  const crashes::Problem& problem) const;
  /// The two as the handlers take them (they keep this object alive).
  monkey::StatusEffects StatusEffects();
  crashes::NewProblemEffects NewProblemEffects();

  /// Registers the sender's ticks on the engine (before it serves).
  void ScheduleOn(web::Engine& engine);
  /// One tick, from the loop: starts a round on the pool unless one is running.
  void Tick();
  /// No more rounds; waits for the one in flight.
  void Stop();
  /// Rounds finished so far.
  std::uint64_t Rounds() const;

 private:
  // One round on a pool thread: claim, post, record, read the outbox's figures.
  void Round();
  // Claims and tries one batch; gives how many were claimed.
  std::int64_t TryBatch();
  std::string NewDeliveryId() const;
  const Hook* FindHook(const std::string& name) const;

  const Settings settings_;
  std::vector<std::string> hook_names_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;
  bool in_flight_ = false;
  std::uint64_t rounds_ = 0;
  std::uint64_t claims_ = 0;
  // Only touched by the round in flight.
  std::optional<dbsql::Conn> conn_;
  std::mt19937_64 jitter_;
};

/// GET /api/monkey/v1/webhooks/deliveries?limit=&before_id= (routed only with a hooks file): the
/// newest deliveries first (limit 1-100, default 20), each with its hook, event, state, tries and
/// last error; "list" and "next_before_id" (null on the last page).
api::Result<api::Answer> GetDeliveries(web::Context& c, api::Connection& db);

}  // namespace webhooks
