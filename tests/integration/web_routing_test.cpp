// Dispatch: routes, the not-found chain, trailing-slash redirects.

#include <gtest/gtest.h>

#include <string>

#include "platform/web/web.hpp"
#include "tests/support/http_client.hpp"

namespace {

using support::Request;

// A middleware in the style of the service's own: answers OPTIONS itself and lets a request
// header pick a status without writing anything.
void TestMiddleware(web::Context& c) {
  // The string passed to JSON is the finished JSON text, quotes included, so the body on the wire
  // is the six characters "ok!" with its quotes. There is no return after it: Next() still runs,
  // and the not-found step must notice that an answer exists and add nothing.
  if (c.Method() == "OPTIONS") c.JSON(200, "\"ok!\"");
  // Only the status is set, with no body, so a test can see what the not-found step does when the
  // status has already been changed. std::stoi throws on text that is not a number, so a case must
  // send digits such as 403.
  if (auto status = c.Header("X-Set-Status")) c.Status(std::stoi(std::string(*status)));
  c.Next();
}

// The static local starts the server on the first call and later calls return the same port, so
// the tests here share one engine and its routes.
int ServerPort() {
  static const int kPort = [] {
    web::SetMode(web::Mode::kDebug);
    // A test opens its own capture before it first gets here. This inner one lives until the
    // lambda returns and takes the setup output, which would otherwise spoil the test's exact
    // check of what was printed.
    support::WebOutputCapture quiet;
    auto engine = web::Engine::Default();
    // The middleware also runs for requests that match no route: OPTIONS on the POST-only
    // create_task path gets its 200 from here.
    engine->Use(TestMiddleware);
    engine->GET(
        "/", [](web::Context& c) { c.String(200, "hello World!"); }, "root");
    engine->GET(
        "/test", [](web::Context& c) { c.String(200, "test"); }, "test");
    // The value of "any" keeps its leading slash: /swagger/ yields "/" and /swagger/a/b.css yields
    // "/a/b.css". Plain /swagger does not match and is redirected instead.
    engine->GET(
        "/swagger/*any",
        [](web::Context& c) { c.String(200, "any=" + std::string(c.Param("any"))); }, "swagger");
    engine->POST(
        "/api/monkey/v1/create_task", [](web::Context& c) { c.String(200, "created"); }, "create");
    engine->POST(
        "/api/monkey/v1/task/status", [](web::Context& c) { c.String(200, "status"); }, "status");
    return support::StartServer(std::move(engine));
  }();
  return kPort;
}

// One request and the answer it must get. The request's initialisers are method, target, headers,
// body and HTTP version, where 11 means 1.1.
struct RouteCase {
  std::string name;
  Request request;
  int status;
  std::string body;
  std::string content_type;  // "" when none is expected
  // GoogleTest finds this by argument-dependent lookup and prints the case name in place of a byte
  // dump of the struct.
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class DispatchTest : public ::testing::TestWithParam<RouteCase> {};

// The capture has to be open before the request goes out, or the log line would be missed.
// Demanding exactly one line also proves that plain dispatch prints no debug output.
TEST_P(DispatchTest, AnswersAndLogsTheStatus) {
  const auto& c = GetParam();
  support::WebOutputCapture capture;
  auto r = support::Fetch(ServerPort(), c.request);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  // An absent header and an empty one both compare equal to "" here.
  EXPECT_EQ(r->Header("Content-Type").value_or(""), c.content_type);
  auto lines = capture.OutLines();
  ASSERT_EQ(lines.size(), 1u) << capture.Out();
  EXPECT_NE(lines[0].find("| " + std::to_string(c.status) + " |"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" " + c.request.method + " "), std::string::npos) << lines[0];
}

// Text written by the handlers carries a charset, while the built-in 404 answer is bare
// "text/plain". The cases below spell that one out, which shows who produced the answer.
const std::string kText = "text/plain; charset=utf-8";

// A known path with the wrong method counts as not found, so the answer is 404 and not 405, and
// HEAD does not fall back to the GET route. PUT /test/ gets no redirect because /test exists for
// GET alone. Case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTest,
    ::testing::Values(
        RouteCase{"Root", {"GET", "/", {}, "", 11}, 200, "hello World!", kText},
        RouteCase{"RootWithQuery", {"GET", "/?a=1", {}, "", 11}, 200, "hello World!", kText},
        RouteCase{"CatchAllTop", {"GET", "/swagger/", {}, "", 11}, 200, "any=/", kText},
        RouteCase{
            "CatchAllBelow", {"GET", "/swagger/a/b.css", {}, "", 11}, 200, "any=/a/b.css", kText},
        RouteCase{"CatchAllDecoded", {"GET", "/swagger/x%20y", {}, "", 11}, 200, "any=/x y", kText},
        RouteCase{
            "NoRoute", {"GET", "/nowhere", {}, "", 11}, 404, "404 page not found", "text/plain"},
        RouteCase{
            "PostToGetRoute", {"POST", "/", {}, "", 11}, 404, "404 page not found", "text/plain"},
        RouteCase{"GetToPostRoute",
                  {"GET", "/api/monkey/v1/create_task", {}, "", 11},
                  404,
                  "404 page not found",
                  "text/plain"},
        RouteCase{
            "CaseMatters", {"GET", "/Test", {}, "", 11}, 404, "404 page not found", "text/plain"},
        RouteCase{
            "MethodCaseMatters", {"get", "/", {}, "", 11}, 404, "404 page not found", "text/plain"},
        RouteCase{"HeadHasNoRoutes", {"HEAD", "/", {}, "", 11}, 404, "", "text/plain"},
        RouteCase{"NotFoundChainAnswers",
                  {"OPTIONS", "/api/monkey/v1/create_task", {}, "", 11},
                  200,
                  "\"ok!\"",
                  "application/json; charset=utf-8"},
        RouteCase{"NotFoundChainSetsStatus",
                  {"GET", "/nowhere", {{"X-Set-Status", "403"}}, "", 11},
                  403,
                  "",
                  ""},
        RouteCase{"RouteWithoutRedirectForOtherMethod",
                  {"PUT", "/test/", {}, "", 11},
                  404,
                  "404 page not found",
                  "text/plain"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(DispatchTest, HeadAnswerSendsNoBodyBytes) {
  support::Client client(ServerPort());
  auto head = client.Send({"HEAD", "/", {}, "", 11});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->status, 404);
  // 18 is the length of "404 page not found": HEAD announces the size of the body it leaves out.
  EXPECT_EQ(head->Header("Content-Length"), "18");
  // Had body bytes been sent, they would be read as the next answer's status line.
  auto next = client.Get("/test");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->body, "test");
}

// The location is the header value after cleaning. The debug line is the text after the
// "[WEB-debug] " prefix and shows the target before double slashes are collapsed.
struct RedirectCase {
  std::string name;
  Request request;
  int status;
  std::string location;
  std::string debug_line;
  friend void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }
};

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, RedirectsWithoutRunningTheChain) {
  const auto& c = GetParam();
  support::WebOutputCapture capture;
  auto r = support::Fetch(ServerPort(), c.request);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->Header("Location"), c.location);
  // Only a GET redirect carries the small HTML body; the POST case must have neither body nor
  // content type.
  if (c.request.method == "GET") {
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    std::string href = c.location;
    // The link in the body is HTML-escaped while the Location header is not. Searching on from at
    // + 1 skips the ampersand just inserted, without which the loop would never end. For example,
    // /test?a=b%20c&d becomes /test?a=b%20c&amp;d.
    for (std::size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1)) {
      href.replace(at, 1, "&amp;");
    }
    EXPECT_EQ(r->body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
  } else {
    EXPECT_FALSE(r->Header("Content-Type"));
    EXPECT_EQ(r->body, "");
  }
  // The only output is the debug line: no request-log line.
  EXPECT_EQ(capture.Out(), "[WEB-debug] " + c.debug_line + "\n");
}

