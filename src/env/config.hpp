#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace env {

/// The configured DSN, `user:password@tcp(host:port)/name?params`, from the environment:
/// MONKEY_DB_HOST (required), MONKEY_DB_PORT (3306), MONKEY_DB_USER (root),
/// MONKEY_DB_PASSWORD or else the first line of the file MONKEY_DB_PASSWORD_FILE (one is
/// required), MONKEY_DB_NAME (qa), MONKEY_DB_PARAMS ("charset=utf8&parseTime=true"; set but
/// empty means none). Empty host, port, user or name count as unset. Fails with a text naming
/// the missing variable or the unreadable file; the password never appears in it.
core::Result<std::string> ConfiguredDSN();

/// The longest host name and public address a scan stores.
inline constexpr std::size_t kHostMax = 191;
inline constexpr std::size_t kUrlMax = 1024;

/// What a host's device scan needs.
struct ScanSettings {
  std::chrono::seconds period{0};  ///< 0: no scan at all
  std::string adb = "adb";         ///< the adb program, looked up in PATH without "/"
  std::string lock_dir;            ///< the runner's lease directory
  std::string host;                ///< this host's name in the inventory
  std::string public_url;          ///< where clients reach this host's service
  /// A device gone for longer is deleted.
  std::int64_t gone_seconds = 7 * 86400;
  /// The most device rows kept per host.
  std::int64_t max_rows = 1024;
};

/// The scan's settings from the environment: MONKEY_DEVICE_SCAN_SECONDS (strict decimal, 0 to
/// 86400; unset or empty: 0), MONKEY_RUNNER_ADB (adb), MONKEY_RUNNER_LOCK_DIR (as the runner's
/// default), MONKEY_HOST_NAME (the host name), MONKEY_PUBLIC_URL (http://<host>:<port>, the
/// port that of `listen_address`, ":6364" for the service), MONKEY_DEVICE_GONE_SECONDS (1 to
/// 2147483647; 604800) and MONKEY_DEVICE_MAX_ROWS (1 to 100000; 1024). Host and address are
/// kept plain (printable ASCII) and bounded. Fails with a text naming the variable when a number
/// is malformed.
core::Result<ScanSettings> ScanSettingsFromEnv(std::string_view listen_address);

/// The default memory limit of parsed mapping files kept for retrace.
inline constexpr std::size_t kRetraceCacheMiBDefault = 512;

/// The memory limit of parsed mapping files, in bytes, from MONKEY_RETRACE_CACHE_MIB (strict
/// decimal, 1 to 65536 MiB; unset or empty: 512). Fails with a text naming the variable.
core::Result<std::size_t> RetraceCacheBytes();

/// What one task may store of crash reports.
struct CrashLimits {
  std::int64_t max_problems = 200;  ///< distinct signatures per task
  std::int64_t max_devices = 64;    ///< devices per problem of a task
};

/// The crash limits from MONKEY_CRASH_MAX_PROBLEMS and MONKEY_CRASH_MAX_DEVICES (strict
/// decimals from 1 to 100000; unset or empty: the defaults). Fails with a text naming the
/// variable.
core::Result<CrashLimits> CrashLimitsFromEnv();

/// The runner's default lease directory: $RUNTIME_DIRECTORY's first entry + "/device-locks"
/// under systemd, else /tmp/monkey-runner-locks-<uid>.
std::string DefaultLockDir();

}  // namespace env
