#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webhooks/hooks_file.hpp"

namespace webhooks {

/// The task as an event tells of it.
struct TaskFacts {
  std::int64_t id = 0;
  std::string package;
  std::string status;
  /// The run's verdict, when the service knows one.
  std::optional<std::string> outcome;
  std::int64_t crash_count = 0;
  std::string board;  ///< the task's link on the board
};

/// A problem new for its package, as problem.new tells of it.
struct ProblemFacts {
  std::string signature;
  std::string title;
  std::vector<std::string> frames;  ///< top first
  std::vector<std::string> devices;
};

/// One event for one hook.
struct Event {
  std::string delivery_id;
  std::string name;  ///< kTaskEnded or kProblemNew
  std::int64_t time = 0;  ///< Unix seconds
  TaskFacts task;
  std::optional<ProblemFacts> problem;
};

/// The body of a delivery in the hook's format: the delivery JSON
/// {"delivery","event","time","task":{...},"problem":{...}} or a chat tool's text message.
std::string Body(Format format, const Event& event);

/// The text line a chat message carries.
std::string ChatText(const Event& event);

/// The X-Monkey-Signature value: "sha256=" and the lower-case hex HMAC-SHA256 under the secret
/// of the timestamp's decimal text, ".", and the body's exact bytes.
std::string Signature(std::string_view secret, std::int64_t timestamp, std::string_view body);

/// True for a status that ends a task ("FINIASHED", "ERROR" or "CANCELLED").
bool EndsTask(std::string_view status);

/// The task's link on the board under the service's public URL: "<url>/board/#task-<id>".
std::string BoardLink(std::string_view public_url, std::int64_t task_id);

}  // namespace webhooks
