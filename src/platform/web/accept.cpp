/*
 * Sorts accept failures into retry, pause or stop, and supplies the growing pauses and the log
 * line for the pause case. The only state is the last pause, kept in the backoff object, where
 * zero means that no burst is running.
 */
#include "platform/web/accept.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/text/errno_text.hpp"

namespace web::detail {

AcceptAction AcceptErrorAction(int err) {
  switch (err) {
    // Errors of the connection being accepted (see accept(2)) and interruptions.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since a duplicate case label is an error.
    case EWOULDBLOCK:
#endif
      return AcceptAction::kRetry;
    // Resources that ending connections give back.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptAction::kPause;
    default:
      return AcceptAction::kFail;
  }
}

std::chrono::milliseconds AcceptBackoff::Next(bool& starts_burst) {
  starts_burst = next_ == kZero;
  // Doubling is capped: after 640 ms comes min(1280, 1000) = 1000 ms, and it stays there.
  next_ = starts_burst ? kFirst : std::min(next_ * 2, kMost);
  return next_;
}

std::string AcceptRetryText(std::string_view address, int err) {
  return "web: accept tcp " + std::string(address) + ": " + text::ErrnoText(err) + "; retrying\n";
}

}  // namespace web::detail
