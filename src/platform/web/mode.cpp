/*
 * Holds the process-wide run mode and decides whether log lines are coloured. The mode starts as
 * debug and can be set from the environment or directly; it is atomic, so threads may read it
 * while another sets it. Colour follows a terminal check unless an override is in force.
 */
#include "platform/web/mode.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/web/console.hpp"

namespace web {
namespace {

std::atomic<Mode> g_mode{Mode::kDebug};

int ColorState() {
  // Runs once, on the first call, so later changes to TERM have no effect. An unset TERM does not
  // count as dumb.
  static const int kDetected = [] {
    const char* term = std::getenv("TERM");
    bool dumb = term != nullptr && std::string_view(term) == "dumb";
    return (OutputIsTerminal() && !dumb) ? 1 : 0;
  }();
  return kDetected;
}
// -1 means no override; 0 and 1 force colour off and on.
std::atomic<int> g_color_override{-1};

}  // namespace

core::Error InitModeFromEnv() {
  const char* value = std::getenv("MONKEY_HTTP_MODE");
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text.
  std::string_view mode = value ? value : "";
  if (mode.empty() || mode == "debug") {
    g_mode = Mode::kDebug;
  } else if (mode == "release") {
    g_mode = Mode::kRelease;
  } else if (mode == "test") {
    g_mode = Mode::kTest;
  } else {
    return core::Error::Of("web mode unknown: " + std::string(mode) +
                           " (available modes: debug release test)");
  }
  return {};
}

void SetMode(Mode mode) { g_mode = mode; }
Mode CurrentMode() { return g_mode; }
bool IsDebugMode() { return g_mode == Mode::kDebug; }

void DebugPrint(std::string_view line) {
  if (!IsDebugMode()) return;
  std::string out;
  out.reserve(kDebugTag.size() + line.size() + 2);
  out.append(kDebugTag).append(" ").append(line).append("\n");
  WriteOut(out);
}

bool ColorEnabled() {
  int forced = g_color_override;
  if (forced >= 0) return forced == 1;
  return ColorState() == 1;
}

void SetColorForTest(bool on) { g_color_override = on ? 1 : 0; }

}  // namespace web
