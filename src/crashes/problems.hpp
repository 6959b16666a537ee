#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbsql/replay.hpp"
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
  std::string text;                 ///< the head of the first device row's stored text
  std::vector<std::string> frames;  ///< the text's top frames (at most kShownFrames)
  models::KnownIn known;
  /// Where each device row's first seeded report stood in its run, by the rows' order; nullopt
  /// for a row whose reports carried no seed.
  std::vector<std::optional<dbsql::Occurrence>> occurrences;
  /// The signature's last ended replay, if any.
  std::optional<dbsql::Replay> replay;
  /// The mapping that retraced the text (version code and hash), when one did.
  std::optional<std::pair<std::int64_t, std::string>> mapping;
  /// True when the frames look obfuscated and no mapping retraced them.
  bool obfuscated = false;
};

/// The runs behind a task's problems, each read in one batch: its occurrences (without their
/// evidence) and its ended replays.
struct ProblemRuns {
  std::vector<dbsql::Occurrence> occurrences;
  std::vector<dbsql::Replay> replays;
};

/// The task's problems, most frequent first (equal counts by signature): the rows (as
/// ReadTaskCrashes orders them) grouped by signature, each with its text, the text's top frames
/// and its earlier tasks, and from `runs` each device's occurrence and the signature's replay.
std::vector<TaskProblem> GroupProblems(models::TaskCrashes crashes, ProblemRuns runs = {});

/// The view's answer data: [{"signature","kind","exception","title","process","count",
/// "first_seen","last_seen","devices":[{"device","count","first_seen","last_seen"}],
/// "frames","known","known_first_task_id"}], with "mapping":{"version_code","sha256"} when a
/// mapping retraced the text and "obfuscated":true when its frames look obfuscated without one;
/// the whole text is read on its own. A device entry with an occurrence adds its run's fields
/// (see WriteOccurrence), a problem with a replay its "replay" and, when it reproduced nothing,
/// "flaky": true.
std::string TaskProblemsJson(const std::vector<TaskProblem>& problems);

/// A problem's place in the view's order, "<count>:<signature>", for the next page's cursor.
std::string ProblemCursor(const TaskProblem& problem);

/// The problems after `cursor` (a ProblemCursor; "" from the start), at most `limit`, in the
/// view's order; `next` is the last one's cursor when more follow, else "". False when the
/// cursor is malformed.
struct ProblemPage {
  std::vector<TaskProblem> problems;
  std::string next;
};
bool PageProblems(std::vector<TaskProblem> all, std::string_view cursor, std::size_t limit,
                  ProblemPage& page);

}  // namespace crashes
