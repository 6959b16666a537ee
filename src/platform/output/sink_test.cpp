/*
 * Sends text through a sink by its three routes: to an installed capture, straight to the
 * process's own stream, or into a live batch that holds it until a flush. The stream tests swap a
 * pipe in for descriptor 2 and read back what arrived, so they change state of the whole process
 * and put it back. No batch is passed to a sink: its lifetime alone changes where writes go, so
 * the inner braces matter.
 */
#include "platform/output/sink.hpp"

#include <fcntl.h>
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
  // Four threads fill the vector with no lock of their own, so 4 x 100 entries arrive intact only
  // if the sink runs the capture for one write at a time.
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
  // A non-fatal check, so the restore below still runs when it fails.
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

// Puts a non-blocking pipe in place of standard error until the object goes.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);  // room for more than a batch holds
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Reads until nothing is left; O_NONBLOCK makes that last read fail instead of waiting, so an
  // empty pipe gives "".
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Batch, KeepsWritesInOrderUntilFlushAndBoundsWhatItKeeps) {
  StderrPipe pipe;
  output::Sink sink(output::Stream::kStderr);
  int asked = 0;
  {
    output::Batch batch([&asked] { ++asked; });
    sink.Write("one\n");
    sink.Write("two\n");
    EXPECT_EQ(pipe.Drain(), "");
    EXPECT_EQ(asked, 1);  // once per empty batch
    batch.Flush();
    EXPECT_EQ(pipe.Drain(), "one\ntwo\n");
    sink.Write("three\n");
    EXPECT_EQ(asked, 2);
    // 71,680 bytes, more than a default 65,536-byte Linux pipe takes, and nobody reads while Write
    // runs.
    const std::string big(70 * 1024, 'x');
    sink.Write(big);  // past the bound: out at once
    EXPECT_TRUE(pipe.Drain() == "three\n" + big);
    sink.Write("last\n");
  }  // the end of the batch flushes
  EXPECT_EQ(pipe.Drain(), "last\n");
  sink.Write("direct\n");
  EXPECT_EQ(pipe.Drain(), "direct\n");

  std::string captured;
  sink.SetCaptureForTest([&](std::string_view s) { captured += s; });
  {
    output::Batch batch(nullptr);
    // A capture wins over a live batch: the text arrives without a flush.
    sink.Write("seen at once\n");
    EXPECT_EQ(captured, "seen at once\n");
  }
  sink.SetCaptureForTest(nullptr);
}

}  // namespace
