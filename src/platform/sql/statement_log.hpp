#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"
#include "platform/sql/value.hpp"

namespace sql {

/// Statements slower than this are logged even when they succeed.
inline constexpr std::chrono::milliseconds kSlowThreshold{200};

/// Writes text to the layer's output (standard output unless replaced), flushed at once.
/// Entries of the statement log and the plain failure lines of the storage code go here.
void WriteOut(std::string_view text);
/// Writes text and a line feed to the layer's output.
void PrintLine(std::string_view text);
/// Replaces the layer's output; an empty function restores standard output. For tests.
void SetOutputForTest(std::function<void(std::string_view)> sink);

/// One text the layer sends to the server: plain statements, prepared statements (with the
/// values they are executed with) and the layer's own SET NAMES / transaction statements.
struct SentStatement {
  std::string_view text;
  bool prepared = false;
  std::span<const Value> values;
};
/// Sees every statement before it is sent, on the sending thread; empty to switch off. For
/// tests that check statement texts and their order.
void SetStatementObserver(std::function<void(const SentStatement&)> observer);
/// Passes a statement to the observer, if one is set.
void NotifySent(const SentStatement& statement);

/// Logs the open-failure entry: "failed to initialize database, got error <failure>".
void LogOpenFailure(const core::SourceLocation& loc, const core::Error& failure);

/// Rows of a statement for the log; kNotCounted prints "-".
inline constexpr std::int64_t kNotCounted = -1;

/// Logs a finished statement when it failed or took kSlowThreshold or more; silent
/// otherwise. `text` is the statement as sent, with "?" placeholders for `values`.
void TraceStatement(const core::SourceLocation& loc, std::chrono::nanoseconds elapsed,
                    std::int64_t rows, std::string_view text, std::span<const Value> values,
                    const core::Error& failure);

/// The local time as the log prefix shows it: "YYYY/MM/DD HH:MM:SS".
std::string LogTimestamp(std::chrono::system_clock::time_point at);

}  // namespace sql
