#include "platform/process/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/metrics/metrics.hpp"
#include "platform/text/errno_text.hpp"

extern char** environ;
// glibc's clone under its own name: the thread sanitizer's interceptor of clone takes every call
// for a fork and then refuses new threads in the parent.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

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

// What the child does between the clone and the exec. It runs on the parent's memory (the parent
// thread waits), so it only makes raw system calls and writes nothing but `err`.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int out = -1;     // standard output and error, or -1 for the null device
  int err = 0;      // the errno of the step that failed, set by the child
};

// The kernel's signal action as x86-64 lays it out (glibc's struct sigaction differs). Only the
// handler is read and only a zeroed action with SIG_DFL is written, so the shorter layout of
// architectures without a restorer field reads the same.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

#define MONKEY_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

// Raw system calls give -errno; errno itself belongs to the waiting parent thread.
MONKEY_CHILD_CODE inline long Sys(long rc) { return rc == -1 ? -errno : rc; }

[[noreturn]] MONKEY_CHILD_CODE void ChildFail(ChildPlan& plan, long rc) {
  plan.err = static_cast<int>(-rc);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

MONKEY_CHILD_CODE int ChildMain(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  // Every signal is blocked here. A caught signal's handler is the parent's code, so it goes
  // back to its default before anything is unblocked; an ignored SIGPIPE is not passed on.
  for (int sig = 1; sig < 65; ++sig) {
    KernelSigaction now{};
    if (Sys(::syscall(SYS_rt_sigaction, sig, nullptr, &now, sizeof now.mask)) != 0) continue;
    if (now.handler == SIG_DFL || (now.handler == SIG_IGN && sig != SIGPIPE)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  static constexpr int kModes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    if (target > 0 && plan.out > 2) {
      if (const long rc = Sys(::syscall(SYS_dup3, plan.out, target, 0)); rc < 0) {
        ChildFail(plan, rc);
      }
      continue;
    }
    const long fd = Sys(::syscall(SYS_openat, AT_FDCWD, "/dev/null", kModes[target], 0));
    if (fd < 0) ChildFail(plan, fd);
    if (fd != target) {
      if (const long rc = Sys(::syscall(SYS_dup3, fd, target, 0)); rc < 0) ChildFail(plan, rc);
      (void)::syscall(SYS_close, fd);
    }
  }
  // Descriptors opened without close-on-exec by any library must not leak into the child.
  if (const long rc = Sys(::syscall(SYS_close_range, 3, ~0U, 0)); rc < 0) ChildFail(plan, rc);
  if (plan.dir != nullptr) {
    if (const long rc = Sys(::syscall(SYS_chdir, plan.dir)); rc < 0) ChildFail(plan, rc);
  }
  // The child starts with no blocked signals, whatever the service's own threads block.
  const std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ChildFail(plan, Sys(::syscall(SYS_execve, plan.path, plan.argv, plan.envp)));
}

#undef MONKEY_CHILD_CODE

// The child's stack for the moment between clone and exec, kept per thread: a fresh mapping per
// start would cost an munmap, and with it a TLB flush on every core the service runs on.
constexpr std::size_t kChildStackBytes = 64 * 1024;

char* ChildStackTop() {
  thread_local std::unique_ptr<char[]> stack;
  if (!stack) stack.reset(new char[kChildStackBytes]);
  auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kChildStackBytes);
  return reinterpret_cast<char*>(top & ~std::uintptr_t{63});
}

// Starts the child as vfork does (this thread waits until the child has called exec or failed),
// without copying the address space; the pidfd comes from the same call. 0 or an errno value.
int Spawn(ChildPlan& plan, Child& child) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  int flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD;
  pid_t pid = __clone(ChildMain, ChildStackTop(), flags, &plan, &pidfd);
  if (pid < 0 && errno == EINVAL) {  // a kernel without CLONE_PIDFD
    flags &= ~CLONE_PIDFD;
    pid = __clone(ChildMain, ChildStackTop(), flags, &plan);
    if (pid > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  const int clone_err = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return clone_err;
  if (plan.err != 0) {
    // The child has already exited with 127; reap it so that no zombie is left.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    return plan.err;
  }
  child.pid = pid;
  child.pidfd = pidfd;
  return 0;
}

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

namespace {

// Registered at start-up, so that the figures show (as 0) before anything happened.
metrics::Counter& children_started = metrics::Registry::Default().GetCounter(
    {"child_processes_started_total", "Child processes started."});
metrics::Counter& start_failures = metrics::Registry::Default().GetCounter(
    {"child_process_start_failures_total", "Child processes that could not be started."});

// The inherited environment with `additions` put in place of the same names (built before the
// launch: nothing may allocate in the child).
std::vector<char*> MergedEnvironment(const EnvAdditions& additions) {
  std::vector<char*> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    const std::string_view name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& a : additions) {
      replaced = replaced || std::string_view(a).substr(0, a.find('=')) == name;
    }
    if (!replaced) out.push_back(*entry);
  }
  for (const std::string& a : additions) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

core::Result<Child> StartUncounted(std::string_view program, const std::vector<std::string>& args,
                                   const std::string& dir, const EnvAdditions& env, int output_fd) {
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

  // The child sees the program name as given, not the resolved path, as its argv[0].
  std::string argv0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (!env.empty()) envp = MergedEnvironment(env);
  ChildPlan plan{exec_path.c_str(), argv.data(), env.empty() ? environ : envp.data(),
                 dir.empty() ? nullptr : dir.c_str(), output_fd};
  Child child;
  if (const int err = Spawn(plan, child); err != 0) {
    return core::Error::Of("fork/exec " + path + ": " + text::ErrnoText(err));
  }
  return child;
}

// Counts the start, and gives a failure the start's kind, whatever step of it failed.
core::Result<Child> Counted(core::Result<Child> child) {
  (child ? children_started : start_failures).Add();
  if (!child) return core::Error::Of(child.error().Text(), core::ErrorKind::kStartFailed);
  return child;
}

}  // namespace

core::Result<Child> Start(std::string_view program, const std::vector<std::string>& args,
                          const std::string& dir, const EnvAdditions& env) {
  return Counted(StartUncounted(program, args, dir, env, -1));
}

core::Result<Child> StartWithOutput(std::string_view program, const std::vector<std::string>& args,
                                    int output_fd, const std::string& dir) {
  if (output_fd <= 2) {
    return Counted(
        core::Error::Of("fork/exec " + std::string(program) + ": " + text::ErrnoText(EBADF)));
  }
  return Counted(StartUncounted(program, args, dir, {}, output_fd));
}

core::Result<int> CappedOutputFile(std::size_t cap, const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return core::Error::Of(std::string("memfd: ") + text::ErrnoText(errno));
  if (::ftruncate(fd, static_cast<off_t>(cap)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Error::Of(std::string("memfd: ") + text::ErrnoText(err));
  }
  return fd;
}

std::string ReadCappedOutput(int fd, std::size_t cap) {
  // The child writes through its copy of the same open file: the shared offset is its end.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  std::string out(end > 0 ? std::min(static_cast<std::size_t>(end), cap) : 0, '\0');
  const ssize_t n = out.empty() ? 0 : ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

core::Error Signal(const Child& child, int sig) {
  const long rc = child.pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, child.pidfd, sig, nullptr, 0)
                                   : ::kill(child.pid, sig);
  if (rc != 0) return core::Error::Of("kill: " + text::ErrnoText(errno));
  return {};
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
      failed = core::Error::Of("wait: " + text::ErrnoText(errno), core::ErrorKind::kWaitFailed);
      break;
    }
  }
  if (child.pidfd >= 0) ::close(child.pidfd);
  if (failed) return failed;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return core::Error::Of("exit status " + std::to_string(WEXITSTATUS(status)),
                           core::ErrorKind::kExitStatus);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return core::Error::Of(std::move(text), core::ErrorKind::kSignal);
  }
  return core::Error::Of("exit status " + std::to_string(status), core::ErrorKind::kExitStatus);
}

}  // namespace process
