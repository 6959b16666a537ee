#include "platform/exec/pool.hpp"

#include "platform/exec/watch.hpp"

#include <malloc.h>

#include <system_error>
#include <thread>
#include <utility>

namespace exec {
namespace {

constexpr std::size_t kTrimEvery = 32;

}  // namespace

ElasticPool::ElasticPool(std::chrono::milliseconds quiet_period) : quiet_period_(quiet_period) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

bool ElasticPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Each idle thread takes one task; more tasks than idle threads need new threads.
  if (tasks_.size() <= idle_) {
    wake_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { Work(); }).detach();
    return true;
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    if (idle_ > 0) {
      // An idle thread will take it after all.
      wake_.notify_one();
      return true;
    }
    tasks_.pop_back();
    return false;
  }
}

std::size_t ElasticPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t ElasticPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void ElasticPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, quiet_period_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    if (tasks_.empty()) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // the task's captures die on this thread, outside the lock
    lock.lock();
  }
  --threads_;
  const bool trim = threads_ % kTrimEvery == 0;
  if (threads_ == 0) gone_.notify_all();
  lock.unlock();
  // A burst of work leaves memory in the allocator's per-thread arenas; as the burst's threads
  // retire, give it back to the system (in steps, not once per thread).
  if (trim) ::malloc_trim(0);
}

ElasticPool& Shared() {
  static auto* pool = [] {
    detail::StartWatcher();
    return new ElasticPool();
  }();
  return *pool;
}

}  // namespace exec
