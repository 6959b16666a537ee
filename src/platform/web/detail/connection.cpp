#include "platform/web/detail/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "platform/exec/pool.hpp"
#include "platform/output/sink.hpp"
#include "platform/text/ascii.hpp"

namespace web::detail {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// How long a connection closed with its body unread goes on dropping what the client sends, and
// how much of it, so that the answer reaches the client before the close does.
constexpr std::chrono::milliseconds kLinger{2000};
constexpr std::size_t kLingerBytes = 1u << 20;

// The head's share of the connection's buffer: a head at its limit and one read more.
std::size_t BufferLimit(const Limits& limits) { return limits.head_bytes + 64 * 1024; }

std::string PlainError(std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  answer.append(status);
  return answer;
}

}  // namespace

Connection::Connection(Io& io, Worker& worker, int fd, int family)
    : io_(io), worker_(worker), socket_(worker.context), buffer_(BufferLimit(io.limits)) {
  boost::system::error_code ec;
  socket_.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  io_.open.fetch_add(1);
  worker_.connections.insert(this);
}
Connection::~Connection() {
  io_.budget.Give(charged_);
  worker_.connections.erase(this);
  io_.ConnectionGone();
}

void Connection::Start() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  connection_ = "?";
  if (auto here = socket_.local_endpoint(ec); !ec) connection_ = EndpointText(here);
  connection_ += "->";
  if (auto remote = socket_.remote_endpoint(ec); !ec) {
    connection_ += EndpointText(remote);
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    peer_ip_ = address.to_string();
  } else {
    connection_ += "?";
  }
  // The first head's time runs from the connection's start.
  Await(Phase::kHead, io_.limits.head_timeout);
  NextRequest();
}

void Connection::Cancel() {
  if (phase_ == Phase::kParked) {
    const auto keep = std::move(parked_);
    return Close();
  }
  boost::system::error_code ec;
  socket_.cancel(ec);
}

void Connection::Await(Phase phase, std::chrono::milliseconds limit) {
  phase_ = phase;
  deadline_ = std::chrono::steady_clock::now() + limit;
}

void Connection::Sweep(std::chrono::steady_clock::time_point now) {
  switch (phase_) {
    case Phase::kBusy:
      return;
    case Phase::kBody:
      if (now < deadline_) return;
      timed_out_ = true;
      return Cancel();
    case Phase::kParked: {
      const auto keep = std::move(parked_);
      if (now >= deadline_) return Close();
      if (!io_.budget.Room()) {
        parked_ = keep;
        return;
      }
      phase_ = Phase::kHead;
      return WaitForHead();
    }
    case Phase::kHead:
    case Phase::kIdle:
    case Phase::kLinger:
      if (now >= deadline_) Close();
      return;
  }
}

void Connection::Recharge() {
  const std::size_t held = buffer_.capacity();
  const std::size_t want = held > kFreeBufferBytes ? held - kFreeBufferBytes : 0;
  if (want > charged_) io_.budget.Force(want - charged_);
  if (want < charged_) io_.budget.Give(charged_ - want);
  charged_ = want;
}

// A stream whose waits suspend the exchange's coroutine until the socket is ready.
class Connection::LoopStream : public Stream {
 public:
  explicit LoopStream(Connection& c)
      : Stream(c.socket_.native_handle(), c.io_.limits.body_stall), c_(c) {}

 protected:
  void Wait(bool for_write, boost::system::error_code& ec) override {
    if (!for_write) c_.Await(Phase::kBody, c_.io_.limits.body_stall);
    c_.socket_.async_wait(
        for_write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
        [self = c_.shared_from_this()](const boost::system::error_code& e) {
          self->wait_error_ = e;
          self->ResumeExchange();
        });
    c_.coroutine_->Suspend();
    c_.phase_ = Phase::kBusy;
    ec = c_.wait_error_;
    if (c_.timed_out_) {
      c_.timed_out_ = false;
      ec = boost::asio::error::timed_out;
    }
  }

  void Pause(std::chrono::milliseconds how_long) override {
    if (!c_.pause_) c_.pause_ = std::make_unique<asio::steady_timer>(c_.worker_.context);
    c_.pause_->expires_after(how_long);
    c_.pause_->async_wait([self = c_.shared_from_this()](const boost::system::error_code&) {
      self->ResumeExchange();
    });
    c_.coroutine_->Suspend();
  }

