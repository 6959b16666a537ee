#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/process/process.hpp"
#include "platform/web/engine.hpp"

namespace devices {

struct AdbList;

/// The service's port, as the default public address names it.
inline constexpr int kServicePort = 6364;
/// The most bytes of adb's output read; the rest is ignored.
inline constexpr std::size_t kOutputMax = 1 << 20;
/// The longest host name and public address stored.
inline constexpr std::size_t kHostMax = 191;
inline constexpr std::size_t kUrlMax = 1024;

/// What a host's scan needs.
struct ScanSettings {
  std::chrono::seconds period{0};  ///< 0: no scan at all
  std::string adb = "adb";         ///< the adb program, looked up in PATH without "/"
  std::string lock_dir;            ///< the runner's lease directory
  std::string host;                ///< this host's name in the inventory
  std::string public_url;          ///< where clients reach this host's service
};

/// The settings from the environment: MONKEY_DEVICE_SCAN_SECONDS (strict decimal, 0 to 86400;
/// unset or empty: 0), MONKEY_RUNNER_ADB (adb), MONKEY_RUNNER_LOCK_DIR (as the runner's
/// default), MONKEY_HOST_NAME (the host name), MONKEY_PUBLIC_URL (http://<host>:6364). Fails
/// with a text naming the variable when the period is malformed.
core::Result<ScanSettings> ScanSettingsFromEnv();

/// The runner's default lease directory: $RUNTIME_DIRECTORY's first entry + "/device-locks"
/// under systemd, else /tmp/monkey-runner-locks-<uid>.
std::string DefaultLockDir();

/// A lease file's name for a serial, as the runner makes it: bytes other than letters, digits
/// and "_.-~" as %XX (upper-case hex), then ".lock".
std::string LeaseFileName(std::string_view serial);

/// Who holds a lease.
struct Holder {
  std::int64_t task_id = 0;  ///< -1 when the lock is held but its file names no task
  std::int64_t pid = 0;
};

/// The holder a lease file names: "task_id=<id> pid=<pid>" (or the older "task <id> pid
/// <pid>"); nullopt for anything else.
std::optional<Holder> ParseHolderLine(std::string_view content);

/// A held flock as /proc/locks lists it: device numbers, inode and the holder's pid.
struct HeldLock {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
  std::int64_t pid = 0;
};

/// The granted FLOCK entries of a /proc/locks text (waiters, "->", are left out).
std::vector<HeldLock> ParseProcLocks(std::string_view text);

/// The holder of each serial's lease in `lock_dir`: {0, 0} when it is free or has no file. A
/// lease counts as held when /proc/locks lists a flock on its file (the text is given, so that
/// the kernel's list is read once per scan). Reading the list never takes a lock itself, so a
/// runner taking a lease at the same moment is never turned away by a scan.
std::vector<Holder> LeaseHolders(const std::string& lock_dir,
                                 const std::vector<std::string>& serials,
                                 std::string_view proc_locks);

/// The scan of this host on a timer of the service's loop. Each tick starts `adb devices -l`
/// through the launcher (no shell; output into a memory file), and the child's end is watched
/// without a thread waiting; the rest (parsing, leases, the database) runs on the pool. A scan
/// still running at the next tick is ended (adb gets one period, and is killed after it) and
/// counted as failed; ticks meanwhile start nothing. A failed scan is counted and logged (a
/// streak of the same failure once), and the stored inventory stays as the last good scan left
/// it.
class Scanner : public std::enable_shared_from_this<Scanner> {
 public:
  explicit Scanner(ScanSettings settings);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  /// Registers the ticks on the engine (before it serves). Does nothing for a period of 0.
  static std::shared_ptr<Scanner> Start(web::Engine& engine, ScanSettings settings);

  /// One tick, from the loop (tests call it directly).
  void Tick();
  /// No more scans; waits until the scan in flight, if any, has finished.
  void Stop();
  /// Scans finished so far (successful or not).
  std::uint64_t Finished() const;

 private:
  void Ended();
  void Finish(core::Error err, const std::string& output, std::chrono::steady_clock::time_point t0);
  // Parses, stores and reports one scan's outcome.
  void Conclude(core::Error err, const std::string& output);
  void Store(const AdbList& list, core::Error& err);

  const ScanSettings settings_;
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
