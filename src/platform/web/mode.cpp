#include "platform/web/mode.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace web {
namespace {

std::atomic<Mode> g_mode{Mode::kDebug};

// The sinks are set by tests before serving; the mutex only guards swapping them.
std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_out_sink;
std::function<void(std::string_view)> g_err_sink;

int ColorState() {
  static const int kDetected = [] {
    const char* term = std::getenv("TERM");
    bool dumb = term != nullptr && std::string_view(term) == "dumb";
    return (isatty(STDOUT_FILENO) == 1 && !dumb) ? 1 : 0;
  }();
  return kDetected;
}
std::atomic<int> g_color_override{-1};

void WriteFd(int fd, std::string_view bytes) {
  // One write call per line keeps concurrent lines whole; a short write is finished off.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteTo(int fd, std::function<void(std::string_view)>& sink, std::string_view bytes) {
  std::function<void(std::string_view)> copy;
  {
    std::lock_guard lock(g_sink_mutex);
    copy = sink;
  }
  if (copy) {
    copy(bytes);
  } else {
    WriteFd(fd, bytes);
  }
}

}  // namespace

core::Error InitModeFromEnv() {
  const char* value = std::getenv("MONKEY_HTTP_MODE");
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

void WriteOut(std::string_view bytes) { WriteTo(STDOUT_FILENO, g_out_sink, bytes); }
void WriteErr(std::string_view bytes) { WriteTo(STDERR_FILENO, g_err_sink, bytes); }

OutputSink SetOutputForTest(OutputSink sink) {
  std::lock_guard lock(g_sink_mutex);
  return std::exchange(g_out_sink, std::move(sink));
}

OutputSink SetErrorOutputForTest(OutputSink sink) {
  std::lock_guard lock(g_sink_mutex);
  return std::exchange(g_err_sink, std::move(sink));
}

bool ColorEnabled() {
  int forced = g_color_override;
  if (forced >= 0) return forced == 1;
  return ColorState() == 1;
}

void SetColorForTest(bool on) { g_color_override = on ? 1 : 0; }

}  // namespace web
