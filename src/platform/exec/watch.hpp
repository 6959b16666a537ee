#pragma once

#include <functional>

namespace exec {

/// Runs `then` on the shared pool once `fd` is readable (for a pidfd: once the process has
/// ended), without a thread waiting meanwhile: one process-wide thread watches every such
/// descriptor. The caller keeps `fd` open until `then` runs and owns it after. When the
/// descriptor cannot be watched, `then` runs at once on the pool. When the watcher cannot wait
/// any more, it says so on standard error and ends the process with exit status 1.
void WhenReadable(int fd, std::function<void()> then);

namespace detail {
/// Makes the watcher (and its thread) now; the shared pool does so when it is first used, so the
/// process's thread count does not change later with the first watched descriptor.
void StartWatcher();
/// For tests only: the watcher's epoll descriptor (made now if need be), which a test replaces
/// to make the watcher's wait fail.
int WatcherEpollFdForTest();
}  // namespace detail

}  // namespace exec
