#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/outbound/post.hpp"

namespace webhooks {

/// The events a hook may ask for.
inline constexpr std::string_view kTaskEnded = "task.ended";
inline constexpr std::string_view kProblemNew = "problem.new";

/// The shape of a hook's bodies: the delivery JSON, or a chat tool's plain-text message.
enum class Format { kJson, kSlack, kFeishu, kDingtalk, kWecom };

/// The shortest secret a hook takes.
inline constexpr std::size_t kMinSecretLength = 16;

/// One line of the hooks file.
struct Hook {
  std::string name;
  std::string url_text;
  outbound::Url url;
  std::string secret;
  bool task_ended = false;
  bool problem_new = false;
  /// Only this package's events, when set.
  std::optional<std::string> package;
  Format format = Format::kJson;

  /// True when the hook asks for the event of this package.
  bool Wants(std::string_view event, std::string_view package_name) const;
};

/// Reads a hooks file's text: lines
/// "hook NAME URL secret=SECRET events=task.ended,problem.new [package=PACKAGE] [format=F]",
/// "#" comments and blank lines. Fails on the first bad line with "line N: <what is wrong>",
/// which never repeats a secret or a URL (a chat tool's URL is a secret of its own).
core::Result<std::vector<Hook>> ParseHooks(std::string_view text);

/// Reads and parses the file at `path`: a file of secrets (mode 600), as the token file.
core::Result<std::vector<Hook>> LoadHooks(const std::string& path);

/// The format's name as the file writes it.
std::string_view FormatName(Format format);

}  // namespace webhooks
