#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/result.hpp"

namespace web {

/// What one connection, and all of them together, may cost the server. The defaults follow the
/// common servers' (a head within half a minute, an idle keep-alive closed after one), except
/// the head size: requests may carry heads of up to 1 MiB.
struct Limits {
  /// A request head must be complete this long after the connection opened or its first byte
  /// came (MONKEY_HTTP_HEAD_TIMEOUT_MS).
  std::chrono::milliseconds head_timeout{30'000};
  /// A keep-alive connection with no request under way is closed after this long
  /// (MONKEY_HTTP_IDLE_TIMEOUT_MS).
  std::chrono::milliseconds idle_timeout{60'000};
  /// A request body that brings no byte for this long ends the request and its connection
  /// (MONKEY_HTTP_BODY_STALL_MS).
  std::chrono::milliseconds body_stall{30'000};
  /// The most bytes a request head may take; a longer one is answered 431
  /// (MONKEY_HTTP_HEAD_BYTES).
  std::size_t head_bytes = 1u << 20;
  /// Request bytes that all connections together may hold in memory (heads on their way, form
  /// bodies read): beyond it, reads that would hold more wait (MONKEY_HTTP_BUFFER_BYTES). Each
  /// connection may always hold kFreeBufferBytes, so ordinary requests never wait.
  std::size_t buffer_budget = 64u << 20;
  /// Requests that may run on threads of their own at once; more wait, queued without a thread
  /// (MONKEY_HTTP_POOL_REQUESTS).
  std::size_t pool_requests = 256;
};

/// What a connection may hold outside the budget: a whole ordinary head, or a form body's first
/// bytes.
inline constexpr std::size_t kFreeBufferBytes = 16u << 10;

/// The limits from the environment (the variables named in Limits; unset or empty: the
/// default), read through `get` (std::getenv by default). Fails with a text naming the variable
/// when a value is not a whole number in its range (1 ms to 1 day, 1 KiB to 1 GiB, 1 to 65536
/// requests).
core::Result<Limits> LimitsFromEnv(
    const std::function<std::optional<std::string>(const char*)>& get = {});

}  // namespace web
