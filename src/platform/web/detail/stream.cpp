/*
 * Gives a socket the look of a blocking stream although its recv and sendmsg calls never block.
 * ReadSome and WriteSome hand one such call to UntilDone, which repeats it and goes through the
 * virtual Wait whenever the socket is not ready, so a derived class can replace the poll used
 * here. WriteAll is built on WriteSome. Failures come back through ec, which UntilDone clears
 * before it starts.
 */
#include "platform/web/detail/stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace web::detail {
namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

template <class Call>
ssize_t Stream::UntilDone(bool for_write, boost::system::error_code& ec, Call call) {
  ec = {};
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = LastError();
      return -1;
    }
    // Readiness is only a hint: the call is tried again and may end up here once more.
    Wait(for_write, ec);
    if (ec) return -1;
  }
}

std::size_t Stream::ReadSome(void* data, std::size_t n, boost::system::error_code& ec) {
  ec = {};
  // A recv of zero bytes gives 0, which would be taken for the end of the stream below.
  if (n == 0) return 0;
  const ssize_t got = UntilDone(false, ec, [&] { return ::recv(fd_, data, n, MSG_DONTWAIT); });
  if (got < 0) return 0;
  if (got == 0) ec = boost::asio::error::eof;
  return static_cast<std::size_t>(got);
}

std::size_t Stream::WriteSome(const iovec* parts, std::size_t count,
                              boost::system::error_code& ec) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts);
  // sendmsg refuses more than IOV_MAX parts; with this cap a longer list just gives a short write.
  msg.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
  const ssize_t sent =
      UntilDone(true, ec, [&] { return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
  return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

void Stream::WriteAll(const boost::asio::const_buffer* parts, std::size_t count,
                      boost::system::error_code& ec) {
  constexpr std::size_t kMaxParts = 8;
  std::array<iovec, kMaxParts> iov{};
  while (count > 0) {
    std::size_t n = 0;
    for (; n < count && n < kMaxParts; ++n) {
      iov[n].iov_base = const_cast<void*>(parts[n].data());
      iov[n].iov_len = parts[n].size();
    }
    // Writes until this batch is out, advancing through partly written parts.
    std::size_t first = 0;
    while (first < n) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      std::size_t sent = WriteSome(&iov[first], n - first, ec);
      if (ec) return;
      // With parts of 5 and 10 bytes and 8 sent, the first part is used up and the second moves on
      // by 3, leaving 7 for the next write.
      while (sent > 0 && first < n) {
        std::size_t take = std::min(sent, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
        iov[first].iov_len -= take;
        sent -= take;
        if (iov[first].iov_len == 0) ++first;
      }
    }
    parts += n;
    count -= n;
  }
}

void Stream::Wait(bool for_write, boost::system::error_code& ec) {
  pollfd p{};
  p.fd = fd_;
  p.events = for_write ? POLLOUT : POLLIN;
  // Only reads are limited; -1 makes poll wait without end. The cap keeps a long stall within
  // poll's int.
  const int timeout = for_write || read_stall_.count() <= 0
                          ? -1
                          : static_cast<int>(std::min<std::int64_t>(read_stall_.count(), 1 << 30));
  for (;;) {
    int rc = ::poll(&p, 1, timeout);
    if (rc == 0) {
      ec = boost::asio::error::timed_out;
      return;
    }
    if (rc > 0) return;  // ready, or an error the next call will report
    if (errno != EINTR) {
      ec = LastError();
      return;
    }
  }
}

void Stream::Pause(std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); }

}  // namespace web::detail
