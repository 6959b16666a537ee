#pragma once

#include <cstdint>
#include <source_location>

namespace core {

#if defined(__cpp_lib_source_location)
/// The position of a call, taken by a defaulted parameter (= SourceLocation::current()).
using SourceLocation = std::source_location;
#else
/// clang 14 with libstdc++ (the fuzz build) has no std::source_location: the builtin it needs
/// came with clang 15. The older builtins give the same facts, the function by its plain name.
class SourceLocation {
 public:
  /// The position of the expression that called this, when used as a default argument.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

}  // namespace core
