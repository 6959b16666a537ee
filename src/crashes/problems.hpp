#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/monkey_crash.hpp"

namespace crashes {

/// Frames a problem of the task view shows beside its text.
inline constexpr std::size_t kShownFrames = 5;

/// One problem of a task's view: one signature with its devices.
struct TaskProblem {
  /// The signature's device rows, first seen first; the first names the problem (kind,
  /// exception, title, process).
  std::vector<models::MonkeyTaskCrash> devices;
  std::int64_t count = 0;  ///< the devices' counts summed
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::string text;                 ///< the stored text of the first device row
  std::vector<std::string> frames;  ///< the text's top frames (at most kShownFrames)
  models::KnownIn known;
  /// For a retraced text: the block as received (`text` is the retraced one).
  std::string raw_text;
  /// The mapping that retraced the text (version code and hash), when one did.
  std::optional<std::pair<std::int64_t, std::string>> mapping;
  /// True when the frames look obfuscated and no mapping retraced them.
  bool obfuscated = false;
};

/// The task's problems, most frequent first (equal counts by signature): the rows (as
/// ReadTaskCrashes orders them) grouped by signature, each with its text, the text's top frames
/// and its earlier tasks.
std::vector<TaskProblem> GroupProblems(models::TaskCrashes crashes);

/// The view's answer data: [{"signature","kind","exception","title","process","count",
/// "first_seen","last_seen","devices":[{"device","count","first_seen","last_seen"}],"text",
/// "frames","known","known_first_task_id"}].
std::string TaskProblemsJson(const std::vector<TaskProblem>& problems);

}  // namespace crashes
