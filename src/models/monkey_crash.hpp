#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace models {

/// One device's row of a task's problem (table `monkey_task_crash`, key task + signature +
/// device): the occurrences of one signature on one device of a task.
struct MonkeyTaskCrash {
  std::int64_t TaskId = 0;
  std::string Signature;
  std::string Device;
  std::string PackageName;
  std::string Kind;  ///< "crash" or "anr"
  std::string Process;
  std::string Exception;
  std::string Title;
  std::int64_t Count = 0;
  std::int64_t FirstSeen = 0;  ///< unix seconds
  std::int64_t LastSeen = 0;   ///< unix seconds
  std::string Text;            ///< the block of the row's first occurrence, as stored
};

/// One problem of a package across its tasks (table `monkey_crash_problem`, key package +
/// signature).
struct MonkeyCrashProblem {
  std::string PackageName;
  std::string Signature;
  std::string Kind;
  std::string Process;
  std::string Exception;
  std::string Title;
  std::int64_t Tasks = 0;  ///< the tasks that had it
  std::int64_t Count = 0;  ///< occurrences in all of them
  std::int64_t FirstTaskId = 0;
  std::int64_t LastTaskId = 0;
  std::int64_t FirstSeen = 0;
  std::int64_t LastSeen = 0;
};

/// How many tasks of a package before a given one had a signature, and the first of them (0).
struct KnownIn {
  std::int64_t Tasks = 0;
  std::int64_t FirstTaskId = 0;
};

/// What a task's crash view is made from.
struct TaskCrashes {
  /// The task's device rows by signature, then first seen, then device; without their text.
  std::vector<MonkeyTaskCrash> rows;
  /// Each signature's stored text: that of its first row in that order.
  std::map<std::string, std::string> first_texts;
  /// Each signature's earlier tasks of the package; a signature no earlier task had is absent.
  std::map<std::string, KnownIn> known;
};

}  // namespace models
