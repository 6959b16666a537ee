/*
 * Runs whole jobs against fake wget and python3 programs and checks what the children received,
 * what was logged and which package files remain. The fixture puts the fakes alone on PATH, points
 * the job at temporary directories and collects log lines in memory. Most tests call the blocking
 * runAndroidMonkeyCmd, which returns after the last step, so the recorded calls and lines are
 * complete when they are read. The package path depends on the clock, so tests take it from a
 * recorded call before building their expectations. The last test calls ClaimPackagePath directly
 * with fixed seconds.
 */
#include "monkey/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/text/quote.hpp"
#include "tests/support/fake_programs.hpp"

namespace monkey {
namespace {

using support::FakePrograms;

std::string Debug(const std::string& msg) { return "level=debug msg=" + text::Quote(msg); }
std::string Error(const std::string& msg) { return "level=error msg=" + text::Quote(msg); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class RunnerJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both fakes exit with 0 unless a test replaces them by adding another program under the same
    // name.
    fakes_.AddRecorder("wget");
    fakes_.AddRecorder("python3");
    dirs_.runner_dir = fakes_.MakeDir("runner");
    // The slash is required: ClaimPackagePath appends the file name directly to the directory
    // text.
    dirs_.package_dir = fakes_.MakeDir("pkg") + "/";
    // The job's progress lines are logged at debug level, so a higher level would leave only the
    // errors.
    logging::SetLevel(logging::Level::kDebug);
    logging::SetReportCaller(false);
    logging::SetSinkForTest(
        [this](std::string_view line) {
          // Keep "level=... msg=..." and drop the time, which no test can know.
          const std::size_t at = line.find("level=");
          // Steps log from pool threads while the test thread may read the list, so both sides
          // take the lock.
          std::lock_guard lock(mu_);
          // The extra -1 drops the line's last character, its terminator, so that lines compare
          // equal to the texts built by Debug and Error.
          lines_.emplace_back(line.substr(at, line.size() - at - 1));
        },
        false);
  }
  // The sink captures `this`, so it has to be removed before the fixture is destroyed.
  void TearDown() override { logging::SetSinkForTest(nullptr, false); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The space in the package name reveals an argument that gets split on its way to the runner.
  static models::MonkeyTask Task() {
    models::MonkeyTask task;
    task.Id = 7;
    task.PackageURL = "http://127.0.0.1:1/app.apk";
    task.PackageName = "com.example app";
    task.LaunchActivity = ".MainActivity";
    task.DeviceAmount = 2;
    task.RunTime = 600;
    return task;
  }

  // The runner's argument list for Task(); only the package path is chosen at run time.
  static std::vector<std::string> TaskArgv(const std::string& pkg) {
    return {"main_run.py", "-task_id",        "7",         "-pkg_path",     pkg,
            "-package",    "com.example app", "-activity", ".MainActivity", "-count",
            "2",           "-time",           "600"};
  }

  // The launch line the job logs for Task(): the directory, then the command as typed.
  std::string TaskLaunchLine(const std::string& pkg) const {
    // The log line joins the arguments with plain spaces and no quoting, so "com.example app"
    // looks like two words here although the runner receives it as one argument.
    return dirs_.runner_dir + " python3 main_run.py -task_id 7 -pkg_path " + pkg +
           " -package com.example app -activity .MainActivity -count 2 -time 600";
  }

  // Must stay declared before path_, whose initializer calls fakes_.Dir().
  FakePrograms fakes_;
  // Only the fakes are on PATH, so a missing fake is really missing.
  support::ScopedEnv path_{"PATH", fakes_.Dir()};
  JobDirs dirs_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RunnerJobTest, DownloadsThenRunsTheRunnerWithExactArguments) {
  const models::MonkeyTask task = Task();
  runAndroidMonkeyCmd(task, dirs_);

  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].program, "wget");
  ASSERT_EQ(calls[0].args.size(), 4u);
  const std::string pkg = calls[0].args[1];
  // The plain name without the "-7" suffix is expected, because the directory is new and no other
  // job can hold the same second.
  EXPECT_TRUE(std::regex_match(pkg, std::regex(dirs_.package_dir + "[1-9][0-9]*\\.apk"))) << pkg;
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-O", pkg, "--", task.PackageURL}));
  EXPECT_EQ(calls[1].program, "python3");
  EXPECT_EQ(calls[1].cwd, dirs_.runner_dir);
  EXPECT_EQ(calls[1].args, TaskArgv(pkg));

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         Debug("正在下载apk：" + task.PackageURL),
                         Debug("下载完毕，开始调用monkey服务，安装包路径" + pkg),
                         Debug(TaskLaunchLine(pkg)),
                     }));
  // ClaimPackagePath creates the file before wget starts, and the removal step runs only after an
  // error, so a successful download keeps it even when empty.
  EXPECT_TRUE(Exists(pkg)) << "the package file is left in place";
}

