/*
 * Checks how environment variables become the database DSN, the scan settings, the retrace cache
 * limit and the crash limits, and which text a bad value gives. The environment belongs to the
 * whole process, so every test has to control the variables it depends on. The DSN tests do so
 * with a fixture that clears them before and after each run; the others hold support::ScopedEnv
 * objects, where the innermost one for a name is the value under test.
 */
#include "env/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "tests/support/fake_programs.hpp"

namespace env {
namespace {

// A variable that a DSN case sets must stand here too, or its value would stay set for the tests
// that follow in the same process.
const char* const kVars[] = {"MONKEY_DB_HOST",         "MONKEY_DB_PORT", "MONKEY_DB_USER",
                             "MONKEY_DB_PASSWORD",     "MONKEY_DB_NAME", "MONKEY_DB_PARAMS",
                             "MONKEY_DB_PASSWORD_FILE"};

// One environment and its outcome. With `dsn` set, `error` is not looked at; without it, `error`
// must match the whole text.
struct Case {
  const char* what;
  // A name left out is unset, while "" sets it to empty. The two differ for the password and the
  // params.
  std::map<std::string, std::string> vars;
  std::optional<std::string> dsn;  // nullopt: a failure whose text is `error`
  std::string error;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
};

class ConfiguredDsn : public ::testing::TestWithParam<Case> {
 protected:
  // Values from the shell that starts the tests would otherwise replace the defaults being
  // checked.
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  // Runs after a failed ASSERT as well, since that only leaves the test's body.
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
  }
};

TEST_P(ConfiguredDsn, FromEnvironment) {
  for (const auto& [k, v] : GetParam().vars) setenv(k.c_str(), v.c_str(), 1);
  auto dsn = ConfiguredDSN();
  if (GetParam().dsn) {
    ASSERT_TRUE(dsn) << dsn.error().Text();
    EXPECT_EQ(*dsn, *GetParam().dsn);
  } else {
    ASSERT_FALSE(dsn);
    EXPECT_EQ(dsn.error().Text(), GetParam().error);
    // This has force only in the cases that set the password and still fail: "no host" and "empty
    // host".
    EXPECT_EQ(dsn.error().Text().find("s3cret"), std::string::npos);
  }
}

// Empty values are not treated alike: an empty password is accepted and gives "root:@tcp(", empty
// params drop the "?" as well, but an empty host fails as a missing one does.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfiguredDsn,
    ::testing::Values(
        Case{"defaults",
             {{"MONKEY_DB_HOST", "db"}, {"MONKEY_DB_PASSWORD", "s3cret"}},
             "root:s3cret@tcp(db:3306)/qa?charset=utf8&parseTime=true",
             ""},
        Case{"all set",
             {{"MONKEY_DB_HOST", "10.0.0.2"},
              {"MONKEY_DB_PORT", "3310"},
              {"MONKEY_DB_USER", "svc"},
              {"MONKEY_DB_PASSWORD", "s3cret"},
              {"MONKEY_DB_NAME", "other"},
              {"MONKEY_DB_PARAMS", "charset=utf8mb4"}},
             "svc:s3cret@tcp(10.0.0.2:3310)/other?charset=utf8mb4",
             ""},
        Case{"empty params and empty password",
             {{"MONKEY_DB_HOST", "db"}, {"MONKEY_DB_PASSWORD", ""}, {"MONKEY_DB_PARAMS", ""}},
             "root:@tcp(db:3306)/qa",
             ""},
        Case{"no host",
             {{"MONKEY_DB_PASSWORD", "s3cret"}},
             std::nullopt,
             "database host not configured: set MONKEY_DB_HOST"},
        Case{"empty host",
             {{"MONKEY_DB_HOST", ""}, {"MONKEY_DB_PASSWORD", "s3cret"}},
             std::nullopt,
             "database host not configured: set MONKEY_DB_HOST"},
        Case{"no password",
             {{"MONKEY_DB_HOST", "db"}},
             std::nullopt,
             "database password not configured: set MONKEY_DB_PASSWORD or MONKEY_DB_PASSWORD_FILE"},
        Case{"unreadable password file",
             {{"MONKEY_DB_HOST", "db"}, {"MONKEY_DB_PASSWORD_FILE", "/nonexistent/pw"}},
             std::nullopt,
             "cannot read the database password from MONKEY_DB_PASSWORD_FILE /nonexistent/pw"}));

// Takes the fixture for its clearing alone. A TEST_F has no parameter, so GetParam() must not be
// called here.
TEST_F(ConfiguredDsn, PasswordFileFirstLine) {
  // The process id keeps test processes that run at the same time from sharing the file.
  std::string path = ::testing::TempDir() + "monkey_pw_" + std::to_string(getpid());
  { std::ofstream(path) << "s3cret\nsecond line\n"; }
  // The file is complete by now: the temporary stream above was flushed and closed at the end of
  // its statement.
  setenv("MONKEY_DB_HOST", "db", 1);
  setenv("MONKEY_DB_PASSWORD_FILE", path.c_str(), 1);
  auto dsn = ConfiguredDSN();
  // Removed before the assertions, so that a failing one leaves no file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(dsn) << dsn.error().Text();
  EXPECT_EQ(*dsn, "root:s3cret@tcp(db:3306)/qa?charset=utf8&parseTime=true");
}

