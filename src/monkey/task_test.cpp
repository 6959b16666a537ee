#include "monkey/task.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace monkey {
namespace {

// Keeps two outcomes apart: an absent field succeeds with an empty optional, while an empty text
// fails. A plus sign and leading zeros pass, but blanks, fractions and hex do not.
TEST(ParseCrashCount, Table) {
  struct Case {
    std::optional<std::string_view> value;
    bool ok;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},  // absent: the count stays as stored
      {"0", true, 0},
      {"7", true, 7},
      {"+7", true, 7},
      {"007", true, 7},
      {"2147483647", true, kCrashCountMax},
      {"2147483648", false, std::nullopt},  // past the int(11) column
      {"-1", false, std::nullopt},
      {"", false, std::nullopt},
      {" 1", false, std::nullopt},
      {"1.5", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {"99999999999999999999", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string shown(c.value.value_or("(absent)"));
    const auto got = ParseCrashCount(c.value);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << shown;
    if (c.ok) {
      // Compares optional with optional, so the absent row needs a successful result that holds
      // nothing.
      EXPECT_EQ(*got, c.want) << shown;
    } else {
      EXPECT_EQ(got.error().Text(), "crash_count error") << shown;
    }
  }
}

// Starts from a task that passes with the smallest allowed numbers, 1 device and run time 11, and
// then breaks one field per row. A refusal can therefore come only from the field that the row
// changed.
TEST(ValidNewTask, EachRequiredFieldAndBound) {
  models::MonkeyTask good;
  good.PackageName = "com.example.app";
  good.LaunchActivity = ".Main";
  good.DeviceAmount = 1;
  good.Platform = "android";
  good.RunTime = 11;
  good.PackageURL = "http://example.com/app.apk";
  EXPECT_TRUE(ValidNewTask(good));

  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*change)(models::MonkeyTask&);
  };
  const Case cases[] = {
      {"no package name", [](models::MonkeyTask& t) { t.PackageName.clear(); }},
      {"no launch activity", [](models::MonkeyTask& t) { t.LaunchActivity.clear(); }},
      {"no devices", [](models::MonkeyTask& t) { t.DeviceAmount = 0; }},
      {"negative devices", [](models::MonkeyTask& t) { t.DeviceAmount = -1; }},
      {"no platform", [](models::MonkeyTask& t) { t.Platform.clear(); }},
      {"run time 10", [](models::MonkeyTask& t) { t.RunTime = 10; }},
      {"no package URL", [](models::MonkeyTask& t) { t.PackageURL.clear(); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change out of the next.
    models::MonkeyTask t = good;
    c.change(t);
    EXPECT_FALSE(ValidNewTask(t)) << c.what;
  }
  // Project and creator are free.
  models::MonkeyTask free = good;
  free.Project.clear();
  free.Creator.clear();
  EXPECT_TRUE(ValidNewTask(free));
}

}  // namespace
}  // namespace monkey
