#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace output {

/// The standard streams a sink can write to.
enum class Stream { kStdout, kStderr };

/// While it lives, a thread's writes to sinks that are not captured are kept here, in order, and
/// go out at Flush: consecutive writes to one stream in one write call, up to PIPE_BUF bytes. An
/// event loop keeps one on its thread and flushes it once per pass, so that a request's log line
/// costs no system call of its own and the loops do not queue on the file's lock line by line. Kept
/// bytes beyond 64 KiB are written at once.
class Batch {
 public:
  /// `flush_soon` is called when bytes are kept into an empty batch; it must arrange a Flush on
  /// this thread before the thread waits for anything.
  explicit Batch(std::function<void()> flush_soon);
  ~Batch();  // flushes
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Flush();

 private:
  friend class Sink;
  void Keep(int fd, std::string_view bytes);

  std::function<void()> flush_soon_;
  std::string kept_;
  std::vector<std::pair<int, std::size_t>> ends_;  // each write's stream and its end in kept_
  Batch* outer_;
};

/// Where one part of the program writes its lines: a standard stream, or a test capture in its
/// place. Each Write reaches the stream in one write call (a short write is finished off), alone
/// or with others of the same thread in a Batch's, so lines written from several threads stay
/// whole.
class Sink {
 public:
  /// A replacement for the stream; it sees each Write's bytes, one call at a time.
  using Capture = std::function<void(std::string_view)>;

  explicit Sink(Stream stream);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  /// Writes the bytes (normally one whole line) to the capture, if one is set, else the stream.
  void Write(std::string_view bytes);
  /// Sends what is written from now on to `capture`; an empty one restores the stream. Gives the
  /// capture it replaces. For tests.
  Capture SetCaptureForTest(Capture capture);
  /// True when the stream is a terminal.
  bool IsTerminal() const;

 private:
  const int fd_;
  std::atomic<bool> captured_{false};  // lets the uncaptured path skip the mutex
  std::mutex mutex_;
  Capture capture_;
};

}  // namespace output