// GET is redirected with 301 and POST with 307, which obliges the client to repeat the method and
// body. A forwarded prefix is cleaned, then joined with an extra slash: /a/./b/../c gives
// /a/c//swagger/ in the debug line and /a/c/swagger/ in Location. The query is passed on with its
// escapes untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(RedirectCase{"RemoveSlash",
                                   {"GET", "/test/", {}, "", 11},
                                   301,
                                   "/test",
                                   "redirecting request 301: /test --> /test"},
                      RedirectCase{"AddSlash",
                                   {"GET", "/swagger", {}, "", 11},
                                   301,
                                   "/swagger/",
                                   "redirecting request 301: /swagger/ --> /swagger/"},
                      RedirectCase{"PostKeepsQuery",
                                   {"POST", "/api/monkey/v1/task/status/?x=1", {}, "", 11},
                                   307,
                                   "/api/monkey/v1/task/status?x=1",
                                   "redirecting request 307: /api/monkey/v1/task/status --> "
                                   "/api/monkey/v1/task/status?x=1"},
                      RedirectCase{"QueryAsReceived",
                                   {"GET", "/test/?a=b%20c&d", {}, "", 11},
                                   301,
                                   "/test?a=b%20c&d",
                                   "redirecting request 301: /test --> /test?a=b%20c&d"},
                      RedirectCase{"ForwardedPrefix",
                                   {"GET", "/test/", {{"X-Forwarded-Prefix", "/api/"}}, "", 11},
                                   301,
                                   "/api/test",
                                   "redirecting request 301: /api//test --> /api//test"},
                      RedirectCase{
                          "ForwardedPrefixCleaned",
                          {"GET", "/swagger", {{"X-Forwarded-Prefix", "/a/./b/../c"}}, "", 11},
                          301,
                          "/a/c/swagger/",
                          "redirecting request 301: /a/c//swagger/ --> /a/c//swagger/"},
                      RedirectCase{"ForwardedPrefixNotRooted",
                                   {"GET", "/swagger", {{"X-Forwarded-Prefix", "edge"}}, "", 11},
                                   301,
                                   "edge/swagger/",
                                   "redirecting request 301: edge//swagger/ --> edge//swagger/"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
