/*
 * Captures the layer's output in a string and compares whole log entries byte for byte, colour
 * codes included. The time frame varies from run to run, so Entry checks its shape and strips it
 * before the comparison. The last test covers the observer and unframed lines.
 */
#include "platform/sql/statement_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace sql {
namespace {

class StatementLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutputForTest([this](std::string_view s) { out_ += s; });
  }
  // The capture holds this fixture's address, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { SetOutputForTest(nullptr); }

  // The entry without its "\r\nYYYY/MM/DD HH:MM:SS " frame, which is checked separately.
  std::string Entry() const {
    static const std::regex frame(R"(^\r\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    // Does not stop the test: without a frame, the text is returned unchanged and the caller's
    // comparison fails as well.
    EXPECT_TRUE(std::regex_search(out_, frame)) << out_;
    return std::regex_replace(out_, frame, "");
  }

  std::string out_;
  core::SourceLocation loc_ = core::SourceLocation::current();
  // Derived from loc_, which must be declared first, so that the expected entries do not depend on
  // a fixed line number.
  std::string where_ = std::string(loc_.file_name()) + ":" + std::to_string(loc_.line());
};

TEST_F(StatementLog, FastSuccessIsSilentAndTheThresholdItselfIsSlow) {
  // 199.999 ms, one microsecond below the threshold.
  TraceStatement(loc_, std::chrono::microseconds(199999), 1, "SELECT 1", {}, {});
  EXPECT_EQ(out_, "");
  TraceStatement(loc_, std::chrono::milliseconds(200), 1, "SELECT 1", {}, {});
  EXPECT_NE(out_.find("SLOW SQL >= 200ms"), std::string::npos) << out_;
}

TEST_F(StatementLog, FailingStatementEntry) {
  const Value values[] = {std::int64_t{5}, std::string("o'k")};
  // At 1.234 ms this is far from slow, so the entry appears because of the failure alone.
  TraceStatement(loc_, std::chrono::microseconds(1234), 0, "UPDATE t SET a=? WHERE b = ?", values,
                 core::Error::Of("Error 1146: Table 'x.t' doesn't exist"));
  EXPECT_EQ(Entry(), "\x1b[31;1m" + where_ +
                         " \x1b[35;1mError 1146: Table 'x.t' doesn't exist\n"
                         "\x1b[0m\x1b[33m[1.234ms] \x1b[34;1m[rows:0]\x1b[0m UPDATE t SET a=5 "
                         "WHERE b = 'o\\'k'\n");
}

TEST_F(StatementLog, SlowStatementEntryWithUncountedRows) {
  // 250500 microseconds must print as 250.500ms, with the trailing zeros kept.
  TraceStatement(loc_, std::chrono::microseconds(250500), kNotCounted, "SELECT count(*) FROM t", {},
                 {});
  EXPECT_EQ(Entry(), "\x1b[32m" + where_ +
                         " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[250.500ms] "
                         "\x1b[33m[rows:-]\x1b[35m SELECT count(*) FROM t\x1b[0m\n");
}

TEST_F(StatementLog, OpenFailureEntry) {
  LogOpenFailure(loc_, core::Error::Of("Can't connect"));
  EXPECT_EQ(Entry(), "\x1b[35m" + where_ +
                         "\n\x1b[0m\x1b[31m[error] \x1b[0m"
                         "failed to initialize database, got error Can't connect\n");
}

TEST_F(StatementLog, PlainLineAndObserver) {
  std::vector<std::string> seen;
  // Rendered inside the callback, because the statement holds only views of its text and values.
  SetStatementObserver(
      [&](const SentStatement& s) { seen.push_back(RenderStatement(s.text, s.values)); });
  const Value values[] = {std::int64_t{3}};
  NotifySent({"SELECT ?", true, values});
  // Switched off before the second statement, which must therefore not be seen, and before the
  // captured vector goes out of scope.
  SetStatementObserver(nullptr);
  NotifySent({"SELECT 2", false, {}});
  PrintLine("invalid db");
  EXPECT_EQ(seen, std::vector<std::string>{"SELECT 3"});
  EXPECT_EQ(out_, "invalid db\n");
}

}  // namespace
}  // namespace sql
