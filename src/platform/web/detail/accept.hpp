#pragma once

// Where a server listens, and what it does when accepting a connection fails. Shared by the
// serving loops.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace web::detail {

/// The socket address a server binds.
struct ListenEndpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  /// No host was given: IPv6's unspecified address, accepting IPv4 connections as well.
  bool dual_stack = false;

  int Family() const { return address.ss_family; }
  int Port() const;
};

/// Parses a listen address, "host:port" with an empty host (every interface), an IPv4 address,
/// an IPv6 address in brackets or a host name (looked up, first result). Fails with
/// "address <address>: missing port in address", "address <address>: invalid port" or
/// "lookup <host>: <cause>".
core::Result<ListenEndpoint> ParseListenAddress(std::string_view address);

/// IPv4's unspecified address at `port`: where a dual-stack endpoint falls back to on a system
/// without IPv6.
ListenEndpoint AnyIPv4(int port);

/// The port of an IPv4 or IPv6 socket address.
int PortOf(const sockaddr_storage& address);

/// The way on after a failed accept.
enum class AcceptAction {
  /// The error belongs to the new connection (Linux passes pending network errors on as
  /// accept's), or the call was interrupted: accept again at once.
  kRetry,
  /// Out of descriptors or memory for now: accept again after a pause (AcceptBackoff).
  kPause,
  /// The listener itself is unusable: stop serving.
  kFail,
};

/// The action for accept's errno value `err`. EAGAIN counts as kRetry; a non-blocking listener
/// waits until it is readable again before it accepts.
AcceptAction AcceptErrorAction(int err);

/// The pauses of one burst of resource errors: 5 ms, doubling up to 1 s, until an accept works.
class AcceptBackoff {
 public:
  /// The first pause of a burst (also used after a failed thread start).
  static constexpr std::chrono::milliseconds kFirst{5};
  /// The longest pause.
  static constexpr std::chrono::milliseconds kMost{1000};

  /// The pause before the next accept; `starts_burst` is set when this is the first of a burst
  /// (the one to report).
  std::chrono::milliseconds Next(bool& starts_burst);
  /// An accept worked: the next resource error starts a new burst.
  void Reset() { next_ = kZero; }

 private:
  static constexpr std::chrono::milliseconds kZero{0};
  std::chrono::milliseconds next_ = kZero;
};

/// The report line of a burst, newline included:
/// "web: accept tcp <address>: <errno text>; retrying\n".
std::string AcceptRetryText(std::string_view address, int err);

}  // namespace web::detail
