// The request log, the client address, the fault trap, debug-mode lines and listen failures.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/web/web.hpp"
#include "tests/support/http_client.hpp"

namespace {

using support::Client;
using support::WebOutputCapture;

// Hand-over between a test and the handler of /lost, which writes to a client that has gone.
struct LostClient {
  // The three promises fix the order: the handler reports that it runs, the test resets the client
  // and says so, and the outermost middleware reports that the chain has returned. A promise can
  // be set only once, so one LostClient serves one request.
  std::promise<void> handler_started;
  std::promise<void> client_gone;
  std::promise<void> chain_done;
};
// Must point to a live LostClient before /lost is requested, since the handler dereferences it
// without a check. Requests for other paths do not touch it.
LostClient* g_lost = nullptr;

int ServerPort() {
  static const int kPort = [] {
    web::SetMode(web::Mode::kDebug);
    WebOutputCapture quiet;
    auto engine = web::Engine::New();
    // Outermost: tells /lost's test when the request log has written its line.
    engine->Use([](web::Context& c) {
      // Next returns once the inner middleware and the handler are done, so what follows it runs
      // after the Logger registered below has finished with the request.
      c.Next();
      if (c.Path() == "/lost" && g_lost != nullptr) g_lost->chain_done.set_value();
    });
    // Logger goes outside Recovery: a fault is caught and turned into a status before control
    // comes back to Logger, which is why the log line of /fault can show 500.
    engine->Use(web::Logger());
    engine->Use(web::Recovery());
    engine->GET(
        "/ip", [](web::Context& c) { c.String(200, c.ClientIP()); }, "ip");
    engine->GET(
        "/fault", [](web::Context&) { throw std::runtime_error("integer divide by zero"); },
        "fault");
    engine->GET(
        "/fault-mentions-pipe",
        [](web::Context&) { throw std::runtime_error("open log: broken pipe"); }, "pipe");
    engine->GET(
        "/fault-after-write",
        [](web::Context& c) {
          c.String(200, "partial");
          throw std::runtime_error("late fault");
        },
        "late");
    engine->GET(
        "/lost",
        [](web::Context& c) {
          g_lost->handler_started.set_value();
          g_lost->client_gone.get_future().wait();
          std::string chunk(64 * 1024, 'x');
          // Up to 10000 chunks of 64 KiB, about 625 MiB, are far more than the socket buffers take
          // in, so a write has to meet the reset connection; the exception it throws ends the
          // loop.
          for (int i = 0; i < 10000; ++i) c.Write(chunk);
        },
        "lost");
    // The route is registered in decoded form; the test requests it as /a%20b/%C3%BC, the
    // percent-encoded UTF-8 of the same path.
    engine->GET(
        "/a b/ü", [](web::Context& c) { c.String(200, "odd"); }, "odd");
    return support::StartServer(std::move(engine));
  }();
  return kPort;
}

TEST(RequestLogTest, LineLayout) {
  Client client(ServerPort());
  WebOutputCapture capture;
  auto r = client.Get("/a%20b/%C3%BC?q=%22x%22&tab=%09");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "odd");
  auto lines = capture.OutLines();
  ASSERT_EQ(lines.size(), 1u) << capture.Out();
  // Path decoded, query raw, all quoted.
  std::regex layout(
      R"(\[WEB\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| ( *[0-9.]+(ns|\xC2\xB5s|ms|s)) \|       127\.0\.0\.1 \| GET      "/a b/ü\?q=%22x%22&tab=%09")");
  // regex_match must cover the whole line, not a part of it. The captured group includes the
  // padding blanks, so its length is the width of the column.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
  // The latency column is 13 characters wide; the micro sign takes two bytes.
  std::string latency = match[1];
  EXPECT_EQ(latency.size(), latency.find("\xC2\xB5") == std::string::npos ? 13u : 14u) << latency;
}

TEST(RequestLogTest, NotFoundIsLoggedAs404) {
  Client client(ServerPort());
  WebOutputCapture capture;
  auto r = client.Send({"DELETE", "/missing", {}, "", 11});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(capture.Out().find("| 404 |"), std::string::npos) << capture.Out();
  EXPECT_NE(capture.Out().find("| DELETE   \"/missing\"\n"), std::string::npos) << capture.Out();
}

