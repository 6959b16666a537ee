#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/web/context.hpp"

namespace web {

/// The tag that opens every request-log line.
inline constexpr std::string_view kLogTag = "[WEB]";

/// The request log: runs the rest of the chain, then writes one line to standard output
/// (time, status, latency, client address, method, quoted path and query, recorded errors).
HandlerFunc Logger();

/// The fault trap: runs the rest of the chain and stops any exception that leaves it. Reports
/// it to standard error and answers 500 when nothing was written; a WriteError of kind
/// kClientGone (the client reset or closed: "broken pipe", "connection reset by peer") is only
/// reported and recorded.
HandlerFunc Recovery();

/// A duration as text: "0s", "850ns", "1.5µs", "12.345678ms", "2m3.5s", "1h0m2s".
std::string FormatDuration(std::chrono::nanoseconds d);

/// The fields of one request-log line.
struct LogLine {
  std::string time;  // "2006/01/02 - 15:04:05"
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;  // path, plus "?" and the raw query when there is one
  std::vector<std::string> errors;
};
/// Formats a request-log line, coloured or not, with its trailing newline and errors.
std::string FormatLogLine(const LogLine& line, bool color);

/// Local time as "2006/01/02 - 15:04:05".
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace web
