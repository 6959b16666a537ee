/*
 * Checks the hooks file parser on text alone, without a file. One test reads two good lines field
 * by field. The other puts one bad line at a time behind a good one and checks the error's line
 * number and wording, and that neither the secret nor the URL shows up in it.
 */
#include "webhooks/hooks_file.hpp"

#include <gtest/gtest.h>

namespace webhooks {
namespace {

constexpr std::string_view kSecret = "0123456789abcdefXYZ";

TEST(ParseHooks, ReadsEveryFieldAndDefaults) {
  // The first hook ends in CRLF and leaves out package= and format=; the second starts with
  // blanks, names its events in reverse order and sets both options.
  const auto hooks = ParseHooks(
      "# team hooks\n"
      "\n"
      "hook ci https://ci.example.com:8443/in?x=1 secret=0123456789abcdefXYZ events=task.ended\r\n"
      "  hook chat http://[::1]:9000 secret=0123456789abcdefXYZ events=problem.new,task.ended "
      "package=com.example.app format=feishu\n");
  ASSERT_TRUE(hooks) << hooks.error().Text();
  ASSERT_EQ(hooks->size(), 2u);
  const Hook& ci = (*hooks)[0];
  EXPECT_EQ(ci.name, "ci");
  EXPECT_TRUE(ci.url.tls);
  EXPECT_EQ(ci.url.host, "ci.example.com");
  EXPECT_EQ(ci.url.port, 8443);
  EXPECT_EQ(ci.url.target, "/in?x=1");
  EXPECT_EQ(ci.secret, kSecret);
  EXPECT_TRUE(ci.task_ended);
  EXPECT_FALSE(ci.problem_new);
  EXPECT_FALSE(ci.package);
  EXPECT_EQ(ci.format, Format::kJson);
  const Hook& chat = (*hooks)[1];
  EXPECT_FALSE(chat.url.tls);
  // The brackets around an IPv6 address are not part of the host.
  EXPECT_EQ(chat.url.host, "::1");
  EXPECT_EQ(chat.url.port, 9000);
  // A URL without a path gets "/" as its target.
  EXPECT_EQ(chat.url.target, "/");
  EXPECT_TRUE(chat.task_ended && chat.problem_new);
  EXPECT_EQ(chat.format, Format::kFeishu);
  EXPECT_TRUE(chat.Wants(kProblemNew, "com.example.app"));
  // chat is held to its own package; ci takes any package but did not ask for this event.
  EXPECT_FALSE(chat.Wants(kProblemNew, "com.other"));
  EXPECT_FALSE(ci.Wants(kProblemNew, "com.example.app"));
  // A file without hooks gives an empty list, not an error.
  EXPECT_TRUE(ParseHooks("# nothing\n\n")->empty());
}

TEST(ParseHooks, RefusesABadLineByItsNumberWithoutItsSecretOrUrl) {
  // Valid options with a leading blank, so that a case fails for the part it changes.
  const std::string ok = " secret=0123456789abcdefXYZ events=task.ended";
  struct Case {
    std::string line;
    std::string error;
  };
  // The last two cases hold a secret without its key. The one with "=" inside looks like an option
  // name, which is why the error must not quote unknown names.
  const Case cases[] = {
      {"hooks a http://h/" + ok, "expected \"hook NAME URL"},
      {"hook a", "expected \"hook NAME URL"},
      {"hook a/b http://h/" + ok, "the name is not"},
      {"hook a ftp://h/" + ok, "the URL is not an http or https URL"},
      {"hook a http://user:pw@h/" + ok, "the URL is a URL with a user part"},
      {"hook a http://h:0/" + ok, "the URL is a URL with a bad port"},
      {"hook a http://h:65536/" + ok, "the URL is a URL with a bad port"},
      {"hook a http:///x" + ok, "the URL is a URL without a host"},
      {"hook a http://h/#frag" + ok, "the URL is a URL with a fragment"},
      {"hook a http://h/ secret=short-secret events=task.ended",
       "the secret is shorter than 16 characters"},
      {"hook a http://h/ events=task.ended", "no secret="},
      {"hook a http://h/ secret=0123456789abcdefXYZ", "no events="},
      {"hook a http://h/" + ok + " events=task.ended", "a second events="},
      {"hook a http://h/ secret=0123456789abcdefXYZ events=task.started",
       "events= takes task.ended and problem.new"},
      {"hook a http://h/ secret=0123456789abcdefXYZ events=task.ended,,problem.new",
       "events= takes"},
      {"hook a http://h/ secret=0123456789abcdefXYZ events=task.ended,task.ended",
       "an event named twice"},
      {"hook a http://h/" + ok + " format=teams", "format= takes json, slack"},
      {"hook a http://h/" + ok + " package=", "an empty or unprintable package="},
      {"hook a http://h/" + ok + " 0123456789abcdef=XYZ", "an unknown option"},
      {"hook a http://h/" + ok + " 0123456789abcdefXYZ", "expected \"hook NAME URL"},
  };
  for (const Case& c : cases) {
    // A comment and a good hook come first, so the bad line is number 3.
    const auto hooks = ParseHooks("# first\nhook z http://z/" + ok + "\n" + c.line + "\n");
    ASSERT_FALSE(hooks) << c.line;
    const std::string& text = hooks.error().Text();
    EXPECT_EQ(text.rfind("line 3: ", 0), 0u) << c.line << " -> " << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.line << " -> " << text;
    // Both misplaced secrets above start with these characters too, so one search covers them all.
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(text.find("http://h"), std::string::npos) << text;
  }
  // The URLs differ, so the name alone makes the clash.
  const auto twice = ParseHooks("hook a http://h/" + ok + "\nhook a http://g/" + ok + "\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "line 2: the name is already used on line 1");
}

}  // namespace
}  // namespace webhooks
