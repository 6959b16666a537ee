/*
 * Drives the launcher with real children, mostly sh one-liners and files put into a FakePrograms
 * directory, and compares the exact error texts it reports. Lookup tests vary PATH and the working
 * directory; launch tests read back what a child saw through its exit status, its recorded calls
 * or a file it wrote. PATH, the working directory and signal dispositions belong to the whole test
 * process, so each change is undone by a scoped object or by hand. An error converts to true,
 * which is why success is written as EXPECT_FALSE on a Run or Wait result.
 */
#include "platform/process/process.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_programs.hpp"

namespace process {
namespace {

using support::FakePrograms;
using support::ScopedEnv;

// Changes the working directory of the test process until the object goes.
class ScopedCwd {
 public:
  // The old directory is read before the change, with "/" as the fallback when getcwd fails. A
  // failed chdir marks the test as failed but lets it run on, so the destructor still goes back.
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// Each directory holds "prog" in a different state: absent, a directory, a file without execute
// bits, one that only the group may execute, and one that everybody may. The tests build PATH
// values from them.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.MakeDir("empty");
    fakes_.MakeDir("dironly/prog");
    fakes_.MakeDir("noexec");
    fakes_.AddFile("noexec/prog", "#!/bin/sh\n", 0644);
    fakes_.MakeDir("groupx");
    // Mode 0610 gives the execute bit to the group alone. The lookup accepts any execute bit, so
    // this file is found even where its owner could not run it.
    fakes_.AddFile("groupx/prog", "#!/bin/sh\n", 0610);
    fakes_.MakeDir("good");
    fakes_.AddFile("good/prog", "#!/bin/sh\n", 0755);
  }
  std::string D(const std::string& sub) const { return fakes_.Dir() + "/" + sub; }

  FakePrograms fakes_;
};

TEST_F(LookPathTest, FirstExecutableNonDirectoryWins) {
  struct Case {
    std::string path;
    // nullopt means that the lookup must fail with the "not found" text.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {D("good"), D("good/prog")},
      {D("good/"), D("good/prog")},
      {D("empty") + ":" + D("good"), D("good/prog")},
      {D("dironly") + ":" + D("good"), D("good/prog")},
      {D("noexec") + ":" + D("good"), D("good/prog")},
      {D("groupx") + ":" + D("good"), D("groupx/prog")},
      {D("empty") + ":" + D("dironly") + ":" + D("noexec"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so one row's PATH is gone before the next is set.
    ScopedEnv path("PATH", c.path);
    const auto got = LookPath("prog");
    if (c.want) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().Text(), "exec: \"prog\": executable file not found in $PATH");
    }
  }
}

TEST_F(LookPathTest, UnsetPathFindsNothing) {
  ScopedEnv path("PATH", std::nullopt);
  // The current directory does hold an executable "prog", so the test would fail if an unset PATH
  // were treated like an empty entry.
  ScopedCwd cwd(D("good"));
  EXPECT_FALSE(LookPath("prog"));
}

TEST_F(LookPathTest, EmptyEntryIsTheCurrentDirectory) {
  ScopedCwd cwd(D("good"));
  // The four values put the empty entry first, last and in the middle: "/a::/b" splits into "/a",
  // "" and "/b". The result is the bare "prog", with no "./" in front.
  for (const std::string entries : {":", ":/nonexistent", "/nonexistent:", "/a::/b"}) {
    ScopedEnv path("PATH", entries);
    const auto got = LookPath("prog");
    ASSERT_TRUE(got) << entries << ": " << got.error().Text();
    EXPECT_EQ(*got, "prog");
  }
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsGiven) {
  ScopedEnv path("PATH", D("good"));
  EXPECT_EQ(*LookPath(D("good/prog")), D("good/prog"));
  const auto noexec = LookPath(D("noexec/prog"));
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error().Text(), "exec: \"" + D("noexec/prog") + "\": permission denied");
  ScopedCwd cwd(fakes_.Dir());
  // A relative name comes back exactly as given, not made absolute, and is checked against the
  // current directory, which is why the working directory changes first.
  EXPECT_EQ(*LookPath("./good/prog"), "./good/prog");
  const auto missing = LookPath("./missing/prog");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"./missing/prog\": no such file or directory");
}

