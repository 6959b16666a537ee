/*
 * Checks the table that Routes builds and the credential RouteNeeds derives from it for a concrete
 * request. The first test holds a written copy of the default table and compares by index, so the
 * order of rows counts as well as their content. The second asks RouteNeeds about methods and
 * paths, many of which match no row and so must come out as needing a submit token. The last
 * builds the table with and without webhooks and expects them to differ by one row at the end. No
 * handler is called; the rows are inspected and matched.
 */
#include "main/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace service {
namespace {

// Gives a Need a readable word, so that a failed expectation prints "read" against "submit" and
// not two bare enum values. A new enumerator needs its own case here, or it prints as "?".
const char* NameOf(Need need) {
  switch (need) {
    case Need::kOpen:
      return "open";
    case Need::kRead:
      return "read";
    case Need::kSubmit:
      return "submit";
    case Need::kSubmitOrRunner:
      return "submit or runner";
  }
  // Reached for a value outside the cases above; without it such a value would run off the end of
  // a function that must return something.
  return "?";
}

// Every row: what it needs and where it runs. A route added or changed shows up here.
TEST(RouteTable, EachRouteNeedsAndBlocks) {
  using enum Need;
  // Short names for the two ways a handler runs: kIo rows do not wait for anything, kPool rows may
  // wait for the database or a child process and so go to the pool.
  constexpr web::Blocking kIo = web::Blocking::kNever;
  constexpr web::Blocking kPool = web::kMayBlock;
  const struct {
    std::string_view method, path;
    Need need;
    web::Blocking blocking;
  } want[] = {
      {"GET", "/", kOpen, kIo},
      {"GET", "/swagger/*any", kOpen, kIo},
      {"GET", "/test", kSubmit, kPool},
      {"POST", "/api/monkey/v1/create_task", kSubmit, kPool},
      {"POST", "/api/monkey/v1/task/status", kSubmitOrRunner, kPool},
      {"GET", "/api/monkey/v1/tasks", kRead, kPool},
      {"GET", "/api/monkey/v1/task/detail", kRead, kPool},
      {"GET", "/api/monkey/v1/task/recent", kRead, kPool},
      {"POST", "/api/monkey/v1/task/crash", kSubmitOrRunner, kPool},
      {"GET", "/api/monkey/v1/task/crashes", kRead, kPool},
      {"GET", "/api/monkey/v1/task/crash/text", kRead, kPool},
      {"GET", "/api/monkey/v1/crashes", kRead, kPool},
      {"POST", "/api/monkey/v1/mapping", kSubmit, kPool},
      {"GET", "/api/monkey/v1/mappings", kRead, kPool},
      {"GET", "/api/monkey/v1/devices", kRead, kPool},
      {"GET", "/api/monkey/v1/task/crash/evidence", kRead, kPool},
      {"POST", "/api/monkey/v1/task/replay", kSubmit, kPool},
      {"GET", "/api/monkey/v1/task/replay", kRead, kPool},
      {"POST", "/api/monkey/v1/task/replay/plan", kSubmitOrRunner, kPool},
      {"POST", "/api/monkey/v1/task/replay/outcome", kSubmitOrRunner, kPool},
      {"POST", "/api/monkey/v1/task/activities", kSubmitOrRunner, kPool},
      {"GET", "/api/monkey/v1/task/activities", kRead, kPool},
      {"POST", "/api/monkey/v1/task/outcome", kSubmitOrRunner, kPool},
      {"POST", "/api/monkey/v1/task/cancel", kSubmit, kPool},
      {"GET", "/board/*any", kOpen, kIo},
      {"GET", "/metrics", kRead, kIo},
  };
  const std::vector<Route> routes = Routes();
  // This has to be an ASSERT: the loop below indexes want by the position in routes, so a longer
  // table would read past the end of the array.
  ASSERT_EQ(routes.size(), std::size(want));
  std::set<std::string> names;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& r = routes[i];
    const std::string what = std::string(r.method) + " " + std::string(r.path);
    EXPECT_EQ(r.method, want[i].method) << i;
    EXPECT_EQ(r.path, want[i].path) << i;
    // One side is made a std::string so that the texts are compared; with two const char* operands
    // EXPECT_EQ would compare the pointers.
    EXPECT_EQ(NameOf(r.need), std::string(NameOf(want[i].need))) << what;
    EXPECT_EQ(r.blocking, want[i].blocking) << what;
    EXPECT_TRUE(r.handler) << what;
    // The set's insert reports false in second when the name is already there, which is how a
    // repeated handler name is caught.
    EXPECT_TRUE(names.insert(std::string(r.name)).second) << what << ": name used twice";
  }
}

