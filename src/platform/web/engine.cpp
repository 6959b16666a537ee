/*
 * Registers routes and middleware, then serves HTTP connections on a fixed set of event loops.
 * Listen must succeed before Serve, which starts the loops, sleeps until a stop is requested and
 * then drains. The first loop accepts sockets and deals them out in turn, and Adopt builds each
 * connection on the loop that will serve it. Requests reach the routes through FindRoute and Run,
 * on a loop or on a pool thread taken by ToPool. The stop request and the pool queue are guarded
 * by the mutex in detail::Io; once the loops run, timers and connections are handled on their own
 * loop's thread.
 */
#include "platform/web/engine.hpp"

#include <fcntl.h>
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/core/fault.hpp"
#include "platform/exec/coroutine.hpp"
#include "platform/exec/pool.hpp"
#include "platform/output/sink.hpp"
#include "platform/text/errno_text.hpp"
#include "platform/text/escape.hpp"
#include "platform/web/console.hpp"
#include "platform/web/detail/accept.hpp"
#include "platform/web/detail/connection.hpp"
#include "platform/web/detail/exchange.hpp"
#include "platform/web/detail/serving.hpp"
#include "platform/web/http_metrics.hpp"
#include "platform/web/middleware.hpp"
#include "platform/web/mode.hpp"

namespace web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// One loop per core, but a process with few descriptors keeps most of them for connections:
// each loop holds three of its own (epoll, eventfd, timerfd).
std::size_t IoThreadCount() {
  // hardware_concurrency may give 0 when the number of cores is unknown.
  std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // A limit of 1024 descriptors allows 42 loops, a limit of 48 only 2, and below 48 a single
    // loop remains.
    n = std::min<std::size_t>(n, std::max<rlim_t>(1, limit.rlim_cur / 24));
  }
  return n;
}

}  // namespace

void detail::Io::Accept() {
  // This waits for one readiness event and accepts nothing itself. AcceptReady takes the sockets
  // and calls Accept again, so one wait at most is pending.
  acceptor->async_wait(asio::ip::tcp::acceptor::wait_read,
                       [this](const boost::system::error_code& ec) {
                         if (ec || stopping) return;
                         AcceptReady();
                       });
}

void detail::Io::AcceptReady() {
  const int listen_fd = acceptor->native_handle();
  // A bounded batch, so that the acceptor's own I/O thread also serves its connections.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // The backlog is empty. The listening socket was made non-blocking in StartLoops; otherwise
      // this accept4 would hold up the whole loop.
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      switch (detail::AcceptErrorAction(e)) {
        case detail::AcceptAction::kRetry:
          continue;
        case detail::AcceptAction::kPause: {
          // Out of descriptors or memory for now: shed what waits, wait for connections to end,
          // then go on.
          AcceptShedding(e);
          bool starts_burst = false;
          // No new wait on the acceptor is started on this path: the timer alone brings accepting
          // back, so a full process does not spin on a socket that stays readable.
          accept_pause->expires_after(backoff.Next(starts_burst));
          // One message per burst of failures, not one for each retry.
          if (starts_burst) WriteErr(detail::AcceptRetryText(listen_address, e));
          accept_pause->async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopping) return;
            AcceptReady();
          });
          return;
        }
        case detail::AcceptAction::kFail:
          // Accepting cannot go on, so the engine stops with no grace. Serve returns the error
          // given here.
          RequestStop(std::chrono::milliseconds(0),
                      core::Error::Of("accept tcp " + listen_address + ": " + text::ErrnoText(e)));
          return;
      }
    }
    // A successful accept ends the burst, so the next shortage starts from a fresh backoff.
    backoff.Reset();
    // An answer goes out in several writes (head, chunks): without this, Nagle's algorithm and
    // the peer's delayed acknowledgement stall each multi-write answer for tens of milliseconds.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Workers take turns: with 3 of them, sockets go to 0, 1, 2, 0 and so on. next_worker needs no
    // lock because only the acceptor's loop gets here.
    detail::Worker& worker = *workers[next_worker];
    next_worker = (next_worker + 1) % workers.size();
    // The connection must be created on the loop that will serve it. Until Adopt runs, the posted
    // task is all that knows of fd.
    asio::post(worker.context, [this, &worker, fd] { Adopt(worker, fd); });
  }
  // Reached when the backlog is empty or the batch is used up. Sockets still waiting make the
  // acceptor readable at once, after other ready work has had its turn.
  Accept();
}