TEST(RunTest, OutcomeTexts) {
  struct Case {
    std::vector<std::string> args;  // for sh
    std::string want;               // empty: success
  };
  // In the kill rows "$$" is the shell's own pid, so the started child itself dies of the signal
  // instead of exiting with a status.
  const Case cases[] = {
      {{"-c", "exit 0"}, ""},
      {{"-c", "exit 3"}, "exit status 3"},
      {{"-c", "exit 255"}, "exit status 255"},
      {{"-c", "kill -KILL $$"}, "signal: killed"},
      {{"-c", "kill -TERM $$"}, "signal: terminated"},
      {{"-c", "kill -INT $$"}, "signal: interrupt"},
      {{"-c", "kill -USR1 $$"}, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process::Run("sh", c.args).Text(), c.want) << c.args[1];
    // A second run checks that the error's truth value agrees with its text: false for "exit 0",
    // true for every row with a text.
    EXPECT_EQ(static_cast<bool>(process::Run("sh", c.args)), !c.want.empty()) << c.args[1];
  }
}

TEST(StartTest, PidfdTellsTheEndWithoutWaitingAndWaitReaps) {
  // The child lives about 300 ms. The first poll gives up after 100 ms and must see nothing; the
  // second has 20 s, so a slow machine does not fail the test.
  auto child = process::Start("sh", {"-c", "sleep 0.3; exit 4"});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_GE(child->pidfd, 0);
  pollfd p{child->pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);  // still running
  EXPECT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(process::Wait(*child).Text(), "exit status 4");
  // waitpid gives -1 because Wait has already collected the child; 0 or the pid would mean that it
  // was left behind.
  EXPECT_EQ(::waitpid(child->pid, nullptr, WNOHANG), -1);  // reaped
  EXPECT_FALSE(process::Start("no-such-program-anywhere", {}));
}

TEST(StartTest, OutputGoesToTheGivenFileAndSignalEndsTheChild) {
  const int fd = ::memfd_create("out", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto child = process::StartWithOutput("sh", {"-c", "echo out; echo err >&2; exit 0"}, fd);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_FALSE(process::Wait(*child));
  char buf[64] = {};
  // "out\n" and "err\n" are four bytes each. Both streams share one file offset, so the second
  // echo lands behind the first instead of over it, and pread from 0 reads both.
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf), "out\nerr\n");
  ::close(fd);
  // Descriptor 1 is refused: the output file must be above 2, clear of the standard streams.
  EXPECT_FALSE(process::StartWithOutput("sh", {"-c", "true"}, 1));

  auto sleeper = process::Start("sleep", {"30"});
  ASSERT_TRUE(sleeper) << sleeper.error().Text();
  EXPECT_FALSE(process::Signal(*sleeper, SIGKILL));
  EXPECT_EQ(process::Wait(*sleeper).Text(), "signal: killed");
}

// A child that floods 300 MB into a capped output file: its writes past the cap fail in the
// child, the file never takes more memory than the cap (plus a page), and what is read back is
// the head it wrote, within the cap.
TEST(StartTest, CappedOutputHoldsAtMostItsCap) {
  // The cap is 1,048,576 bytes, while the child tries to write 300,000,000.
  constexpr std::size_t kCap = 1 << 20;
  auto fd = process::CappedOutputFile(kCap, "flood");
  ASSERT_TRUE(fd) << fd.error().Text();
  auto child = process::StartWithOutput(
      "sh", {"-c", "echo head; head -c 300000000 /dev/zero | tr '\\0' x; echo after"}, *fd);
  ASSERT_TRUE(child) << child.error().Text();
  (void)process::Wait(*child);
  struct stat st {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  // The size equals the cap however much was written, since the file is sized in advance; only the
  // blocks tell how much memory it holds.
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kCap);
  EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, kCap + 4096) << "memory held";
  const std::string out = process::ReadCappedOutput(*fd, kCap);
  EXPECT_TRUE(out.starts_with("head\nxxxx")) << out.substr(0, 20);
  EXPECT_LE(out.size(), kCap);
  // A write that crosses the cap may fail as a whole, so the tail can be missing. The margin of 64
  // KiB leaves room for such a block.
  EXPECT_GT(out.size(), kCap - 64 * 1024);
  ::close(*fd);

  // A short output reads back whole, not padded to the cap.
  auto small = process::CappedOutputFile(kCap, "small");
  ASSERT_TRUE(small);
  auto echo = process::StartWithOutput("sh", {"-c", "echo out; echo err >&2"}, *small);
  ASSERT_TRUE(echo);
  EXPECT_FALSE(process::Wait(*echo));
  EXPECT_EQ(process::ReadCappedOutput(*small, kCap), "out\nerr\n");
  ::close(*small);
}

