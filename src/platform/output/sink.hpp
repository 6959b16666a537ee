#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

namespace output {

/// The standard streams a sink can write to.
enum class Stream { kStdout, kStderr };

/// Where one part of the program writes its lines: a standard stream, or a test capture in its
/// place. Each Write reaches the stream in one write call (a short write is finished off), so
/// lines written from several threads stay whole.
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
