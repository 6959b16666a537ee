#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/text/errno_text.hpp"

extern char** environ;

namespace process {
namespace {

// Joins a PATH entry and a name the way a path cleaner would for the plain cases:
// "." + "wget" is "wget", "/bin/" + "wget" is "/bin/wget".
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += name;
  return out;
}

// 0 when `path` names a non-directory file with an execute bit, else an errno value.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

std::string QuoteName(std::string_view name) {
  std::string out = "exec: \"";
  out += name;
  out += "\": ";
  return out;
}

// Whether `dir` exists and can be inspected, checked in the parent, since the spawn call reports
// only an errno. A directory that is there but cannot be entered (a plain file, no search
// permission) fails in the child instead and is reported as a failed start.
int CheckDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return 0;
}

// Owns the spawn attribute objects so that every return path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int failed = 0;  // first errno met while building them

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void Check(int rc) {
    if (rc != 0 && failed == 0) failed = rc;
  }
};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

core::Result<std::string> LookPath(std::string_view name) {
  const std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    const int err = CheckExecutable(wanted);
    if (err == 0) return wanted;
    return core::Error::Of(QuoteName(name) + text::ErrnoText(err));
  }
  const char* path_env = std::getenv("PATH");
  const std::string_view path = path_env ? path_env : "";
  // An unset or empty PATH has no entries at all; ":" has two empty ones.
  if (!path.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = path.find(':', start);
      std::string_view entry =
          path.substr(start, end == std::string_view::npos ? end : end - start);
      if (entry.empty()) entry = ".";
      std::string candidate = JoinPath(entry, name);
      if (CheckExecutable(candidate) == 0) return candidate;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return core::Error::Of(QuoteName(name) + "executable file not found in $PATH");
}

core::Result<Child> Start(std::string_view program, const std::vector<std::string>& args,
                          const std::string& dir) {
  std::string path(program);
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return found.error();
    path = std::move(*found);
  }
  if (!dir.empty()) {
    if (const int err = CheckDirectory(dir); err != 0) {
      return core::Error::Of("chdir " + dir + ": " + text::ErrnoText(err));
    }
  }
  // The child changes directory before exec, so a relative program path must be made absolute
  // against our own working directory first.
  std::string exec_path = path;
  if (!dir.empty() && exec_path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return core::Error::Of("fork/exec " + path + ": " + text::ErrnoText(errno));
    }
    exec_path = JoinPath(cwd, exec_path);
  }

  SpawnSetup setup;
  setup.Check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  setup.Check(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
  setup.Check(posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0));
  // Descriptors opened without close-on-exec by any library must not leak into the child.
  setup.Check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  if (!dir.empty()) setup.Check(posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str()));
  // The child starts with no blocked signals and SIGPIPE at its default action, whatever the
  // service's own threads use.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  setup.Check(posix_spawnattr_setsigmask(&setup.attr, &empty));
  setup.Check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  setup.Check(
      posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (setup.failed != 0)
    return core::Error::Of("fork/exec " + path + ": " + text::ErrnoText(setup.failed));

  // The child sees the program name as given, not the resolved path, as its argv[0].
  std::string argv0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child child;
  const int rc = ::posix_spawn(&child.pid, exec_path.c_str(), &setup.actions, &setup.attr,
                               argv.data(), environ);
  if (rc != 0) return core::Error::Of("fork/exec " + path + ": " + text::ErrnoText(rc));
  // Lets the caller wait for the end without a thread of its own; pidfds are close-on-exec.
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  return child;
}

core::Error Run(std::string_view program, const std::vector<std::string>& args,
                const std::string& dir) {
  auto child = Start(program, args, dir);
  if (!child) return child.error();
  return Wait(*child);
}

core::Error Wait(const Child& child) {
  int status = 0;
  core::Error failed;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      failed = core::Error::Of("wait: " + text::ErrnoText(errno));
      break;
    }
  }
  if (child.pidfd >= 0) ::close(child.pidfd);
  if (failed) return failed;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return core::Error::Of("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return core::Error::Of(std::move(text));
  }
  return core::Error::Of("exit status " + std::to_string(status));
}

}  // namespace process
