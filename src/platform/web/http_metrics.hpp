#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "platform/metrics/metrics.hpp"
#include "platform/web/context.hpp"

namespace web {

/// The request figures of one route label: answers by status (`http_requests_total{route,code}`)
/// and the latency histogram (`http_request_duration_seconds{route}`) of the default registry.
/// Recording takes no lock once a status has been seen.
class RouteMetrics {
 public:
  explicit RouteMetrics(std::string route);
  RouteMetrics(const RouteMetrics&) = delete;
  RouteMetrics& operator=(const RouteMetrics&) = delete;

  /// Counts one answer with `status` that took `elapsed` (from the request's complete head to
  /// the answer handed to the socket).
  void Record(int status, std::chrono::steady_clock::duration elapsed) noexcept;
  /// Counts one answer with `status` without a latency (requests refused before the chain).
  void Count(int status) noexcept;

 private:
  metrics::Counter* ForStatus(int status) noexcept;

  std::string route_;
  metrics::Histogram& duration_;
  // By status code 100..599; the last slot holds any other code.
  std::array<std::atomic<metrics::Counter*>, 501> by_status_{};
};

/// The labels of answers without a route of their own.
RouteMetrics& UnmatchedMetrics();  ///< route "(none)": not found, and OPTIONS without a route
RouteMetrics& RedirectMetrics();   ///< route "(redirect)": the trailing-slash redirect
RouteMetrics& RefusedMetrics();    ///< route "(refused)": heads that could not be read

/// The handler of GET /metrics: the default registry in the text exposition format.
HandlerFunc MetricsHandler();

}  // namespace web
