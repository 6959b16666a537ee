#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/web/context.hpp"
#include "platform/web/detail/dispatcher.hpp"
#include "platform/web/limits.hpp"
#include "platform/web/router.hpp"
#include "platform/web/screen.hpp"

namespace web {

class RouteMetrics;
namespace detail {
struct Io;
}  // namespace detail

/// Whether a route's handler may block its thread (database calls, waiting for child
/// processes). Routes that may block run on a pool of reusable threads; all others run on the
/// connection's I/O thread, which they must never hold up.
enum class Blocking { kNever, kMayBlock };
inline constexpr Blocking kMayBlock = Blocking::kMayBlock;

/// The HTTP server and its middleware chain and route table. Set it up (Use, GET, POST) before
/// serving; it is read-only while it serves and must outlive the serving threads. Destroying
/// it waits for requests still running on pool threads.
class Engine final : private detail::Dispatcher {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// An engine without middleware (debug line about the mode).
  static std::unique_ptr<Engine> New();
  /// An engine with the request log and the fault trap already attached (debug lines).
  static std::unique_ptr<Engine> Default();

  /// Appends a middleware to every route registered after this call and to the not-found
  /// chain.
  void Use(HandlerFunc middleware);
  /// Registers a GET route; `handler_name` is shown in the debug line. Throws
  /// std::invalid_argument for a malformed or duplicate path.
  void GET(std::string path, HandlerFunc handler, std::string handler_name,
           Blocking blocking = Blocking::kNever);
  /// Registers a POST route, as GET does.
  void POST(std::string path, HandlerFunc handler, std::string handler_name,
            Blocking blocking = Blocking::kNever);
  /// Registers a route for any method, as GET does.
  void Handle(std::string method, std::string path, HandlerFunc handler, std::string handler_name,
              Blocking blocking = Blocking::kNever);

  /// Sets what connections may cost (Limits); before Serve.
  void SetLimits(const Limits& limits);
  /// Sets the screen that every request head passes before its body is read or a pool thread
  /// is taken (see Screening); it may ask for the body's first `peek_bytes`. Before Serve.
  void SetScreen(Screen screen, std::size_t peek_bytes);

  /// Runs `tick` on the first I/O loop every `period` while serving, first one period after
  /// serving starts, until the stop. A tick must not block (it holds up that loop's
  /// connections): what blocks goes to the pool. Register before Serve; a fault escaping a
  /// tick is reported on standard error and the ticks go on.
  void Every(std::chrono::milliseconds period, std::function<void()> tick);

  /// Binds and listens on `address` (":6364", "127.0.0.1:0", "[::1]:8080"); gives the bound
  /// port. Fails with a text naming the address and the cause ("listen tcp :6364: bind: address
  /// already in use"). Debug lines with the address.
  core::Result<int> Listen(std::string_view address);
  /// Serves the listener until Stop, or until accepting fails for good: connections on a fixed
  /// set of event-driven I/O threads (one per core), routes that may block on a pool of reusable
  /// threads. Returns the failure, or no error after Stop; fails at once when Listen has not
  /// succeeded.
  core::Error Serve();
  /// Ends serving: no new connections, idle ones close, requests in progress may finish within
  /// `grace`; then Serve returns. Safe from any thread; before Serve, Serve returns at once.
  void Stop(std::chrono::milliseconds grace);
  /// While serving, the first of these signals calls Stop(grace).
  void StopOnSignals(std::vector<int> signals, std::chrono::milliseconds grace);
  /// Listen, then Serve. In debug mode a failure also writes "<debug tag> [ERROR] <text>" to
  /// standard error.
  core::Error Run(std::string_view address);

  /// Dispatches one request exchange (route, redirect or not found).
  void Dispatch(Context& c);

 private:
  // What the serving state (detail/serving.hpp) and its connections ask of the engine.
  /// The route of a request, if any (no lookup for a method without routes).
  std::optional<Router::Match> FindRoute(std::string_view method,
                                         std::string_view path) const override;
  bool Run(detail::Exchange& exchange, std::optional<Router::Match> match,
           std::chrono::steady_clock::time_point head_at) override;
  void Refused(int status) override;

  /// Dispatch with the route already looked up. `label` is set, before any handler runs, to the
  /// request figures that the exchange is counted under (its route, redirect or not found).
  void DispatchMatch(Context& c, std::optional<Router::Match> match, RouteMetrics*& label);
  void Redirect(Context& c);

  // Serve's three steps: start the I/O loops and the acceptor; wait for a stop request (gives the
  // end of its grace period); drain (stop accepting, close idle connections, let the others
  // finish until the deadline, stop the loops).
  core::Error StartLoops();
  std::chrono::steady_clock::time_point WaitForStop();
  void Drain(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<detail::Io> io_;
  HandlersChain middlewares_;
  Router router_;
  std::vector<std::unique_ptr<RouteMetrics>> route_metrics_;  // by route tag
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> ticks_;
  int listen_fd_ = -1;
  std::string listen_address_;
};

}  // namespace web
