/*
 * Pins the paging arithmetic at its edges and the exact JSON text of the envelope and the task
 * page. The expected strings fix field names and their order too, so a renamed or moved field
 * fails here.
 */
#include "models/http.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/json/writer.hpp"

namespace models {
namespace {

// Starts from the state Init leaves: code 500, "none" and no payload.
Response Fresh() {
  Response r;
  r.Init();
  return r;
}

TEST(Paging, MaxPageIsTheRealNumberOfPages) {
  struct Case {
    std::int64_t total, size, want;
  } cases[] = {{0, 10, 1},
               {10, 10, 1},
               {11, 10, 2},
               {20, 10, 2},
               {21, 10, 3},
               {22, 10, 3},
               {5, 0, 1},
               {5, -1, 1},
               {5, -2, 1},
               {INT64_MAX, 1, INT64_MAX},
               {INT64_MAX, 2, INT64_MAX / 2 + 1}};
  // A size of 0 or below gives 1 without dividing. INT64_MAX is odd, so by 2 it leaves a remainder
  // and gets one page more than the quotient.
  for (const auto& c : cases) {
    EXPECT_EQ(MaxPage(c.total, c.size), c.want) << c.total << "/" << c.size;
  }
}

// Wraps as 64-bit unsigned arithmetic does, as the page query's offset is specified.
TEST(Paging, OffsetOfAPage) {
  struct Case {
    std::int64_t index, size, want;
  } cases[] = {{1, 10, 0},
               {3, 10, 20},
               {0, 10, -10},
               {-1, 10, -20},
               {2, -5, -5},
               {INT64_MAX, 2, -4},
               {INT64_MIN, 1, INT64_MAX}};
  // For INT64_MAX and 2 the product is 2 * (2^63 - 2) = 2^64 - 4, which reads as -4; INT64_MIN
  // less 1 wraps to INT64_MAX.
  for (const auto& c : cases) {
    EXPECT_EQ(PageOffset(c.index, c.size), c.want) << c.index << "/" << c.size;
  }
}

TEST(Response, Operations) {
  Response r = Fresh();
  EXPECT_EQ(ToJson(r), R"({"code":500,"msg":"none","data":null})");

  // A default-constructed Error means no failure, so the envelope must stay as it was.
  EXPECT_FALSE(r.CheckErr(core::Error()));
  EXPECT_EQ(ToJson(r), R"({"code":500,"msg":"none","data":null})");

  MonkeyTask stored;
  stored.Id = 3;
  r.Data = stored;
  // An empty text is still set: it replaces "none" and does not keep the old message.
  r.Error("");
  EXPECT_EQ(r.Code, 500);
  EXPECT_EQ(r.Msg, "");
  r.Success();
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Msg, "success");
  EXPECT_EQ(std::get<MonkeyTask>(r.Data).Id, 3);  // none of the operations touches Data

  // A failure overrides the success set before it, and the payload stays in place.
  EXPECT_TRUE(r.CheckErr(core::Error::Of("Error 1146: gone")));
  EXPECT_EQ(r.Code, 500);
  EXPECT_EQ(r.Msg, "Error 1146: gone");
  EXPECT_TRUE(std::holds_alternative<MonkeyTask>(r.Data));
}

TEST(Response, TaskPayloadNestsAndEscapes) {
  Response r = Fresh();
  r.Success();
  MonkeyTask t;
  t.Id = 7;
  t.Project = "q\"\\中";
  t.Status = "WAITTING";
  t.CreateTime = 1700000000;
  r.Data = t;
  // The quote and the backslash are escaped, while the non-ASCII character goes out as it is.
  // Unset fields appear with their zero or empty value and are not left out.
  EXPECT_EQ(
      ToJson(r),
      R"({"code":200,"msg":"success","data":{"id":7,"project":"q\"\\中","package_url":"",)"
      R"("package_name":"","launch_activity":"","device_amount":0,"run_time":0,"platform":"",)"
      R"("crash_count":0,"creator":"","status":"WAITTING","create_time":1700000000,)"
      R"("update_time":0,"is_del":0}})");
}

TEST(Page, ListNullVersusEmptyVersusFilled) {
  Page p{.Size = 10, .Index = 1, .MaxPage = 0, .Total = 0, .List = std::nullopt};
  Response r = Fresh();
  r.Data = p;
  EXPECT_EQ(
      ToJson(r),
      R"({"code":500,"msg":"none","data":{"page_size":10,"page":1,"max_page":0,"total":0,"list":null}})");
  // An engaged but empty list must render as [], unlike the null above.
  p.List.emplace();
  json::Writer w;
  WriteJson(w, p);
  EXPECT_EQ(w.str(), R"({"page_size":10,"page":1,"max_page":0,"total":0,"list":[]})");
  p.List->resize(2);
  (*p.List)[0].Id = 2;
  (*p.List)[1].Id = 1;
  json::Writer w2;
  WriteJson(w2, p);
  EXPECT_TRUE(
      w2.str().starts_with(R"({"page_size":10,"page":1,"max_page":0,"total":0,"list":[{"id":2,)"))
      << w2.str();
  // With is_del as a record's last field, this shows that the second record follows the first
  // directly, in the vector's order.
  EXPECT_NE(w2.str().find(R"("is_del":0},{"id":1,)"), std::string::npos);
}

}  // namespace
}  // namespace models