 private:
  Connection& c_;
};

void Connection::NextRequest() {
  busy_ = false;
  if (io_.stopping) return Close();
  NewParser();
  if (buffer_.size() > 0) {
    if (served_) Await(Phase::kHead, io_.limits.head_timeout);
    return ParseHead();
  }
  if (buffer_.capacity() > 0) buffer_.shrink_to_fit();
  Recharge();
  if (served_) Await(Phase::kIdle, io_.limits.idle_timeout);
  WaitForHead();
}

void Connection::NewParser() {
  parser_.emplace();
  parser_->eager(false);
  parser_->header_limit(static_cast<std::uint32_t>(io_.limits.head_bytes));
  continue_sent_ = false;
  // No body limit; boost::none is mishandled by this Beast version, so use the largest value.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

// A pending receive (unlike a bare readiness wait) lets the reactor leave the socket's
// registration as it is: no system call per request beyond the receive itself.
void Connection::WaitForHead() {
  // A head longer than an ordinary one reads on only while the budget has room; meanwhile no
  // read is pending, and the head's deadline still runs.
  if (buffer_.size() >= kFreeBufferBytes && !io_.budget.Room()) {
    phase_ = Phase::kParked;
    parked_ = shared_from_this();
    return;
  }
  socket_.async_receive(
      asio::buffer(inbox_),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        // The end of the stream before a whole head: nothing to answer.
        if (ec || n == 0) return self->Close();
        self->HeadBytes(n);
      });
}

void Connection::HeadBytes(std::size_t n) {
  // The next request has begun: from now on its head's time runs.
  if (phase_ == Phase::kIdle) Await(Phase::kHead, io_.limits.head_timeout);
  if (buffer_.size() > 0) {
    if (!Keep(inbox_.data(), n)) return Close();
    return ParseHead();
  }
  // Parsed where the bytes are; only what the head leaves (a body, the next request) is kept.
  boost::system::error_code ec;
  const std::size_t used = Feed(asio::buffer(inbox_.data(), n), ec);
  if (!Keep(inbox_.data() + used, n - used)) return Close();
  AfterFeed(ec);
}

bool Connection::Keep(const char* data, std::size_t n) {
  if (n == 0) return true;
  if (n > buffer_.max_size() - buffer_.size()) return false;
  auto space = buffer_.prepare(n);
  std::memcpy(space.data(), data, n);
  buffer_.commit(n);
  Recharge();
  return true;
}

void Connection::ParseHead() {
  boost::system::error_code ec;
  buffer_.consume(Feed(buffer_.data(), ec));
  AfterFeed(ec);
}

// Gives the parser bytes until the head is done or it needs more; how many it took.
std::size_t Connection::Feed(asio::const_buffer data, boost::system::error_code& ec) {
  std::size_t used = 0;
  while (!parser_->is_header_done() && used < data.size()) {
    const std::size_t step = parser_->put(asio::buffer(data + used), ec);
    used += step;
    if (ec || step == 0) break;
  }
  return used;
}

void Connection::AfterFeed(const boost::system::error_code& ec) {
  if (ec && ec != http::error::need_more) return HeadFailed(ec);
  if (!parser_->is_header_done()) return WaitForHead();
  HeadDone();
}

void Connection::HeadFailed(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return Refuse("431 Request Header Fields Too Large");
  Refuse("400 Bad Request");
}

void Connection::HeadDone() {
  if (parser_->version / 10 != 1) return Refuse("505 HTTP Version Not Supported");
  auto target = ParseTarget(parser_->target);
  if (!target) return Refuse("400 Bad Request");

  // Unless a pool thread already read this head, it is complete now.
  const auto head_at = pool_head_at_.value_or(std::chrono::steady_clock::now());
  pool_head_at_.reset();
  busy_ = true;
  phase_ = Phase::kBusy;
  auto match = io_.dispatcher.FindRoute(parser_->method, target->path);
  Screened(std::move(*target), std::move(match), head_at, false);
}

