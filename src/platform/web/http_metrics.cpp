/*
 * Counts and times answers per route label in the default metrics registry. A recorded answer goes
 * through a per-status cache of counter pointers, filled from the registry when a status is first
 * seen, and then into the route's histogram. The metrics handler writes out that same registry.
 */
#include "platform/web/http_metrics.hpp"

#include <utility>

namespace web {
namespace {

constexpr metrics::Desc kRequests{"http_requests_total",
                                  "HTTP requests answered, by route and status."};
constexpr metrics::Desc kDuration{
    "http_request_duration_seconds",
    "Time from a request's complete head until its answer was handed to the socket, by "
    "route."};

}  // namespace

// The class declares route_ before duration_, so the string is already built when the histogram's
// label reads it; keep that order.
RouteMetrics::RouteMetrics(std::string route)
    : route_(std::move(route)),
      duration_(metrics::Registry::Default().GetHistogram(kDuration, metrics::LatencyBounds(),
                                                          {{"route", route_}})) {}

metrics::Counter* RouteMetrics::ForStatus(int status) noexcept {
  // Status 100 uses slot 0 and 599 slot 499; 42 or 600 shares slot 500 under the code "other".
  const bool usual = status >= 100 && status < 600;
  std::atomic<metrics::Counter*>& slot =
      by_status_[usual ? static_cast<std::size_t>(status - 100) : by_status_.size() - 1];
  // Pairs with the release store below: a thread that sees the pointer also sees the counter it
  // points to.
  metrics::Counter* counter = slot.load(std::memory_order_acquire);
  if (counter != nullptr) return counter;
  try {
    // The registry hands out one counter per label set, so racing first uses agree.
    counter = &metrics::Registry::Default().GetCounter(
        kRequests, {{"route", route_}, {"code", usual ? std::to_string(status) : "other"}});
  } catch (...) {
    return nullptr;  // out of memory: this answer goes uncounted
  }
  slot.store(counter, std::memory_order_release);
  return counter;
}

void RouteMetrics::Record(int status, std::chrono::steady_clock::duration elapsed) noexcept {
  Count(status);
  duration_.Observe(std::chrono::duration<double>(elapsed).count());
}

void RouteMetrics::Count(int status) noexcept {
  if (metrics::Counter* counter = ForStatus(status)) counter->Add();
}

RouteMetrics& UnmatchedMetrics() {
  // Never deleted, so an answer recorded during process exit still finds it.
  static auto* const m = new RouteMetrics("(none)");
  return *m;
}

RouteMetrics& RedirectMetrics() {
  static auto* const m = new RouteMetrics("(redirect)");
  return *m;
}

RouteMetrics& RefusedMetrics() {
  static auto* const m = new RouteMetrics("(refused)");
  return *m;
}

HandlerFunc MetricsHandler() {
  return [](Context& c) {
    c.SetHeader("Content-Type", metrics::kContentType);
    c.Status(200);
    c.WriteLast(metrics::Registry::Default().Write());
  };
}

}  // namespace web
