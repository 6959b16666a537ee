// The viewer in a real headless browser: the page loads the web UI, which fetches doc.json and
// lists the three operations. The DOM is read after the page's scripts ran (--dump-dom).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "docs/docs.hpp"
#include "platform/apidoc/viewer.hpp"
#include "platform/web/engine.hpp"
#include "tests/support/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The file type is tested too, because X_OK also holds for a directory that may be searched.
bool IsExecutable(const fs::path& p) {
  return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}

// MONKEY_CHROMIUM, else the browser binary itself (Debian's launcher script adds flags of its
// own), else chromium from PATH.
std::string FindChromium() {
  // The override is returned unchecked, so a wrong path gives a failed run rather than a skipped
  // test.
  if (const char* env = std::getenv("MONKEY_CHROMIUM"); env != nullptr && *env != '\0') return env;
  if (IsExecutable("/usr/lib/chromium/chromium")) return "/usr/lib/chromium/chromium";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // The name is the outer loop: "chromium" anywhere in PATH wins over "chromium-browser" in an
  // earlier directory.
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::size_t start = 0;
    // For "/usr/bin:/bin", 13 characters long, the pieces are [0, 8) and [9, 13); start then
    // becomes 14 and the loop ends.
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
      // An empty PATH entry traditionally means the current directory; it is passed over here.
      if (end > start && IsExecutable(candidate)) return candidate.string();
      start = end + 1;
    }
  }
  return {};
}

// exit_status stays -1 until the browser has been reaped, so an early return from DumpDom also
// fails the test's check for 0.
struct BrowserRun {
  int exit_status = -1;
  std::string dom;
  std::string log;
};

// Runs the browser on `url` and collects the dumped DOM. A browser that has not ended after
// two minutes is killed, so a stuck run fails instead of hanging the suite.
BrowserRun DumpDom(const std::string& chromium, const std::string& url) {
  BrowserRun run;
  // mkdtemp replaces the X's in place, so this must be a writable array, and `dir` points into it.
  char dir_template[] = "/tmp/viewer-browser-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return run;
  }
  const std::string profile = std::string(dir) + "/profile";
  const std::string log_path = std::string(dir) + "/browser.log";
  // The profile lives in the new directory, so no run sees the state of another. --dump-dom prints
  // the page to standard output, which is why that goes to the pipe. The virtual time budget lets
  // the page's scripts and timers run on before the dump.
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--user-data-dir=" + profile,
                                   "--virtual-time-budget=30000",
                                   "--dump-dom"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
  args.push_back(url);
  // These pointers lead into the strings of `args`, so every argument must be added before this
  // point; a later push_back could move the strings.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the original pipe ends out of the browser. The copy that dup2 makes on
  // standard output does not inherit the flag and survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The log goes to a file and not to a second pipe, so the loop below has one stream to drain and
  // the browser cannot stall on a full log pipe.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. It
  // does not search PATH, so `chromium` has to be a path.
  int rc = ::posix_spawn(&pid, chromium.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << chromium << ": " << std::strerror(rc);
    return run;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The read loop and waitpid block without a limit, so the time limit needs a thread of its own.
  // Killing the browser closes its end of the pipe, which lets the reader go on.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) ::kill(pid, SIGKILL);
  });
  char buf[65536];
  // End of file arrives once the last write end is closed. The parent therefore closed its own
  // copy after the spawn; otherwise this loop would wait for itself.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      run.dom.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  {
    // Changing `done` under the mutex means the watchdog cannot miss it between testing the
    // condition and going to sleep.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  // Death by a signal is mapped as shells do it: the watchdog's SIGKILL, signal 9, gives 137.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::ifstream log(log_path);
  run.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  // With the error_code overload a failed cleanup does not throw, and the collected run is still
  // returned.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return run;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `piece` must not be empty, or
// the search position would never advance.
std::size_t CountOf(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

TEST(ViewerInBrowser, ListsTheThreeOperations) {
  const std::string chromium = FindChromium();
  if (chromium.empty())
    GTEST_SKIP() << "no chromium found (Debian package chromium, or set MONKEY_CHROMIUM)";

  core::Error registered = docs::Register();
  ASSERT_FALSE(registered) << registered.Text();
  auto engine = web::Engine::New();
  engine->GET("/swagger/*any", apidoc::ViewerHandler(apidoc::ViewerSettings{}), "viewer");
  const int port = support::StartServer(std::move(engine));

  BrowserRun run =
      DumpDom(chromium, "http://127.0.0.1:" + std::to_string(port) + "/swagger/index.html");
  // Keeps the last 4000 bytes: a log of 10000 starts at 6000. The size is tested first because the
  // unsigned subtraction would wrap for a shorter log.
  const std::string log_tail = run.log.substr(run.log.size() > 4000 ? run.log.size() - 4000 : 0);
  ASSERT_EQ(run.exit_status, 0) << log_tail;
  ASSERT_FALSE(run.dom.empty()) << log_tail;

  struct Operation {
    std::string method, path, summary;
  };
  const Operation ops[] = {
      {"POST", "/api/monkey/v1/create_task", "新建Monkey任务"},
      {"POST", "/api/monkey/v1/task/status", "更新Monkey任务状态"},
      {"GET", "/api/monkey/v1/tasks", "获取任务列表"},
  };
  // The total catches an extra operation, which the loop below would not notice.
  EXPECT_EQ(CountOf(run.dom, "class=\"opblock opblock-"), 3u) << run.dom;
  std::size_t at = 0;
  for (const Operation& op : ops) {
    const std::string summary_line = "<span class=\"opblock-summary-method\">" + op.method +
                                     "</span><span class=\"opblock-summary-path\" data-path=\"" +
                                     op.path + "\">";
    // Each search starts behind the previous hit, so an operation that is listed too early is not
    // found and the order is tested as well.
    std::size_t found = run.dom.find(summary_line, at);
    ASSERT_NE(found, std::string::npos) << op.path << " not listed in order:\n" << run.dom;
    at = found + summary_line.size();
    EXPECT_NE(
        run.dom.find("<div class=\"opblock-summary-description\">" + op.summary + "</div>", at),
        std::string::npos)
        << op.path;
  }
  EXPECT_NE(run.dom.find("models.Response"), std::string::npos);
}

}  // namespace
