/*
 * Moves bytes over one socket, fd_, making the caller wait until there is progress. ReadSome and
 * WriteSome ask the kernel not to block, SendFile copies straight from a file, and WriteAll
 * repeats WriteSome until its parts are out. When a call would block, control passes to Wait,
 * which sleeps in poll, and the loop then tries the same call again. Failures come back through
 * ec, so a returned count of 0 means little until ec is read.
 */
#include "platform/web/stream.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

namespace web::detail {
namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

// sendfile has no MSG_NOSIGNAL: a client that is gone would raise SIGPIPE, which ends the
// process by default. Blocked for this thread around the call, and taken back if this call
// raised it, it stays what it is everywhere else.
ssize_t SendFileNoSignal(int out_fd, int in_fd, off_t* at, std::size_t n) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else. Standard signals do not queue, so
  // taking it back below would lose it.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t sent = ::sendfile(out_fd, in_fd, at, n);
  const int err = errno;
  if (sent < 0 && err == EPIPE && !was_pending) {
    // The zero timeout makes sigtimedwait collect the pending signal and return at once. This must
    // happen before the old mask returns, or the signal would be delivered then.
    const timespec now{};
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may change errno, and SendFile decides from it whether to retry, wait or
  // fail.
  errno = err;
  return sent;
}

}  // namespace

std::size_t Stream::ReadSome(void* data, std::size_t n, boost::system::error_code& ec) {
  ec = {};
  // A zero-length recv also returns 0, which the loop below would report as end of stream.
  if (n == 0) return 0;
  for (;;) {
    ssize_t got = ::recv(fd_, data, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = LastError();
      return 0;
    }
    Wait(false, ec);
    if (ec) return 0;
  }
}

std::size_t Stream::WriteSome(const iovec* parts, std::size_t count,
                              boost::system::error_code& ec) {
  ec = {};
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts);
  // sendmsg refuses more than IOV_MAX parts. Those beyond it stay unsent, and the caller sees a
  // short count.
  msg.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
  for (;;) {
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = LastError();
      return 0;
    }
    Wait(true, ec);
    if (ec) return 0;
  }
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
      // Without this skip, a rest made only of empty parts would send 0 bytes again and again and
      // never advance.
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      std::size_t sent = WriteSome(&iov[first], n - first, ec);
      if (ec) return;
      // With parts of 5 and 10 bytes and 8 sent, the first is used up and the second moves on by
      // 3, leaving 7.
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

void Stream::SendFile(int in_fd, std::uint64_t offset, std::size_t length,
                      boost::system::error_code& ec) {
  ec = {};
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    // sendfile advances `at` itself, so after a short copy only `length` needs adjusting.
    ssize_t sent = SendFileNoSignal(fd_, in_fd, &at, length);
    if (sent > 0) {
      length -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent == 0) {
      ec = boost::asio::error::eof;  // the file is shorter than promised
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = LastError();
      return;
    }
    Wait(true, ec);
    if (ec) return;
  }
}

void Stream::Wait(bool for_write, boost::system::error_code& ec) {
  pollfd p{};
  p.fd = fd_;
  p.events = for_write ? POLLOUT : POLLIN;
  for (;;) {
    // There is no time limit: a silent peer holds the thread here.
    int rc = ::poll(&p, 1, -1);
    if (rc >= 0) return;  // ready, or an error the next call will report
    if (errno != EINTR) {
      ec = LastError();
      return;
    }
  }
}

}  // namespace web::detail