TEST(ScanSettingsFromEnv, DefaultsAndBadPeriods) {
  support::ScopedEnv host("MONKEY_HOST_NAME", "farm-7");
  support::ScopedEnv url("MONKEY_PUBLIC_URL", std::nullopt);
  support::ScopedEnv adb("MONKEY_RUNNER_ADB", std::nullopt);
  support::ScopedEnv dir("MONKEY_RUNNER_LOCK_DIR", std::nullopt);
  // Two entries, to show that the lease directory comes from the first one only.
  support::ScopedEnv runtime("RUNTIME_DIRECTORY", "/run/monkey:/run/other");
  {
    support::ScopedEnv period("MONKEY_DEVICE_SCAN_SECONDS", std::nullopt);
    const auto s = ScanSettingsFromEnv(":6364");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->period.count(), 0);
    EXPECT_EQ(s->adb, "adb");
    EXPECT_EQ(s->lock_dir, "/run/monkey/device-locks");
    EXPECT_EQ(s->host, "farm-7");
    EXPECT_EQ(s->public_url, "http://farm-7:6364");
    // The port comes from the address the service listens on.
    EXPECT_EQ(ScanSettingsFromEnv("[::1]:8080")->public_url, "http://farm-7:8080");
  }
  // 86401 is one past the longest period, and " 3" shows that blanks are not skipped.
  for (const char* bad : {"-1", "1.5", "x", "86401", " 3"}) {
    support::ScopedEnv period("MONKEY_DEVICE_SCAN_SECONDS", bad);
    const auto s = ScanSettingsFromEnv(":6364");
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().Text().find("MONKEY_DEVICE_SCAN_SECONDS"), std::string::npos);
  }
  support::ScopedEnv period("MONKEY_DEVICE_SCAN_SECONDS", "10");
  // An address that is set wins over the one built from host and port, although the host is still
  // "farm-7".
  support::ScopedEnv url2("MONKEY_PUBLIC_URL", "http://10.1.2.3:6364");
  const auto s = ScanSettingsFromEnv(":6364");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->period.count(), 10);
  EXPECT_EQ(s->public_url, "http://10.1.2.3:6364");
}

TEST(RetraceCacheBytes, DefaultAndBounds) {
  {
    support::ScopedEnv unset("MONKEY_RETRACE_CACHE_MIB", std::nullopt);
    // Shifting by 20 turns MiB into bytes: 512 becomes 536870912.
    EXPECT_EQ(*RetraceCacheBytes(), kRetraceCacheMiBDefault << 20);
  }
  {
    support::ScopedEnv one("MONKEY_RETRACE_CACHE_MIB", "64");
    EXPECT_EQ(*RetraceCacheBytes(), std::size_t{64} << 20);
  }
  // 0 and 65537 lie just outside the accepted range at either end.
  for (const char* bad : {"0", "-1", "65537", "1.5", "x"}) {
    support::ScopedEnv value("MONKEY_RETRACE_CACHE_MIB", bad);
    const auto n = RetraceCacheBytes();
    ASSERT_FALSE(n) << bad;
    EXPECT_NE(n.error().Text().find("MONKEY_RETRACE_CACHE_MIB"), std::string::npos);
  }
}

// The storage bounds: defaults when unset or empty, strict decimals within their ranges, and a
// bad one named with its value.
TEST(StorageBoundsFromEnv, DefaultsValuesAndRefusals) {
  // A malformed period would make ScanSettingsFromEnv fail as a whole, and so spoil the checks of
  // the two device variables.
  support::ScopedEnv period("MONKEY_DEVICE_SCAN_SECONDS", std::nullopt);
  const char* names[] = {"MONKEY_CRASH_MAX_PROBLEMS", "MONKEY_CRASH_MAX_DEVICES",
                         "MONKEY_DEVICE_GONE_SECONDS", "MONKEY_DEVICE_MAX_ROWS"};
  // Reads the one field that belongs to `name` through the function that parses it, and hands on
  // that function's error.
  auto read = [](std::string_view name) -> core::Result<std::int64_t> {
    if (name.starts_with("MONKEY_CRASH")) {
      const auto l = CrashLimitsFromEnv();
      if (!l) return l.error();
      return name == "MONKEY_CRASH_MAX_PROBLEMS" ? l->max_problems : l->max_devices;
    }
    const auto s = ScanSettingsFromEnv(":6364");
    if (!s) return s.error();
    return name == "MONKEY_DEVICE_GONE_SECONDS" ? s->gone_seconds : s->max_rows;
  };
  // -1 can stand for a failure because the smallest accepted value is 1.
  auto value = [&](std::string_view name) {
    const auto got = read(name);
    return got ? *got : std::int64_t{-1};
  };
  // In the order of `names`, as both are read with the same index.
  const std::int64_t defaults[] = {200, 64, 604800, 1024};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    for (const auto& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
      support::ScopedEnv v(names[i], unset);
      EXPECT_EQ(value(names[i]), defaults[i]) << names[i];
    }
    support::ScopedEnv v(names[i], "7");
    EXPECT_EQ(value(names[i]), 7) << names[i];
    // The last value exceeds the upper bounds of all four variables, so one list serves them all.
    for (const char* bad : {"0", "-3", "1.5", "x", " 9", "100001000000"}) {
      support::ScopedEnv b(names[i], bad);
      const auto got = read(names[i]);
      ASSERT_FALSE(got) << names[i] << "=" << bad;
      // The text is compared only up to "from 1 to", because the upper bounds differ.
      EXPECT_NE(
          got.error().Text().find(std::string(names[i]) + " must be a whole number from 1 to"),
          std::string::npos)
          << got.error().Text();
      EXPECT_NE(got.error().Text().find(std::string("\"") + bad + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace env
