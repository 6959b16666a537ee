/*
 * Runs the elastic pool with real threads: tasks held at a gate make it grow, and tasks sent one
 * at a time show which thread it reuses and which ones retire. A thread goes idle only after its
 * task has returned, so the tests poll the pool's counters besides the flags their tasks set.
 */
#include "platform/exec/pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds every submitted task until released, so the test sees how many ran at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void Arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    // The test waiting for arrivals and the tasks waiting for the opening share this condition
    // variable, so notify_one could wake the wrong one.
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

bool WaitFor(const std::function<bool()>& done) {
  // Polls for about 2000 * 10 ms = 20 s, then asks once more. The condition is called repeatedly,
  // so it must be free of side effects.
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(ElasticPool, BlockedTasksNeverQueueBehindEachOther) {
  exec::ElasticPool pool;
  Gate gate;
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Arrive(); }));
  // All of them are running at the same time: none waits for a free thread.
  EXPECT_TRUE(gate.WaitArrived(kTasks));
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kTasks));
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return pool.Idle() == kTasks; }));
}

TEST(ElasticPool, IdleThreadsAreReused) {
  exec::ElasticPool pool;
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.Submit([&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
      done = true;
    }));
    // The flag is set while the task still runs. Waiting for the thread to be idle too makes sure
    // that the next Submit finds it, rather than starting a second one.
    ASSERT_TRUE(WaitFor([&] { return done.load() && pool.Idle() == pool.Threads(); }));
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(ElasticPool, ATrickleAfterABurstKeepsOneThreadAndLetsTheRestRetire) {
  exec::ElasticPool pool(300ms);
  Gate gate;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Arrive(); }));
  ASSERT_TRUE(gate.WaitArrived(8));
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 8; }));
  // One task at a time, more often than the quiet period: if idle threads took turns, every one
  // of them would stay busy enough never to retire.
  std::set<std::thread::id> seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::atomic<bool> done{false};
    std::thread::id id;
    ASSERT_TRUE(pool.Submit([&] {
      id = std::this_thread::get_id();
      done = true;
    }));
    ASSERT_TRUE(WaitFor([&] { return done.load() && pool.Idle() == pool.Threads(); }));
    seen.insert(id);
    // A pause of 20 ms is far below the quiet period of 300 ms. The thread that went idle last
    // takes each task, so the other seven see their full quiet period and end.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ElasticPool, QuietThreadsRetireAndTheDestructorWaits) {
  std::atomic<int> ran{0};
  {
    exec::ElasticPool pool(50ms);
    Gate gate;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Arrive(); }));
    ASSERT_TRUE(gate.WaitArrived(8));
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 0; }));
    // A task after retirement gets a thread again; a throwing one does not end the pool.
    ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("task fault"); }));
    // This task sleeps past the end of the block, so the count checked below is 1 only if the
    // pool's destructor waited for it.
    ASSERT_TRUE(pool.Submit([&] {
      std::this_thread::sleep_for(100ms);
      ++ran;
    }));
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(ElasticPool, AnEscapingExceptionIsReportedAndTheThreadServesOn) {
  struct Case {
    std::function<void()> task;
    std::string report;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); },
       "exec: a pool task ended with an exception: disk on fire\n"},
      {[] { throw 42; }, "exec: a pool task ended with an exception: (not a std::exception)\n"},
  };
  for (const Case& c : cases) {
    exec::ElasticPool pool;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // Standard error becomes a second write end of the pipe. With fds[1] closed and standard error
    // restored later, no write end is left, so the read loop meets end of file instead of
    // blocking.
    ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
    ::close(fds[1]);
    ASSERT_TRUE(pool.Submit(c.task));
    // The report is written before the thread goes idle.
    const bool idle = WaitFor([&] { return pool.Idle() == 1; });
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Checked only after standard error is restored, as a failed ASSERT returns from the test at
    // once.
    ASSERT_TRUE(idle);
    EXPECT_EQ(err, c.report);

    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.Submit([&] { done = true; }));
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    // Still one thread: the one that caught the exception went idle and took the second task.
    EXPECT_EQ(pool.Threads(), 1u);
  }
}

}  // namespace