std::size_t Connection::PeekWanted() const {
  const auto length = parser_->content_length();
  if (parser_->chunked() || !length) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*length, io_.peek_bytes));
}

void Connection::Screened(ParsedTarget target, std::optional<Router::Match> match,
                          std::chrono::steady_clock::time_point head_at, bool peeked) {
  bool refuse = false;
  if (io_.screen) {
    RequestHead head;
    head.method = parser_->method;
    head.path = target.path;
    head.raw_query = target.raw_query;
    head.headers = &parser_->fields;
    const std::size_t wanted = PeekWanted();
    head.body_asked = peeked;
    if (peeked && !parser_->chunked() && parser_->content_length()) {
      head.body_start = std::string_view(static_cast<const char*>(buffer_.data().data()), wanted);
      head.body_whole = wanted == *parser_->content_length();
    }
    Screening verdict = Screening::kPass;
    try {
      verdict = io_.screen(head);
    } catch (...) {
      // The chain decides again, inside its own fault handling.
    }
    if (verdict == Screening::kPeek && !peeked) {
      if (buffer_.size() >= wanted) {
        return Screened(std::move(target), std::move(match), head_at, true);
      }
      // A client that waits for "100 Continue" sends no body before it.
      const auto expect = head.Header("Expect");
      if (parser_->version >= 11 && expect && text::EqualsIgnoreCase(*expect, "100-continue")) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(socket_.native_handle(), kContinue.data(), kContinue.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
        continue_sent_ = true;
      }
      peeking_ = Peeking{std::move(target), std::move(match), head_at};
      Await(Phase::kBody, io_.limits.body_stall);
      socket_.async_receive(
          asio::buffer(inbox_),
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->PeekBytes(ec, n);
          });
      return;
    }
    refuse = verdict == Screening::kRefuse;
  }
  // A refused request is answered here: its chain stops before anything that blocks.
  if (match && match->may_block && !refuse) {
    return ServeOnPool(std::move(target), std::move(match), head_at);
  }
  ServeHere(std::move(target), std::move(match), head_at);
}

void Connection::PeekBytes(const boost::system::error_code& ec, std::size_t n) {
  if (ec || n == 0 || !Keep(inbox_.data(), n)) return Close();
  if (buffer_.size() < PeekWanted()) {
    Await(Phase::kBody, io_.limits.body_stall);
    socket_.async_receive(
        asio::buffer(inbox_),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t got) {
          self->PeekBytes(e, got);
        });
    return;
  }
  phase_ = Phase::kBusy;
  Peeking p = std::move(*peeking_);
  peeking_.reset();
  Screened(std::move(p.target), std::move(p.match), p.head_at, true);
}

void Connection::ServeHere(ParsedTarget target, std::optional<Router::Match> match,
                           std::chrono::steady_clock::time_point head_at) {
  coroutine_ =
      std::make_unique<exec::Coroutine>([this, target = std::move(target), match = std::move(match),
                                         head_at](exec::Coroutine&) mutable {
        LoopStream stream(*this);
        close_after_ = RunExchange(stream, std::move(target), std::move(match), head_at);
      });
  ResumeExchange();
}

void Connection::ResumeExchange() {
  coroutine_->Resume();
  if (!coroutine_->Done()) return;
  coroutine_.reset();
  AfterExchange(close_after_);
}

void Connection::ServeOnPool(ParsedTarget target, std::optional<Router::Match> match,
                             std::chrono::steady_clock::time_point head_at) {
  auto self = shared_from_this();
  const bool started = io_.ToPool(
      [self, target = std::move(target), match = std::move(match), head_at]() mutable {
        self->RunOnPool(std::move(target), std::move(match), head_at);
        Worker& home = self->worker_;
        const PoolNext next = self->pool_next_;
        const boost::system::error_code ec = self->pool_ec_;
        asio::post(home.context, [self = std::move(self), next, ec] {
          switch (next) {
            case PoolNext::kClose:
              return self->AfterExchange(true);
            case PoolNext::kIdle:
              return self->AfterExchange(false);
            case PoolNext::kHead:
              // What the pool thread read of the next head is in the parser: go on from there.
              self->busy_ = false;
              self->served_ = true;
              if (self->io_.stopping) return self->Close();
              self->Await(Phase::kHead, self->io_.limits.head_timeout);
              return self->AfterFeed(ec);
            case PoolNext::kHere:
              break;
          }
        });
      });
  if (!started) Close();
}

