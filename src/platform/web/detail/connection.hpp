#pragma once

// One client connection of the engine. Internal to the web library.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exec/coroutine.hpp"
#include "platform/web/detail/dispatcher.hpp"
#include "platform/web/detail/exchange.hpp"
#include "platform/web/detail/serving.hpp"
#include "platform/web/detail/stream.hpp"
#include "platform/web/router.hpp"

namespace web::detail {

// One client connection. Heads are read on its I/O thread; the exchange runs there as a
// coroutine that suspends while the socket is not ready, or on the pool for a route that may
// block, and the connection comes back to its I/O thread for the next request (unless that
// request follows within kPoolLingerMs: the pool thread reads it, and serves it if it may block).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes `fd`, an accepted socket of address family `family` (closed at once if it cannot be
  // taken); counts itself among the engine's open connections and its worker's.
  Connection(Io& io, Worker& worker, int fd, int family);
  ~Connection();

  // Names the connection's ends and waits for the first request head.
  void Start();
  // True while waiting for (the rest of) a request head: nothing would be lost by closing.
  bool Idle() const { return !busy_; }
  void Cancel();
  // On the I/O thread, now and then: closes the connection when its head or idle time ran out,
  // ends a body wait that brought nothing for too long, and resumes a read that waited for the
  // budget.
  void Sweep(std::chrono::steady_clock::time_point now);

 private:
  // Each connection's own receive space for request heads: most heads fit in one receive, and
  // the connection's buffer (released between requests) only holds what a head leaves over.
  static constexpr std::size_t kInboxBytes = 1024;

  // After a keep-alive answer on a pool thread, how long that thread waits for the client's
  // next request. A client that sends it at once (most do) is then served on the same thread:
  // no hand-off to the I/O thread and back to the pool, each a wake-up of another thread.
  static constexpr int kPoolLingerMs = 2;

  // Where a connection goes after its exchanges on a pool thread.
  enum class PoolNext {
    kIdle,   // nothing more arrived: the I/O thread waits for the next head
    kHead,   // bytes of a head arrived that the pool does not serve: the I/O thread goes on
    kHere,   // a whole head of a route that may block: served on the same pool thread
    kClose,  // the exchange or the stream ended the connection
  };

  // What the connection is waiting for, as Sweep sees it (only set on the I/O thread).
  enum class Phase {
    kHead,    // (the rest of) a request head, until deadline_
    kIdle,    // the first byte of the next request, until deadline_
    kParked,  // room in the budget to read more of a head (no read pending), until deadline_
    kBody,    // body bytes, by an exchange on this thread, until deadline_
    kLinger,  // the client's close after an answer that left the body unread, until deadline_
    kBusy,    // nothing the sweep ends: an exchange runs, here or on the pool
  };

  class LoopStream;

  void NextRequest();
  void NewParser();
  void Await(Phase phase, std::chrono::milliseconds limit);
  // Counts the buffer's bytes beyond kFreeBufferBytes against the budget.
  void Recharge();
  void WaitForHead();
  void HeadBytes(std::size_t n);
  bool Keep(const char* data, std::size_t n);
  void ParseHead();
  std::size_t Feed(boost::asio::const_buffer data, boost::system::error_code& ec);
  void AfterFeed(const boost::system::error_code& ec);
  void HeadFailed(const boost::system::error_code& ec);
  void HeadDone();
  // The screen's verdict on the head, reading the body's first bytes first when it asks.
  void Screened(ParsedTarget target, std::optional<Router::Match> match,
                std::chrono::steady_clock::time_point head_at, bool peeked);
  std::size_t PeekWanted() const;
  void PeekBytes(const boost::system::error_code& ec, std::size_t n);
  void ServeHere(ParsedTarget target, std::optional<Router::Match> match,
                 std::chrono::steady_clock::time_point head_at);
  void ResumeExchange();
  void ServeOnPool(ParsedTarget target, std::optional<Router::Match> match,
                   std::chrono::steady_clock::time_point head_at);
  // On the pool thread: the exchange, and those of the requests that follow at once.
  void RunOnPool(ParsedTarget target, std::optional<Router::Match> match,
                 std::chrono::steady_clock::time_point head_at);
  // On the pool thread, after a keep-alive answer: waits briefly for the next head and reads it.
  PoolNext NextOnPool(ParsedTarget& target, std::optional<Router::Match>& match);
  // `head_at`: when the request's head was complete; the exchange's latency runs from there to
  // the answer handed to the socket.
  bool RunExchange(Stream& stream, ParsedTarget target, std::optional<Router::Match> match,
                   std::chrono::steady_clock::time_point head_at);
  void AfterExchange(bool close);
  void Refuse(std::string_view status);
  // Closes after an answer that left body bytes unread: closed at once, the client could be
  // reset before it reads the answer; so the rest is read and dropped for a moment first.
  void Linger();
  void Close();

  Io& io_;
  Worker& worker_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::array<char, kInboxBytes> inbox_;
  std::optional<RequestParser> parser_;
  std::string peer_ip_;
  std::string connection_;
  std::unique_ptr<exec::Coroutine> coroutine_;
  boost::system::error_code wait_error_;
  bool close_after_ = false;
  bool busy_ = false;
  Phase phase_ = Phase::kHead;
  std::chrono::steady_clock::time_point deadline_{};
  bool served_ = false;        // a request was answered: the next wait is an idle one
  bool timed_out_ = false;     // the sweep ended a body wait
  bool continue_sent_ = false;  // "100 Continue" went out for the body being peeked at
  std::size_t charged_ = 0;    // bytes counted against the budget
  std::size_t lingered_ = 0;   // bytes dropped while lingering
  std::shared_ptr<Connection> parked_;  // keeps it while no read is pending
  // Where a head waits while its body's first bytes are read for the screen.
  struct Peeking {
    ParsedTarget target;
    std::optional<Router::Match> match;
    std::chrono::steady_clock::time_point head_at;
  };
  std::optional<Peeking> peeking_;
  std::unique_ptr<boost::asio::steady_timer> pause_;  // an exchange's pause on this thread
  // Set on the pool thread, read once the connection is back on its I/O thread.
  PoolNext pool_next_ = PoolNext::kIdle;
  // When the pool thread completed the head it hands back (kHead) or serves (kHere).
  std::optional<std::chrono::steady_clock::time_point> pool_head_at_;
  boost::system::error_code pool_ec_;
};

}  // namespace web::detail
