/*
 * Checks grouping and JSON on rows built by hand, without a database. The first test compares
 * sums, spans and order for rows alone, the next joins texts and earlier tasks by signature, and
 * the last runs a grouped result through the JSON writer. The inputs list a signature's rows next
 * to each other, since GroupProblems merges neighbours.
 */
#include "crashes/problems.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashes {
namespace {

using models::MonkeyTaskCrash;

// The three numbers are count, first seen and last seen, in that order. Exception, title and
// process are left for a test to set.
MonkeyTaskCrash Row(std::string signature, std::string device, std::int64_t count,
                    std::int64_t first_seen, std::int64_t last_seen) {
  MonkeyTaskCrash r;
  r.Signature = std::move(signature);
  r.Device = std::move(device);
  r.Kind = "crash";
  r.Count = count;
  r.FirstSeen = first_seen;
  r.LastSeen = last_seen;
  return r;
}

// Seven frames against a limit of five, so that the cut shows. The lines carry the "// " prefix of
// the log, while the parsed frames are expected as bare method names.
constexpr const char* kSevenFrames =
    "// CRASH: com.example.app (pid 1)\n"
    "// Short Msg: java.lang.IllegalStateException\n"
    "// java.lang.IllegalStateException: boom\n"
    "// \tat a.A.f1(A.java:1)\n// \tat a.A.f2(A.java:2)\n// \tat a.A.f3(A.java:3)\n"
    "// \tat a.A.f4(A.java:4)\n// \tat a.A.f5(A.java:5)\n// \tat a.A.f6(A.java:6)\n"
    "// \tat a.A.f7(A.java:7)\n";

// Groups as the rows come (by signature), sums and spans them, then orders by count, equal
// counts keeping the signature order.
TEST(GroupProblems, GroupsSumsAndOrders) {
  struct Want {
    std::string signature;
    std::int64_t count, first_seen, last_seen;
    std::vector<std::string> devices;
  };
  struct Case {
    const char* name;
    std::vector<MonkeyTaskCrash> rows;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one row", {Row("a", "d1", 3, 10, 20)}, {{"a", 3, 10, 20, {"d1"}}}},
      {"devices of one signature",
       {Row("a", "d2", 1, 5, 50), Row("a", "d1", 2, 7, 30)},
       {{"a", 3, 5, 50, {"d2", "d1"}}}},
      {"most frequent first",
       {Row("a", "d", 1, 1, 1), Row("b", "d", 4, 2, 2), Row("c", "d", 2, 3, 3)},
       {{"b", 4, 2, 2, {"d"}}, {"c", 2, 3, 3, {"d"}}, {"a", 1, 1, 1, {"d"}}}},
      {"equal counts keep the signature order",
       {Row("a", "d", 2, 9, 9), Row("b", "d1", 1, 1, 1), Row("b", "d2", 1, 2, 2),
        Row("c", "d", 2, 3, 3)},
       {{"a", 2, 9, 9, {"d"}}, {"b", 2, 1, 2, {"d1", "d2"}}, {"c", 2, 3, 3, {"d"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without texts, known tasks or runs, so those parts of each problem must come out empty.
    const auto got = GroupProblems({c.rows, {}, {}});
    // ASSERT rather than EXPECT, as the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].devices.front().Signature, c.want[i].signature);
      EXPECT_EQ(got[i].count, c.want[i].count);
      EXPECT_EQ(got[i].first_seen, c.want[i].first_seen);
      EXPECT_EQ(got[i].last_seen, c.want[i].last_seen);
      std::vector<std::string> devices;
      for (const auto& d : got[i].devices) devices.push_back(d.Device);
      // Devices keep the order of the rows and are not sorted by name: d2 stays before d1 in the
      // second grouping case.
      EXPECT_EQ(devices, c.want[i].devices);
      EXPECT_TRUE(got[i].text.empty());
      EXPECT_TRUE(got[i].frames.empty());
      EXPECT_EQ(got[i].known.Tasks, 0);
    }
  }
}

// Each problem gets its own signature's text, top frames and earlier tasks; a signature
// without them gets none.
TEST(GroupProblems, TextFramesAndKnownBySignature) {
  models::TaskCrashes in;
  in.rows = {Row("a", "d", 1, 1, 1), Row("b", "d", 2, 1, 1)};
  in.first_texts = {{"a", kSevenFrames}, {"b", "no block here\n"}};
  in.known = {{"a", {3, 17}}};
  const auto got = GroupProblems(in);
  ASSERT_EQ(got.size(), 2u);
  // b comes first with 2 against 1, so texts have to follow their signatures and not the position
  // of the rows.
  EXPECT_EQ(got[0].devices.front().Signature, "b");
  EXPECT_EQ(got[0].text, "no block here\n");
  // A text without a readable block is still shown; it merely gives no frames.
  EXPECT_TRUE(got[0].frames.empty());
  EXPECT_EQ(got[0].known.Tasks, 0);
  EXPECT_EQ(got[1].text, kSevenFrames);
  EXPECT_EQ(got[1].frames,
            (std::vector<std::string>{"a.A.f1", "a.A.f2", "a.A.f3", "a.A.f4", "a.A.f5"}));
  EXPECT_EQ(got[1].known.Tasks, 3);
  EXPECT_EQ(got[1].known.FirstTaskId, 17);
}

TEST(TaskProblemsJson, WritesTheView) {
  EXPECT_EQ(TaskProblemsJson({}), "[]");
  models::TaskCrashes in;
  MonkeyTaskCrash first = Row("v1-1", "d1", 2, 10, 30);
  first.Exception = "java.lang.Error";
  first.Title = "t<";
  first.Process = "p";
  in.rows = {first, Row("v1-1", "d2", 1, 20, 20)};
  in.first_texts = {{"v1-1", "x"}};
  in.known = {{"v1-1", {1, 4}}};
  EXPECT_EQ(TaskProblemsJson(GroupProblems(in)),
            R"([{"signature":"v1-1","kind":"crash","exception":"java.lang.Error","title":"t\u003c",)"
            R"("process":"p","count":3,"first_seen":10,"last_seen":30,"devices":[{"device":"d1",)"
            R"("count":2,"first_seen":10,"last_seen":30},{"device":"d2","count":1,"first_seen":20,)"
            R"("last_seen":20}],"frames":[],"known":1,"known_first_task_id":4}])");
}

}  // namespace
}  // namespace crashes