struct IpCase {
  std::string name;
  support::Headers headers;
  std::string ip;
  friend void PrintTo(const IpCase& c, std::ostream* os) { *os << c.name; }
};

class ClientIpTest : public ::testing::TestWithParam<IpCase> {};

TEST_P(ClientIpTest, ForwardingHeadersThenPeer) {
  WebOutputCapture capture;
  auto r = support::Fetch(ServerPort(), {"GET", "/ip", GetParam().headers, "", 11});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, GetParam().ip);
  std::string column = GetParam().ip;
  if (column.size() < 15) column.insert(0, 15 - column.size(), ' ');
  EXPECT_NE(capture.Out().find("| " + column + " |"), std::string::npos) << capture.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientIpTest,
    ::testing::Values(
        IpCase{"Peer", {}, "127.0.0.1"},
        IpCase{"ForwardedFirst", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
        IpCase{"ForwardedBlanks", {{"X-Forwarded-For", "  2001:db8::1 ,10.0.0.2"}}, "2001:db8::1"},
        IpCase{"ForwardedWordFallsToPeer", {{"X-Forwarded-For", "word, 10.0.0.2"}}, "127.0.0.1"},
        IpCase{"ForwardedWordThenRealIp",
               {{"X-Forwarded-For", "word, 10.0.0.2"}, {"X-Real-IP", "10.9.9.9"}},
               "10.9.9.9"},
        IpCase{"RealIpOnly", {{"x-real-ip", "192.168.1.7"}}, "192.168.1.7"},
        IpCase{"RealIpInvalid", {{"X-Real-IP", "999.1.1.1"}}, "127.0.0.1"},
        IpCase{"RealIpListIsNoAddress", {{"X-Real-IP", "10.9.9.9, 10.0.0.2"}}, "127.0.0.1"},
        IpCase{"LeadingZeroIsNoAddress", {{"X-Forwarded-For", "010.0.0.1"}}, "127.0.0.1"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RecoveryTest, FaultGives500AndAReport) {
  Client client(ServerPort());
  WebOutputCapture capture(true);
  // Mixed spellings show that the match ignores case, and Cookie2 shows that it takes the whole
  // name, not a prefix.
  auto r = client.Get("/fault", {{"Authorization", "Bearer secret"},
                                 {"proxy-authorization", "Basic secret"},
                                 {"Cookie", "session=secret"},
                                 {"Cookie2", "visible"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  std::string err = capture.Err();
  EXPECT_EQ(err.find("\033[31m"), 2u) << err;
  EXPECT_NE(err.find("integer divide by zero"), std::string::npos) << err;
  EXPECT_NE(err.find("GET /fault HTTP/1.1\n"), std::string::npos) << err;
  // Credentials are masked whatever their case; other headers are shown as they came.
  EXPECT_NE(err.find("\nAuthorization: *\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nproxy-authorization: *\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nCookie: *\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nCookie2: visible\n"), std::string::npos) << err;
  // The word is in all three masked values, so this covers the entire report and not just the
  // header lines.
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  EXPECT_EQ(err.substr(err.size() - 5), "\033[0m\n") << err;
  EXPECT_NE(capture.Out().find("| 500 |"), std::string::npos) << capture.Out();

  // The connection goes on serving.
  auto next = client.Get("/ip");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

TEST(RecoveryTest, AFaultIsToldFromAGoneClientByItsTypeNotItsText) {
  Client client(ServerPort());
  WebOutputCapture capture(true);
  auto r = client.Get("/fault-mentions-pipe");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  // The thrown text contains "broken pipe", but its type is plain runtime_error, so it must get
  // the full report with the request, not the short note kept for lost clients.
  EXPECT_NE(capture.Err().find("fault recovered:\nGET /fault-mentions-pipe"), std::string::npos)
      << capture.Err();
  EXPECT_EQ(capture.Err().find("connection lost"), std::string::npos) << capture.Err();
}

TEST(RecoveryTest, FaultAfterWriteKeepsWhatWasWritten) {
  WebOutputCapture capture(true);
  auto r = support::Fetch(ServerPort(), {"GET", "/fault-after-write", {}, "", 11});
  ASSERT_TRUE(r) << r.error().Text();
  // The 200 and its body were already written when the handler threw, so the fault can only be
  // reported; it no longer turns into a 500.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "partial");
  EXPECT_NE(capture.Err().find("late fault"), std::string::npos);
}

TEST(RecoveryTest, WriteToAGoneClientIsOnlyRecorded) {
  LostClient lost;
  g_lost = &lost;
  WebOutputCapture capture(true);
  {
    Client client(ServerPort());
    ASSERT_FALSE(client.SendRaw("GET /lost HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Resetting before the handler runs could end the connection before the request is even read.
    // Waiting here makes sure that the loss is met by the handler's own writes.
    lost.handler_started.get_future().wait();
    client.Reset();
  }
  lost.client_gone.set_value();
  auto done = lost.chain_done.get_future();
  // The log line is written after the handler fails, so the captured output may be read only once
  // the chain is done. The time limit turns a hang into a failure.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  g_lost = nullptr;

  std::string out = capture.Out();
  // Which of the two errors the write meets depends on when the reset is noticed, so both are
  // accepted. The status stays 200 because a lost client is not turned into a 500.
  std::regex line(
      R"(\[WEB\] .* \| 200 \| .* "/lost"\nError #01: write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: write: (broken pipe|connection reset by peer)\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
  EXPECT_NE(capture.Err().find("connection lost"), std::string::npos) << capture.Err();
}

TEST(DebugLinesTest, EngineRoutesAndListening) {
  web::SetMode(web::Mode::kDebug);
  WebOutputCapture capture;
  auto engine = web::Engine::Default();
  engine->GET(
      "/test", [](web::Context&) {}, "controllers.Test");
  auto port = engine->Listen("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  auto lines = capture.OutLines();
  ASSERT_EQ(lines.size(), 5u) << capture.Out();
  EXPECT_EQ(lines[0].rfind("[WEB-debug] [WARNING] ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[WEB-debug] [WARNING] Running in \"debug\" mode", 0), 0u);
  // One handler was registered but three are counted: Default brings two middleware of its own.
  EXPECT_EQ(lines[2],
            "[WEB-debug] GET    /test                     --> controllers.Test (3 handlers)");
  EXPECT_EQ(lines[3].rfind("[WEB-debug] [WARNING] Every peer is trusted", 0), 0u);
  // The line repeats the address as it was asked for, with port 0, not the port that was bound.
  EXPECT_EQ(lines[4], "[WEB-debug] Listening and serving HTTP on 127.0.0.1:0");

  web::SetMode(web::Mode::kRelease);
  // Drops the lines of the first engine, so that the check below sees only what release mode
  // prints.
  capture.Clear();
  auto quiet = web::Engine::Default();
  quiet->GET(
      "/test", [](web::Context&) {}, "controllers.Test");
  EXPECT_EQ(capture.Out(), "");
  // The mode is shared by the whole program, and the server behind ServerPort expects debug mode.
  web::SetMode(web::Mode::kDebug);
}

TEST(ListenTest, PortInUse) {
  WebOutputCapture capture(true);
  auto first = web::Engine::New();
  // Port 0 lets the system pick a free port. The first engine never serves, but its open listener
  // is enough to make the second bind fail.
  auto port = first->Listen("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  std::string address = "127.0.0.1:" + std::to_string(*port);

  auto second = web::Engine::New();
  capture.Clear();
  auto err = second->Run(address);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(capture.Err(), "[WEB-debug] [ERROR] " + err.Text() + "\n");

  web::SetMode(web::Mode::kRelease);
  capture.Clear();
  // In release mode the error is still returned to the caller; only the printed line goes away.
  EXPECT_TRUE(second->Run(address));
  EXPECT_EQ(capture.Err(), "");
  web::SetMode(web::Mode::kDebug);
}

TEST(ListenTest, BadAddresses) {
  auto engine = web::Engine::New();
  EXPECT_EQ(engine->Listen("6364").error().Text(),
            "listen tcp 6364: address 6364: missing port in address");
  EXPECT_EQ(engine->Listen(":99999").error().Text(),
            "listen tcp :99999: address :99999: invalid port");
  // Both Listen calls above failed and left no listener, so Serve returns an error at once instead
  // of blocking the test.
  EXPECT_EQ(engine->Serve().Text(), "web: Serve called without a listener");
}

}  // namespace