// Out of descriptors, the connections in the backlog would wait there, unanswered, until some
// end: the reserve descriptor is let go to accept and close them at once (the newest
// connections are shed, the ones being served go on), then taken again.
void detail::Io::AcceptShedding(int err) {
  // Giving up the reserve helps only when descriptors ran out, in this process (EMFILE) or in the
  // system (ENFILE), not when memory did.
  if ((err != EMFILE && err != ENFILE) || reserve_fd < 0) return;
  ::close(reserve_fd);
  reserve_fd = -1;
  const int listen_fd = acceptor->native_handle();
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Runs an exchange on the shared pool, with at most limits.pool_requests of them away at a time;
// more wait in queued. True means that it was started or queued, false that the pool refused it
// and it will not run.
bool detail::Io::ToPool(std::function<void()> exchange) {
  {
    std::lock_guard lock(mu);
    // The test and the increment share one lock, so two loops cannot both take the last free
    // place.
    if (away.load() >= limits.pool_requests) {
      queued.push_back(std::move(exchange));
      return true;
    }
    away.fetch_add(1);
  }
  const bool started = exec::Shared().Submit([this, first = std::move(exchange)]() mutable {
    // A thread whose exchange ends takes the next queued one: the queue needs no thread.
    for (std::function<void()> next = std::move(first); next; next = PoolExchangeDone()) next();
  });
  if (!started) {
    std::lock_guard lock(mu);
    // Takes back the count made above. Notifying under the lock keeps the engine's destructor from
    // missing the change to zero between its check and its wait.
    if (away.fetch_sub(1) == 1) away_cv.notify_all();
  }
  return started;
}

// Checks a loop's connections for overdue timeouts at regular times, then arms itself again, so no
// connection needs its own timer for this. The period is an eighth of the shortest timeout, within
// 10 ms and 1 s: a shortest timeout of 4 s gives 500 ms, one of 30 s gives 1 s.
void detail::Io::ArmSweep(detail::Worker& worker) {
  const auto shortest =
      std::min({limits.head_timeout, limits.idle_timeout, limits.body_stall});
  const auto period = std::clamp(shortest / 8, std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(1000));
  worker.sweep.expires_after(period);
  worker.sweep.async_wait([this, &worker](const boost::system::error_code& ec) {
    if (ec || stopping) return;
    const auto now = std::chrono::steady_clock::now();
    // Sweep may end a connection and so change worker.connections during the loop. The strong
    // references are gathered first, which also keeps each object alive through its own Sweep.
    std::vector<std::shared_ptr<detail::Connection>> all;
    all.reserve(worker.connections.size());
    for (detail::Connection* c : worker.connections) {
      // lock() gives null for a connection already being destroyed, which is then passed over.
      if (auto held = c->weak_from_this().lock()) all.push_back(std::move(held));
    }
    for (auto& c : all) c->Sweep(now);
    ArmSweep(worker);
  });
}

void detail::Io::Adopt(detail::Worker& worker, int fd) {
  // A socket accepted just before the stop can arrive here afterwards; nobody would serve it.
  if (stopping) {
    ::close(fd);
    return;
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  // The shared pointer made here ends with the statement: the connection lives on only through the
  // references that Start leaves behind.
  std::make_shared<detail::Connection>(*this, worker, fd, local.ss_family)->Start();
}

void detail::Io::CloseIdle(detail::Worker& worker) {
  // Collected first, because Cancel may remove a connection from the set being walked.
  std::vector<detail::Connection*> idle;
  for (detail::Connection* c : worker.connections) {
    if (c->Idle()) idle.push_back(c);
  }
  for (detail::Connection* c : idle) c->Cancel();
}

// Dispatcher is a private base, so the conversion has to be made here: make_unique has no access
// to it.
Engine::Engine() : io_(std::make_unique<detail::Io>(static_cast<detail::Dispatcher&>(*this))) {
  SetLimits(Limits{});
}

Engine::~Engine() {
  // Requests still running on pool threads use the route table and these loops.
  {
    std::unique_lock lock(io_->mu);
    // Pool threads are not joined by Drain, so exchanges that outlast the grace period are waited
    // for here, without a limit.
    io_->away_cv.wait(lock, [this] { return io_->away.load() == 0; });
  }
  if (io_->reserve_fd >= 0) ::close(io_->reserve_fd);
  // io_ is the first member and would be destroyed last. Resetting it here ends the loops and
  // their connections while the route table and its metrics still exist.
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
  // The order matters: the log comes first in the chain and so surrounds the fault trap, whose
  // answer it can then report.
  engine->Use(Logger());
  engine->Use(Recovery());
  return engine;
}

void Engine::SetLimits(const Limits& limits) {
  io_->limits = limits;
  // The budget keeps its own copy of the limit, so both must be set together.
  io_->budget.SetLimit(limits.buffer_budget);
}

void Engine::SetScreen(Screen screen, std::size_t peek_bytes) {
  io_->screen = std::move(screen);
  io_->peek_bytes = peek_bytes;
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
  // The chain is a copy of the middleware known at this moment, with the handler last. A later Use
  // leaves it as it is.
  HandlersChain chain = middlewares_;
  chain.push_back(std::move(handler));
  std::size_t count = chain.size();
  // The tag passed to Add is the index of the entry pushed here, and DispatchMatch finds the
  // metrics by it: the third route gets tag 2. If Add throws, the entry stays, and later tags
  // still fit because they are taken from the size.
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
  auto parsed = detail::ParseListenAddress(addr);
  if (!parsed) return fail(parsed.error().Text());
  detail::ListenEndpoint ep = *parsed;

  // Close-on-exec from the start: child processes started by handlers must not inherit it.
  int fd = ::socket(ep.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A system without IPv6 can still serve an address that stands for every interface: the same
  // port is then tried on IPv4 alone.
  if (fd < 0 && ep.dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    ep = detail::AnyIPv4(ep.Port());
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket: " + text::ErrnoText(errno));
  int one = 1;
  int zero = 0;
  // A restarted service must bind again while old connections linger in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With V6ONLY off, the one IPv6 socket takes IPv4 connections as well, whatever the system's
  // default is.
  if (ep.dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep.address), ep.length) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    return fail("bind: " + text::ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen: " + text::ErrnoText(e));
  }
  // With port 0 the system picks a free port, so the real number has to be read back from the
  // socket.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const int bound_port = detail::PortOf(bound);
  // The earlier listener is given up only now, so a failed Listen leaves it in place.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  listen_address_ = addr;
  io_->listen_address = addr;
  DebugPrint(
      "[WARNING] Every peer is trusted as a proxy: client addresses are taken from "
      "X-Forwarded-For and X-Real-IP.");
  DebugPrint("Listening and serving HTTP on " + addr);
  return bound_port;
}

core::Error Engine::Serve() {
  if (listen_fd_ < 0) return core::Error::Of("web: Serve called without a listener");
  {
    std::lock_guard lock(io_->mu);
    // Stop was called before serving began, so no loop is started.
    if (io_->stop_requested) return std::move(io_->failure);
  }
  if (core::Error err = StartLoops()) return err;
  const auto deadline = WaitForStop();
  Drain(deadline);
  std::lock_guard lock(io_->mu);
  // Holds the accept error when that ended serving, and no error after an ordinary stop.
  return std::move(io_->failure);
}

core::Error Engine::StartLoops() {
  detail::Io& io = *io_;
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);

  const std::size_t count = IoThreadCount();
  for (std::size_t i = 0; i < count; ++i) {
    try {
      // Creating a loop takes descriptors and throws when there are none left. Only a failure of
      // the very first one is fatal.
      io.workers.push_back(std::make_unique<detail::Worker>());
    } catch (const std::exception& e) {
      if (io.workers.empty()) {
        return core::Error::Of("serve tcp " + listen_address_ + ": " + e.what());
      }
      break;  // fewer loops than cores still serve
    }
  }
  // The first loop also carries the acceptor, its pause timer, the signals and the periodic ticks.
  detail::Worker& first = *io.workers.front();
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  io.acceptor = std::make_unique<asio::ip::tcp::acceptor>(first.context);
  boost::system::error_code ec;
  // The acceptor owns a duplicate, so closing it in Drain leaves listen_fd_ to the engine. Both
  // share one open file description, which is why O_NONBLOCK set above holds for the duplicate
  // too. If duplicating fails, assign reports the invalid descriptor through ec.
  io.acceptor->assign(bound.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                      ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0), ec);
  if (ec) return core::Error::Of("accept tcp " + listen_address_ + ": " + ec.message());
  io.accept_pause = std::make_unique<asio::steady_timer>(first.context);
  if (io.reserve_fd < 0) io.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (auto& w : io.workers) {
    // Posted work waits until the loop's thread runs, so the sweep timer is armed on the thread
    // that uses it later.
    asio::post(w->context, [&io, &worker = *w] { io.ArmSweep(worker); });
  }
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
  for (auto& [period, tick] : ticks_) {
    // Each Periodic has its own allocation: Arm's callback keeps a reference to it, which must
    // survive the growth of the vector.
    io.periodic.push_back(std::unique_ptr<detail::Periodic>(
        new detail::Periodic{asio::steady_timer(first.context), period, tick}));
    io.Arm(*io.periodic.back());
  }
  asio::post(first.context, [&io] { io.Accept(); });

  // Threads start last, when the acceptor, signals and timers are in place, so the setup above
  // needs no lock against the loops.
  for (auto& w : io.workers) {
    w->thread = std::thread([&context = w->context] {
      // Keeps run() going while the loop has nothing to do; it ends with the loop's stop().
      auto work = asio::make_work_guard(context);
      // Log lines written on this loop go out together once per pass of the loop: the flush is
      // queued behind the work that is ready, so it runs before the loop waits again.
      output::Batch batch([&context, &batch] { asio::post(context, [&batch] { batch.Flush(); }); });
      // A fault that escapes a completion handler must not end the loop and its connections.
      for (;;) {
        // After an exception, run() can simply be called again and goes on with the remaining
        // handlers. It returns normally once Drain stops the context.
        try {
          context.run();
          return;
        } catch (...) {
          WriteErr(core::FaultReport("web: fault in an I/O loop"));
        }
      }
    });
  }
  return {};
}

std::chrono::steady_clock::time_point Engine::WaitForStop() {
  std::unique_lock lock(io_->mu);
  io_->cv.wait(lock, [this] { return io_->stop_requested; });
  // The grace period counts from the moment this thread wakes.
  return std::chrono::steady_clock::now() + io_->grace;
}

void Engine::Drain(std::chrono::steady_clock::time_point deadline) {
  detail::Io& io = *io_;
  // Set before anything is posted: callbacks that fire from now on return without arming
  // themselves again, and Adopt closes what still arrives.
  io.stopping = true;
  // Asio objects must not be used from two threads at once, so they are closed on the loop they
  // belong to.
  asio::post(io.workers.front()->context, [&io] {
    boost::system::error_code e;
    io.acceptor->close(e);
    io.accept_pause->cancel();
    for (auto& p : io.periodic) p->timer.cancel();
    if (io.signals) io.signals->cancel(e);
  });
  for (auto& w : io.workers) {
    asio::post(w->context, [&io, &worker = *w] {
      worker.sweep.cancel();
      io.CloseIdle(worker);
    });
  }
  {
    std::unique_lock lock(io.mu);
    // Ends early when the last connection closes. At the deadline, whatever is still open is cut
    // off by stopping the loops.
    io.cv.wait_until(lock, deadline, [&io] { return io.open.load() == 0; });
  }
  // All loops are told to stop before the first join, so they wind down side by side.
  for (auto& w : io.workers) w->context.stop();
  for (auto& w : io.workers) w->thread.join();
}

void detail::Io::Arm(detail::Periodic& p) {
  // The period starts after the previous tick has ended, so ticks never overlap: with a period of
  // 1000 ms and a tick of 200 ms, ticks begin about 1200 ms apart.
  p.timer.expires_after(p.period);
  p.timer.async_wait([this, &p](const boost::system::error_code& ec) {
    if (ec || stopping) return;
    try {
      p.tick();
    } catch (...) {
      WriteErr(core::FaultReport("web: fault in a timer"));
    }
    Arm(p);
  });
}

void Engine::Every(std::chrono::milliseconds period, std::function<void()> tick) {
  // Only stored here; StartLoops turns each entry into a timer.
  ticks_.emplace_back(period, std::move(tick));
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

void Engine::Dispatch(Context& c) {
  // The label is not used further, so requests dispatched this way are not recorded; Run does that
  // for served exchanges.
  RouteMetrics* label = nullptr;
  DispatchMatch(c, FindRoute(c.Method(), c.Path()), label);
}

void Engine::DispatchMatch(Context& c, std::optional<Router::Match> match, RouteMetrics*& label) {
  // Set before a handler can throw, so that Run can still count the exchange under its route.
  label = match ? route_metrics_[match->tag].get() : &UnmatchedMetrics();
  if (match) {
    c.SetChain(match->chain);
    c.SetParams(std::move(match->params));
    c.Next();
    // A handler that wrote no body still owes the client a status line and headers.
    c.WriteHeaderNow();
    return;
  }
  // Decided before the not-found chain, so a redirect is answered without running any middleware.
  if (detail::UnroutedAction(router_, c.Method(), c.Path()) == detail::Unrouted::kRedirect) {
    label = &RedirectMetrics();
    Redirect(c);
    return;
  }
  // Unmatched requests pass through the middleware alone. The chain is used in place, which relies
  // on Use not being called while serving.
  c.SetChain(&middlewares_);
  // Set first, so that middleware sees the 404 and may replace it.
  c.Status(404);
  c.Next();
  if (c.Written()) return;
  // The standard body goes out only if the status is still 404. Middleware that set, say, 401
  // without a body gets just the head sent below.
  if (c.StatusCode() == 404) {
    c.SetHeader("Content-Type", detail::kNotFoundType);
    c.Write(detail::kNotFoundBody);
    return;
  }
  c.WriteHeaderNow();
}

bool Engine::Run(detail::Exchange& exchange, std::optional<Router::Match> match,
                 std::chrono::steady_clock::time_point head_at) {
  RouteMetrics* label = nullptr;
  bool close = false;
  try {
    // The context ends with the try block, before the exchange is finished.
    Context context(exchange);
    DispatchMatch(context, std::move(match), label);
  } catch (...) {
    // A fault outside any fault trap: the exchange cannot be trusted; drop the connection.
    WriteErr(core::FaultReport("web: fault serving " + exchange.PeerIP()));
    close = true;
  }
  if (!close) {
    // Skipped after a fault, since the answer may be half written; closing the connection is then
    // the only way to show where it ends.
    exchange.Finish();
    close = exchange.CloseAfter();
  }
  // Finish has handed the whole answer to the socket (or the connection broke).
  if (label != nullptr) {
    // The time runs from head_at to the end of sending, so a slow client makes it longer.
    label->Record(exchange.Status(), std::chrono::steady_clock::now() - head_at);
  }
  // This work runs after a fault too, and each piece has its own trap, so one that throws does not
  // stop the next. None of it changes the result, which tells the caller whether to close.
  for (auto& work : exchange.TakeAfterAnswer()) {
    try {
      work();
    } catch (...) {
      WriteErr(core::FaultReport("web: fault serving " + exchange.PeerIP()));
    }
  }
  return close;
}

void Engine::Refused(int status) { RefusedMetrics().Count(status); }

void Engine::Redirect(Context& c) {
  const detail::RedirectTarget target =
      detail::RedirectLocation(c.Path(), c.Header("X-Forwarded-Prefix").value_or(""), c.RawQuery());
  const std::string& url = target.location;
  const int code = detail::RedirectStatus(c.Method());
  DebugPrint("redirecting request " + std::to_string(code) + ": " + target.new_path + " --> " +
             target.escaped + target.query);

  c.SetHeader("Location", url);
  // Only GET gets a short page with the link; for other methods the Location header has to do.
  if (c.Method() == "GET") c.SetHeader("Content-Type", "text/html; charset=utf-8");
  c.Status(code);
  if (c.Method() == "GET") {
    // The location is built from the request's path and query, so it is escaped before it goes
    // into the attribute.
    c.Write("<a href=\"" + text::HtmlEscape(url) + "\">Moved Permanently</a>.\n\n");
  }
  c.WriteHeaderNow();
}

}  // namespace web
