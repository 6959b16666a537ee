/*
 * Turns a listen address into a socket address ready to bind, and decides how a serving loop goes
 * on when accept fails. Parsing splits off and checks the port first, then resolves the host, and
 * stores the port last, once the address family is known. The accept helpers are independent of
 * it: the errno picks the action, and the backoff object remembers the last pause of a burst.
 */
#include "platform/web/detail/accept.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/text/errno_text.hpp"

namespace web::detail {

int ListenEndpoint::Port() const { return PortOf(address); }

int PortOf(const sockaddr_storage& address) {
  // Any family other than AF_INET is read as IPv6, so the address must hold one of the two.
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

core::Result<ListenEndpoint> ParseListenAddress(std::string_view address) {
  const std::string addr(address);
  // The last colon separates the port, as an IPv6 host has colons of its own: "::1:80" gives "::1"
  // and "80". A bracketed address without a port, "[::1]", splits into "[:" and "1]" and fails as
  // an invalid port.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return core::Error::Of("address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars takes a minus sign but no plus: "-1" parses and fails the range check, while "+80"
  // fails to parse. The end check rejects trailing text such as "80x".
  if (port_text.empty() || err != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return core::Error::Of("address " + addr + ": invalid port");
  }

  ListenEndpoint ep;
  // Brackets are already removed here, so "[]:80" counts as an empty host too.
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ep.address);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    ep.length = sizeof(sockaddr_in6);
    ep.dual_stack = true;
  } else if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ep.address);
             inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    ep.length = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ep.address);
             inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    ep.length = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    // Asking for stream sockets keeps the lookup from listing each address once per socket type.
    // The family stays open, so the first result may be IPv4 or IPv6.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      return core::Error::Of("lookup " + host + ": " + gai_strerror(rc));
    }
    // Clears what the address attempts above may have left before the result is copied in.
    ep.address = sockaddr_storage{};
    std::memcpy(&ep.address, found->ai_addr, found->ai_addrlen);
    ep.length = found->ai_addrlen;
    freeaddrinfo(found);
  }
  // All branches meet here, and the port goes in network byte order into the field of the chosen
  // family.
  if (ep.Family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ep.address)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ep.address)->sin6_port =
        htons(static_cast<std::uint16_t>(port));
  }
  return ep;
}

ListenEndpoint AnyIPv4(int port) {
  ListenEndpoint ep;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ep.address);
  a4->sin_family = AF_INET;
  a4->sin_addr.s_addr = htonl(INADDR_ANY);
  a4->sin_port = htons(static_cast<std::uint16_t>(port));
  ep.length = sizeof(sockaddr_in);
  return ep;
}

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
  // Zero cannot be doubled into a pause, so a burst starts from kFirst; later calls double up to
  // kMost.
  next_ = starts_burst ? kFirst : std::min(next_ * 2, kMost);
  return next_;
}

std::string AcceptRetryText(std::string_view address, int err) {
  return "web: accept tcp " + std::string(address) + ": " + text::ErrnoText(err) + "; retrying\n";
}

}  // namespace web::detail