TEST(StartTest, AdditionsReplaceOrJoinTheInheritedEnvironment) {
  FakePrograms fakes;
  const std::string out = fakes.Dir() + "/env.txt";
  ScopedEnv inherited("MONKEY_PROCESS_TEST_OLD", "inherited");
  ScopedEnv kept("MONKEY_PROCESS_TEST_KEPT", "kept");
  // With "sh -c", the argument after the script becomes $0, here the output path. The script
  // prints three variables, then appends how often the replaced name occurs in the environment,
  // which must be once, not an old and a new entry side by side.
  auto child = process::Start(
      "sh",
      {"-c",
       "printf '%s|%s|%s' \"$MONKEY_PROCESS_TEST_OLD\" \"$MONKEY_PROCESS_TEST_NEW\" "
       "\"$MONKEY_PROCESS_TEST_KEPT\" >\"$0\"; env | grep -c '^MONKEY_PROCESS_TEST_OLD=' >>\"$0\"",
       out},
      "", {"MONKEY_PROCESS_TEST_OLD=replaced", "MONKEY_PROCESS_TEST_NEW=a=b c"});
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_FALSE(process::Wait(*child));
  std::ifstream in(out);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The count follows "kept" without a separator, hence "kept1". The value "a=b c" shows that only
  // the first "=" of an entry splits name from value.
  EXPECT_EQ(seen, "replaced|a=b c|kept1\n");
}

TEST(RunTest, MissingProgramIsNamed) {
  const core::Error err = process::Run("monkey-no-such-program", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exec: \"monkey-no-such-program\": executable file not found in $PATH");
}

TEST(RunTest, WorkingDirectoryFailures) {
  FakePrograms fakes;
  fakes.AddRecorder("prog");
  fakes.AddFile("plain", "x", 0644);
  const std::string closed = fakes.MakeDir("closed");
  const std::string inner = fakes.MakeDir("closed/inner");
  // Mode 0600 has no search bit: "closed" can still be inspected through its parent, but nothing
  // inside it can. That gives a chdir failure for "inner" and a start failure for "closed".
  ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
  support::PathPrepend path(fakes.Dir());
  const std::string prog = fakes.Dir() + "/prog";
  // Only a directory that is missing or cannot be inspected is a chdir failure; one that is
  // there but cannot be entered fails the start.
  struct Case {
    std::string dir, want;
  };
  std::vector<Case> cases = {
      {fakes.Dir() + "/missing", "chdir " + fakes.Dir() + "/missing: no such file or directory"},
      {fakes.Dir() + "/plain", "fork/exec " + prog + ": not a directory"},
  };
  // Permission bits do not stop root.
  if (::geteuid() != 0) {
    cases.push_back({inner, "chdir " + inner + ": permission denied"});
    cases.push_back({closed, "fork/exec " + prog + ": permission denied"});
  }
  for (const Case& c : cases) EXPECT_EQ(process::Run("prog", {}, c.dir).Text(), c.want) << c.dir;
  ::chmod(closed.c_str(), 0755);
  // The recorder must not have run in any case: a bad directory stops the launch instead of
  // running the program elsewhere.
  EXPECT_TRUE(fakes.Calls().empty());
}

TEST(RunTest, LaunchFailureNamesTheResolvedPath) {
  FakePrograms fakes;
  // The execute bits let the lookup succeed, so the refusal comes from the kernel at exec, and the
  // text carries the resolved path instead of the bare name.
  fakes.AddFile("garbage", std::string("\x01\x02\x03\x04 not a program\n"), 0755);
  fakes.AddFile("noperm", "#!/bin/sh\n", 0644);
  support::PathPrepend path(fakes.Dir());
  EXPECT_EQ(process::Run("garbage", {}).Text(),
            "fork/exec " + fakes.Dir() + "/garbage: exec format error");
  // A name with "/" skips the lookup, so the system's own refusal is reported.
  EXPECT_EQ(process::Run(fakes.Dir() + "/noperm", {}).Text(),
            "fork/exec " + fakes.Dir() + "/noperm: permission denied");
  EXPECT_EQ(process::Run(fakes.Dir() + "/none", {}).Text(),
            "fork/exec " + fakes.Dir() + "/none: no such file or directory");
}

TEST(RunTest, ArgumentsAndDirectoryReachTheChildUnchanged) {
  FakePrograms fakes;
  fakes.AddRecorder("prog");
  const std::string work = fakes.MakeDir("work dir");
  support::PathPrepend path(fakes.Dir());
  // An empty argument, quotes, shell syntax, a line break and non-ASCII text would be split,
  // expanded or lost if a shell stood in between.
  const std::vector<std::string> args = {"a b",         "",    "'\"$HOME;`x`", "--", "-x",
                                         "line\nbreak", "页面"};
  ASSERT_FALSE(process::Run("prog", args, work));
  ASSERT_FALSE(process::Run("prog", {"again"}));
  const auto calls = fakes.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cwd, work);
  EXPECT_EQ(calls[0].args, args);
  char buf[4096];
  // The second run gave no directory, so the child must have started in the test's own.
  EXPECT_EQ(calls[1].cwd, std::string(::getcwd(buf, sizeof buf)));
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"again"});
}

