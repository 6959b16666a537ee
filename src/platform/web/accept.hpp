#pragma once

// What a server does when accepting a connection fails. Shared by the serving loops.

#include <chrono>
#include <string>
#include <string_view>

namespace web::detail {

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
