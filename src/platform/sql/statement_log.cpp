/*
 * Builds the coloured entries for failed and slow statements and for a failed open, and passes
 * statements to an optional observer. TraceStatement and LogOpenFailure assemble an entry,
 * WriteEntry puts the time frame around it, and WriteOut hands it to the one sink of the process.
 * The observer is a separate path with its own mutex: NotifySent writes nothing to the log.
 */
#include "platform/sql/statement_log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/output/sink.hpp"

namespace sql {
namespace {

// A colour lasts until the next colour code, and bold until kReset, so the order of the pieces in
// an entry matters.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";

// Never destroyed: detached jobs may still log statements while the process exits.
output::Sink& Out() {
  static output::Sink* const sink = new output::Sink(output::Stream::kStdout);
  return *sink;
}
// Recursive: an observer may itself send a statement (a test playing a rival process).
std::recursive_mutex& ObserverMutex() {
  static std::recursive_mutex m;
  return m;
}
// Read or replaced only while ObserverMutex is held.
std::function<void(const SentStatement&)>& Observer() {
  static std::function<void(const SentStatement&)> observer;
  return observer;
}

std::string Location(const core::SourceLocation& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

// The log's own frame: a CR LF prefix, the local date and time, the entry and a line feed.
void WriteEntry(std::string_view entry) {
  // Frame and entry are joined first so that they reach the sink in a single write. The prefix
  // also means that back() below never sees an empty string.
  std::string line = "\r\n" + LogTimestamp(std::chrono::system_clock::now()) + " ";
  line += entry;
  if (line.back() != '\n') line += '\n';
  WriteOut(line);
}

std::string Milliseconds(std::chrono::nanoseconds elapsed) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3fms", static_cast<double>(elapsed.count()) / 1e6);
  return buf;
}

}  // namespace

void WriteOut(std::string_view text) { Out().Write(text); }

void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteOut(line);
}

void SetOutputForTest(std::function<void(std::string_view)> sink) {
  Out().SetCaptureForTest(std::move(sink));
}

// Waits for an observer running on another thread. Once a call from outside the observer returns,
// the old function is no longer used and what it captured may go away.
void SetStatementObserver(std::function<void(const SentStatement&)> observer) {
  std::lock_guard lock(ObserverMutex());
  Observer() = std::move(observer);
}

// The observer runs under the lock, so while one is set, sending threads pass through it one at a
// time.
void NotifySent(const SentStatement& statement) {
  std::lock_guard lock(ObserverMutex());
  if (Observer()) Observer()(statement);
}

void LogOpenFailure(const core::SourceLocation& loc, const core::Error& failure) {
  std::string entry;
  entry += kMagenta;
  entry += Location(loc);
  entry += '\n';
  entry += kReset;
  entry += kRed;
  entry += "[error] ";
  entry += kReset;
  entry += "failed to initialize database, got error ";
  entry += failure.Text();
  WriteEntry(entry);
}

void TraceStatement(const core::SourceLocation& loc, std::chrono::nanoseconds elapsed,
                    std::int64_t rows, std::string_view text, std::span<const Value> values,
                    const core::Error& failure) {
  bool slow = elapsed >= kSlowThreshold;
  if (!failure && !slow) return;
  std::string rows_text = rows == kNotCounted ? "-" : std::to_string(rows);
  // Rendered only after the early return, so a fast success does not pay for it.
  std::string statement = RenderStatement(text, values);
  // Both entries share one layout; only the colours differ, and where the last reset goes.
  struct Palette {
    std::string_view location, text, time, rows, before_statement, after_statement;
  };
  // A failed statement is printed after the reset, in the default colour, and needs none at its
  // end; a slow one is printed in magenta and must be reset afterwards.
  static constexpr Palette kFailed{kRedBold, kMagentaBold, kYellow, kBlueBold, kReset, ""};
  static constexpr Palette kSlow{kGreen, kYellow, kRedBold, kYellow, kMagenta, kReset};
  // Failure wins over slowness: a statement that fails after 300 ms gives one entry, with the
  // error text and not the SLOW SQL note.
  const Palette& p = failure ? kFailed : kSlow;
  const std::string what =
      failure ? failure.Text() : "SLOW SQL >= " + std::to_string(kSlowThreshold.count()) + "ms";
  std::string entry;
  entry.append(p.location).append(Location(loc)).append(" ");
  entry.append(p.text).append(what).append("\n").append(kReset);
  entry.append(p.time).append("[" + Milliseconds(elapsed) + "] ");
  entry.append(p.rows).append("[rows:" + rows_text + "]");
  entry.append(p.before_statement).append(" ").append(statement).append(p.after_statement);
  WriteEntry(entry);
}

std::string LogTimestamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // The reentrant form, because several threads may log at once and localtime shares one buffer
  // between them.
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

}  // namespace sql
