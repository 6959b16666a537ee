/*
 * Checks both line forms, level filtering, the joining of values and the trimming of function
 * names. Lines are caught by a capture object that replaces the shared sink while a test runs.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

// The installed callback holds this, so the destructor replaces it before lines is destroyed.
struct Capture {
  std::vector<std::string> lines;
  explicit Capture(bool terminal) {
    logging::SetSinkForTest([this](std::string_view l) { lines.emplace_back(l); }, terminal);
    logging::SetLevel(logging::Level::kDebug);
    logging::SetReportCaller(true);
  }
  ~Capture() { logging::SetSinkForTest(nullptr, false); }
};

namespace probe {
// The inner namespace gives the caller name a part that the func= check can look for. Two texts
// join without a blank: "error:dev".
void LogSomething() { logging::Info("param.env error:", "dev"); }
}  // namespace probe

TEST(Logger, PlainFormQuotesAndCaller) {
  Capture cap(false);
  probe::LogSomething();
  logging::Debug("bare-value");
  logging::Error("");
  ASSERT_EQ(cap.lines.size(), 3u);
  const std::regex first(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="param\.env error:dev" func="\{anonymous\}::probe::LogSomething" file=".*log_test\.cpp:\d+"\n)re");
  EXPECT_TRUE(std::regex_match(cap.lines[0], first)) << cap.lines[0];
  EXPECT_NE(cap.lines[1].find(" level=debug msg=bare-value func="), std::string::npos)
      << cap.lines[1];
  // An empty message leaves out the whole msg pair.
  EXPECT_EQ(cap.lines[2].find("msg="), std::string::npos) << cap.lines[2];
}

TEST(Logger, TerminalFormPadsTo44) {
  Capture cap(true);
  logging::Error("Panic info is: ", "boom\n");
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string& l = cap.lines[0];
  EXPECT_EQ(l.rfind("\x1b[31mERRO\x1b[0m[", 0), 0u) << l;
  // "Panic info is: boom" has 19 characters, so 25 blanks fill it to 44, and the fixed blank and
  // line break follow.
  const std::string tail = "Panic info is: boom" + std::string(44 - 19, ' ') + " \n";
  EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
  EXPECT_NE(l.find("log_test.cpp:"), std::string::npos);
  EXPECT_NE(l.find(" {anonymous}::Logger_TerminalFormPadsTo44_Test::TestBody() "),
            std::string::npos)
      << l;
}

TEST(Logger, LevelFiltersAndJoinRule) {
  Capture cap(false);
  // Must come after the Capture, whose constructor sets the level to debug.
  logging::SetLevel(logging::Level::kInfo);
  logging::Debug("hidden");
  EXPECT_TRUE(cap.lines.empty());
  // Only 1 and 2 are neighbours of which neither is a text, so the single blank falls between
  // them.
  EXPECT_EQ(logging::detail::Join("a", "b", 1, 2, "c", 3), "ab1 2c3");
  EXPECT_EQ(logging::detail::Join(core::Error::Of("x"), 5), "x 5");
}

TEST(Logger, FunctionNameStripsReturnTypeAndParameters) {
  EXPECT_EQ(logging::FunctionName("void monkey::runAndroidMonkeyCmd(models::MonkeyTask)"),
            "monkey::runAndroidMonkeyCmd");
  EXPECT_EQ(logging::FunctionName("int main(int, char**)"), "main");
  // The blank after "int," lies inside angle brackets and must not be taken for the end of the
  // return type.
  EXPECT_EQ(logging::FunctionName("std::vector<std::pair<int, int> > ns::F()"), "ns::F");
}

}  // namespace
