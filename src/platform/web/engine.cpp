#include "platform/web/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/exec/coroutine.hpp"
#include "platform/exec/pool.hpp"
#include "platform/output/sink.hpp"
#include "platform/text/errno_text.hpp"
#include "platform/text/escape.hpp"
#include "platform/web/accept.hpp"
#include "platform/web/exchange.hpp"
#include "platform/web/http_metrics.hpp"
#include "platform/web/middleware.hpp"
#include "platform/web/mode.hpp"

namespace web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Each connection's own receive space for request heads: most heads fit in one receive, and
// the connection's buffer (released between requests) only holds what a head leaves over.
constexpr std::size_t kInboxBytes = 1024;

std::string PlainError(std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  answer.append(status);
  return answer;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// One loop per core, but a process with few descriptors keeps most of them for connections:
// each loop holds three of its own (epoll, eventfd, timerfd).
std::size_t IoThreadCount() {
  std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    n = std::min<std::size_t>(n, std::max<rlim_t>(1, limit.rlim_cur / 24));
  }
  return n;
}

}  // namespace

// One I/O thread: its event loop and the connections it serves.
struct Worker {
  // Declared first so that it outlives the loop: handlers destroyed with the loop remove their
  // connections from it.
  std::unordered_set<Engine::Connection*> connections;  // only touched on this thread
  asio::io_context context{1};
  // Made now, not at the first connection, when descriptors may have run out: the loop's
  // reactor comes with the first timer.
  asio::steady_timer warm{context};
  std::thread thread;
};

struct Engine::Io {
  Engine& engine;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;
  std::unique_ptr<asio::signal_set> signals;
  detail::AcceptBackoff backoff;
  std::size_t next_worker = 0;

  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};  // connections alive
  std::atomic<std::size_t> away{0};  // exchanges on pool threads

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable away_cv;  // away reached 0
  bool stop_requested = false;
  std::chrono::milliseconds grace{0};
  core::Error failure;
  std::vector<int> stop_signals;
  std::chrono::milliseconds signal_grace{0};

  explicit Io(Engine& e) : engine(e) {}
  ~Io() {
    // Everything that belongs to a loop goes before the loops, and the loops (with handlers
    // that still hold connections) before the counters those connections update.
    acceptor.reset();
    accept_pause.reset();
    signals.reset();
    workers.clear();
  }

  void RequestStop(std::chrono::milliseconds g, core::Error why = {}) {
    std::lock_guard lock(mu);
    if (!stop_requested) {
      stop_requested = true;
      grace = g;
      failure = std::move(why);
    }
    cv.notify_all();
  }

  // Only the engine's destructor waits for this, on a condition of its own: the serving thread
  // waiting on `cv` is not woken after every request that ran on the pool.
  void PoolExchangeDone() {
    std::lock_guard lock(mu);
    if (away.fetch_sub(1) == 1) away_cv.notify_all();
  }

  void ConnectionGone() {
    if (open.fetch_sub(1) == 1 && stopping) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  void Accept();
  void AcceptReady();
  void Adopt(Worker& worker, int fd);
  void CloseIdle(Worker& worker);
};

// One client connection. Heads are read on its I/O thread; the exchange runs there as a
// coroutine that suspends while the socket is not ready, or on the pool for a route that may
// block, and the connection comes back to its I/O thread for the next request.
class Engine::Connection : public std::enable_shared_from_this<Engine::Connection> {
 public:
  Connection(Io& io, Worker& worker, int fd, int family)
      : io_(io), worker_(worker), socket_(worker.context), buffer_(detail::kConnectionBufferLimit) {
    boost::system::error_code ec;
    socket_.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    io_.open.fetch_add(1);
    worker_.connections.insert(this);
  }
  ~Connection() {
    worker_.connections.erase(this);
    io_.ConnectionGone();
  }

  void Start() {
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    connection_ = "?";
    if (auto here = socket_.local_endpoint(ec); !ec) connection_ = detail::EndpointText(here);
    connection_ += "->";
    if (auto remote = socket_.remote_endpoint(ec); !ec) {
      connection_ += detail::EndpointText(remote);
      auto address = remote.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      peer_ip_ = address.to_string();
    } else {
      connection_ += "?";
    }
    NextRequest();
  }

