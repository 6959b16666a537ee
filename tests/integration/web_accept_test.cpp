// A server out of file descriptors keeps serving: accept pauses, reports the burst once, and
// goes on when connections end. The server runs in a child process with a low descriptor limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/web.hpp"
#include "tests/support/http_client.hpp"

namespace {

constexpr rlim_t kDescriptorLimit = 32;

// Serves GET /ping on 127.0.0.1 with at most kDescriptorLimit descriptors; writes the port to
// `port_fd` and everything for standard error to `err_fd`. Never returns.
[[noreturn]] void ServeLimited(int port_fd, int err_fd) {
  ::dup2(err_fd, STDERR_FILENO);
  ::close(err_fd);
  rlimit limit{kDescriptorLimit, kDescriptorLimit};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  web::SetMode(web::Mode::kRelease);
  auto engine = web::Engine::New();
  engine->GET(
      "/ping", [](web::Context& c) { c.String(200, "pong"); }, "ping");
  auto port = engine->Listen("127.0.0.1:0");
  if (!port) ::_exit(3);
  int value = *port;
  if (::write(port_fd, &value, sizeof value) != sizeof value) ::_exit(4);
  ::close(port_fd);
  // Serve returns only when serving failed; its text goes to the error pipe for the test to show.
  const core::Error served = engine->Serve();
  std::string line = served.Text() + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) ::_exit(6);
  ::_exit(5);
}

// Reads what `fd` gives until `text` has come (true) or nothing came for 30 s (false).
bool ReadUntil(int fd, std::string& got, std::string_view text) {
  while (got.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(AcceptTest, OutOfDescriptorsPausesReportsOnceAndRecovers) {
  // Forked before this process has any other thread, so the child may run an engine.
  int port_pipe[2];
  int err_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(err_pipe[0]);
    ServeLimited(port_pipe[1], err_pipe[1]);
  }
  ::close(port_pipe[1]);
  ::close(err_pipe[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};

  int port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(port_pipe[0]);

  {
    support::Client first(port);
    auto r = first.Get("/ping");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "pong");
  }

  // The server closes its side of that connection when it sees the end: give it the moment, or
  // the descriptor it frees could end the burst below early and start a second one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // More open connections than the server has descriptors: the rest wait in the backlog.
  std::vector<std::unique_ptr<support::Client>> held;
  for (rlim_t i = 0; i < kDescriptorLimit + 16; ++i) {
    held.push_back(std::make_unique<support::Client>(port));
  }
  std::string err;
  const std::string line = "web: accept tcp 127.0.0.1:0: too many open files; retrying\n";
  ASSERT_TRUE(ReadUntil(err_pipe[0], err, line)) << err;
  // Let the pauses run a few rounds; they stay silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pollfd p{err_pipe[0], POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    char buf[512];
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n > 0) err.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(Count(err, "retrying"), 1u) << err;
  EXPECT_EQ(err, line);

  held.clear();
  support::Client after(port);
  auto r = after.Get("/ping");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "pong");
  ::close(err_pipe[0]);
}

}  // namespace
