#include "platform/exec/watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/exec/pool.hpp"
#include "platform/text/errno_text.hpp"

namespace exec {
namespace {

class Watcher {
 public:
  Watcher() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ < 0) return;
    try {
      std::thread([this] { Loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
    }
  }

  int EpollFd() const { return epoll_fd_; }

  void Add(int fd, std::function<void()> then) {
    if (running_) {
      std::unique_lock lock(mu_);
      waiting_[fd] = std::move(then);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return;
      then = std::move(waiting_[fd]);
      waiting_.erase(fd);
    }
    // Not watchable: the task waits on its own.
    SubmitOrRun(then);
  }

 private:
  void Loop() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        CannotWait(errno);
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        std::function<void()> then;
        {
          std::lock_guard lock(mu_);
          auto it = waiting_.find(fd);
          if (it == waiting_.end()) continue;
          then = std::move(it->second);
          waiting_.erase(it);
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        }
        SubmitOrRun(then);
      }
    }
  }

  // Without the watcher no ended child is reaped and no job goes past its first program, so the
  // process ends for its supervisor to start it afresh. _Exit, because the other threads still run
  // and must not see static objects destroyed under them.
  [[noreturn]] static void CannotWait(int err) {
    const std::string report =
        "exec: the process watcher cannot wait any more (epoll_wait: " + text::ErrnoText(err) +
        "); exiting\n";
    std::fflush(nullptr);
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, report.data(), report.size());
    std::_Exit(1);
  }

  int epoll_fd_;
  bool running_ = false;
  std::mutex mu_;
  std::unordered_map<int, std::function<void()>> waiting_;
};

Watcher& TheWatcher() {
  // Never destroyed: its thread runs until the process ends.
  static auto* watcher = new Watcher();
  return *watcher;
}

}  // namespace

namespace detail {

void StartWatcher() { (void)TheWatcher(); }

int WatcherEpollFdForTest() { return TheWatcher().EpollFd(); }

}  // namespace detail

void WhenReadable(int fd, std::function<void()> then) { TheWatcher().Add(fd, std::move(then)); }

}  // namespace exec