// The need of a request is the need of the route the router matches; no route, a submit token.
TEST(RouteTable, NeedOfARequest) {
  // Built from the default table, so the deliveries list is not a route here.
  const RouteNeeds needs(Routes());
  const struct {
    std::string_view method, path;
    Need want;
  } cases[] = {
      {"GET", "/", Need::kOpen},
      {"GET", "/swagger/index.html", Need::kOpen},
      {"GET", "/swagger/", Need::kOpen},
      {"GET", "/board/", Need::kOpen},
      {"GET", "/board/x", Need::kOpen},
      {"GET", "/board/a/b.js", Need::kOpen},
      {"GET", "/metrics", Need::kRead},
      {"GET", "/api/monkey/v1/task/detail", Need::kRead},
      {"POST", "/api/monkey/v1/task/status", Need::kSubmitOrRunner},
      {"POST", "/api/monkey/v1/task/crash", Need::kSubmitOrRunner},
      {"POST", "/api/monkey/v1/task/outcome", Need::kSubmitOrRunner},
      {"POST", "/api/monkey/v1/task/cancel", Need::kSubmit},
      {"POST", "/api/monkey/v1/create_task", Need::kSubmit},
      {"GET", "/test", Need::kSubmit},
      // No route: closed, whatever the path looks like.
      {"GET", "/unknown", Need::kSubmit},
      {"GET", "/no/such/route", Need::kSubmit},
      {"GET", "", Need::kSubmit},
      {"GET", "/board", Need::kSubmit},    // the redirect to /board/
      {"GET", "/swagger", Need::kSubmit},  // the redirect to /swagger/
      {"GET", "/api/monkey/v1/tasks/", Need::kSubmit},
      {"GET", "/metrics/x", Need::kSubmit},
      {"GET", "/api/monkey/v1/task/detailx", Need::kSubmit},
      {"GET", "/boardx/", Need::kSubmit},
      {"GET", "/BOARD/x", Need::kSubmit},
      {"POST", "/api/monkey/v1/tasks", Need::kSubmit},  // a route of another method
      {"GET", "/api/monkey/v1/task/crash", Need::kSubmit},
      {"POST", "/board/x", Need::kSubmit},
      {"DELETE", "/api/monkey/v1/tasks", Need::kSubmit},
      {"HEAD", "/", Need::kSubmit},
      {"get", "/", Need::kSubmit},
  };
  for (const auto& c : cases) {
    // Matching is exact in method and path: "get" is not "GET", HEAD does not fall back to a GET
    // row, and "/BOARD/x" is not under "/board/". Each of these ends in the submit need.
    EXPECT_EQ(NameOf(needs.Of(c.method, c.path)), std::string(NameOf(c.want)))
        << c.method << " " << c.path;
  }
}

// A hooks file adds the deliveries list, a read, and changes no other row.
TEST(RouteTable, HooksAddTheDeliveriesList) {
  const std::vector<Route> plain = Routes();
  // The job directories and crash limits are the defaults, as in the plain table, which leaves the
  // hooks as the sole difference between the two.
  const std::vector<Route> hooked =
      Routes({}, {}, std::make_shared<webhooks::Webhooks>(webhooks::Settings{}));
  // Stops the test on a wrong size, because the loop indexes hooked by plain's positions and the
  // checks after it take the last row for the added one.
  ASSERT_EQ(hooked.size(), plain.size() + 1);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(hooked[i].path, plain[i].path) << i;
    EXPECT_EQ(hooked[i].need, plain[i].need) << i;
    EXPECT_EQ(hooked[i].blocking, plain[i].blocking) << i;
    EXPECT_EQ(hooked[i].name, plain[i].name) << i;
  }
  const Route& added = hooked.back();
  EXPECT_EQ(added.method, "GET");
  EXPECT_EQ(added.path, "/api/monkey/v1/webhooks/deliveries");
  EXPECT_EQ(NameOf(added.need), std::string("read"));
  EXPECT_EQ(added.blocking, web::kMayBlock);
  // The same path is asked of both tables: with hooks it matches the added row and needs a read
  // token, without them it matches nothing and falls to the submit need.
  EXPECT_EQ(NameOf(RouteNeeds(hooked).Of("GET", "/api/monkey/v1/webhooks/deliveries")),
            std::string("read"));
  EXPECT_EQ(NameOf(RouteNeeds(plain).Of("GET", "/api/monkey/v1/webhooks/deliveries")),
            std::string("submit"));
}

}  // namespace
}  // namespace service
