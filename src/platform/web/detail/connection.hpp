#pragma once

// One client connection of the engine. Internal to the web library.

#include <boost/asio/ip/tcp.hpp>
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

  class LoopStream;

  void NextRequest();
  void NewParser();
  void WaitForHead();
  void HeadBytes(std::size_t n);
  bool Keep(const char* data, std::size_t n);
  void ParseHead();
  std::size_t Feed(boost::asio::const_buffer data, boost::system::error_code& ec);
  void AfterFeed(const boost::system::error_code& ec);
  void HeadFailed(const boost::system::error_code& ec);
  void HeadDone();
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
  // Set on the pool thread, read once the connection is back on its I/O thread.
  PoolNext pool_next_ = PoolNext::kIdle;
  // When the pool thread completed the head it hands back (kHead) or serves (kHere).
  std::optional<std::chrono::steady_clock::time_point> pool_head_at_;
  boost::system::error_code pool_ec_;
};

}  // namespace web::detail
