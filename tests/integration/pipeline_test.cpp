// The service's pipeline over a real socket: CORS, preflight, not-found, redirects, fault
// containment, and the diagnostic endpoint with a fake bash first in PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "main/routes.hpp"
#include "platform/log/log.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"

namespace {

using support::Headers;

const Headers kCors = {
    {"Access-Control-Allow-Origin", "http://a.example"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE"},
    {"Access-Control-Allow-Headers",
     "Authorization, Content-Length, X-CSRF-Token, Token,session, Origin, X-Requested-With, "
     "Content-Type, Accept"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
     "Content-Language, Content-Type"},
    {"Access-Control-Max-Age", "172800"},
    {"Access-Control-Allow-Credentials", "true"},
};

// The CORS headers of an answer, in the order received.
Headers CorsOf(const support::Response& r) {
  Headers out;
  for (const auto& h : r.headers) {
    // rfind with start 0 can match only at position 0, so this is a prefix test that does not scan
    // the rest of the name. It is case-sensitive: a header sent as "access-control-..." would be
    // left out.
    if (h.first.rfind("Access-Control-", 0) == 0) out.push_back(h);
  }
  return out;
}

// One server answers for the whole suite: it starts once, on the port kept in port_, and each test
// opens its own client to it. Tests must therefore not rely on what an earlier one sent.
class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The mode is process-wide and RouteTable switches it to debug for a while, so it is set here
    // before the engine is built.
    web::SetMode(web::Mode::kRelease);
    port_ = support::StartServer(service::BuildEngine());
  }
  static int port_;
};
int PipelineTest::port_ = 0;

TEST(RouteTable, RoutesInOrderEachWithTheFullChain) {
  // In debug mode building the engine prints a line per route, and those lines are all this test
  // reads. Mode and capture must both be in place before BuildEngine runs.
  web::SetMode(web::Mode::kDebug);
  support::WebOutputCapture out;
  auto engine = service::BuildEngine();
  // Put back before the first assertion: a failed ASSERT returns at once and would leave debug
  // mode on for the tests that follow.
  web::SetMode(web::Mode::kRelease);
  // Compared index by index with the printed lines, so the order of registration is part of the
  // expectation. A new route goes in at the place where BuildEngine adds it.
  const std::pair<std::string, std::string> expected[] = {
      {"GET", "/"},
      {"GET", "/swagger/*any"},
      {"GET", "/test"},
      {"POST", "/api/monkey/v1/create_task"},
      {"POST", "/api/monkey/v1/task/status"},
      {"GET", "/api/monkey/v1/tasks"},
      {"GET", "/api/monkey/v1/task/detail"},
      {"GET", "/api/monkey/v1/task/recent"},
      {"POST", "/api/monkey/v1/task/crash"},
      {"GET", "/api/monkey/v1/task/crashes"},
      {"GET", "/api/monkey/v1/task/crash/text"},
      {"GET", "/api/monkey/v1/crashes"},
      {"POST", "/api/monkey/v1/mapping"},
      {"GET", "/api/monkey/v1/mappings"},
      {"GET", "/api/monkey/v1/devices"},
      {"GET", "/api/monkey/v1/task/crash/evidence"},
      {"POST", "/api/monkey/v1/task/replay"},
      {"GET", "/api/monkey/v1/task/replay"},
      {"POST", "/api/monkey/v1/task/replay/plan"},
      {"POST", "/api/monkey/v1/task/replay/outcome"},
      {"POST", "/api/monkey/v1/task/activities"},
      {"GET", "/api/monkey/v1/task/activities"},
      {"POST", "/api/monkey/v1/task/outcome"},
      {"POST", "/api/monkey/v1/task/cancel"},
      {"GET", "/board/*any"},
      {"GET", "/metrics"},
  };
  std::vector<std::string> routes;
  for (const auto& line : out.OutLines()) {
    // The arrow marks a route line; other debug output is passed over.
    if (line.find(" --> ") != std::string::npos) routes.push_back(line);
  }
  // ASSERT, not EXPECT: the loop indexes expected with i and would read past its end if more
  // routes were printed than listed.
  ASSERT_EQ(routes.size(), std::size(expected)) << out.Out();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    std::istringstream fields(routes[i]);
    std::string tag, method, path;
    // Extraction splits on runs of whitespace, so padding between the columns does not matter. The
    // tag in front is read only to get past it.
    fields >> tag >> method >> path;
    EXPECT_EQ(method, expected[i].first) << routes[i];
    EXPECT_EQ(path, expected[i].second) << routes[i];
    // Request log, fault trap, Cors, handler.
    EXPECT_NE(routes[i].find(" (4 handlers)"), std::string::npos) << routes[i];
  }
}

