#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

/// `s` in single quotes for /bin/sh: nothing inside is special except the quote itself.
std::string ShellQuote(const std::string& s);

/// One recorded call of a fake program.
struct FakeCall {
  std::string program;            // the fake's file name
  std::string cwd;                // its physical working directory
  std::vector<std::string> args;  // the arguments after argv[0]
};

/// A scratch directory of fake programs (shell scripts), removed with everything in it when the
/// object goes. Each fake appends its name, working directory and arguments to a log file, NUL
/// separated so that any argument survives, then does its own work. The log is the file named by
/// the environment variable MONKEY_FAKE_LOG when the fake runs, else Dir() + "/calls.log".
/// Construction throws when the directory cannot be made (a broken test host).
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  /// The directory to put first in PATH.
  const std::string& Dir() const { return dir_; }

  /// Writes a fake `name` that records its call and exits with `exit_status`.
  void AddRecorder(const std::string& name, int exit_status = 0);

  /// Writes a fake `name` that records its call and then runs `body` as /bin/sh code (with the
  /// call's arguments as "$@").
  void AddScript(const std::string& name, const std::string& body);

  /// Writes a file `name` in Dir() with the given bytes and mode (for odd programs).
  void AddFile(const std::string& name, const std::string& content, unsigned mode);

  /// Makes (and returns the path of) a fresh subdirectory of Dir().
  std::string MakeDir(const std::string& name) const;

  /// Every call recorded in the default log so far, in order.
  std::vector<FakeCall> Calls() const;

  /// The calls of one fake, in order.
  std::vector<FakeCall> CallsOf(std::string_view program) const;

 private:
  std::string dir_;
};

/// Sets an environment variable (or unsets it, for nullopt) for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// PATH with `dir` put in front of the current value, for the object's life.
class PathPrepend : public ScopedEnv {
 public:
  explicit PathPrepend(const std::string& dir);
};

}  // namespace support
