#pragma once

#include <chrono>
#include <memory>
#include <string_view>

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

/// The engine with request log, fault trap, Cors and the route table (RegisterMetrics first).
std::unique_ptr<web::Engine> BuildEngine();

}  // namespace service
