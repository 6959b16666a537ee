/*
 * Drives coroutines by hand from the test's thread, in place of an event loop: each Resume runs a
 * body to its next Suspend or to its end. Every body here is resumed until it ends, since
 * destroying a suspended coroutine would leak its stack.
 */
#include "platform/exec/coroutine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(Coroutine, SuspendsAndResumesWhereItLeftOff) {
  std::vector<std::string> trace;
  exec::Coroutine co([&](exec::Coroutine& self) {
    trace.push_back("a");
    self.Suspend();
    trace.push_back("b");
    self.Suspend();
    trace.push_back("c");
  });
  EXPECT_TRUE(trace.empty());
  co.Resume();
  EXPECT_EQ(trace, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(co.Done());
  co.Resume();
  co.Resume();
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(co.Done());
  co.Resume();  // a finished coroutine stays finished
  EXPECT_EQ(trace.size(), 3u);
}

TEST(Coroutine, InterleavedCoroutinesKeepTheirOwnStacks) {
  constexpr int kCount = 300;  // more than the kept stacks: some are mapped and unmapped
  std::vector<int> sums(kCount, 0);
  std::vector<std::unique_ptr<exec::Coroutine>> all;
  for (int i = 0; i < kCount; ++i) {
    all.push_back(std::make_unique<exec::Coroutine>([&sums, i](exec::Coroutine& self) {
      int local = i;  // lives on this coroutine's stack across suspensions
      for (int step = 0; step < 3; ++step) {
        self.Suspend();
        local += 1000;
      }
      sums[i] = local;
    }));
  }
  // Three suspensions take four resumes: the first round stops before any addition, the fourth
  // adds the last 1000 and stores the sum. Body 7 ends with 7 + 3 * 1000 = 3007.
  for (int round = 0; round < 4; ++round) {
    for (auto& co : all) co->Resume();
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(all[i]->Done());
    EXPECT_EQ(sums[i], i + 3000);
  }
}

TEST(Coroutine, ExceptionsWorkInsideAndNeverEscape) {
  std::string caught;
  exec::Coroutine co([&](exec::Coroutine& self) {
    try {
      self.Suspend();
      throw std::runtime_error("inside");
    } catch (const std::exception& e) {
      caught = e.what();
    }
    // Run swallows this one, as it must not cross the stack switch, and the coroutine still ends
    // as done.
    throw std::logic_error("escapes the body");
  });
  co.Resume();
  co.Resume();
  EXPECT_EQ(caught, "inside");
  EXPECT_TRUE(co.Done());
}

int Depth(int n) {
  // With a 512-byte array in each frame, the 101 nested calls of Depth(100) need over 50 KB of
  // stack.
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  return n == 0 ? pad[0] : Depth(n - 1) + 1;
}

TEST(Coroutine, StackHoldsOrdinaryHandlerDepth) {
  int result = -1;
  exec::Coroutine co([&](exec::Coroutine&) { result = Depth(100); });
  co.Resume();
  EXPECT_EQ(result, 100);
  EXPECT_GE(exec::Coroutine::StackSize(), 128u * 1024);
}

}  // namespace
