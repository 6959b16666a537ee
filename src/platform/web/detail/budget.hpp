#pragma once

// Request bytes held in memory by all connections together. Internal to the web library.

#include <atomic>
#include <cstddef>

namespace web::detail {

// A count of bytes against a limit: what is taken beyond the limit waits; what a connection
// already holds may exceed it (Force), so that no read ever fails for the budget alone.
class Budget {
 public:
  void SetLimit(std::size_t limit) { limit_ = limit; }
  // True, with the bytes counted, while they fit.
  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Force(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  // True while more may be taken.
  bool Room() const { return used_.load(std::memory_order_relaxed) < limit_; }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t limit_ = static_cast<std::size_t>(-1);
};

}  // namespace web::detail
