#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "models/monkey_task.hpp"
#include "platform/core/result.hpp"

namespace monkey {

/// The runner tool's working directory; main_run.py lies in it.
inline constexpr std::string_view kRunnerDir = "/home/app/fuzzbay";
/// Where downloaded package files go (the directory is never created or cleaned by the
/// service).
inline constexpr std::string_view kPackageDir = "/home/tmp/pkg/";

/// The variable that gives a runner the token it reports its task with.
inline constexpr std::string_view kRunnerTokenVariable = "MONKEY_RUNNER_TOKEN";

/// The directories a runner job works with; tests point them elsewhere.
struct JobDirs {
  std::string runner_dir{kRunnerDir};
  std::string package_dir{kPackageDir};  // ends with "/": file names are appended directly
  /// The token of a task's runner, given to it in kRunnerTokenVariable; unset while tokens are
  /// off, and the runner's environment is then the service's own.
  std::function<std::string(std::int64_t task_id)> runner_token;
  /// Called on a pool thread when a task's runner ended with an exit status other than 0 or
  /// by a signal (`err` says which); unset, such an end is only logged.
  std::function<void(std::int64_t task_id, const core::Error& err)> runner_failed;
};

/// The background job for one stored task (its own copy): downloads the package with wget, then
/// runs the runner tool with python3 in the runner directory and waits for it. Failures only
/// show as error lines in the log; a failed download that left the package file empty removes
/// it. Never throws.
void runAndroidMonkeyCmd(models::MonkeyTask task, const JobDirs& dirs = {});

/// The same job, started without waiting for it: its steps run on the shared pool, and while a
/// child runs no thread waits for it (the child's end is watched). Never throws.
void StartAndroidMonkeyJob(models::MonkeyTask task, const JobDirs& dirs = {});

/// The package file path for a job: "<dir><unix seconds>.apk", claimed by exclusive creation of
/// an empty file; when another job of the same second holds it, "<dir><seconds>-<task id>.apk".
/// When nothing can be created (say, the directory is missing) the plain name is returned and the
/// download reports the failure.
std::string ClaimPackagePath(const std::string& package_dir, std::int64_t unix_seconds,
                             std::int64_t task_id);

}  // namespace monkey
