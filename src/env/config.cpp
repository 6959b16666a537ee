/*
 * Turns environment variables into settings for the database, the device scan, the retrace cache
 * and the crash limits. Get tells an unset variable from an empty one, GetOr takes both as absent,
 * and Bounded adds a strict range check. A malformed number gives an error that names the variable
 * rather than a quiet default, so callers must test the result first. Each call reads the
 * environment anew.
 */
#include "env/config.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/text/ascii.hpp"
#include "platform/text/number.hpp"

namespace env {
namespace {

// Copies the value, because the pointer from getenv may not survive a later change to the
// environment.
std::optional<std::string> Get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The variable's value; the fallback when it is unset or empty.
std::string GetOr(const char* name, std::string fallback) {
  auto value = Get(name);
  return value && !value->empty() ? *value : std::move(fallback);
}

// The error text in ScanSettingsFromEnv spells this number out, so the two must change together.
constexpr std::int64_t kPeriodMax = 86400;

std::string HostName() {
  std::array<char, 256> name{};
  // A cut-off name may come without its ending zero; the last byte, kept out of the call, supplies
  // it.
  if (::gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

core::Result<std::string> Password() {
  // A variable that is set wins even when empty: that is an empty password, and the file is not
  // consulted.
  if (auto value = Get("MONKEY_DB_PASSWORD")) return *value;
  auto file = Get("MONKEY_DB_PASSWORD_FILE");
  if (!file || file->empty()) {
    return core::Result<std::string>::Fail(
        "database password not configured: set MONKEY_DB_PASSWORD or MONKEY_DB_PASSWORD_FILE");
  }
  std::ifstream in(*file);
  std::string line;
  // An empty file fails here, while a blank first line is read as an empty password.
  if (!in || !std::getline(in, line)) {
    return core::Result<std::string>::Fail(
        "cannot read the database password from MONKEY_DB_PASSWORD_FILE " + *file);
  }
  // A file with CRLF line ends would otherwise add the carriage return to the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A strict decimal from `low` to `high` in the variable; `fallback` when unset or empty.
core::Result<std::int64_t> Bounded(const char* name, std::int64_t low, std::int64_t high,
                                   std::int64_t fallback) {
  // The fallback passes through the same parse and range check, so it must lie within the bounds
  // itself.
  const std::string value = GetOr(name, std::to_string(fallback));
  const auto n = text::ParseDecimal(value);
  if (!n || *n < low || *n > high) {
    return core::Result<std::int64_t>::Fail(std::string(name) + " must be a whole number from " +
                                            std::to_string(low) + " to " + std::to_string(high) +
                                            ", not \"" + text::Plain(value, 64) + "\"");
  }
  return *n;
}

}  // namespace

core::Result<std::string> ConfiguredDSN() {
  auto host = Get("MONKEY_DB_HOST");
  if (!host || host->empty()) {
    return core::Result<std::string>::Fail("database host not configured: set MONKEY_DB_HOST");
  }
  auto password = Password();
  if (!password) return password.error();
  // With host "db" and the other variables unset, the text after the password is
  // "@tcp(db:3306)/qa?charset=utf8&parseTime=true".
  std::string dsn = GetOr("MONKEY_DB_USER", "root") + ":" + *password + "@tcp(" + *host + ":" +
                    GetOr("MONKEY_DB_PORT", "3306") + ")/" + GetOr("MONKEY_DB_NAME", "qa");
  // Get rather than GetOr, so that setting the variable to nothing drops the parameters instead of
  // bringing the default back.
  std::string params = Get("MONKEY_DB_PARAMS").value_or("charset=utf8&parseTime=true");
  if (!params.empty()) dsn += "?" + params;
  return dsn;
}

core::Result<ScanSettings> ScanSettingsFromEnv(std::string_view listen_address) {
  ScanSettings s;
  const std::string period = GetOr("MONKEY_DEVICE_SCAN_SECONDS", "0");
  const auto seconds = text::ParseDecimal(period);
  // 0 is accepted and is also the default; Scanner::Start takes it as no scanning.
  if (!seconds || *seconds < 0 || *seconds > kPeriodMax) {
    return core::Result<ScanSettings>::Fail(
        "MONKEY_DEVICE_SCAN_SECONDS must be a whole number of seconds from 0 to 86400, not \"" +
        text::Plain(period, 64) + "\"");
  }
  s.period = std::chrono::seconds(*seconds);
  s.adb = GetOr("MONKEY_RUNNER_ADB", "adb");
  s.lock_dir = GetOr("MONKEY_RUNNER_LOCK_DIR", DefaultLockDir());
  s.host = text::Plain(GetOr("MONKEY_HOST_NAME", HostName()), kHostMax);
  // Both ":8080" and "[::1]:8080" give "8080"; without a colon npos + 1 wraps to 0 and the whole
  // text is taken.
  const std::string_view port = listen_address.substr(listen_address.rfind(':') + 1);
  s.public_url = text::Plain(
      GetOr("MONKEY_PUBLIC_URL", "http://" + s.host + ":" + std::string(port)), kUrlMax);
  const auto gone = Bounded("MONKEY_DEVICE_GONE_SECONDS", 1, 2147483647, s.gone_seconds);
  if (!gone) return gone.error();
  s.gone_seconds = *gone;
  const auto rows = Bounded("MONKEY_DEVICE_MAX_ROWS", 1, 100000, s.max_rows);
  if (!rows) return rows.error();
  s.max_rows = *rows;
  return s;
}

core::Result<std::size_t> RetraceCacheBytes() {
  const std::string mib =
      GetOr("MONKEY_RETRACE_CACHE_MIB", std::to_string(kRetraceCacheMiBDefault));
  const auto n = text::ParseDecimal(mib);
  if (!n || *n < 1 || *n > 65536) {
    return core::Result<std::size_t>::Fail(
        "MONKEY_RETRACE_CACHE_MIB must be a whole number of MiB from 1 to 65536, not \"" +
        text::Plain(mib, 64) + "\"");
  }
  // MiB to bytes: 1 gives 1048576, and the upper bound of 65536 gives 2^36, which needs a 64-bit
  // size_t.
  return static_cast<std::size_t>(*n) << 20;
}

core::Result<CrashLimits> CrashLimitsFromEnv() {
  // The struct's own defaults serve as the fallbacks below.
  CrashLimits limits;
  const auto problems = Bounded("MONKEY_CRASH_MAX_PROBLEMS", 1, 100000, limits.max_problems);
  if (!problems) return problems.error();
  const auto devices = Bounded("MONKEY_CRASH_MAX_DEVICES", 1, 100000, limits.max_devices);
  if (!devices) return devices.error();
  return CrashLimits{*problems, *devices};
}

std::string DefaultLockDir() {
  std::string runtime = GetOr("RUNTIME_DIRECTORY", "");
  // systemd may list several directories here; "/run/a:/run/b" leads to "/run/a/device-locks".
  runtime = runtime.substr(0, runtime.find(':'));
  if (!runtime.empty()) return runtime + "/device-locks";
  // The user id keeps the directories of different users apart. Runners must use the same
  // directory as the scan, or their leases read as free.
  return "/tmp/monkey-runner-locks-" + std::to_string(::getuid());
}

}  // namespace env
