#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace process {

/// Finds a program in the directories of PATH: the first entry holding a non-directory file of
/// that name with any execute bit wins; an empty entry stands for the current directory. A name
/// containing "/" is checked as given. Fails with `exec: "<name>": executable file not found in
/// $PATH` (or, for a name with "/", `exec: "<name>": <reason>`).
core::Result<std::string> LookPath(std::string_view name);

/// Runs a program without a shell and waits for it, without a time limit. A name without "/" is
/// looked up with LookPath. `dir` is the working directory (empty: the caller's). Standard input,
/// output and error are the null device; the environment is inherited; no other descriptor is.
/// Fails with LookPath's text, "chdir <dir>: <reason>" (`dir` missing or not inspectable),
/// "fork/exec <path>: <reason>" (any other start failure, entering `dir` included),
/// "exit status <n>" or "signal: <name>" (+ " (core dumped)").
core::Error Run(std::string_view program, const std::vector<std::string>& args,
                const std::string& dir = "");

/// The lower-case name of a signal ("killed", "segmentation fault"), or "signal <n>".
std::string SignalName(int sig);

}  // namespace process
