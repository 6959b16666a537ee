#pragma once

#include <cstdint>
#include <string>

namespace models {

/// A task's outcome and cancel request beside its record (table `monkey_task_outcome`, one row
/// per task, created by its first write).
struct MonkeyTaskOutcome {
  std::int64_t TaskId = 0;
  /// passed, failed, incomplete, cancelled or error; empty until one is posted.
  std::string Result;
  std::string Reason;
  bool Simulated = false;
  /// The devices' figures, one normalized line per device (see monkey::ParseDeviceLines).
  std::string Devices;
  /// Unix milliseconds of the first cancel request; 0 when none.
  std::int64_t CancelRequestedMs = 0;
  /// Unix seconds of the result's post; 0 until one is posted.
  std::int64_t Posted = 0;
};

}  // namespace models
