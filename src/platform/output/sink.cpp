#include "platform/output/sink.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace output {
namespace {

thread_local Batch* current_batch = nullptr;

constexpr std::size_t kBatchBytes = 64 * 1024;

void WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Batch::Batch(std::function<void()> flush_soon)
    : flush_soon_(std::move(flush_soon)), outer_(current_batch) {
  current_batch = this;
}

Batch::~Batch() {
  Flush();
  current_batch = outer_;
}

void Batch::Keep(int fd, std::string_view bytes) {
  const bool was_empty = ends_.empty();
  kept_.append(bytes);
  ends_.emplace_back(fd, kept_.size());
  if (kept_.size() >= kBatchBytes) return Flush();
  if (was_empty && flush_soon_) flush_soon_();
}

void Batch::Flush() {
  // Consecutive writes to one stream go out together, but at most PIPE_BUF bytes at a time (a
  // bigger single write alone): a pipe keeps only writes that small whole when other threads
  // write to it too.
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < ends_.size()) {
    const int fd = ends_[i].first;
    std::size_t end = ends_[i].second;
    for (++i; i < ends_.size() && ends_[i].first == fd && ends_[i].second - begin <= PIPE_BUF;
         ++i) {
      end = ends_[i].second;
    }
    WriteWhole(fd, std::string_view(kept_).substr(begin, end - begin));
    begin = end;
  }
  ends_.clear();
  kept_.clear();  // the space stays for the next pass
}

Sink::Sink(Stream stream) : fd_(stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO) {}

void Sink::Write(std::string_view bytes) {
  if (captured_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    if (capture_) {
      capture_(bytes);
      return;
    }
  }
  if (current_batch != nullptr) return current_batch->Keep(fd_, bytes);
  WriteWhole(fd_, bytes);
}

Sink::Capture Sink::SetCaptureForTest(Capture capture) {
  std::lock_guard lock(mutex_);
  captured_.store(static_cast<bool>(capture), std::memory_order_release);
  return std::exchange(capture_, std::move(capture));
}

bool Sink::IsTerminal() const { return ::isatty(fd_) == 1; }

}  // namespace output