TEST_F(RunnerJobTest, OddTextsReachTheChildrenAsSingleArguments) {
  models::MonkeyTask task = Task();
  // The URL starts with "-e", which wget would read as an option if it did not follow "--".
  task.PackageURL = "-e robots=off http://x/;rm -rf /";
  task.PackageName = "com.a b'\"c;$(echo x)`id`|&";
  // An empty activity must still arrive as an argument of its own; if it were dropped, "-count"
  // would be taken as the activity.
  task.LaunchActivity = "";
  // Neither number is range-checked by the job: -1 and the largest 64-bit value go through
  // std::to_string unchanged.
  task.DeviceAmount = -1;
  task.RunTime = 9223372036854775807;
  runAndroidMonkeyCmd(task, dirs_);

  const auto wget = fakes_.CallsOf("wget");
  ASSERT_EQ(wget.size(), 1u);
  ASSERT_EQ(wget[0].args.size(), 4u);
  EXPECT_EQ(wget[0].args[2], "--");
  EXPECT_EQ(wget[0].args[3], task.PackageURL);
  const auto runner = fakes_.CallsOf("python3");
  ASSERT_EQ(runner.size(), 1u);
  EXPECT_EQ(runner[0].args,
            (std::vector<std::string>{"main_run.py", "-task_id", "7", "-pkg_path", wget[0].args[1],
                                      "-package", "com.a b'\"c;$(echo x)`id`|&", "-activity", "",
                                      "-count", "-1", "-time", "9223372036854775807"}));
}

TEST_F(RunnerJobTest, FailedDownloadIsLoggedAndTheRunnerStillStarts) {
  // Replaces the fake from SetUp with one that exits with 8. DownloadEnded logs the error and then
  // goes on to launch the runner with the same path.
  fakes_.AddRecorder("wget", 8);
  const models::MonkeyTask task = Task();
  runAndroidMonkeyCmd(task, dirs_);

  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string pkg = calls[0].args[1];
  EXPECT_EQ(calls[1].program, "python3");
  EXPECT_EQ(calls[1].args, TaskArgv(pkg));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         Debug("正在下载apk：" + task.PackageURL),
                         Error("exit status 8"),
                         Debug("下载完毕，开始调用monkey服务，安装包路径" + pkg),
                         Debug(TaskLaunchLine(pkg)),
                     }));
}

TEST_F(RunnerJobTest, AFailedDownloadRemovesOnlyAnEmptyPackageFile) {
  struct Case {
    std::string name;
    // The job calls wget with "-O" first, so "$2" in these scripts is the package path.
    std::string wget;  // shell code; empty: no wget at all
    bool kept;
  } cases[] = {
      {"fails before writing", "exit 8", false},
      {"missing", "", false},
      {"fails after writing", "printf partial >\"$2\"; exit 4", true},
      {"succeeds with nothing", "exit 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file kept by one case would make the next claim within the same second use the "-7" name
    // and would also upset the count of files left.
    std::filesystem::remove_all(dirs_.package_dir);
    std::filesystem::create_directory(dirs_.package_dir);
    // Clears the recorded calls, so that the runner count below covers the current case alone.
    std::filesystem::remove(fakes_.Dir() + "/calls.log");
    std::filesystem::remove(fakes_.Dir() + "/wget");
    if (!c.wget.empty()) fakes_.AddScript("wget", c.wget);
    const models::MonkeyTask task = Task();
    runAndroidMonkeyCmd(task, dirs_);

    const auto runner = fakes_.CallsOf("python3");
    ASSERT_EQ(runner.size(), 1u);
    // Index 4 is the value after "-pkg_path". It is read from the runner's call because the
    // "missing" case has no wget call to read it from.
    const std::string pkg = runner[0].args[4];
    EXPECT_EQ(pkg.rfind(dirs_.package_dir, 0), 0u) << pkg;
    EXPECT_EQ(Exists(pkg), c.kept) << pkg;
    // Counting the directory's entries also catches a file left under some other name.
    const auto left = std::distance(std::filesystem::directory_iterator(dirs_.package_dir),
                                    std::filesystem::directory_iterator());
    EXPECT_EQ(left, c.kept ? 1 : 0);
  }
}

enum class RunnerFault { kExitStatus, kKilled, kPython3Missing, kRunnerDirMissing };

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the enum's
// namespace.
void PrintTo(RunnerFault fault, std::ostream* os) {
  switch (fault) {
    case RunnerFault::kExitStatus:
      *os << "ExitStatus";
      return;
    case RunnerFault::kKilled:
      *os << "Killed";
      return;
    case RunnerFault::kPython3Missing:
      *os << "Python3Missing";
      return;
    case RunnerFault::kRunnerDirMissing:
      *os << "RunnerDirMissing";
      return;
  }
  *os << "RunnerFault " << static_cast<int>(fault);
}

// WithParamInterface adds the parameter to the existing fixture without deriving from
// ::testing::Test a second time.
class RunnerFailureTest : public RunnerJobTest,
                          public ::testing::WithParamInterface<RunnerFault> {};

TEST_P(RunnerFailureTest, IsLoggedAfterTheLaunchLine) {
  std::string want;
  // Stays 1 for faults in which the fake gets to run, and becomes 0 where the launch itself fails.
  std::size_t runner_calls = 1;
  switch (GetParam()) {
    case RunnerFault::kExitStatus:
      fakes_.AddRecorder("python3", 3);
      want = "exit status 3";
      break;
    case RunnerFault::kKilled:
      // "$$" is the script's own process id, so it kills itself and the wait reports a signal
      // instead of an exit status.
      fakes_.AddScript("python3", "kill -KILL $$");
      want = "signal: killed";
      break;
    case RunnerFault::kPython3Missing:
      std::filesystem::remove(fakes_.Dir() + "/python3");
      want = "exec: \"python3\": executable file not found in $PATH";
      runner_calls = 0;
      break;
    case RunnerFault::kRunnerDirMissing:
      // Only the runner is started in this directory, so the download before it still succeeds.
      dirs_.runner_dir = fakes_.Dir() + "/no-runner";
      want = "chdir " + dirs_.runner_dir + ": no such file or directory";
      runner_calls = 0;
      break;
  }
  const models::MonkeyTask task = Task();
  runAndroidMonkeyCmd(task, dirs_);

  const auto wget = fakes_.CallsOf("wget");
  ASSERT_EQ(wget.size(), 1u);
  const std::string pkg = wget[0].args[1];
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         Debug("正在下载apk：" + task.PackageURL),
                         Debug("下载完毕，开始调用monkey服务，安装包路径" + pkg),
                         Debug(TaskLaunchLine(pkg)),
                         Error(want),
                     }));
  EXPECT_EQ(fakes_.CallsOf("python3").size(), runner_calls);
}

