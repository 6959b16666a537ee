#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

/// Formats a time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), cut to whole seconds.
std::string FormatHttpDate(std::chrono::system_clock::time_point t);

/// Reads an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime); nullopt when
/// the text is none of them.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

/// The current time as an IMF-fixdate, formatted again only when its second changes (the Date
/// header of every answer). One cache per thread.
const std::string& HttpDateNow();

/// A time's text, formatted again only when its second changes: for texts that every request
/// carries (the request log's time). Keep one per thread and use.
class SecondText {
 public:
  /// `format` (strftime) applied to `secs` as UTC, or as local time when `local`.
  const std::string& Get(std::time_t secs, bool local, const char* format);

 private:
  std::time_t at_ = -1;
  std::string text_;
};

}  // namespace web
