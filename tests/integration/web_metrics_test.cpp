// The engine's request figures over a real socket: each answer counted under its route pattern
// and status (and the labels of answers without a route), the latency histogram beside it, and
// the exposition route.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/metrics/metrics.hpp"
#include "platform/web/http_metrics.hpp"
#include "platform/web/web.hpp"
#include "tests/support/http_client.hpp"

namespace {

// The value of one series in the default registry's exposition, or nullopt when it is absent.
std::optional<double> Find(const std::string& series) {
  std::istringstream in(metrics::Registry::Default().Write());
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// The value of a series that must be there: a missing one (a label written another way, say)
// fails the test instead of reading as 0.
double Value(const std::string& series) {
  auto value = Find(series);
  if (!value) {
    ADD_FAILURE() << "no series " << series;
    return -1;
  }
  return *value;
}

// How many of a route's answers took no longer than `le` seconds (a bucket bound as written).
double AtMost(const std::string& route, const std::string& le) {
  return Value("http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"" + le + "\"}");
}

TEST(WebMetrics, AnswersCountedByRouteAndStatus) {
  auto engine = web::Engine::New();
  engine->GET(
      "/counted/ok", [](web::Context& c) { c.String(200, "ok"); }, "ok");
  engine->GET(
      "/counted/files/*any", [](web::Context& c) { c.String(404, "none"); }, "files");
  engine->GET(
      "/counted/slow",
      [](web::Context& c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.String(200, "slow");
      },
      "slow", web::kMayBlock);
  engine->GET("/metrics", web::MetricsHandler(), "metrics");
  const int port = support::StartServer(std::move(engine));

  // Counted by other tests of this program, or not yet.
  const double none_before =
      Find(R"x(http_requests_total{route="(none)",code="404"})x").value_or(0);
  const double redirect_before =
      Find(R"x(http_requests_total{route="(redirect)",code="301"})x").value_or(0);
  const double refused_before =
      Find(R"x(http_requests_total{route="(refused)",code="400"})x").value_or(0);

  support::Client client(port);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get("/counted/ok"));
  ASSERT_TRUE(client.Get("/counted/files/a/b"));
  ASSERT_TRUE(client.Get("/counted/slow"));
  ASSERT_TRUE(client.Get("/counted/ok/"));  // trailing-slash redirect
  ASSERT_TRUE(client.Get("/counted/missing"));
  {
    support::Client bad(port);
    ASSERT_FALSE(bad.SendRaw("NOT A REQUEST\r\n\r\n"));
    auto refused = bad.ReadResponse();
    ASSERT_TRUE(refused) << refused.error().Text();
    EXPECT_EQ(refused->status, 400);
  }

  EXPECT_EQ(Value(R"x(http_requests_total{route="/counted/ok",code="200"})x"), 3);
  EXPECT_EQ(Value(R"x(http_requests_total{route="/counted/files/*any",code="404"})x"), 1);
  EXPECT_EQ(Value(R"x(http_requests_total{route="/counted/slow",code="200"})x"), 1);
  EXPECT_EQ(Value(R"x(http_requests_total{route="(redirect)",code="301"})x"), redirect_before + 1);
  EXPECT_EQ(Value(R"x(http_requests_total{route="(none)",code="404"})x"), none_before + 1);
  EXPECT_EQ(Value(R"x(http_requests_total{route="(refused)",code="400"})x"), refused_before + 1);

  EXPECT_EQ(Value(R"x(http_request_duration_seconds_count{route="/counted/ok"})x"), 3);
  EXPECT_EQ(Value(R"x(http_request_duration_seconds_bucket{route="/counted/ok",le="+Inf"})x"), 3);
  // The slow handler's 30 ms lie above the 25 ms bound and within the 50 ms one.
  EXPECT_EQ(Value(R"x(http_request_duration_seconds_bucket{route="/counted/slow",le="0.025"})x"),
            0);
  EXPECT_EQ(Value(R"x(http_request_duration_seconds_bucket{route="/counted/slow",le="+Inf"})x"), 1);
  EXPECT_GE(Value(R"x(http_request_duration_seconds_sum{route="/counted/slow"})x"), 0.03);

  auto scraped = client.Get("/metrics");
  ASSERT_TRUE(scraped) << scraped.error().Text();
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scraped->body.find("http_requests_total{route=\"/counted/ok\",code=\"200\"} 3\n"),
            std::string::npos)
      << scraped->body;
}

// The latency runs from the request's complete head until the answer is on the socket: time
// the request waits before its handler, the handler's own time, the rest of a request body that
// is read before the answer, and an answer that a slow reader takes in.
TEST(WebMetrics, LatencyRunsFromTheHeadToTheAnswerOnTheSocket) {
  using namespace std::chrono_literals;
  constexpr std::size_t kLarge = 32u << 20;  // more than the socket buffers of both ends hold
  auto engine = web::Engine::New();
  engine->GET(
      "/latency/slow",
      [](web::Context& c) {
        std::this_thread::sleep_for(300ms);
        c.String(200, "slow");
      },
      "slow", web::kMayBlock);
  engine->GET(
      "/latency/large", [](web::Context& c) { c.String(200, std::string(kLarge, 'x')); }, "large");
  engine->POST(
      "/latency/unread", [](web::Context& c) { c.String(200, "at once"); }, "unread",
      web::kMayBlock);
  const int port = support::StartServer(std::move(engine));

  {
    support::Client client(port);
    auto r = client.Get("/latency/slow");
    ASSERT_TRUE(r) << r.error().Text();
  }
  {
    // The answer is handed to the socket only as the client takes it in, after its pause.
    support::Client client(port);
    ASSERT_FALSE(client.SendRaw("GET /latency/large HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(400ms);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body.size(), kLarge);
  }
  {
    // The handler answers without the body, which the exchange reads before it answers.
    support::Client client(port);
    ASSERT_FALSE(
        client.SendRaw("POST /latency/unread HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
    std::this_thread::sleep_for(400ms);
    ASSERT_FALSE(client.SendRaw("a=b&c"));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "at once");
  }

  // Each lies above the 0.25 s bound (a load on the machine can only add to it).
  for (const char* route : {"/latency/slow", "/latency/large", "/latency/unread"}) {
    EXPECT_EQ(AtMost(route, "0.25"), 0) << route;
    EXPECT_EQ(AtMost(route, "+Inf"), 1) << route;
  }
}

}  // namespace
