/*
 * Formats log lines and hands them to one shared sink, either as key=value pairs or, on a
 * terminal, as a coloured and padded form. Level and caller reporting are atomics that can be read
 * without a lock. The sink and the choice of form sit behind one mutex, which Write holds while it
 * builds and emits a line. Write does not check the level itself, so callers ask Enabled first.
 */
#include "platform/log/log.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/output/sink.hpp"
#include "platform/text/quote.hpp"

namespace logging {
namespace {

// Origin of the seconds shown in the terminal form; a steady clock is not moved by changes to the
// system time.
const auto kStart = std::chrono::steady_clock::now();

struct State {
  std::mutex mu;
  output::Sink sink{output::Stream::kStderr};
  int terminal = -1;  // -1 until the first line decides
};

State& Shared() {
  // Never destroyed: detached jobs may still log while the process exits.
  static State* const state = new State;
  return *state;
}

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<bool> g_report_caller{false};

// Indexed by the numeric value of Level, so the order must follow the enum.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};

// An empty value counts as bare and is written as "key=" with nothing after it.
bool IsBare(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                    c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string Rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Seconds east of UTC. For 19800 the hours are 19800 / 3600 = 5 and the minutes 330 % 60 = 30,
  // giving "+05:30". The sign is split off first so that it does not turn up in both numbers.
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    char zone[24];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += zone;
  }
  return out;
}

}  // namespace

namespace detail {

void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  if (IsBare(value)) {
    line += value;
  } else {
    line += text::Quote(value);
  }
}

}  // namespace detail

std::string FunctionName(std::string_view pretty) {
  // "void ns::f(args)" -> "ns::f": cut the parameter list, then the return type.
  int depth = 0;
  std::size_t open = pretty.size();
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    // Parentheses inside template arguments, as in "std::function<void()> f(int)", do not start
    // the parameter list.
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  std::string_view head = pretty.substr(0, open);
  depth = 0;
  // Scans backwards for the last blank outside angle brackets. In "std::vector<std::pair<int, int>
  // > ns::F" that is the one before "ns::F"; the blanks inside the brackets are passed over.
  // Without such a blank the whole head is the name.
  for (std::size_t i = head.size(); i-- > 0;) {
    const char c = head[i];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) return std::string(head.substr(i + 1));
  }
  return std::string(head);
}

void SetLevel(Level level) { g_level = static_cast<int>(level); }
void SetReportCaller(bool on) { g_report_caller = on; }
// Smaller numbers are more severe: at kInfo (4), levels 0 to 4 pass and kDebug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void SetSinkForTest(std::function<void(std::string_view)> sink, bool terminal) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  s.sink.SetCaptureForTest(std::move(sink));
  s.terminal = terminal ? 1 : 0;
}

void Write(Level level, std::string_view message, const core::SourceLocation& loc) {
  const auto index = static_cast<std::size_t>(level);
  const std::string_view name = kNames[index];
  const bool caller = g_report_caller.load();
  const std::string func = caller ? FunctionName(loc.function_name()) : std::string();
  const std::string file =
      caller ? std::string(loc.file_name()) + ":" + std::to_string(loc.line()) : std::string();

  State& s = Shared();
  std::lock_guard lock(s.mu);
  // Asked once and then kept, so the form does not change between lines. SetSinkForTest sets the
  // answer itself.
  if (s.terminal < 0) s.terminal = s.sink.IsTerminal() ? 1 : 0;

  std::string line;
  if (s.terminal == 1) {
    // Stays 37 for debug and trace.
    int colour = 37;
    if (level <= Level::kError) colour = 31;
    if (level == Level::kWarning) colour = 33;
    if (level == Level::kInfo) colour = 36;
    std::string upper;
    // The names are lower-case ASCII with at least four letters, so "warning" becomes "WARN".
    for (char c : name.substr(0, 4)) upper += static_cast<char>(c - 'a' + 'A');
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart)
            .count();
    char head[64];
    std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld]", colour, upper.c_str(),
                  static_cast<long long>(secs));
    line = head;
    if (caller) line += file + " " + func + "()";
    std::string_view msg = message;
    // Drops one trailing line break, so "boom\n" still gives a single line.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    line += ' ';
    line += msg;
    // Counts characters, not bytes, so non-ASCII messages line up too; messages of 44 or more get
    // no padding.
    for (std::size_t n = text::RuneCount(msg); n < 44; ++n) line += ' ';
    line += " \n";
  } else {
    detail::AppendPair(line, "time", Rfc3339Now());
    detail::AppendPair(line, "level", name);
    if (!message.empty()) detail::AppendPair(line, "msg", message);
    if (caller) {
      detail::AppendPair(line, "func", func);
      detail::AppendPair(line, "file", file);
    }
    line += '\n';
  }
  // The finished line goes out in one call under the lock, so lines from several threads do not
  // mix.
  s.sink.Write(line);
}

}  // namespace logging
