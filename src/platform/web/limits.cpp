/*
 * Turns six environment settings into a Limits value, or into the first error found. LimitsFromEnv
 * copies the defaults into signed 64-bit locals, lets Read overwrite those whose variable holds a
 * value, and converts them back only once all six have passed. A caller therefore gets a fully
 * checked set or an error.
 */
#include "platform/web/limits.hpp"

#include <cstdlib>
#include <cstdint>

#include "platform/text/number.hpp"
#include "platform/text/quote.hpp"

namespace web {
namespace {

// Reads `name` into `out` when set and not empty; the error text when it is out of range.
core::Error Read(const std::function<std::optional<std::string>(const char*)>& get,
                 const char* name, std::int64_t least, std::int64_t most, std::int64_t& out) {
  const auto value = get(name);
  // Returns before `out` is touched, so the default the caller stored there survives.
  if (!value || value->empty()) return {};
  const auto n = text::ParseDecimal(*value);
  if (!n || *n < least || *n > most) {
    // Quoting at most 64 bytes bounds the message however long the value is.
    return core::Error::Of(std::string(name) + " must be a whole number from " +
                           std::to_string(least) + " to " + std::to_string(most) + ", not " +
                           text::Quote(value->substr(0, 64)));
  }
  out = *n;
  return {};
}

}  // namespace

core::Result<Limits> LimitsFromEnv(
    const std::function<std::optional<std::string>(const char*)>& get_or_null) {
  const auto get = get_or_null ? get_or_null : [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Building a std::string from a null pointer is undefined, so an unset variable must become
    // nullopt first.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  constexpr std::int64_t kDayMs = 86'400'000;
  constexpr std::int64_t kGiB = 1 << 30;
  Limits limits;
  std::int64_t head_ms = limits.head_timeout.count();
  std::int64_t idle_ms = limits.idle_timeout.count();
  std::int64_t stall_ms = limits.body_stall.count();
  auto head_bytes = static_cast<std::int64_t>(limits.head_bytes);
  auto budget = static_cast<std::int64_t>(limits.buffer_budget);
  auto pool = static_cast<std::int64_t>(limits.pool_requests);
  // The braced list runs all six calls, in this order, before the loop body starts; of several bad
  // values the earliest listed is reported.
  for (core::Error err : {Read(get, "MONKEY_HTTP_HEAD_TIMEOUT_MS", 1, kDayMs, head_ms),
                          Read(get, "MONKEY_HTTP_IDLE_TIMEOUT_MS", 1, kDayMs, idle_ms),
                          Read(get, "MONKEY_HTTP_BODY_STALL_MS", 1, kDayMs, stall_ms),
                          Read(get, "MONKEY_HTTP_HEAD_BYTES", 1024, kGiB, head_bytes),
                          Read(get, "MONKEY_HTTP_BUFFER_BYTES", 1024, kGiB, budget),
                          Read(get, "MONKEY_HTTP_POOL_REQUESTS", 1, 65536, pool)}) {
    if (err) return err;
  }
  limits.head_timeout = std::chrono::milliseconds(head_ms);
  limits.idle_timeout = std::chrono::milliseconds(idle_ms);
  limits.body_stall = std::chrono::milliseconds(stall_ms);
  // Read admits no negative value and nothing above 2^30, so these casts lose nothing.
  limits.head_bytes = static_cast<std::size_t>(head_bytes);
  limits.buffer_budget = static_cast<std::size_t>(budget);
  limits.pool_requests = static_cast<std::size_t>(pool);
  return limits;
}

}  // namespace web