  // True while waiting for (the rest of) a request head: nothing would be lost by closing.
  bool Idle() const { return !busy_; }
  void Cancel() {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }

 private:
  // A stream whose waits suspend the exchange's coroutine until the socket is ready.
  class LoopStream : public detail::Stream {
   public:
    explicit LoopStream(Connection& c) : Stream(c.socket_.native_handle()), c_(c) {}

   protected:
    void Wait(bool for_write, boost::system::error_code& ec) override {
      c_.socket_.async_wait(
          for_write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
          [self = c_.shared_from_this()](const boost::system::error_code& e) {
            self->wait_error_ = e;
            self->ResumeExchange();
          });
      c_.coroutine_->Suspend();
      ec = c_.wait_error_;
    }

   private:
    Connection& c_;
  };

  void NextRequest() {
    busy_ = false;
    if (io_.stopping) return Close();
    parser_.emplace();
    parser_->eager(false);
    parser_->header_limit(detail::kMaxHeaderBytes);
    // No body limit; boost::none is mishandled by this Beast version, so use the largest value.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buffer_.size() > 0) return ParseHead();
    if (buffer_.capacity() > 0) buffer_.shrink_to_fit();
    WaitForHead();
  }

  // A pending receive (unlike a bare readiness wait) lets the reactor leave the socket's
  // registration as it is: no system call per request beyond the receive itself.
  void WaitForHead() {
    socket_.async_receive(
        asio::buffer(inbox_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          // The end of the stream before a whole head: nothing to answer.
          if (ec || n == 0) return self->Close();
          self->HeadBytes(n);
        });
  }

  void HeadBytes(std::size_t n) {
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

  bool Keep(const char* data, std::size_t n) {
    if (n == 0) return true;
    if (n > buffer_.max_size() - buffer_.size()) return false;
    auto space = buffer_.prepare(n);
    std::memcpy(space.data(), data, n);
    buffer_.commit(n);
    return true;
  }

  void ParseHead() {
    boost::system::error_code ec;
    buffer_.consume(Feed(buffer_.data(), ec));
    AfterFeed(ec);
  }

  // Gives the parser bytes until the head is done or it needs more; how many it took.
  std::size_t Feed(asio::const_buffer data, boost::system::error_code& ec) {
    std::size_t used = 0;
    while (!parser_->is_header_done() && used < data.size()) {
      const std::size_t step = parser_->put(asio::buffer(data + used), ec);
      used += step;
      if (ec || step == 0) break;
    }
    return used;
  }

  void AfterFeed(const boost::system::error_code& ec) {
    if (ec && ec != http::error::need_more) return HeadFailed(ec);
    if (!parser_->is_header_done()) return WaitForHead();
    HeadDone();
  }

  void HeadFailed(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit) return Refuse("431 Request Header Fields Too Large");
    Refuse("400 Bad Request");
  }

  void HeadDone() {
    if (parser_->version / 10 != 1) return Refuse("505 HTTP Version Not Supported");
    auto target = detail::ParseTarget(parser_->target);
    if (!target) return Refuse("400 Bad Request");

    busy_ = true;
    auto match = io_.engine.FindRoute(parser_->method, target->path);
    if (match && match->may_block) return ServeOnPool(std::move(*target), std::move(match));
    ServeHere(std::move(*target), std::move(match));
  }

  void ServeHere(detail::ParsedTarget target, std::optional<Router::Match> match) {
    coroutine_ = std::make_unique<exec::Coroutine>(
        [this, target = std::move(target), match = std::move(match)](exec::Coroutine&) mutable {
          LoopStream stream(*this);
          close_after_ = Exchange(stream, std::move(target), std::move(match));
        });
    ResumeExchange();
  }

  void ResumeExchange() {
    coroutine_->Resume();
    if (!coroutine_->Done()) return;
    coroutine_.reset();
    AfterExchange(close_after_);
  }

  void ServeOnPool(detail::ParsedTarget target, std::optional<Router::Match> match) {
    io_.away.fetch_add(1);
    auto self = shared_from_this();
    const bool started = exec::Shared().Submit(
        [self, target = std::move(target), match = std::move(match)]() mutable {
          detail::Stream stream(self->socket_.native_handle());
          const bool close = self->Exchange(stream, std::move(target), std::move(match));
          Io& io = self->io_;
          Worker& home = self->worker_;
          asio::post(home.context, [self = std::move(self), close] { self->AfterExchange(close); });
          io.PoolExchangeDone();
        });
    if (!started) {
      io_.PoolExchangeDone();
      Close();
    }
  }

