/*
 * Wraps a request's handler chain with a log line and a fault trap. Both handlers call Next and
 * act once it returns or throws: the logger fills a LogLine and writes its text in one call, while
 * the trap reports the exception and, unless the client is gone, sets status 500. An exception
 * that reaches the logger skips its line, so the trap has to run inside the logger for faulted
 * requests to be logged. The two share no state but a per-thread cache of the formatted time.
 */
#include "platform/web/middleware.hpp"

#include <boost/stacktrace.hpp>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "platform/core/fault.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/quote.hpp"
#include "platform/web/console.hpp"
#include "platform/web/http_date.hpp"
#include "platform/web/mode.hpp"

namespace web {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";

// Codes outside 200 to 499 fall through to the last colour, so 199 looks the same as 500.
std::string_view StatusColor(int code) {
  if (code >= 200 && code < 300) return "\033[97;42m";
  if (code >= 300 && code < 400) return "\033[90;47m";
  if (code >= 400 && code < 500) return "\033[90;43m";
  return "\033[97;41m";
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\033[97;44m";
  if (method == "POST") return "\033[97;46m";
  if (method == "PUT") return "\033[90;43m";
  if (method == "DELETE") return "\033[97;41m";
  if (method == "PATCH") return "\033[97;42m";
  if (method == "HEAD") return "\033[97;45m";
  if (method == "OPTIONS") return "\033[90;47m";
  return "\033[0m";
}

// Widths count characters, not bytes ("µs" is one character wide).
std::string PadLeft(std::string_view s, std::size_t width) {
  std::size_t n = text::RuneCount(s);
  // The test keeps the unsigned difference from wrapping. Text wider than the column is kept whole
  // and pushes the rest of the line to the right.
  std::string out(n < width ? width - n : 0, ' ');
  out.append(s);
  return out;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = text::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Writes v / 10^prec with up to `prec` decimals and no trailing zeros.
std::string Fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // As a number the remainder has lost its leading zeros, so they are put back before the
    // trailing ones go: 1050 with prec 3 splits into 1 and 50, which becomes "050", then "05",
    // giving "1.05".
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

// Headers that carry credentials. Cookies ignore ports, so a browser sends this port the
// cookies of every other site on the host.
bool IsSecretHeader(std::string_view key) {
  return text::EqualsIgnoreCase(key, "Authorization") ||
         text::EqualsIgnoreCase(key, "Proxy-Authorization") ||
         text::EqualsIgnoreCase(key, "Cookie");
}

std::string RequestHead(const Context& c) {
  std::string head;
  head.append(c.Method()).append(" ").append(c.Target()).append(" ").append(c.Proto());
  head.append("\n");
  for (const auto& [key, value] : c.Headers()) {
    head.append(key).append(": ");
    // Only the value is masked, so the report still shows that the header was sent.
    head.append(IsSecretHeader(key) ? "*" : value);
    head.append("\n");
  }
  return head;
}

// Gathers the report in one string and hands it over in a single write. A lost connection prints
// the request head in every mode and no stack trace; any other fault prints the trace, and the
// head in debug mode only.
void ReportFault(Context& c, std::string_view what, bool connection_lost) {
  std::string report = "\n\n";
  report.append(kRed);
  report.append("[WEB-recovery] ").append(FormatLogTime(std::chrono::system_clock::now()));
  if (connection_lost) {
    report.append(" connection lost: ").append(what).append("\n");
    report.append(RequestHead(c));
  } else {
    report.append(" fault recovered:\n");
    if (IsDebugMode()) report.append(RequestHead(c)).append("\n");
    report.append(what).append("\n");
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    report.append(trace.str());
  }
  report.append(kReset).append("\n");
  WriteErr(report);
}

// `lost`: the fault was a write to a client that has gone, which no answer can reach.
void Recover(Context& c, std::string_view what, bool lost) {
  ReportFault(c, what, lost);
  if (lost) {
    // The request log prints recorded errors under its line, so the lost write shows up there too.
    // The status stays as the chain left it.
    c.AddError(std::string(what));
    c.Abort();
    return;
  }
  // Set before the head is written, so that a head not yet sent carries the 500.
  c.Status(500);
  c.WriteHeaderNow();
  c.Abort();
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Adding 1 before the negation keeps the smallest 64-bit value in range, where a plain minus
  // would overflow. For -1500 this is 1499 + 1 = 1500.
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000 * 1000) {
    out = Fraction(u, 3) + "\u00b5s";
  } else if (u < 1000 * 1000 * 1000) {
    out = Fraction(u, 6) + "ms";
  } else {
    // The nanoseconds past the last whole minute: 123500000000 leaves 3500000000 here and 2
    // minutes below, which prints as "2m3.5s".
    std::uint64_t seconds_part = u % (60ull * 1000 * 1000 * 1000);
    std::uint64_t minutes = u / (60ull * 1000 * 1000 * 1000);
    std::uint64_t hours = minutes / 60;
    minutes %= 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are still printed after hours, so 3602 seconds give "1h0m2s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += Fraction(seconds_part, 9) + "s";
  }
  return negative ? "-" + out : out;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  // One cache per thread needs no lock, and the return by value gives the caller a copy that the
  // next call cannot change.
  thread_local SecondText log_time;
  return log_time.Get(std::chrono::system_clock::to_time_t(t), true, "%Y/%m/%d - %H:%M:%S");
}

std::string FormatLogLine(const LogLine& line, bool color) {
  // Without colour these three pieces are empty, so one layout serves both forms.
  std::string_view status_color = color ? StatusColor(line.status) : "";
  std::string_view method_color = color ? MethodColor(line.method) : "";
  std::string_view reset = color ? kReset : "";
  char status[16];
  std::snprintf(status, sizeof status, "%3d", line.status);
  std::string out;
  out.reserve(128 + line.path.size());
  out.append(kLogTag).append(" ").append(line.time).append(" |");
  out.append(status_color).append(" ").append(status).append(" ").append(reset).append("|");
  out.append(" ").append(PadLeft(FormatDuration(line.latency), 13)).append(" |");
  // Fifteen columns fit the longest dotted IPv4 address; a longer IPv6 address widens its line.
  out.append(" ").append(PadLeft(line.client_ip, 15)).append(" |");
  out.append(method_color).append(" ").append(PadRight(line.method, 7)).append(" ");
  out.append(reset).append(" ").append(text::Quote(line.path)).append("\n");
  for (std::size_t i = 0; i < line.errors.size(); ++i) {
    std::string num = std::to_string(i + 1);
    // Numbers have at least two digits: "01", then "12" unchanged.
    if (num.size() < 2) num.insert(0, "0");
    out.append("Error #").append(num).append(": ").append(line.errors[i]).append("\n");
  }
  return out;
}

HandlerFunc Logger() {
  // Fixes the colour decision now, at start-up.
  (void)ColorEnabled();
  return [](Context& c) {
    auto start = std::chrono::steady_clock::now();
    // Copied before the chain runs, so the line shows the path and query as they were on entry.
    std::string path(c.Path());
    std::string raw_query(c.RawQuery());
    c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    // Past one minute the fraction of a second is dropped: 123.5 s is logged as "2m3s".
    if (latency > std::chrono::minutes(1)) {
      latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
    }
    LogLine line;
    line.time = FormatLogTime(std::chrono::system_clock::now());
    line.status = c.StatusCode();
    line.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
    line.client_ip = c.ClientIP();
    line.method = std::string(c.Method());
    line.path = raw_query.empty() ? path : path + "?" + raw_query;
    line.errors = c.Errors();
    WriteOut(FormatLogLine(line, ColorEnabled()));
  };
}

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const WriteError& e) {
      // A write error of any other kind takes the ordinary fault path, with a stack trace and
      // status 500.
      Recover(c, e.what(), e.Kind() == core::ErrorKind::kClientGone);
    } catch (...) {
      // The text is taken from the exception being handled, so this call has to stay inside the
      // catch block. The fallback covers an exception that yields no text.
      Recover(c, core::CurrentExceptionText().value_or("unknown fault"), false);
    }
  };
}

}  // namespace web
