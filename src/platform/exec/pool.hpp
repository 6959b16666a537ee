#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace exec {

/// An unbounded pool of reusable threads for work that blocks (database calls, waiting for child
/// processes). A task goes to an idle thread when there is one, else to a new thread, so work is
/// never queued behind other work; a thread that has been idle for the quiet period ends. Thread
/// creation and teardown are therefore paid once per burst, not once per task.
///
/// The thread that went idle last takes the next task: under a light steady load the same few
/// threads (warm caches, the scheduler's last CPU) do the work, and the rest of a burst's threads
/// really see their quiet period and retire.
class ElasticPool {
 public:
  explicit ElasticPool(std::chrono::milliseconds quiet_period = std::chrono::seconds(60));
  /// Waits for every thread to finish its task and end.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  /// Runs `task` on a pool thread, at once. Tasks own their error reporting: an exception that
  /// escapes one is a fault, reported on standard error, and the thread goes on serving. Returns
  /// false only when no thread could be created and none was idle (the task did not run).
  bool Submit(std::function<void()> task);

  /// Threads alive now, and those among them waiting for work.
  std::size_t Threads() const;
  std::size_t Idle() const;

 private:
  struct Waiter;
  // With mu_ held: gives the task to the thread that went idle last, if any. The caller wakes
  // that thread once it has let go of mu_: woken under the lock, the thread would often run at
  // once on the caller's core, find mu_ held and switch straight back.
  std::shared_ptr<Waiter> HandToIdle(std::function<void()>& task);
  void Work(std::function<void()> task);

  const std::chrono::milliseconds quiet_period_;
  mutable std::mutex mu_;
  std::condition_variable gone_;
  // The most recently idle last; shared with the thread that hands a task, so that its wake-up
  // call after unlocking never outlives the waiter.
  std::vector<std::shared_ptr<Waiter>> idle_;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

/// The process-wide pool; never destroyed, since detached work may still run at exit.
ElasticPool& Shared();

/// Runs `task` on the shared pool, or on the calling thread when the pool could not take it, so
/// that the task runs either way.
void SubmitOrRun(const std::function<void()>& task);

}  // namespace exec