  // Runs one request through the chain; true when the connection must close afterwards.
  bool Exchange(detail::Stream& stream, detail::ParsedTarget target,
                std::optional<Router::Match> match) {
    detail::Exchange exchange(stream, buffer_, *parser_, std::move(target), peer_ip_, connection_);
    try {
      Context context(exchange);
      io_.engine.DispatchMatch(context, std::move(match));
    } catch (const std::exception& e) {
      // A fault outside any fault trap: the exchange cannot be trusted; drop the connection.
      WriteErr("web: fault serving " + peer_ip_ + ": " + e.what() + "\n");
      return true;
    } catch (...) {
      WriteErr("web: fault serving " + peer_ip_ + "\n");
      return true;
    }
    exchange.Finish();
    return exchange.CloseAfter();
  }

  void AfterExchange(bool close) {
    if (close) return Close();
    NextRequest();
  }

  // Answers a request that could not be read and is not handed to the chain, then closes.
  void Refuse(std::string_view status) {
    RefusedMetrics().Count(std::stoi(std::string(status.substr(0, 3))));
    const std::string answer = PlainError(status);
    // Small enough for any socket buffer; a client that reads nothing loses only this text.
    (void)::send(socket_.native_handle(), answer.data(), answer.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
    Close();
  }

  void Close() {
    busy_ = true;  // nothing more to cancel
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  Io& io_;
  Worker& worker_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::array<char, kInboxBytes> inbox_;
  std::optional<detail::RequestParser> parser_;
  std::string peer_ip_;
  std::string connection_;
  std::unique_ptr<exec::Coroutine> coroutine_;
  boost::system::error_code wait_error_;
  bool close_after_ = false;
  bool busy_ = false;
};

void Engine::Io::Accept() {
  acceptor->async_wait(asio::ip::tcp::acceptor::wait_read,
                       [this](const boost::system::error_code& ec) {
                         if (ec || stopping) return;
                         AcceptReady();
                       });
}

void Engine::Io::AcceptReady() {
  const int listen_fd = acceptor->native_handle();
  // A bounded batch, so that the acceptor's own I/O thread also serves its connections.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      switch (detail::AcceptErrorAction(e)) {
        case detail::AcceptAction::kRetry:
          continue;
        case detail::AcceptAction::kPause: {
          // Out of descriptors or memory for now: wait for connections to end, then go on.
          bool starts_burst = false;
          accept_pause->expires_after(backoff.Next(starts_burst));
          if (starts_burst) WriteErr(detail::AcceptRetryText(engine.listen_address_, e));
          accept_pause->async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopping) return;
            AcceptReady();
          });
          return;
        }
        case detail::AcceptAction::kFail:
          RequestStop(
              std::chrono::milliseconds(0),
              core::Error::Of("accept tcp " + engine.listen_address_ + ": " + text::ErrnoText(e)));
          return;
      }
    }
    backoff.Reset();
    // An answer goes out in several writes (head, chunks): without this, Nagle's algorithm and
    // the peer's delayed acknowledgement stall each multi-write answer for tens of milliseconds.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Worker& worker = *workers[next_worker];
    next_worker = (next_worker + 1) % workers.size();
    asio::post(worker.context, [this, &worker, fd] { Adopt(worker, fd); });
  }
  Accept();
}

