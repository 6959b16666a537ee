#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer.hpp"
#include "dbsql/outcome.hpp"
#include "platform/core/result.hpp"
#include "platform/web/context.hpp"

namespace monkey {

/// The words of a task's outcome, kept apart from its status.
inline constexpr std::string_view kResults[] = {"passed", "failed", "incomplete", "cancelled",
                                                "error"};
/// The words of one device's outcome.
inline constexpr std::string_view kDeviceOutcomes[] = {"ok", "crashed", "incomplete", "lost"};

/// The status a cancelled task ends with.
inline constexpr std::string_view kCancelledStatus = "CANCELLED";

/// Whether a status ends a task: FINIASHED, ERROR or CANCELLED.
bool IsTerminalStatus(std::string_view status);

/// What one device ran, across the rounds of a task.
struct DeviceFigures {
  std::string serial;
  std::string outcome;  ///< one of kDeviceOutcomes
  std::int64_t rounds = 0;
  std::int64_t rounds_complete = 0;
  std::int64_t events_requested = 0;
  std::int64_t events_injected = 0;
  std::int64_t monkey_seconds = 0;
};

/// The most devices one outcome may list, and the longest reason in bytes.
inline constexpr std::size_t kMaxOutcomeDevices = 1000;
inline constexpr std::size_t kMaxReason = 1024;

/// Reads the "devices" field: one line per device, "<serial> <outcome> <rounds>
/// <rounds_complete> <events_requested> <events_injected> <monkey_seconds>", fields apart by
/// one blank, numbers strict decimals from 0, a serial of 1 to 255 printable ASCII characters
/// without blanks; an empty text lists none. Fails with "devices error: ..." naming the line.
core::Result<std::vector<DeviceFigures>> ParseDeviceLines(std::string_view text);

/// The devices' normalized lines, as ParseDeviceLines reads them.
std::string DeviceLines(const std::vector<DeviceFigures>& devices);

/// A posted outcome.
struct OutcomePost {
  std::string result;
  std::string reason;
  bool simulated = false;
  std::vector<DeviceFigures> devices;
  /// Unix milliseconds at which the runner's last device stopped after a cancel; 0 unknown.
  std::int64_t stopped_ms = 0;
};

/// Reads the outcome form through `field` (a form lookup): nullopt when it has no "result"
/// (a runner's look at its cancel request); fails with "result error: ...", "reason error:
/// ...", "simulated error: 0 or 1", "stopped_ms error" or ParseDeviceLines' text.
core::Result<std::optional<OutcomePost>> ReadOutcomeForm(
    const std::function<std::optional<std::string>(std::string_view)>& field);

/// The host whose silence a running task's outcome tells, or nullopt.
struct Silence {
  std::string host;
  std::int64_t last_scan = 0;
};

/// The detail's "outcome" object: {"result" (null until posted),"reason","simulated",
/// "devices":[{"serial","outcome","rounds","rounds_complete","events_requested",
/// "events_injected","monkey_seconds"}],"cancel_requested","host_silent"}. A task of a silent
/// host without a posted result says so in its reason.
std::string OutcomeJson(const models::MonkeyTaskOutcome& stored, const std::optional<Silence>& silence);

/// The task object `task_json` with `"outcome":<outcome_json>` as its last key.
std::string WithOutcome(std::string_view task_json, std::string_view outcome_json);

/// One line on why a runner's end is the task's last word: "the runner ended without a final
/// status: <the launcher's text>".
std::string RunnerEndReason(const core::Error& err);

/// POST /api/monkey/v1/task/outcome: stores a runner's outcome of its task (task_id, result,
/// reason, simulated, devices, stopped_ms); with task_id alone it stores nothing. Either way
/// the answer's data is {"task_id","cancel_requested"}, which is how a runner learns that its
/// task was cancelled.
api::Result<api::Answer> PostOutcome(web::Context& c, api::Connection& db);

/// POST /api/monkey/v1/task/cancel: records a cancel request of a task that has not ended
/// (code 500 "task already ended" for one that has; a repeat is harmless) and answers at once
/// with {"task_id","cancel_requested":true}. The task's runner, wherever it runs, sees it at
/// its next look.
api::Result<api::Answer> CancelTask(web::Context& c, api::Connection& db);

/// The task's "outcome" object for GET /api/monkey/v1/task/detail?task_id=N&outcome=1 (with a
/// null result while nothing is stored); `terminal` skips the look for a silent host.
core::Result<std::string> DetailOutcome(dbsql::Conn& conn, std::int64_t task_id, bool terminal);

/// The service's last word for a runner it started that ended with a failure (an exit status
/// or a signal): when the task has no terminal status, it gets ERROR (CANCELLED when a cancel
/// was requested) through the status post's statements, and the outcome error (cancelled) with
/// the reason. Runs the database work on the calling thread; never throws.
void RecordRunnerEnd(std::int64_t task_id, const core::Error& err);

}  // namespace monkey
