#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/retrace/mapping.hpp"

namespace retrace {

/// How the stack's lines are dressed where it is embedded in other text.
struct StackStyle {
  /// Taken off every line that starts with it before the line is read, and put back on every
  /// line written for it ("// " where each line of a report is a comment).
  std::string_view line_prefix;
  /// Further line starts after which an exception class stands, besides "Caused by: ",
  /// "Suppressed: " and "Exception in thread "..." ".
  std::vector<std::string_view> labels;
};

/// A stack trace with its names put back.
struct StackResult {
  /// The text with every frame of a mapped class replaced by its original frames (an inlined
  /// range expanded innermost first; further candidates of an ambiguous frame on "<OR> at ..."
  /// lines after the first) and every mapped exception class renamed. Other lines as they were.
  std::string text;
  /// Frames whose class the mapping knows.
  std::size_t frames_retraced = 0;
  /// Of those, frames with more than one candidate.
  std::size_t frames_ambiguous = 0;
};

/// Retraces every "at cls.method(file:line)" line and every exception class name (on the
/// first line of the trace, after "Caused by: " and the other labels) of a text.
StackResult RetraceStack(const Mapping& mapping, std::string_view text, const StackStyle& style);

/// True when a frame of the text looks obfuscated: no real source file ("Unknown Source",
/// "SourceFile" or none) and a class or method name of one or two letters.
bool LooksObfuscated(std::string_view text);

}  // namespace retrace
