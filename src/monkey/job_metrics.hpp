#pragma once

#include <string_view>

#include "platform/core/result.hpp"

namespace monkey {

/// The programs of a task job.
enum class JobProgram { kWget, kRunner };

/// How a program of a job ended, from the kind of the launcher's error: "exit_zero",
/// "exit_nonzero", "signal", "start_failed" (not found, chdir, fork/exec) or "wait_failed".
std::string_view StepOutcome(const core::Error& err);

/// Counts one program's end (`monkey_task_job_steps_total{program,outcome}`).
void CountJobStep(JobProgram program, const core::Error& err);

/// Held by a job for its life: counts it started (`monkey_task_jobs_started_total`) and running
/// (`monkey_task_jobs_running`) until it goes.
class JobCount {
 public:
  JobCount();
  ~JobCount();
  JobCount(const JobCount&) = delete;
  JobCount& operator=(const JobCount&) = delete;
};

}  // namespace monkey
