#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

/// The service executable run as a child process, standard output and error captured in files.
class ServiceProcess {
 public:
  /// Starts `program` with args; env entries override (or, with std::nullopt, remove) variables
  /// of the test's own environment.
  ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env);
  ~ServiceProcess();  // kills the child if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  /// Waits for the child to end; its exit status, or -1 when it did not end within the time
  /// (or 128 + signal when a signal ended it).
  int Wait(int timeout_ms = 20000);
  /// Waits until something accepts TCP connections on 127.0.0.1:port while the child runs.
  bool WaitListening(int port, int timeout_ms = 20000);
  /// Sends SIGTERM and waits (SIGKILL after 5 s).
  void Stop();
  /// Sends a signal without waiting.
  void Signal(int signal_number);
  /// The child's process id while it runs (not yet waited for), else -1.
  pid_t Pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
};

/// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace support