TEST(RunTest, RelativePathEntryStillFoundAfterChangingDirectory) {
  FakePrograms fakes;
  fakes.MakeDir("bin");
  fakes.AddScript("bin/prog", "exit 0");
  const std::string work = fakes.MakeDir("work");
  ScopedCwd cwd(fakes.Dir());
  // "bin" only exists below the caller's directory. Resolved after the child moved to "work", it
  // would not be found.
  ScopedEnv path("PATH", "bin");
  ASSERT_FALSE(process::Run("prog", {"x"}, work)) << process::Run("prog", {"x"}, work).Text();
  const auto calls = fakes.Calls();
  // The failure message holds a second Run, but it is evaluated only when the assertion fails, so
  // one call is recorded.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, work);
}

TEST(RunTest, StandardStreamsAreTheNullDevice) {
  // "$$" names the shell; readlink's own output is the pipe of the command substitution. The exit
  // status tells which stream was wrong: 10, 11 or 12.
  const std::string check =
      "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 1$n; done";
  EXPECT_FALSE(process::Run("sh", {"-c", check})) << process::Run("sh", {"-c", check}).Text();
}

TEST(RunTest, EnvironmentIsInherited) {
  ScopedEnv probe("MONKEY_PROBE", "v 1;");
  EXPECT_FALSE(process::Run("sh", {"-c", "[ \"$MONKEY_PROBE\" = 'v 1;' ]"}));
}

TEST(RunTest, ParentDescriptorsAreNotInherited) {
  // Opened without close-on-exec on purpose: the launcher must still keep it from the child.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 3);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  FakePrograms fakes;
  const std::string listing = fakes.Dir() + "/fds";
  // ls itself lists its descriptors: 0-2, the listing file on 1 and its own directory handle.
  const core::Error err =
      process::Run("sh", {"-c", "exec ls -l /proc/self/fd >\"$1\"", "sh", listing});
  ::close(fd);
  ASSERT_FALSE(err) << err.Text();
  std::ifstream in(listing);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("/dev/null"), std::string::npos) << text;
  EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
  // No pipe may appear either, whether it came from the test process or from the launcher's own
  // work.
  EXPECT_EQ(text.find("pipe:"), std::string::npos) << text;
}

TEST(RunTest, IgnoredSigpipeIsNotPassedOn) {
  struct sigaction old {};
  struct sigaction ignore {};
  // Unlike a handler, an ignored signal stays ignored across exec. Left so, the child would
  // survive its own SIGPIPE and Run would report success.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const core::Error err = process::Run("sh", {"-c", "kill -PIPE $$"});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(err.Text(), "signal: broken pipe");
}

// Does nothing; it exists so that SIGUSR1 counts as caught, not ignored.
void IgnoreSignal(int) {}

TEST(RunTest, ChildStartsWithNoBlockedSignalsAndNoHandlers) {
  struct sigaction old {};
  struct sigaction caught {};
  caught.sa_handler = IgnoreSignal;
  ::sigaction(SIGUSR1, &caught, &old);
  sigset_t block, was;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  // A thread's signal mask passes through fork and exec, so without a reset the child would start
  // with SIGUSR2 and SIGTERM blocked.
  pthread_sigmask(SIG_BLOCK, &block, &was);
  // grep reads its own status: what it was started with, not a shell's passing mask.
  const core::Error mask =
      process::Run("grep", {"-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"});
  // "exit 0" is reached only if the signal does not kill the shell, so the expected text proves
  // the default action.
  const core::Error handler = process::Run("sh", {"-c", "kill -USR1 $$; exit 0"});
  // Mask and handler are put back before the checks, so that a failed check cannot leave them
  // changed for later tests.
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(mask) << mask.Text();
  EXPECT_EQ(handler.Text(), "signal: user defined signal 1");
}

TEST(RunTest, ParallelLaunchesEachSeeTheirOwnChild) {
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &got] {
      // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
      // The statuses run from 1 to 8, so that none reads as success.
      got[static_cast<std::size_t>(i)] =
          process::Run("sh", {"-c", "exit " + std::to_string(i + 1)}).Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)], "exit status " + std::to_string(i + 1));
  }
}

TEST(SignalNameTest, LowerCaseNames) {
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  // 200 lies beyond the system's signal numbers and takes the numeric form.
  EXPECT_EQ(SignalName(200), "signal 200");
}

}  // namespace
}  // namespace process
