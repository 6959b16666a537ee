/*
 * Pins down how serials become lock file names, how holder lines and lock lists are parsed, and
 * how these combine into a holder per serial. The first tests use fixed texts; the last takes real
 * flocks in a scratch directory and finds them in /proc/locks, so it needs a system that lists
 * them there.
 */
#include "devices/leases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_programs.hpp"

namespace {

using devices::Holder;

TEST(LeaseFileName, AsTheRunnerQuotesSerials) {
  EXPECT_EQ(devices::LeaseFileName("emulator-5554"), "emulator-5554.lock");
  EXPECT_EQ(devices::LeaseFileName("192.168.1.5:5555"), "192.168.1.5%3A5555.lock");
  EXPECT_EQ(devices::LeaseFileName("a/b c~_"), "a%2Fb%20c~_.lock");
  // Where char is signed this byte is negative, and it must still give two hex digits.
  EXPECT_EQ(devices::LeaseFileName("\xff"), "%FF.lock");
}

TEST(ParseHolderLine, Forms) {
  struct Case {
    const char* text;
    std::int64_t task_id;  // 0: none
    std::int64_t pid;
  };
  // A missing newline is accepted; a non-number, task 0, a missing pid or text around the words
  // gives no holder.
  const Case cases[] = {
      {"task_id=12 pid=345\n", 12, 345},
      {"task 7 pid 99\n", 7, 99},
      {"task_id=12 pid=345", 12, 345},
      {"", 0, 0},
      {"task_id=x pid=1\n", 0, 0},
      {"task_id=0 pid=1\n", 0, 0},
      {"task_id=1\n", 0, 0},
      {"<b>task_id=1 pid=2</b>", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = devices::ParseHolderLine(c.text);
    if (c.task_id == 0) {
      EXPECT_FALSE(got);
    } else {
      // Stops the test here on an empty result, before it is dereferenced.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->task_id, c.task_id);
      EXPECT_EQ(got->pid, c.pid);
    }
  }
}

TEST(ParseProcLocks, GrantedFlocksOnly) {
  const auto locks = devices::ParseProcLocks(
      "1: POSIX  ADVISORY  WRITE 10 fe:00:11 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 20 fe:01:22 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 30 fe:01:22 0 EOF\n"
      "3: OFDLCK ADVISORY  READ  -1 00:1f:33 0 EOF\n"
      "garbage\n");
  // The POSIX, waiting, OFDLCK and malformed lines must all drop out.
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].major, 0xfeu);
  EXPECT_EQ(locks[0].minor, 1u);
  EXPECT_EQ(locks[0].inode, 22u);
  EXPECT_EQ(locks[0].pid, 20);
}

// A real flock, as the runner takes it, tells held from free; the file's line names the task.
TEST(LeaseHolders, HeldFlocksWithTheirTask) {
  support::FakePrograms scratch;
  const std::string dir = scratch.MakeDir("locks");
  auto take = [&](const std::string& serial, const std::string& line) {
    const int fd = ::open((dir + "/" + devices::LeaseFileName(serial)).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // LOCK_NB makes a lock held elsewhere fail the test instead of hanging it.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The caller must keep the descriptor open: closing the last one for this open ends the flock.
    return fd;
  };
  const int a = take("A", "task_id=41 pid=" + std::to_string(::getpid()) + "\n");
  const int b = take("10.0.0.1:5555", "");
  // A file left by a runner that ended: its line stays, its lock is gone.
  const int c = take("C", "task_id=9 pid=1\n");
  ::close(c);

  // "D" never had a file; results come in the order of the serials asked for.
  const auto holders = devices::LeaseHolders(dir, {"A", "10.0.0.1:5555", "C", "D"}, devices::ReadProcLocks());
  ASSERT_EQ(holders.size(), 4u);
  EXPECT_EQ(holders[0].task_id, 41);
  EXPECT_EQ(holders[0].pid, ::getpid());
  // This file is empty, so the pid can only come from the kernel's entry.
  EXPECT_EQ(holders[1].task_id, -1);
  EXPECT_EQ(holders[1].pid, ::getpid());
  EXPECT_EQ(holders[2].task_id, 0);
  EXPECT_EQ(holders[3].task_id, 0);
  ::close(a);
  ::close(b);
  // The file still names task 41, but its lock went with the descriptor.
  EXPECT_EQ(devices::LeaseHolders(dir, {"A"}, devices::ReadProcLocks())[0].task_id, 0);
}

}  // namespace
