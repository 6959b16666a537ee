#include "platform/exec/pool.hpp"

#include "platform/exec/watch.hpp"
#include "platform/metrics/metrics.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace exec {
namespace {

constexpr std::size_t kTrimEvery = 32;

// In one write call, so that the line stays whole beside other threads' output.
void ReportTaskFault(std::string_view what) {
  std::string line = "exec: a pool task ended with an exception: ";
  line.append(what).append("\n");
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

metrics::Counter& threads_started = metrics::Registry::Default().GetCounter(
    {"pool_threads_started_total", "Threads the pool started for work that blocks."});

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
  for (const auto& w : idle_) w->wake.notify_one();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

std::shared_ptr<ElasticPool::Waiter> ElasticPool::HandToIdle(std::function<void()>& task) {
  if (idle_.empty()) return nullptr;
  std::shared_ptr<Waiter> w = std::move(idle_.back());
  idle_.pop_back();
  w->task = std::move(task);
  return w;
}

bool ElasticPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (auto idle = HandToIdle(task)) {
    lock.unlock();
    idle->wake.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  threads_started.Add();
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
    auto idle = HandToIdle(task);
    lock.unlock();
    if (!idle) return false;
    idle->wake.notify_one();
    return true;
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
  const auto self = std::make_shared<Waiter>();
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    try {
      task();
    } catch (const std::exception& e) {
      ReportTaskFault(e.what());
    } catch (...) {
      ReportTaskFault("(not a std::exception)");
    }
    task = nullptr;  // the task's captures die on this thread, outside the lock
    lock.lock();
    if (stopping_) break;
    idle_.push_back(self);
    self->wake.wait_for(lock, quiet_period_, [&] { return self->task != nullptr || stopping_; });
    if (self->task == nullptr) {
      // Quiet period over (or the pool is stopping): nobody may hand this thread a task now.
      std::erase(idle_, self);
      break;
    }
    task = std::move(self->task);
    self->task = nullptr;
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

void SubmitOrRun(const std::function<void()>& task) {
  if (!Shared().Submit(task)) task();
}

}  // namespace exec
