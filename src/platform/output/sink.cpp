#include "platform/output/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace output {

Sink::Sink(Stream stream) : fd_(stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO) {}

void Sink::Write(std::string_view bytes) {
  if (captured_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    if (capture_) {
      capture_(bytes);
      return;
    }
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Sink::Capture Sink::SetCaptureForTest(Capture capture) {
  std::lock_guard lock(mutex_);
  captured_.store(static_cast<bool>(capture), std::memory_order_release);
  return std::exchange(capture_, std::move(capture));
}

bool Sink::IsTerminal() const { return ::isatty(fd_) == 1; }

}  // namespace output
