/*
 * Pins the exact results of the webhook event code: the body text per format, the signature, the
 * retry schedule and the board link. Ended() builds one fixed event that the body test copies and
 * varies. The retry test passes made-up clock values to RetryDelay and Conclude, so nothing
 * sleeps, sends or opens a database.
 */
#include "webhooks/event.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "webhooks/webhooks.hpp"

namespace webhooks {
namespace {

// The id and the time are fixed because the expected JSON bodies contain both. The outcome is
// unset; a test that needs one sets it on its own copy.
Event Ended() {
  Event e;
  e.delivery_id = "d1";
  e.name = std::string(kTaskEnded);
  e.time = 1700000000;
  e.task = {7, "com.example.app", "FINIASHED", std::nullopt, 2, "http://svc:6364/board/#task-7"};
  return e;
}

TEST(EventBody, EachFormatHasItsShape) {
  Event problem = Ended();
  problem.name = std::string(kProblemNew);
  problem.task.status = "RUNNING";
  // The quote and the newline in the title check the JSON escaping, also where a chat format puts
  // the title inside a longer text.
  problem.problem = ProblemFacts{"v1abc", "java.lang.NullPointerException: \"x\"\n",
                                 {"com.example.app.A.b", "android.os.Looper.loop"},
                                 {"emulator-5554"}};
  struct Case {
    Format format;
    const Event* event;
    std::string body;
  };
  const Event ended = Ended();
  Event with_outcome = Ended();
  with_outcome.task.outcome = "passed";
  // Whole strings are compared, so key order counts too. The JSON leaves out outcome and problem
  // when unset, and the Feishu text names just the first of the two frames.
  const Case cases[] = {
      {Format::kJson, &ended,
       R"({"delivery":"d1","event":"task.ended","time":1700000000,"task":{"id":7,)"
       R"("package":"com.example.app","status":"FINIASHED","crash_count":2,)"
       R"("board":"http://svc:6364/board/#task-7"}})"},
      {Format::kJson, &with_outcome,
       R"({"delivery":"d1","event":"task.ended","time":1700000000,"task":{"id":7,)"
       R"("package":"com.example.app","status":"FINIASHED","outcome":"passed","crash_count":2,)"
       R"("board":"http://svc:6364/board/#task-7"}})"},
      {Format::kJson, &problem,
       R"({"delivery":"d1","event":"problem.new","time":1700000000,"task":{"id":7,)"
       R"("package":"com.example.app","status":"RUNNING","crash_count":2,)"
       R"("board":"http://svc:6364/board/#task-7"},"problem":{"signature":"v1abc",)"
       R"("title":"java.lang.NullPointerException: \"x\"\n","frames":["com.example.app.A.b",)"
       R"("android.os.Looper.loop"],"devices":["emulator-5554"]}})"},
      {Format::kSlack, &ended,
       R"({"text":"Task 7 (com.example.app) ended: FINIASHED, 2 crashes )"
       R"(http://svc:6364/board/#task-7"})"},
      {Format::kFeishu, &problem,
       R"({"msg_type":"text","content":{"text":"New problem in com.example.app (task 7): )"
       R"(java.lang.NullPointerException: \"x\"\n at com.example.app.A.b )"
       R"(http://svc:6364/board/#task-7"}})"},
      {Format::kDingtalk, &with_outcome,
       R"({"msgtype":"text","text":{"content":"Task 7 (com.example.app) ended: FINIASHED, )"
       R"(passed, 2 crashes http://svc:6364/board/#task-7"}})"},
      {Format::kWecom, &ended,
       R"({"msgtype":"text","text":{"content":"Task 7 (com.example.app) ended: FINIASHED, )"
       R"(2 crashes http://svc:6364/board/#task-7"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Body(c.format, *c.event), c.body) << FormatName(c.format);
  }
}

TEST(EventSignature, IsTheHmacOfTimestampDotBody) {
  // openssl: printf '1700000000.{"a":1}' | openssl dgst -sha256 -hmac 0123456789abcdef
  EXPECT_EQ(Signature("0123456789abcdef", 1700000000, R"({"a":1})"),
            "sha256=9eb18f493f8ec135d9eb2dad817c369bb4e9cbfa818657897a7437c1cd8c3a23");
}

TEST(Retry, BackoffDoublesWithJitterAndGivesUpAfterTheWindow) {
  using std::chrono::milliseconds;
  // Jitter 0.0 gives half of the full delay and 0.999 nearly all of it: 100 * 0.9995 = 99.95, cut
  // to 99 ms.
  EXPECT_EQ(RetryDelay(milliseconds(100), 1, 0.0), milliseconds(50));
  EXPECT_EQ(RetryDelay(milliseconds(100), 1, 0.999), milliseconds(99));
  // The third try has doubled twice, 100 to 200 to 400, and half of that is 200.
  EXPECT_EQ(RetryDelay(milliseconds(100), 3, 0.0), milliseconds(200));
  // Forty tries would double far beyond the cap, so half the cap is left.
  EXPECT_EQ(RetryDelay(milliseconds(30000), 40, 0.0), kBackoffCap / 2);

  // Creation is in seconds, the clock argument in milliseconds. With a 5 second window the last
  // allowed start is (1000 + 5) * 1000 = 1005000.
  const std::int64_t created = 1000;
  const auto delivered = Conclude(204, "", created, 1001000, milliseconds(10), std::chrono::seconds(5));
  EXPECT_EQ(delivered.state, "delivered");
  EXPECT_EQ(delivered.error, "");
  const auto again = Conclude(500, "", created, 1002000, milliseconds(1000), std::chrono::seconds(5));
  EXPECT_EQ(again.state, "pending");
  EXPECT_EQ(again.due_ms, 1003000);
  EXPECT_EQ(again.error, "HTTP 500");
  // Due at 1004500 + 1000 = 1005500, past 1005000, so it fails although the window is still open
  // now.
  const auto last = Conclude(0, "connect: Connection refused", created, 1004500, milliseconds(1000),
                             std::chrono::seconds(5));
  EXPECT_EQ(last.state, "failed");
  EXPECT_EQ(last.error, "connect: Connection refused");
}

TEST(Events, EndsTaskAndBoardLink) {
  EXPECT_TRUE(EndsTask("FINIASHED"));
  EXPECT_TRUE(EndsTask("ERROR"));
  EXPECT_TRUE(EndsTask("CANCELLED"));
  EXPECT_FALSE(EndsTask("RUNNING"));
  EXPECT_FALSE(EndsTask("finiashed"));
  // The slash at the end of the base must not be doubled.
  EXPECT_EQ(BoardLink("https://m.example/", 12), "https://m.example/board/#task-12");
}

}  // namespace
}  // namespace webhooks
