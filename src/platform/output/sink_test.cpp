#include "platform/output/sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Sink, CaptureSeesEachWriteWholeAndGivesBackWhatItReplaced) {
  output::Sink sink(output::Stream::kStdout);
  std::vector<std::string> first;
  EXPECT_FALSE(sink.SetCaptureForTest([&](std::string_view s) { first.emplace_back(s); }));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&sink] {
      for (int i = 0; i < 100; ++i) sink.Write("line of one writer\n");
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(first.size(), 400u);
  for (const auto& line : first) EXPECT_EQ(line, "line of one writer\n");

  std::string second;
  auto previous = sink.SetCaptureForTest([&](std::string_view s) { second += s; });
  ASSERT_TRUE(previous);
  previous("restored");  // the replaced capture is handed back intact
  EXPECT_EQ(first.back(), "restored");
  sink.Write("b\n");
  EXPECT_EQ(second, "b\n");
  EXPECT_TRUE(sink.SetCaptureForTest(nullptr));
}

TEST(Sink, WithoutCaptureWritesTheStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  output::Sink sink(output::Stream::kStderr);
  sink.Write("to the stream\n");
  EXPECT_FALSE(sink.IsTerminal());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buf[64];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "to the stream\n");
}

}  // namespace