void Connection::RunOnPool(ParsedTarget target, std::optional<Router::Match> match,
                           std::chrono::steady_clock::time_point head_at) {
  for (;;) {
    Stream stream(socket_.native_handle(), io_.limits.body_stall);
    const bool close = RunExchange(stream, std::move(target), std::move(match), head_at);
    pool_ec_ = {};
    if (close) {
      pool_next_ = PoolNext::kClose;
      return;
    }
    pool_next_ = NextOnPool(target, match);
    if (pool_next_ != PoolNext::kHere) return;
    head_at = *pool_head_at_;
    pool_head_at_.reset();
  }
}

Connection::PoolNext Connection::NextOnPool(ParsedTarget& target,
                                            std::optional<Router::Match>& match) {
  if (io_.stopping) return PoolNext::kIdle;
  NewParser();
  boost::system::error_code& ec = pool_ec_;
  if (buffer_.size() > 0) {
    buffer_.consume(Feed(buffer_.data(), ec));
  } else {
    if (buffer_.capacity() > 0) buffer_.shrink_to_fit();
    const int fd = socket_.native_handle();
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kPoolLingerMs) <= 0) return PoolNext::kIdle;
    const ssize_t n = ::recv(fd, inbox_.data(), inbox_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return PoolNext::kIdle;
    }
    // The end of the stream before a whole head, or a failed receive: nothing to answer.
    if (n <= 0) return PoolNext::kClose;
    const auto got = static_cast<std::size_t>(n);
    const std::size_t used = Feed(asio::buffer(inbox_.data(), got), ec);
    if (!Keep(inbox_.data() + used, got - used)) return PoolNext::kClose;
  }
  // Everything but a whole, sound head of a route that may block goes on on the I/O thread,
  // exactly as if it had read these bytes itself.
  if (ec && ec != http::error::need_more) return PoolNext::kHead;
  if (parser_->is_header_done()) pool_head_at_ = std::chrono::steady_clock::now();
  if (!parser_->is_header_done() || parser_->version / 10 != 1) return PoolNext::kHead;
  auto parsed = ParseTarget(parser_->target);
  if (!parsed) return PoolNext::kHead;
  auto found = io_.dispatcher.FindRoute(parser_->method, parsed->path);
  if (!found || !found->may_block) return PoolNext::kHead;
  target = std::move(*parsed);
  match = std::move(found);
  return PoolNext::kHere;
}

// Runs one request through the chain; true when the connection must close afterwards.
bool Connection::RunExchange(Stream& stream, ParsedTarget target,
                             std::optional<Router::Match> match,
                             std::chrono::steady_clock::time_point head_at) {
  Exchange exchange(stream, buffer_, *parser_, std::move(target), peer_ip_, connection_,
                    io_.budget, continue_sent_);
  return io_.dispatcher.Run(exchange, std::move(match), head_at);
}

void Connection::AfterExchange(bool close) {
  if (close) return parser_ && !parser_->is_done() ? Linger() : Close();
  served_ = true;
  NextRequest();
}

void Connection::Linger() {
  busy_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (phase_ != Phase::kLinger) {
    Await(Phase::kLinger, std::min(kLinger, io_.limits.body_stall));
    lingered_ = 0;
  }
  socket_.async_receive(
      asio::buffer(inbox_),
      [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
        self->lingered_ += n;
        if (e || n == 0 || self->lingered_ > kLingerBytes) return self->Close();
        self->Linger();
      });
}

// Answers a request that could not be read and is not handed to the chain, then closes.
void Connection::Refuse(std::string_view status) {
  io_.dispatcher.Refused(std::stoi(std::string(status.substr(0, 3))));
  const std::string answer = PlainError(status);
  // Small enough for any socket buffer; a client that reads nothing loses only this text.
  (void)::send(socket_.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  Close();
}

void Connection::Close() {
  busy_ = true;  // nothing more to cancel
  phase_ = Phase::kBusy;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  socket_.close(ec);
}

}  // namespace web::detail
