#include <gtest/gtest.h>

#include <string>

#include "replay/activities.hpp"
#include "replay/plan.hpp"

namespace replay {
namespace {

TEST(ReplayRunsTest, Table) {
  const struct {
    std::optional<std::string> field;
    std::int64_t want;  // 0: refused
  } cases[] = {{std::nullopt, 3}, {"1", 1}, {"10", 10}, {"0", 0}, {"11", 0},
               {"-1", 0},         {"", 0},  {"3.0", 0}, {"x", 0}};
  for (const auto& c : cases) {
    const auto got = ReplayRuns(c.field);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.field.value_or("<absent>");
      EXPECT_EQ(got.error().Text(), "runs error: 1 to 10");
    } else {
      EXPECT_TRUE(got && *got == c.want) << c.field.value_or("<absent>");
    }
  }
}

TEST(ReplayPlanTest, EventsStopAfterTheCrashAndRunTimeCoversTheRuns) {
  EXPECT_EQ(ReplayEvents(117, 500), 117 + kEventMargin);
  EXPECT_EQ(ReplayEvents(480, 500), 500);  // never past the original run
  EXPECT_EQ(ReplayEvents(0, 0), kEventMargin);
  EXPECT_EQ(ReplayEvents(-5, 0), kEventMargin);
  EXPECT_EQ(ReplayEvents(std::numeric_limits<std::int64_t>::max(), 0),
            std::numeric_limits<std::int32_t>::max());

  // 3 runs of 167 events at 300 ms: 50 s of events each, plus the per-run allowance.
  EXPECT_EQ(ReplayRunTime(3, 167, 300), 3 * (50 + 120) + 60);
  EXPECT_GT(ReplayRunTime(1, 1, 0), 10);  // a valid task's run time
  EXPECT_LE(ReplayRunTime(10, std::numeric_limits<std::int64_t>::max(), 60000),
            std::numeric_limits<std::int32_t>::max());

  models::MonkeyTask original;
  original.Id = 7;
  original.PackageName = "com.example.app";
  original.DeviceAmount = 4;
  original.Creator = "ci";
  original.CrashCount = 9;
  original.Status = "FINIASHED";
  const auto t = ReplayTask(original, "", 600);
  EXPECT_EQ(t.Id, 0);
  EXPECT_EQ(t.PackageName, "com.example.app");
  EXPECT_EQ(t.DeviceAmount, 1);
  EXPECT_EQ(t.RunTime, 600);
  EXPECT_EQ(t.CrashCount, 0);
  EXPECT_EQ(t.Status, "WAITTING");
  EXPECT_EQ(t.Creator, "ci");
  EXPECT_EQ(ReplayTask(original, "dev", 600).Creator, "dev");
}

TEST(ReadNamesTest, Table) {
  const auto got = ReadNames("com.a.Main\n  com.a.Settings \r\n\ncom.a.Main\n", "activities");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"com.a.Main", "com.a.Settings"}));
  EXPECT_TRUE(ReadNames("", "activities") && ReadNames("", "activities")->empty());

  const struct {
    std::string text, error;
  } refused[] = {
      {std::string(256, 'a'), "activities error: a name over 255 bytes"},
      {"com.a\x01Main", "activities error: a control character in a name"},
  };
  for (const auto& c : refused) {
    const auto r = ReadNames(c.text, "activities");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  std::string many;
  for (std::size_t i = 0; i <= kMaxActivities; ++i) many += "a" + std::to_string(i) + "\n";
  const auto over = ReadNames(many, "declared");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "declared error: more than 5000 names");
}

TEST(SummarizeTest, UnionPerDeviceDeclaredAndLost) {
  const std::vector<dbsql::ActivityRow> rows = {
      {"A", "com.a.Main"}, {"A", "com.a.Settings"}, {"B", "com.a.Main"}, {"B", "com.a.Cart"}};
  const std::vector<dbsql::ActivityRow> before = {{"A", "com.a.Main"}, {"A", "com.a.Login"}};
  const auto s = Summarize(rows,
                           std::vector<std::string>{"com.a.Main", "com.a.Settings", "com.a.Cart",
                                                    "com.a.Login", "com.a.About", "com.a.Main"},
                           41, before);
  json::Writer w;
  WriteActivities(w, 42, s);
  EXPECT_EQ(w.str(), R"({"task_id":42,"reached":3,"declared":5,"summary":"reached 3 of 5",)"
                     R"("activities":["com.a.Cart","com.a.Main","com.a.Settings"],)"
                     R"("devices":[{"device":"A","activities":["com.a.Main","com.a.Settings"]},)"
                     R"({"device":"B","activities":["com.a.Cart","com.a.Main"]}],)"
                     R"("not_reached":["com.a.About","com.a.Login"],"previous_task_id":41,)"
                     R"("lost":["com.a.Login"]})");

  json::Writer unknown;
  WriteActivities(unknown, 42, Summarize(rows, std::nullopt, 0, {}));
  EXPECT_NE(unknown.str().find(
                R"x("declared":null,"summary":"reached 3 (declared activities unknown)")x"),
            std::string::npos)
      << unknown.str();
}

}  // namespace
}  // namespace replay
