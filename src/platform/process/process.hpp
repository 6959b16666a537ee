#pragma once

#include <sys/types.h>

#include <cstddef>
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

/// A started child process: its pid and, where the kernel gives one, a close-on-exec pidfd that
/// becomes readable when the child ends (-1 otherwise).
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

/// Variables a child gets beside (or, for the same name, instead of) the inherited environment:
/// "NAME=value" entries.
using EnvAdditions = std::vector<std::string>;

/// Starts a program as Run does, without waiting for it; `env` adds to the child's environment.
/// Fails with Run's start texts (LookPath's, "chdir ...", "fork/exec ..."). The child must be
/// reaped with Wait.
core::Result<Child> Start(std::string_view program, const std::vector<std::string>& args,
                          const std::string& dir = "", const EnvAdditions& env = {});

/// A memory file for a child's output (StartWithOutput) that can never hold more than `cap`
/// bytes: sized to `cap` and sealed against growing, so that a write past it fails in the
/// child and unwritten pages take no memory. Close-on-exec. Fails with the call's errno text.
core::Result<int> CappedOutputFile(std::size_t cap, const char* name);

/// What the child wrote to a CappedOutputFile of `cap`: the bytes before the shared file
/// offset, at most `cap`.
std::string ReadCappedOutput(int fd, std::size_t cap);

/// Starts a program as Start does, with its standard output and error on `output_fd` (a
/// descriptor above 2 that stays the caller's; the child gets its own copy) instead of the null
/// device. A regular or memory file there lets the caller read everything once the child ended,
/// without draining a pipe while it runs (and without waiting for grandchildren that keep one).
core::Result<Child> StartWithOutput(std::string_view program, const std::vector<std::string>& args,
                                    int output_fd, const std::string& dir = "");

/// Sends `sig` to a started child that has not been waited for yet (through its pidfd where it
/// has one, so that a reused pid is never hit). Fails with "kill: <reason>".
core::Error Signal(const Child& child, int sig);

/// Waits for a started child to end and reaps it (closing its pidfd); the outcome as Run reports
/// it: no error, "exit status <n>", "signal: <name>" (+ " (core dumped)") or "wait: <reason>", of
/// the kinds kExitStatus, kSignal and kWaitFailed; a start failure is of kind kStartFailed.
core::Error Wait(const Child& child);

/// The lower-case name of a signal ("killed", "segmentation fault"), or "signal <n>".
std::string SignalName(int sig);

}  // namespace process
