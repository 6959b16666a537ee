#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "env/config.hpp"
#include "platform/core/result.hpp"
#include "platform/process/process.hpp"
#include "platform/web/engine.hpp"

namespace devices {

struct AdbList;

/// The most bytes of adb's output kept: its output file is sealed at this size, and what adb
/// writes beyond fails in adb.
inline constexpr std::size_t kOutputMax = 1 << 20;

/// The scan of this host on a timer of the service's loop. Each tick starts `adb devices -l`
/// through the launcher (no shell; output into a memory file), and the child's end is watched
/// without a thread waiting; the rest (parsing, leases, the database) runs on the pool. A scan
/// still running at the next tick is ended (adb gets one period, and is killed after it) and
/// counted as failed; ticks meanwhile start nothing. A failed scan is counted and logged (a
/// streak of the same failure once), and the stored inventory stays as the last good scan left
/// it.
class Scanner : public std::enable_shared_from_this<Scanner> {
 public:
  explicit Scanner(env::ScanSettings settings);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  /// Registers the ticks on the engine (before it serves). Does nothing for a period of 0.
  static std::shared_ptr<Scanner> Start(web::Engine& engine, env::ScanSettings settings);

  /// One tick, from the loop (tests call it directly).
  void Tick();
  /// No more scans; waits until the scan in flight, if any, has finished.
  void Stop();
  /// Scans finished so far (successful or not).
  std::uint64_t Finished() const;

 private:
  // With mu_ held: starts adb with its output into a memory file.
  core::Error StartAdb();
  void Ended();
  void Finish(core::Error err, const std::string& output, std::chrono::steady_clock::time_point t0);
  // Parses, stores and reports one scan's outcome.
  void Conclude(core::Error err, const std::string& output);
  // Stores a good scan's devices with their leases' holders.
  core::Error Store(const AdbList& list);

  const env::ScanSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;
  bool in_flight_ = false;
  bool child_running_ = false;
  bool killed_ = false;
  bool tables_ready_ = false;  // only touched by the scan in flight
  std::string last_failure_;   // likewise: the last failure's text, empty after a success
  process::Child child_;
  int output_fd_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t finished_ = 0;
};

}  // namespace devices
