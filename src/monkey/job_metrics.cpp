#include "monkey/job_metrics.hpp"

#include "platform/metrics/metrics.hpp"

namespace monkey {
namespace {

constexpr metrics::Desc kSteps{"task_job_steps_total",
                               "Programs of task jobs that ended, by program and outcome."};

// Registered at start-up, so that the figures show (as 0) before the first job.
metrics::Counter& jobs_started = metrics::Registry::Default().GetCounter(
    {"task_jobs_started_total", "Task jobs started (one per created task)."});
metrics::Gauge& jobs_running = metrics::Registry::Default().GetGauge(
    {"task_jobs_running", "Task jobs running now (download or runner)."});

}  // namespace

std::string_view StepOutcome(const core::Error& err) {
  if (!err) return "exit_zero";
  switch (err.Kind()) {
    case core::ErrorKind::kExitStatus:
      return "exit_nonzero";
    case core::ErrorKind::kSignal:
      return "signal";
    case core::ErrorKind::kWaitFailed:
      return "wait_failed";
    case core::ErrorKind::kStartFailed:
    // Kinds the launcher never gives: the program did not run to an end of its own either.
    case core::ErrorKind::kOther:
    case core::ErrorKind::kClientGone:
    case core::ErrorKind::kConnectionBroken:
    case core::ErrorKind::kUnexpectedEof:
    case core::ErrorKind::kTransactionAborted:
      return "start_failed";
  }
  return "start_failed";  // unreachable: every kind is named above, and the compiler checks it
}

void CountJobStep(JobProgram program, const core::Error& err) {
  const char* name = program == JobProgram::kWget ? "wget" : "runner";
  // Looked up on each call because the labels select the counter.
  metrics::Registry::Default()
      .GetCounter(kSteps, {{"program", name}, {"outcome", std::string(StepOutcome(err))}})
      .Add();
}

JobCount::JobCount() {
  jobs_started.Add();
  jobs_running.Add();
}

// Lowers only the gauge; the started total never goes down.
JobCount::~JobCount() { jobs_running.Sub(); }

}  // namespace monkey
