#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/result.hpp"
#include "platform/core/source_location.hpp"

namespace logging {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

/// Lines above this level are dropped before any message is built. Default: info.
void SetLevel(Level level);
/// Adds func= and file= (plain form) or the source position (terminal form) to each line.
void SetReportCaller(bool on);
bool Enabled(Level level);

/// Replaces the output (standard error by default); `terminal` picks the form. For tests.
void SetSinkForTest(std::function<void(std::string_view)> sink, bool terminal);

/// "void ns::f(int)" -> "ns::f": the qualified name without return type or parameters.
std::string FunctionName(std::string_view pretty_function);

/// Writes one line of the given level with an already joined message.
void Write(Level level, std::string_view message, const core::SourceLocation& loc);

namespace detail {
/// Appends "key=value" to a plain-form line, after a blank unless the line is empty. The value
/// stays bare when it holds only letters, digits and "-._/@^+", else it is quoted (text::Quote).
void AppendPair(std::string& line, std::string_view key, std::string_view value);

struct Piece {
  std::string text;
  bool is_text;
};
inline Piece Form(std::string_view s) { return {std::string(s), true}; }
inline Piece Form(const std::string& s) { return {s, true}; }
inline Piece Form(const char* s) { return {s ? s : "", true}; }
inline Piece Form(const core::Error& e) { return {e ? e.Text() : "<nil>", false}; }
inline Piece Form(bool b) { return {b ? "true" : "false", false}; }
template <std::integral T>
requires(!std::same_as<T, bool>) Piece Form(T v) { return {std::to_string(v), false}; }

/// Joins values as the service's logger does: a blank only between two neighbours of which
/// neither is a text.
template <class... Ts>
std::string Join(const Ts&... values) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto add = [&](Piece p) {
    if (!first && !prev_text && !p.is_text) out += ' ';
    out += p.text;
    prev_text = p.is_text;
    first = false;
  };
  (add(Form(values)), ...);
  return out;
}
}  // namespace detail

// Use as statements: logging::Info("[MODE] ", mode); the caller's position is recorded.
#define MONKEY_LOG_LEVEL_CALL(Name, LevelValue)                                 \
  template <class... Ts>                                                        \
  struct Name {                                                                 \
    explicit Name(const Ts&... values,                                          \
                  core::SourceLocation loc = core::SourceLocation::current()) { \
      if (Enabled(LevelValue)) Write(LevelValue, detail::Join(values...), loc); \
    }                                                                           \
  };                                                                            \
  template <class... Ts>                                                        \
  Name(const Ts&...) -> Name<Ts...>;

MONKEY_LOG_LEVEL_CALL(Error, Level::kError)
MONKEY_LOG_LEVEL_CALL(Warning, Level::kWarning)
MONKEY_LOG_LEVEL_CALL(Info, Level::kInfo)
MONKEY_LOG_LEVEL_CALL(Debug, Level::kDebug)
#undef MONKEY_LOG_LEVEL_CALL

}  // namespace logging
