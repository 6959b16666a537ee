/*
 * Pins the exact text of durations and request-log lines. The tests call the formatters directly
 * with hand-filled values and pass the colour choice as an argument, so no handler chain, clock or
 * terminal affects the result.
 */
#include "platform/web/middleware.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

using std::chrono::nanoseconds;

// Several rows sit on unit borders: 999999 ns is still microseconds while 1000000 is "1ms", and
// one nanosecond more than 59999999999 turns seconds into "1m0s".
TEST(FormatDurationTest, Table) {
  std::pair<std::int64_t, std::string> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1000000, "1ms"},
      {12345678, "12.345678ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {123500000000, "2m3.5s"},
      {3602000000000, "1h0m2s"},
      {-1500, "-1.5\u00b5s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), text) << ns;
}

TEST(FormatLogLineTest, PlainLayout) {
  LogLine line;
  line.time = "2024/01/02 - 03:04:05";
  line.status = 200;
  line.latency = nanoseconds(1500);
  line.client_ip = "127.0.0.1";
  line.method = "GET";
  line.path = "/a b?x=\"1\"";
  // The latency is five characters but six bytes. It gets eight spaces to fill 13 columns, plus
  // the separating one; counting bytes would give one space too few.
  EXPECT_EQ(FormatLogLine(line, false),
            "[WEB] 2024/01/02 - 03:04:05 | 200 |         1.5\u00b5s |       127.0.0.1 |"
            " GET      \"/a b?x=\\\"1\\\"\"\n");

  line.status = 500;
  line.method = "DELETE";
  line.client_ip = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff";
  line.errors = {"first", "second"};
  // The address is longer than its 15 columns and must be printed whole, without padding.
  EXPECT_EQ(FormatLogLine(line, false),
            "[WEB] 2024/01/02 - 03:04:05 | 500 |         1.5\u00b5s | "
            "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff | DELETE   \"/a b?x=\\\"1\\\"\"\n"
            "Error #01: first\nError #02: second\n");
}

TEST(FormatLogLineTest, Colours) {
  LogLine line;
  line.time = "2024/01/02 - 03:04:05";
  line.latency = nanoseconds(0);
  line.client_ip = "1.2.3.4";
  line.path = "/";
  // The rows cover each status class and method colour. 199 must share the colour of 500, and the
  // unknown method BREW gets the bare reset code.
  struct Case {
    int status;
    std::string method;
    std::string status_colour;
    std::string method_colour;
  } cases[] = {
      {204, "GET", "\033[97;42m", "\033[97;44m"},     {301, "POST", "\033[90;47m", "\033[97;46m"},
      {404, "PUT", "\033[90;43m", "\033[90;43m"},     {500, "DELETE", "\033[97;41m", "\033[97;41m"},
      {199, "PATCH", "\033[97;41m", "\033[97;42m"},   {200, "HEAD", "\033[97;42m", "\033[97;45m"},
      {200, "OPTIONS", "\033[97;42m", "\033[90;47m"}, {200, "BREW", "\033[97;42m", "\033[0m"},
  };
  for (const auto& c : cases) {
    line.status = c.status;
    line.method = c.method;
    std::string method = c.method;
    // The padding lies inside the coloured stretch, so the background spans the full column.
    // OPTIONS fills the seven characters exactly.
    method.resize(7, ' ');
    EXPECT_EQ(FormatLogLine(line, true), "[WEB] 2024/01/02 - 03:04:05 |" + c.status_colour + " " +
                                             std::to_string(c.status) +
                                             " \033[0m|            0s |         1.2.3.4 |" +
                                             c.method_colour + " " + method + " \033[0m \"/\"\n")
        << c.status << " " << c.method;
  }
}

}  // namespace
}  // namespace web
