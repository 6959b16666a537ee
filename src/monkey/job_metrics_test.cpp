#include "monkey/job_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/process/process.hpp"

namespace {

// The outcome follows the error's kind, whatever its text says.
TEST(JobStepOutcome, FromTheLauncherKinds) {
  using core::ErrorKind;
  struct Case {
    core::Error err;
    const char* outcome;
  };
  const Case cases[] = {
      {{}, "exit_zero"},
      {core::Error::Of("exit status 3", ErrorKind::kExitStatus), "exit_nonzero"},
      {core::Error::Of("signal: killed", ErrorKind::kSignal), "signal"},
      {core::Error::Of("signal: segmentation fault (core dumped)", ErrorKind::kSignal), "signal"},
      {core::Error::Of("wait: no child processes", ErrorKind::kWaitFailed), "wait_failed"},
      {core::Error::Of("exec: \"wget\": executable file not found in $PATH",
                       ErrorKind::kStartFailed),
       "start_failed"},
      {core::Error::Of("chdir /home/app/fuzzbay: no such file or directory",
                       ErrorKind::kStartFailed),
       "start_failed"},
      {core::Error::Of("fork/exec /bin/x: permission denied", ErrorKind::kStartFailed),
       "start_failed"},
      {core::Error::Of("fork/exec /bin/x: permission denied"), "start_failed"},
      {core::Error::Of("the child was reworded", ErrorKind::kExitStatus), "exit_nonzero"},
      {core::Error::Of("exit status 3"), "start_failed"},  // a text alone is not a kind
  };
  for (const Case& c : cases) EXPECT_EQ(monkey::StepOutcome(c.err), c.outcome) << c.err.Text();
}

// The kinds really come from the launcher, with its texts unchanged.
TEST(JobStepOutcome, RealChildren) {
  EXPECT_EQ(monkey::StepOutcome(process::Run("false", {})), "exit_nonzero");
  EXPECT_EQ(monkey::StepOutcome(process::Run("true", {})), "exit_zero");
  EXPECT_EQ(monkey::StepOutcome(process::Run("/bin/sh", {"-c", "kill -9 $$"})), "signal");
  EXPECT_EQ(monkey::StepOutcome(process::Run("no-such-program-here", {})), "start_failed");
  EXPECT_EQ(monkey::StepOutcome(process::Run("true", {}, "/no/such/dir")), "start_failed");
  EXPECT_EQ(process::Run("no-such-program-here", {}).Kind(), core::ErrorKind::kStartFailed);
  EXPECT_EQ(process::Run("true", {}, "/no/such/dir").Kind(), core::ErrorKind::kStartFailed);
  EXPECT_EQ(process::Run("/bin/sh", {"-c", "exit 7"}).Text(), "exit status 7");
  EXPECT_EQ(process::Run("/bin/sh", {"-c", "kill -9 $$"}).Text(), "signal: killed");
}

}  // namespace