INSTANTIATE_TEST_SUITE_P(Faults, RunnerFailureTest,
                         ::testing::Values(RunnerFault::kExitStatus, RunnerFault::kKilled,
                                           RunnerFault::kPython3Missing,
                                           RunnerFault::kRunnerDirMissing));

TEST_F(RunnerJobTest, MissingPackageDirectoryLeavesTheFailureToTheDownload) {
  dirs_.package_dir = fakes_.Dir() + "/no-pkg/";
  // Like the real tool: it cannot open its output file and fails.
  fakes_.AddScript("wget", "if ! (: >\"$2\") 2>/dev/null; then exit 1; fi");
  const models::MonkeyTask task = Task();
  runAndroidMonkeyCmd(task, dirs_);

  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string pkg = calls[0].args[1];
  // Creation fails here for a reason other than an existing file, so ClaimPackagePath returns the
  // plain name and does not try the one with the task id.
  EXPECT_TRUE(std::regex_match(pkg, std::regex(dirs_.package_dir + "[0-9]+\\.apk"))) << pkg;
  EXPECT_EQ(calls[1].args, TaskArgv(pkg));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], Error("exit status 1"));
}

TEST_F(RunnerJobTest, ParallelJobsNeverShareAPackageFile) {
  models::MonkeyTask a = Task();
  models::MonkeyTask b = Task();
  b.Id = 8;
  std::thread ta([&] { runAndroidMonkeyCmd(a, dirs_); });
  std::thread tb([&] { runAndroidMonkeyCmd(b, dirs_); });
  ta.join();
  tb.join();
  const auto wget = fakes_.CallsOf("wget");
  ASSERT_EQ(wget.size(), 2u);
  // Holds for any timing: within one second the later claim gets its task id as a suffix, and in
  // different seconds the plain names differ.
  EXPECT_NE(wget[0].args[1], wget[1].args[1]);
  EXPECT_EQ(fakes_.CallsOf("python3").size(), 2u);
}

TEST(ClaimPackagePathTest, SameSecondClaimsGetDistinctFiles) {
  FakePrograms scratch;
  const std::string dir = scratch.MakeDir("pkg") + "/";
  const std::string first = ClaimPackagePath(dir, 1654041600, 7);
  // The first claim holds "1654041600.apk", so task 8 gets "1654041600-8.apk"; one second later
  // the plain name is free again.
  const std::string second = ClaimPackagePath(dir, 1654041600, 8);
  const std::string next = ClaimPackagePath(dir, 1654041601, 9);
  EXPECT_EQ(first, dir + "1654041600.apk");
  EXPECT_EQ(second, dir + "1654041600-8.apk");
  EXPECT_EQ(next, dir + "1654041601.apk");
  EXPECT_TRUE(Exists(first));
  EXPECT_TRUE(Exists(second));

  const std::string missing = scratch.Dir() + "/none/";
  EXPECT_EQ(ClaimPackagePath(missing, 1654041600, 7), missing + "1654041600.apk");
  // Seconds are not range-checked, so a negative value simply appears in the name.
  EXPECT_EQ(ClaimPackagePath("/x/", -5, 7), "/x/-5.apk");
}

}  // namespace
}  // namespace monkey
