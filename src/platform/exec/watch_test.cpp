/*
 * Exercises exec::WhenReadable with real pipes: a callback held back until a byte arrives, many
 * callbacks pending together, a descriptor that epoll refuses, and a watcher whose wait fails.
 * Callbacks may run on another thread, so the first three tests learn of them through a promise
 * and bound the wait at 20 seconds instead of hanging.
 */
#include "platform/exec/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WhenReadable, RunsOnceTheDescriptorIsReadableAndNotBefore) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<void> ran;
  auto done = ran.get_future();
  exec::WhenReadable(fds[0], [&] { ran.set_value(); });
  // Nothing has been written yet, so this wait has to time out.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WhenReadable, ManyAtOnceEachRunsOnce) {
  constexpr int kCount = 200;
  int fds[kCount][2];
  std::promise<void> ran[kCount];
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(::pipe(fds[i]), 0);
    exec::WhenReadable(fds[i][0], [&ran, i] { ran[i].set_value(); });
  }
  // Writing starts once all 200 are registered. That is more than the 64 events the watcher takes
  // per epoll_wait, so a full burst needs several rounds.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(::write(fds[i][1], "x", 1), 1);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(ran[i].get_future().wait_for(20s), std::future_status::ready) << i;
    ::close(fds[i][0]);
    ::close(fds[i][1]);
  }
}

TEST(WhenReadable, AnUnwatchableDescriptorRunsAtOnce) {
  std::promise<void> ran;
  // epoll_ctl rejects -1, so Add takes the callback back out of its map and submits it directly.
  exec::WhenReadable(-1, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(WhenReadableDeathTest, AWatcherThatCannotWaitSaysSoAndEndsTheProcess) {
  // A fresh child process, so that the watcher's thread exists there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The write wakes the watcher, whose next epoll_wait then meets /dev/null and fails with EINVAL.
  // The sleep keeps the child alive until the watcher's thread ends it.
  EXPECT_EXIT(
      {
        const int epoll_fd = exec::detail::WatcherEpollFdForTest();
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        exec::WhenReadable(fds[0], [] {});
        // A wait already under way keeps its instance; the one after this event finds none.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, epoll_fd) < 0) std::abort();
        if (::write(fds[1], "x", 1) != 1) std::abort();
        std::this_thread::sleep_for(60s);
      },
      ::testing::ExitedWithCode(1),
      "^exec: the process watcher cannot wait any more \\(epoll_wait: invalid argument\\); "
      "exiting\n$");
}

}  // namespace
