#pragma once

// The engine's serving state, shared by the engine (accepting, stopping) and its connections.
// Internal to the web library.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/web/detail/accept.hpp"
#include "platform/web/detail/budget.hpp"
#include "platform/web/detail/dispatcher.hpp"
#include "platform/web/limits.hpp"
#include "platform/web/screen.hpp"

namespace web::detail {

class Connection;

// One I/O thread: its event loop and the connections it serves.
struct Worker {
  // Declared first so that it outlives the loop: handlers destroyed with the loop remove their
  // connections from it.
  std::unordered_set<Connection*> connections;  // only touched on this thread
  boost::asio::io_context context{1};
  // Made now, not at the first connection, when descriptors may have run out: the loop's
  // reactor comes with the first timer.
  boost::asio::steady_timer warm{context};
  // Closes the connections whose head, idle time or body wait ran out (Connection::Sweep).
  boost::asio::steady_timer sweep{context};
  std::thread thread;
};

// A repeating timer of Engine::Every on the first loop.
struct Periodic {
  boost::asio::steady_timer timer;
  std::chrono::milliseconds period;
  std::function<void()> tick;
};

// The engine's serving state: its loops, acceptor, stop request and counters.
struct Io {
  Dispatcher& dispatcher;
  std::string listen_address;  // as given to Listen, for failure texts
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<boost::asio::steady_timer> accept_pause;
  std::unique_ptr<boost::asio::signal_set> signals;
  std::vector<std::unique_ptr<Periodic>> periodic;
  AcceptBackoff backoff;
  std::size_t next_worker = 0;
  // Held open so that, out of descriptors, one can be freed to accept and shed a connection
  // instead of leaving it waiting in the backlog.
  int reserve_fd = -1;

  Limits limits;
  Budget budget;  // request bytes held, against limits.buffer_budget
  Screen screen;  // empty: every head passes
  std::size_t peek_bytes = 0;

  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};  // connections alive
  std::atomic<std::size_t> away{0};  // exchanges on pool threads
  // Exchanges waiting for one of the limits.pool_requests places on the pool (guarded by mu).
  std::deque<std::function<void()>> queued;

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable away_cv;  // away reached 0
  bool stop_requested = false;
  std::chrono::milliseconds grace{0};
  core::Error failure;
  std::vector<int> stop_signals;
  std::chrono::milliseconds signal_grace{0};

  explicit Io(Dispatcher& d) : dispatcher(d) {}
  ~Io() {
    // Everything that belongs to a loop goes before the loops, and the loops (with handlers
    // that still hold connections) before the counters those connections update.
    queued.clear();
    acceptor.reset();
    accept_pause.reset();
    signals.reset();
    periodic.clear();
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

  // Runs `exchange` on the pool, or queues it (no thread held) while limits.pool_requests
  // run; false when no thread could be started for it.
  bool ToPool(std::function<void()> exchange);
  // The next queued exchange for a pool thread whose exchange ended, or nothing (the place is
  // given back). Only the engine's destructor waits for the count to reach 0, on a condition of
  // its own: the serving thread waiting on `cv` is not woken after every pool request.
  std::function<void()> PoolExchangeDone() {
    std::lock_guard lock(mu);
    if (!queued.empty()) {
      auto next = std::move(queued.front());
      queued.pop_front();
      return next;
    }
    if (away.fetch_sub(1) == 1) away_cv.notify_all();
    return {};
  }

  void ConnectionGone() {
    if (open.fetch_sub(1) == 1 && stopping) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  void Arm(Periodic& p);
  void Accept();
  void AcceptReady();
  void Adopt(Worker& worker, int fd);
  void CloseIdle(Worker& worker);
  void ArmSweep(Worker& worker);
  void AcceptShedding(int err);
};

}  // namespace web::detail