void Engine::Io::Adopt(Worker& worker, int fd) {
  if (stopping) {
    ::close(fd);
    return;
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  std::make_shared<Connection>(*this, worker, fd, local.ss_family)->Start();
}

void Engine::Io::CloseIdle(Worker& worker) {
  std::vector<Connection*> idle;
  for (Connection* c : worker.connections) {
    if (c->Idle()) idle.push_back(c);
  }
  for (Connection* c : idle) c->Cancel();
}

Engine::Engine() : io_(std::make_unique<Io>(*this)) {}

Engine::~Engine() {
  // Requests still running on pool threads use the route table and these loops.
  {
    std::unique_lock lock(io_->mu);
    io_->away_cv.wait(lock, [this] { return io_->away.load() == 0; });
  }
  io_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::unique_ptr<Engine> Engine::New() {
  DebugPrint("[WARNING] Running in \"debug\" mode. Set MONKEY_HTTP_MODE=release for production.");
  return std::make_unique<Engine>();
}

std::unique_ptr<Engine> Engine::Default() {
  DebugPrint("[WARNING] Engine created with the request log and fault trap already attached.");
  auto engine = New();
  engine->Use(Logger());
  engine->Use(Recovery());
  return engine;
}

void Engine::Use(HandlerFunc middleware) { middlewares_.push_back(std::move(middleware)); }

void Engine::GET(std::string path, HandlerFunc handler, std::string handler_name,
                 Blocking blocking) {
  Handle("GET", std::move(path), std::move(handler), std::move(handler_name), blocking);
}

void Engine::POST(std::string path, HandlerFunc handler, std::string handler_name,
                  Blocking blocking) {
  Handle("POST", std::move(path), std::move(handler), std::move(handler_name), blocking);
}

void Engine::Handle(std::string method, std::string path, HandlerFunc handler,
                    std::string handler_name, Blocking blocking) {
  HandlersChain chain = middlewares_;
  chain.push_back(std::move(handler));
  std::size_t count = chain.size();
  route_metrics_.push_back(std::make_unique<RouteMetrics>(path));
  router_.Add(method, path, std::move(chain), blocking == Blocking::kMayBlock,
              route_metrics_.size() - 1);
  DebugPrint(PadRight(method, 6) + " " + PadRight(path, 25) + " --> " + handler_name + " (" +
             std::to_string(count) + " handlers)");
}

core::Result<int> Engine::Listen(std::string_view address) {
  std::string addr(address);
  auto fail = [&](std::string_view what) {
    return core::Result<int>::Fail("listen tcp " + addr + ": " + std::string(what));
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || err != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("address " + addr + ": invalid port");
  }

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  bool dual_stack = false;
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    ss_len = sizeof(sockaddr_in6);
    dual_stack = true;
  } else if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
             inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    ss_len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    ss_len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) return fail("lookup " + host + ": " + gai_strerror(rc));
    std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
    ss_len = found->ai_addrlen;
    freeaddrinfo(found);
  }
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }

  // Close-on-exec from the start: child processes started by handlers must not inherit it.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    *a4 = sockaddr_in{};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    ss_len = sizeof(sockaddr_in);
    dual_stack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket: " + text::ErrnoText(errno));
  int one = 1;
  int zero = 0;
  // A restarted service must bind again while old connections linger in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind: " + text::ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen: " + text::ErrnoText(e));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  int bound_port = bound.ss_family == AF_INET
                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  listen_address_ = addr;
  DebugPrint(
      "[WARNING] Every peer is trusted as a proxy: client addresses are taken from "
      "X-Forwarded-For and X-Real-IP.");
  DebugPrint("Listening and serving HTTP on " + addr);
  return bound_port;
}

