#include "monkey/job_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/process/process.hpp"

namespace {

TEST(JobStepOutcome, FromTheLauncherTexts) {
  struct Case {
    core::Error err;
    const char* outcome;
  };
  const Case cases[] = {
      {{}, "exit_zero"},
      {core::Error::Of("exit status 3"), "exit_nonzero"},
      {core::Error::Of("signal: killed"), "signal"},
      {core::Error::Of("signal: segmentation fault (core dumped)"), "signal"},
      {core::Error::Of("wait: no child processes"), "wait_failed"},
      {core::Error::Of("exec: \"wget\": executable file not found in $PATH"), "start_failed"},
      {core::Error::Of("chdir /home/app/fuzzbay: no such file or directory"), "start_failed"},
      {core::Error::Of("fork/exec /bin/x: permission denied"), "start_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(monkey::StepOutcome(c.err), c.outcome) << c.err.Text();
}

// The texts really come from the launcher: a program that fails and one that is not there.
TEST(JobStepOutcome, RealChildren) {
  EXPECT_EQ(monkey::StepOutcome(process::Run("false", {})), "exit_nonzero");
  EXPECT_EQ(monkey::StepOutcome(process::Run("true", {})), "exit_zero");
  EXPECT_EQ(monkey::StepOutcome(process::Run("/bin/sh", {"-c", "kill -9 $$"})), "signal");
  EXPECT_EQ(monkey::StepOutcome(process::Run("no-such-program-here", {})), "start_failed");
  EXPECT_EQ(monkey::StepOutcome(process::Run("true", {}, "/no/such/dir")), "start_failed");
}

}  // namespace