TEST_F(PipelineTest, RootWithAndWithoutOrigin) {
  support::WebOutputCapture out;
  support::Client client(port_);
  auto plain = client.Get("/");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "hello World!");
  EXPECT_EQ(plain->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(CorsOf(*plain).empty());

  auto with = client.Get("/", {{"Origin", "http://a.example"}});
  ASSERT_TRUE(with);
  EXPECT_EQ(CorsOf(*with), kCors);
  // An Origin header that is present but empty counts as no Origin.
  auto empty = client.Get("/", {{"Origin", ""}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(CorsOf(*empty).empty());
  // One request-log line for each of the three requests above.
  EXPECT_EQ(out.OutLines().size(), 3u) << out.Out();
}

TEST_F(PipelineTest, PreflightAnswersOkOnAnyPath) {
  // The first path is registered for POST only and the second not at all; OPTIONS gets the same
  // 200 and body on both.
  for (const char* path : {"/api/monkey/v1/create_task", "/no/such/path"}) {
    support::Client client(port_);
    support::Request req;
    req.method = "OPTIONS";
    req.target = path;
    // Only the registered path sends an Origin, so the two rounds also cover a preflight with and
    // without CORS headers. The last check of the loop expects them to be missing exactly where no
    // Origin went out.
    if (std::string_view(path) != "/no/such/path") req.headers = {{"Origin", "http://a.example"}};
    auto r = client.Send(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "\"ok!\"") << path;
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(CorsOf(*r).empty(), std::string_view(path) == "/no/such/path") << path;
  }
}

TEST_F(PipelineTest, NotFoundRedirectsAndHead) {
  support::WebOutputCapture out;
  // An empty location means that no redirect is expected. A known path with the wrong method is a
  // 404, not a 405, and HEAD does not fall back to the GET route. A GET is redirected with 301, a
  // POST with 307, which makes the client repeat the same method, and the query string is kept.
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/nothing", 404, "404 page not found", ""},
      {"POST", "/", 404, "404 page not found", ""},
      {"GET", "/api/monkey/v1/create_task", 404, "404 page not found", ""},
      {"HEAD", "/", 404, "", ""},
      {"GET", "/test/", 301, "<a href=\"/test\">Moved Permanently</a>.\n\n", "/test"},
      {"GET", "/swagger", 301, "<a href=\"/swagger/\">Moved Permanently</a>.\n\n", "/swagger/"},
      {"POST", "/api/monkey/v1/task/status/?x=1", 307, "", "/api/monkey/v1/task/status?x=1"},
  };
  for (const auto& c : cases) {
    support::Client client(port_);
    support::Request req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {{"Origin", "http://a.example"}};
    // The request is written out by hand so that the target reaches the server exactly as listed.
    // SendRaw's result is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(client.SendRaw(c.method + " " + c.target +
                                " HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n"
                                "Content-Length: 0\r\n\r\n"));
    // An answer to HEAD may announce a length but has no body, so the reader has to be told not to
    // wait for one.
    auto r = client.ReadResponse(c.method == "HEAD");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    if (c.status == 404 && c.method != "HEAD") {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain");
      EXPECT_EQ(CorsOf(*r), kCors);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r->Header("Location"), c.location);
      EXPECT_TRUE(CorsOf(*r).empty()) << "redirects run no chain";
    }
  }
  // Request-log lines only for the not-found answers, not the redirects.
  const auto lines = out.OutLines();
  // Four of the seven cases end in 404, the HEAD one included.
  EXPECT_EQ(lines.size(), 4u) << out.Out();
  for (const auto& l : lines) EXPECT_NE(l.find("| 404 |"), std::string::npos) << l;
}

TEST(CorsFault, ContainedAndTheNextRequestIsServed) {
  web::SetMode(web::Mode::kRelease);
  std::vector<std::string> lines;
  // The sink is called while the server handles a request, which can be on another thread than the
  // test's, so the lines are added under a lock.
  std::mutex mu;
  logging::SetSinkForTest(
      [&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      },
      false);
  // Only Cors is added below; the request-log line and the containment checked later come with the
  // default engine.
  auto engine = web::Engine::Default();
  engine->Use(service::Cors());
  engine->GET(
      "/boom", [](web::Context&) { throw std::runtime_error("integer divide by zero"); }, "boom");
  engine->GET("/fine", service::Root, "fine");
  const int port = support::StartServer(std::move(engine));

  support::WebOutputCapture out;
  support::Client client(port);
  auto r = client.Get("/boom", {{"Origin", "http://a.example"}});
  ASSERT_TRUE(r) << r.error().Text();
  // The handler throws before it writes anything, so the status is still 200 and the body empty.
  // Cors ran ahead of the handler, so its headers are there.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(CorsOf(*r), kCors);
  auto next = client.Get("/fine");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello World!");
  // The sink holds references to lines and mu. It is taken out before lines is read without the
  // lock and before both go out of scope.
  logging::SetSinkForTest(nullptr, false);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"Panic info is: integer divide by zero\""),
            std::string::npos)
      << lines[0];
  ASSERT_GE(out.OutLines().size(), 1u);
  // The first captured line belongs to /boom: the contained fault is logged with the status the
  // client saw.
  EXPECT_NE(out.OutLines()[0].find("| 200 |"), std::string::npos) << out.Out();
}

TEST_F(PipelineTest, DiagnosticRunAnswersAfterTheRunEnds) {
  support::FakePrograms fakes;
  const std::string marker = fakes.Dir() + "/finished";
  // The fake writes the marker only after 0.3 seconds and then fails with 3. An answer sent before
  // the run ended would find no marker yet.
  fakes.AddScript("bash", "sleep 0.3; : > '" + marker + "'; exit 3");
  support::PathPrepend path(fakes.Dir());
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); }, false);

  support::Client client(port_);
  // The package in the query must have no effect: the recorded command further down still carries
  // the fixed one.
  auto r = client.Get("/test?package=evil", {{"X-Anything", "1"}});
  // Read straight after the answer, since any delay would give a run still going time to write the
  // marker and hide an early answer.
  const bool finished_first = std::filesystem::exists(marker);
  logging::SetSinkForTest(nullptr, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ok"})");
  EXPECT_TRUE(finished_first) << "the answer came before the run ended";

  const auto calls = fakes.CallsOf("bash");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{
                "-c", "cd /home/app/fuzzbay && python3 main_run.py -package music.korvel.live"}));
  // The failed run shows only as this one log line; the client still got 200 and "ok".
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"exit status 3\""), std::string::npos) << lines[0];
}

}  // namespace
