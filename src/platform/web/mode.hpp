#pragma once

#include <string_view>

#include "platform/core/result.hpp"

namespace web {

/// The tag that opens every debug-mode line of the framework.
inline constexpr std::string_view kDebugTag = "[WEB-debug]";

/// The framework's run mode.
enum class Mode { kDebug, kRelease, kTest };

/// Reads the mode once from MONKEY_HTTP_MODE ("debug" when unset or empty; "release", "test").
/// Fails with a text naming the bad value and the three accepted modes; the mode is then left
/// unchanged.
core::Error InitModeFromEnv();
/// Sets the mode directly (tests, or a caller that reads its own setting).
void SetMode(Mode mode);
Mode CurrentMode();
bool IsDebugMode();

/// Writes "<debug tag> " + line + "\n" to standard output in debug mode only, in one write.
void DebugPrint(std::string_view line);

/// True when the request log colours its lines: standard output was a terminal when first
/// asked and TERM is not "dumb".
bool ColorEnabled();
/// Forces colouring on or off. For tests.
void SetColorForTest(bool on);

}  // namespace web
