#pragma once

// What the serving state and its connections ask of the engine, so that they need neither the
// engine nor the handlers' context. Internal to the web library.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/web/router.hpp"

namespace web::detail {

class Exchange;

class Dispatcher {
 public:
  /// The route of a request, if any.
  virtual std::optional<Router::Match> FindRoute(std::string_view method,
                                                 std::string_view path) const = 0;
  /// Runs one exchange through the chain of `match` (or the redirect or not-found step), ends
  /// it, counts it with its latency from `head_at` until its answer is on the socket, then runs
  /// its after-answer work. True when the connection must close afterwards. Never throws.
  virtual bool Run(Exchange& exchange, std::optional<Router::Match> match,
                   std::chrono::steady_clock::time_point head_at) = 0;
  /// Counts a request head refused before the chain, with the status it was answered.
  virtual void Refused(int status) = 0;

 protected:
  ~Dispatcher() = default;
};

}  // namespace web::detail
