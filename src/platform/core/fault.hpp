#pragma once

// Reporting a fault (an exception nobody expected) where the work must go on after it.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace core {

/// The text of the exception being handled: what() of a std::exception, nullopt for anything
/// else. Call it only inside a catch block.
inline std::optional<std::string> CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

/// One line about the exception being handled: "<where>: <text>\n", or "<where>\n" when it is
/// not a std::exception. Call it only inside a catch block.
inline std::string FaultReport(std::string_view where) {
  std::string line(where);
  if (auto text = CurrentExceptionText()) line.append(": ").append(*text);
  line.append("\n");
  return line;
}

}  // namespace core
