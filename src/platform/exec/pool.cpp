#include "platform/exec/pool.hpp"

#include "platform/exec/watch.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace exec {
namespace {

constexpr std::size_t kTrimEvery = 32;

}  // namespace

// An idle thread, parked on its own condition variable until a task is handed to it.
struct ElasticPool::Waiter {
  std::condition_variable wake;
  std::function<void()> task;
};

ElasticPool::ElasticPool(std::chrono::milliseconds quiet_period) : quiet_period_(quiet_period) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Waiter* w : idle_) w->wake.notify_one();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

bool ElasticPool::HandToIdle(std::function<void()>& task) {
  if (idle_.empty()) return false;
  Waiter* w = idle_.back();
  idle_.pop_back();
  w->task = std::move(task);
  w->wake.notify_one();
  return true;
}

bool ElasticPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (HandToIdle(task)) return true;
  ++threads_;
  lock.unlock();
  // Held outside the thread's callable so that the task survives a failed thread creation.
  auto first = std::make_unique<std::function<void()>>(std::move(task));
  try {
    std::thread([this, f = first.get()] {
      // Named so that the pool's size can be read from outside (/proc/<pid>/task/*/comm).
      (void)::pthread_setname_np(::pthread_self(), "pool");
      std::unique_ptr<std::function<void()>> own(f);
      Work(std::move(*own));
    }).detach();
    first.release();  // the thread owns it now
    return true;
  } catch (const std::system_error&) {
    task = std::move(*first);
    lock.lock();
    --threads_;
    if (threads_ == 0) gone_.notify_all();
    // A thread that went idle meanwhile takes it after all.
    return HandToIdle(task);
  }
}

std::size_t ElasticPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t ElasticPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void ElasticPool::Work(std::function<void()> task) {
  Waiter self;
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // the task's captures die on this thread, outside the lock
    lock.lock();
    if (stopping_) break;
    idle_.push_back(&self);
    self.wake.wait_for(lock, quiet_period_, [&] { return self.task != nullptr || stopping_; });
    if (self.task == nullptr) {
      // Quiet period over (or the pool is stopping): nobody may hand this thread a task now.
      std::erase(idle_, &self);
      break;
    }
    task = std::move(self.task);
    self.task = nullptr;
    lock.unlock();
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
