#include "platform/sql/mariadb.hpp"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sql::mariadb {
namespace {

// Connections are served on threads of their own, so each thread that touches the client
// library must register with it and release its per-thread state when it ends.
struct ThreadGuard {
  ThreadGuard() {
    mysql_thread_init();
    // The client library sleeps a microsecond after every connect(); with the default timer
    // slack of 50 us that sleep alone would cost each new connection 50 us or more.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  ~ThreadGuard() { mysql_thread_end(); }
  ThreadGuard(const ThreadGuard&) = delete;
  ThreadGuard& operator=(const ThreadGuard&) = delete;
};

}  // namespace

void EnsureThreadReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      std::fputs("could not initialize the MariaDB client library\n", stderr);
      std::abort();
    }
  });
  thread_local ThreadGuard guard;
}

}  // namespace sql::mariadb
