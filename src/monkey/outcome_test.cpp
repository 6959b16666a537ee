#include "monkey/outcome.hpp"

#include <gtest/gtest.h>

#include <map>

namespace monkey {
namespace {

TEST(DeviceLines, ReadsWhatTheRunnerSendsAndRefusesTheRest) {
  const auto two = ParseDeviceLines("emulator-5554 ok 3 3 1500 1500 600\nR2 lost 1 0 500 41 10\n");
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].serial, "R2");
  EXPECT_EQ((*two)[1].outcome, "lost");
  EXPECT_EQ((*two)[1].events_injected, 41);
  EXPECT_EQ((*two)[1].monkey_seconds, 10);
  // What the service stores reads back the same.
  EXPECT_EQ(DeviceLines(*two), "emulator-5554 ok 3 3 1500 1500 600\nR2 lost 1 0 500 41 10\n");
  EXPECT_TRUE(ParseDeviceLines("")->empty());

  const struct {
    const char* name;
    const char* text;
    const char* error;
  } bad[] = {
      {"too few fields", "R1 ok 1 1 5 5", "devices error: line 1: 7 fields apart by one blank"},
      {"two blanks", "R1  ok 1 1 5 5 1", "devices error: line 1: 7 fields apart by one blank"},
      {"unknown outcome", "R1 fine 1 1 5 5 1",
       "devices error: line 1: outcome ok, crashed, incomplete or lost"},
      {"negative", "R1 ok 1 1 -5 5 1", "devices error: line 1: figures are whole numbers from 0"},
      {"not a number", "R1 ok 1 1 5x 5 1",
       "devices error: line 1: figures are whole numbers from 0"},
      {"control byte in serial", "R\x01 ok 1 1 5 5 1",
       "devices error: line 1: serial of 1 to 255 printable bytes"},
      {"second line", "R1 ok 1 1 5 5 1\n\n", "devices error: line 2: 7 fields apart by one blank"},
      {"more complete than run", "R1 ok 1 2 5 5 1",
       "devices error: line 1: more complete rounds than rounds"},
  };
  for (const auto& c : bad) {
    const auto got = ParseDeviceLines(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

TEST(OutcomeForm, ResultDecidesWhetherItIsAPostOrALook) {
  using Form = std::map<std::string, std::string, std::less<>>;
  const auto read = [](const Form& form) {
    return ReadOutcomeForm([&form](std::string_view key) -> std::optional<std::string> {
      const auto it = form.find(key);
      if (it == form.end()) return std::nullopt;
      return it->second;
    });
  };
  const auto look = read({{"task_id", "3"}});
  ASSERT_TRUE(look);
  EXPECT_FALSE(*look);

  const auto post = read({{"result", "incomplete"},
                          {"reason", "R1: lost at 0:10 of 10:00"},
                          {"simulated", "1"},
                          {"stopped_ms", "1700000000123"},
                          {"devices", "R1 lost 1 0 50 7 10"}});
  ASSERT_TRUE(post) << post.error().Text();
  ASSERT_TRUE(*post);
  EXPECT_EQ((*post)->result, "incomplete");
  EXPECT_TRUE((*post)->simulated);
  EXPECT_EQ((*post)->stopped_ms, 1700000000123);
  ASSERT_EQ((*post)->devices.size(), 1u);

  const struct {
    Form form;
    const char* error;
  } bad[] = {
      {{{"result", "PASSED"}}, "result error: passed, failed, incomplete, cancelled or error"},
      {{{"result", "passed"}, {"reason", "two\nlines"}},
       "reason error: one line of at most 1024 bytes"},
      {{{"result", "passed"}, {"reason", std::string(1025, 'x')}},
       "reason error: one line of at most 1024 bytes"},
      {{{"result", "passed"}, {"simulated", "yes"}}, "simulated error: 0 or 1"},
      {{{"result", "passed"}, {"stopped_ms", "-1"}}, "stopped_ms error"},
      {{{"result", "passed"}, {"devices", "R1"}},
       "devices error: line 1: 7 fields apart by one blank"},
  };
  for (const auto& c : bad) {
    const auto got = read(c.form);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(OutcomeJson, NullResultUntilPostedAndTheSilentHostInTheReason) {
  models::MonkeyTaskOutcome cancel_only;
  cancel_only.CancelRequestedMs = 5;
  EXPECT_EQ(OutcomeJson(cancel_only, std::nullopt),
            R"({"result":null,"reason":"","simulated":false,"devices":[],)"
            R"("cancel_requested":true,"host_silent":false})");
  EXPECT_EQ(OutcomeJson({}, Silence{"h2", 1700000000}),
            R"({"result":null,"reason":"host h2 is silent (last scan at unix time 1700000000); )"
            R"(its runner cannot be heard","simulated":false,"devices":[],)"
            R"("cancel_requested":false,"host_silent":true})");

  models::MonkeyTaskOutcome posted;
  posted.Result = "incomplete";
  posted.Reason = "R1: 7 of 50 events injected per round";
  posted.Simulated = true;
  posted.Devices = "R1 incomplete 4 0 200 28 40\n";
  EXPECT_EQ(OutcomeJson(posted, std::nullopt),
            R"({"result":"incomplete","reason":"R1: 7 of 50 events injected per round",)"
            R"("simulated":true,"devices":[{"serial":"R1","outcome":"incomplete","rounds":4,)"
            R"("rounds_complete":0,"events_requested":200,"events_injected":28,)"
            R"("monkey_seconds":40}],"cancel_requested":false,"host_silent":false})");

  EXPECT_EQ(WithOutcome(R"({"id":1})", "null"), R"({"id":1,"outcome":null})");
  EXPECT_EQ(WithOutcome("{}", "{}"), R"({"outcome":{}})");
}

TEST(Outcome, TerminalStatusesAndTheReapersReason) {
  for (const char* s : {"FINIASHED", "ERROR", "CANCELLED"}) EXPECT_TRUE(IsTerminalStatus(s)) << s;
  for (const char* s : {"WAITTING", "RUNNING", "", "finiashed"}) {
    EXPECT_FALSE(IsTerminalStatus(s)) << s;
  }
  EXPECT_EQ(RunnerEndReason(core::Error::Of("signal: killed", core::ErrorKind::kSignal)),
            "the runner ended without a final status: signal: killed");
}

}  // namespace
}  // namespace monkey
