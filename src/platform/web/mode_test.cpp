/*
 * Checks how the mode is read from the environment and that debug lines appear in debug mode
 * alone. Both tests change process-wide state, so each sets the mode it needs before checking.
 */
#include "platform/web/mode.hpp"
#include "platform/web/console.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace web {
namespace {

TEST(ModeTest, ReadsTheModeFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    Mode mode;
  } cases[] = {{nullptr, Mode::kDebug},
               {"", Mode::kDebug},
               {"debug", Mode::kDebug},
               {"release", Mode::kRelease},
               {"test", Mode::kTest}};
  for (const auto& c : cases) {
    // Starting from release makes the debug rows prove that the mode was really set, not just left
    // at its initial value.
    SetMode(Mode::kRelease);
    if (c.value == nullptr) {
      unsetenv("MONKEY_HTTP_MODE");
    } else {
      setenv("MONKEY_HTTP_MODE", c.value, 1);
    }
    EXPECT_FALSE(InitModeFromEnv()) << (c.value ? c.value : "unset");
    EXPECT_EQ(CurrentMode(), c.mode) << (c.value ? c.value : "unset");
  }
  EXPECT_FALSE(IsDebugMode());

  // Names match by exact case, so the capital R is refused and the mode stays at kTest from the
  // last row.
  setenv("MONKEY_HTTP_MODE", "Release", 1);
  auto err = InitModeFromEnv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "web mode unknown: Release (available modes: debug release test)");
  EXPECT_EQ(CurrentMode(), Mode::kTest);
  unsetenv("MONKEY_HTTP_MODE");
}

TEST(ModeTest, DebugPrintOnlyInDebugMode) {
  std::string out;
  SetOutputForTest([&](std::string_view bytes) { out.append(bytes); });
  SetMode(Mode::kDebug);
  DebugPrint("hello");
  SetMode(Mode::kRelease);
  DebugPrint("hidden");
  // The sink refers to the local string, so it is removed before that string goes away.
  SetOutputForTest(nullptr);
  EXPECT_EQ(out, "[WEB-debug] hello\n");
}

}  // namespace
}  // namespace web