core::Error Engine::Serve() {
  if (listen_fd_ < 0) return core::Error::Of("web: Serve called without a listener");
  Io& io = *io_;
  {
    std::lock_guard lock(io.mu);
    if (io.stop_requested) return std::move(io.failure);
  }
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);

  const std::size_t count = IoThreadCount();
  for (std::size_t i = 0; i < count; ++i) {
    try {
      io.workers.push_back(std::make_unique<Worker>());
    } catch (const std::exception& e) {
      if (io.workers.empty()) {
        return core::Error::Of("serve tcp " + listen_address_ + ": " + e.what());
      }
      break;  // fewer loops than cores still serve
    }
  }
  Worker& first = *io.workers.front();
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  io.acceptor = std::make_unique<asio::ip::tcp::acceptor>(first.context);
  boost::system::error_code ec;
  io.acceptor->assign(bound.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                      ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0), ec);
  if (ec) return core::Error::Of("accept tcp " + listen_address_ + ": " + ec.message());
  io.accept_pause = std::make_unique<asio::steady_timer>(first.context);
  {
    std::lock_guard lock(io.mu);
    if (!io.stop_signals.empty()) {
      io.signals = std::make_unique<asio::signal_set>(first.context);
      for (int s : io.stop_signals) io.signals->add(s, ec);
      io.signals->async_wait([&io](const boost::system::error_code& e, int) {
        if (!e) io.RequestStop(io.signal_grace);
      });
    }
  }
  asio::post(first.context, [&io] { io.Accept(); });

  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& w : io.workers) {
    guards.emplace_back(w->context.get_executor());
    w->thread = std::thread([&context = w->context] {
      // Log lines written on this loop go out together once per pass of the loop: the flush is
      // queued behind the work that is ready, so it runs before the loop waits again.
      output::Batch batch([&context, &batch] { asio::post(context, [&batch] { batch.Flush(); }); });
      // A fault that escapes a completion handler must not end the loop and its connections.
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          WriteErr(std::string("web: fault in an I/O loop: ") + e.what() + "\n");
        } catch (...) {
          WriteErr("web: fault in an I/O loop\n");
        }
      }
    });
  }

  std::unique_lock lock(io.mu);
  io.cv.wait(lock, [&io] { return io.stop_requested; });
  const auto deadline = std::chrono::steady_clock::now() + io.grace;
  lock.unlock();

  io.stopping = true;
  asio::post(first.context, [&io] {
    boost::system::error_code e;
    io.acceptor->close(e);
    io.accept_pause->cancel();
    if (io.signals) io.signals->cancel(e);
  });
  for (auto& w : io.workers) {
    asio::post(w->context, [&io, &worker = *w] { io.CloseIdle(worker); });
  }
  lock.lock();
  io.cv.wait_until(lock, deadline, [&io] { return io.open.load() == 0; });
  lock.unlock();

  for (auto& w : io.workers) w->context.stop();
  for (auto& w : io.workers) w->thread.join();
  lock.lock();
  return std::move(io.failure);
}

void Engine::Stop(std::chrono::milliseconds grace) { io_->RequestStop(grace); }

void Engine::StopOnSignals(std::vector<int> signals, std::chrono::milliseconds grace) {
  std::lock_guard lock(io_->mu);
  io_->stop_signals = std::move(signals);
  io_->signal_grace = grace;
}

core::Error Engine::Run(std::string_view address) {
  core::Error err;
  if (auto port = Listen(address); !port) {
    err = port.error();
  } else {
    err = Serve();
  }
  if (err && IsDebugMode()) {
    WriteErr(std::string(kDebugTag) + " [ERROR] " + err.Text() + "\n");
  }
  return err;
}

std::optional<Router::Match> Engine::FindRoute(std::string_view method,
                                               std::string_view path) const {
  if (!router_.HasMethod(method)) return std::nullopt;
  return router_.Find(method, path);
}

void Engine::Dispatch(Context& c) { DispatchMatch(c, FindRoute(c.Method(), c.Path())); }

void Engine::DispatchMatch(Context& c, std::optional<Router::Match> match) {
  RequestTimer timer(match ? *route_metrics_[match->tag] : UnmatchedMetrics(), c);
  std::string_view method = c.Method();
  std::string path(c.Path());
  if (match) {
    c.SetChain(match->chain);
    c.SetParams(std::move(match->params));
    c.Next();
    c.WriteHeaderNow();
    return;
  }
  if (router_.HasMethod(method) && method != "CONNECT" && path != "/") {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (router_.Find(method, other)) {
      timer.Relabel(RedirectMetrics());
      Redirect(c);
      return;
    }
  }
  c.SetChain(&middlewares_);
  c.Status(404);
  c.Next();
  if (c.Written()) return;
  if (c.StatusCode() == 404) {
    c.SetHeader("Content-Type", "text/plain");
    c.Write("404 page not found");
    return;
  }
  c.WriteHeaderNow();
}

void Engine::Redirect(Context& c) {
  const detail::RedirectTarget target =
      detail::RedirectLocation(c.Path(), c.Header("X-Forwarded-Prefix").value_or(""), c.RawQuery());
  const std::string& url = target.location;
  int code = c.Method() == "GET" ? 301 : 307;
  DebugPrint("redirecting request " + std::to_string(code) + ": " + target.new_path + " --> " +
             target.escaped + target.query);

  c.SetHeader("Location", url);
  if (c.Method() == "GET") c.SetHeader("Content-Type", "text/html; charset=utf-8");
  c.Status(code);
  if (c.Method() == "GET") {
    c.Write("<a href=\"" + text::HtmlEscape(url) + "\">Moved Permanently</a>.\n\n");
  }
  c.WriteHeaderNow();
}

}  // namespace web
