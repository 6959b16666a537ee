#include "platform/exec/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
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
    ASSERT_TRUE(pool.Submit([&] {
      std::this_thread::sleep_for(100ms);
      ++ran;
    }));
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
