// Wire behaviour of the HTTP server: framing, keep-alive, HEAD, header limits, bad requests.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "platform/web/web.hpp"
#include "tests/support/http_client.hpp"

namespace {

using support::Client;
using support::Request;

// GET /bytes?n=N&step=S writes N bytes in writes of S bytes (default all at once);
// &length=1 declares the length up front; &last=1 makes the final write a WriteLast, and
// &after=1 then writes once more (which must not reach the wire).
int ServerPort() {
  static const int kPort = [] {
    web::SetMode(web::Mode::kRelease);
    auto engine = web::Engine::New();
    engine->GET(
        "/bytes",
        [](web::Context& c) {
          // A missing parameter counts as 0. std::stoul throws on anything that does not start
          // with a number, so the tests must pass digits.
          std::size_t n = std::stoul(c.Query("n").value_or("0"));
          std::size_t step = std::stoul(c.Query("step").value_or("0"));
          // The write loop advances by step, so a step of 0 would never finish. Without a step the
          // whole body goes out in one write; the 1 for an empty body merely keeps the step
          // positive, as the loop does not run then.
          if (step == 0) step = n == 0 ? 1 : n;
          // Only the presence of length, last and after matters; their values are ignored.
          if (c.Query("length")) c.SetHeader("Content-Length", std::to_string(n));
          std::string body;
          // This must produce the same alphabet pattern as Letters(), which the tests compare
          // against.
          for (std::size_t i = 0; i < n; ++i) body += static_cast<char>('a' + i % 26);
          const bool last = c.Query("last").has_value();
          for (std::size_t at = 0; at < n; at += step) {
            // substr shortens the final part by itself: 2048 bytes in steps of 100 end with a
            // write of 48.
            std::string_view part = std::string_view(body).substr(at, step);
            // True for the final part alone. With n=5000 and step=100 that is the write at 4900.
            if (last && at + step >= n) {
              c.WriteLast(part);
            } else {
              c.Write(part);
            }
          }
          if (c.Query("after")) c.Write("too late");
        },
        "bytes");
    // Neither writes nor sets a status, so the server has to supply the 200 and the zero length
    // itself.
    engine->GET(
        "/empty", [](web::Context&) {}, "empty");
    engine->GET(
        "/created", [](web::Context& c) { c.Status(201); }, "created");
    engine->GET(
        "/echo-target",
        [](web::Context& c) {
          // Joins the decoded path, the raw query and the untouched target with bars, so one body
          // shows all three forms.
          c.String(200, std::string(c.Path()) + "|" + std::string(c.RawQuery()) + "|" +
                            std::string(c.Target()));
        },
        "echo");
    // The handler leaves the body on the connection, and the server must get past it before the
    // next request can be read.
    engine->POST(
        "/ignore-body", [](web::Context& c) { c.String(200, "ignored"); }, "ignore");
    // PostForm is what makes the server read the body here. The fallback text tells a missing
    // field from an empty one.
    engine->POST(
        "/form", [](web::Context& c) { c.String(200, c.PostForm("a").value_or("<absent>")); },
        "form");
    return support::StartServer(std::move(engine));
  }();
  return kPort;
}

// The expected body of /bytes: Letters(3) is "abc", and the 27th character is "a" again.
std::string Letters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

// The query is appended straight after the value of n, so it is either empty or begins with an
// ampersand.
struct FramingCase {
  std::string name;
  std::string query;
  std::size_t size;
  bool chunked;
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// Checks that the framing headers exclude each other: a chunked answer has no Content-Length, and
// any other states the exact size. The second request on the same client would fail if the first
// answer left stray bytes behind.
TEST_P(FramingTest, LengthWhenTheAnswerFitsTheBufferChunkedOtherwise) {
  const auto& c = GetParam();
  Client client(ServerPort());
  auto r = client.Get("/bytes?n=" + std::to_string(c.size) + c.query);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Letters(c.size));
  EXPECT_EQ(r->Chunked(), c.chunked) << r->raw.substr(0, 300);
  if (c.chunked) {
    EXPECT_FALSE(r->Header("Content-Length"));
  } else {
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.size));
  }
  EXPECT_TRUE(r->Header("Date"));
  // The connection stays usable after either framing.
  auto again = client.Get("/bytes?n=3");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->body, "abc");
}

// The total decides, not the size of a single write: 2048 bytes in steps of 100 still get a
// length, while 2049 in one write are chunked. A length declared by the handler avoids chunking at
// any size. In the cases with after=1, the extra "too late" would show up as a body that differs
// from Letters(5000).
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(FramingCase{"Empty", "", 0, false},
                      FramingCase{"Exactly2048", "", 2048, false},
                      FramingCase{"SmallWritesTo2048", "&step=100", 2048, false},
                      FramingCase{"Over2048", "", 2049, true},
                      FramingCase{"SmallWritesOver2048", "&step=100", 5000, true},
                      FramingCase{"DeclaredLength", "&length=1&step=1000", 100000, false},
                      FramingCase{"LastWriteOver2048", "&last=1", 5000, true},
                      FramingCase{"LastOfSmallWritesOver2048", "&step=100&last=1", 5000, true},
                      FramingCase{"LastWriteThatFits", "&last=1", 100, false},
                      FramingCase{"WriteAfterTheLast", "&last=1&after=1", 5000, true},
                      FramingCase{"WriteAfterABufferedLast", "&step=100&last=1&after=1", 5000,
                                  true}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ServerTest, EmptyAnswersCarryTheStatusAndZeroLength) {
  Client client(ServerPort());
  // Both requests use one connection, so the first empty answer must also be delimited correctly.
  for (auto [path, status] : {std::pair{"/empty", 200}, std::pair{"/created", 201}}) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->Header("Content-Length"), "0") << path;
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->Header("Content-Type"));
  }
}

TEST(ServerTest, Http10LongAnswerEndsWithTheConnection) {
  Client client(ServerPort());
  Request request;
  // 3000 bytes exceed the 2048 that can be sent with a computed length, and HTTP/1.0 has no
  // chunked coding. The end of the connection is then the only way to mark the end of the body.
  request.target = "/bytes?n=3000";
  request.version = 10;
  auto r = client.Send(request);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->version, 10);
  EXPECT_FALSE(r->Header("Content-Length"));
  EXPECT_FALSE(r->Chunked());
  EXPECT_EQ(r->body, Letters(3000));
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ServerTest, Http10KeepAliveWhenAsked) {
  Client client(ServerPort());
  Request request;
  request.target = "/bytes?n=10";
  request.version = 10;
  request.headers = {{"Connection", "keep-alive"}};
  // Ten bytes fit the buffer, so the length is known and the connection can be kept. The second
  // round proves that it really was.
  for (int i = 0; i < 2; ++i) {
    auto r = client.Send(request);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    EXPECT_EQ(r->Header("Content-Length"), "10");
  }
  // Without the header an HTTP/1.0 request falls back to its default, which is to close after the
  // answer.
  request.headers.clear();
  auto last = client.Send(request);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ServerTest, ConnectionCloseIsHonoured) {
  Client client(ServerPort());
  auto r = client.Get("/empty", {{"Connection", "close"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
}

// Each unread body must be consumed by the server; otherwise its bytes would be parsed as the next
// request line. The same connection goes through a body with a length, a chunked one, one the
// handler reads, and a plain GET.
TEST(ServerTest, KeepAliveAcrossBodiesTheHandlerNeverRead) {
  Client client(ServerPort());
  std::string big(300 * 1024, 'q');
  auto first = client.Post("/ignore-body", big, "application/octet-stream");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->body, "ignored");

  // A chunked body, also left unread by the handler.
  ASSERT_FALSE(
      client.SendRaw("POST /ignore-body HTTP/1.1\r\nHost: x\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto second = client.ReadResponse();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->body, "ignored");

  auto third = client.Post("/form", "a=read", "application/x-www-form-urlencoded");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->body, "read");
  auto fourth = client.Get("/bytes?n=2");
  ASSERT_TRUE(fourth) << fourth.error().Text();
  EXPECT_EQ(fourth->body, "ab");
}

// Both requests leave in a single send, so the server may receive the second while handling the
// first and must not lose it. The different sizes would reveal swapped answers.
TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(ServerPort());
  ASSERT_FALSE(
      client.SendRaw("GET /bytes?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /bytes?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = client.ReadResponse();
  auto b = client.ReadResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "a");
  EXPECT_EQ(b->body, "ab");
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Client client(ServerPort());
  ASSERT_FALSE(
      client.SendRaw("POST /form HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 5\r\n\r\n"));
  // The client holds back the five body bytes until the interim 100 arrives. If reading the form
  // did not trigger it, both sides would be waiting for each other.
  auto interim = client.ReadResponse(false, true);
  ASSERT_TRUE(interim) << interim.error().Text();
  EXPECT_EQ(interim->status, 100);
  ASSERT_FALSE(client.SendRaw("a=xyz"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "xyz");
}

TEST(ServerTest, HeaderLimitIsOneMebibyte) {
  Client client(ServerPort());
  auto r = client.Get("/empty", {{"X-Big", std::string(100 * 1024, 'h')}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  Client other(ServerPort());
  // The value alone is 1048586 bytes, ten over the limit, whatever the other headers add. The
  // server closes afterwards, which is why this part has a client of its own.
  auto too_big = other.Get("/empty", {{"X-Big", std::string((1 << 20) + 10, 'h')}});
  ASSERT_TRUE(too_big) << too_big.error().Text();
  EXPECT_EQ(too_big->status, 431);
  EXPECT_TRUE(other.ServerClosed());
}

// The fill byte is repeated without end after the head, so it must be one that keeps the
// unfinished element going.
struct FloodCase {
  std::string name;
  std::string head;  // the request up to where the never-ending part starts
  char fill;
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class EndlessFramingTest : public ::testing::TestWithParam<FloodCase> {};

// A chunk line or trailer that never ends is given up on after about the head limit: the server
// answers or closes long before the client has sent a few MiB.
TEST_P(EndlessFramingTest, ConnectionIsGivenUp) {
  const auto& c = GetParam();
  Client client(ServerPort());
  ASSERT_FALSE(client.SendRaw(c.head));
  // Sends pieces of 64 KiB, at most 16 MiB in total. The count includes bytes still sitting in
  // socket buffers, so the bound of 4 MiB is looser than the 1 MiB head limit yet far below the
  // maximum.
  auto sent = client.Flood(std::string(64 * 1024, c.fill), 16u << 20);
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_LT(*sent, 4u << 20);
  auto rest = client.ReadToClose();
  ASSERT_TRUE(rest);
  // Closing without an answer is accepted. If anything did arrive, it must begin with a status
  // line; rfind from position 0 tests just that prefix.
  if (!rest->empty()) {
    EXPECT_EQ(rest->rfind("HTTP/1.1 ", 0), 0u) << rest->substr(0, 200);
  }
}

// Ends after the blank line, so a case appends the start of the chunked body directly.
const std::string kChunkedPost =
    "POST /ignore-body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// The cases stop inside a chunk extension, a size line and a trailer. In the size line the number
// itself also grows: 1 followed by 16 hex zeros is already 2^64. The last two cover a body for
// which no route exists and one that a handler is reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndlessFramingTest,
    ::testing::Values(
        FloodCase{"ChunkExtension", kChunkedPost + "1;", 'a'},
        FloodCase{"ChunkSizeLine", kChunkedPost + "1", '0'},
        FloodCase{"Trailer", kChunkedPost + "0\r\nX-T: ", 'a'},
        FloodCase{"UnknownRoute",
                  "GET /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;", 'a'},
        FloodCase{"BodyReadByTheHandler",
                  "POST /form HTTP/1.1\r\nHost: x\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n1;",
                  'a'}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ServerTest, ChunksLargerThanTheHeadLimitStillPass) {
  Client client(ServerPort());
  const std::size_t size = 3u << 20;
  std::string body = "a=";
  body.append(size - 2, 'z');
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", body.size());
  // One path leaves the body unread and the other parses it, both on the same connection.
  for (std::string path : {"/ignore-body", "/form"}) {
    ASSERT_FALSE(client.SendRaw("POST " + path +
                                " HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" +
                                hex + ";ext=1\r\n" + body + "\r\n0\r\nX-T: 1\r\n\r\n"));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    // /form returns the value without "a=", hence two bytes less than was sent; 7 is the length of
    // "ignored".
    EXPECT_EQ(r->body.size(), path == "/form" ? size - 2 : 7) << path;
  }
}

// %2D must be decoded to a hyphen before matching, or the route would not be found. The query
// keeps both %20 and + as sent.
TEST(ServerTest, TargetIsDecodedForThePathOnly) {
  auto r = support::Fetch(ServerPort(), {"GET", "/echo%2Dtarget?a=%20b+c", {}, "", 11});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "/echo-target|a=%20b+c|/echo%2Dtarget?a=%20b+c");
}

TEST(ServerTest, MalformedRequestsGet400AndAClose) {
  // The first has a well-formed request line but an invalid percent escape; the second is no
  // request line at all. Each needs a new client because the server closes after the 400.
  for (std::string raw : {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "NOT HTTP AT ALL\r\n\r\n"}) {
    Client client(ServerPort());
    ASSERT_FALSE(client.SendRaw(raw));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 400) << raw;
    EXPECT_TRUE(client.ServerClosed());
  }
}

TEST(ServerTest, SocketsAreNotInheritedByChildProcesses) {
  Client client(ServerPort());
  ASSERT_TRUE(client.Get("/empty"));  // an accepted connection is open on the server now
  // The server and the client run in this process, so a socket without close-on-exec would be
  // passed on to the shell started here. $$ is that shell's own process id.
  FILE* child = popen("ls -l /proc/$$/fd", "r");
  ASSERT_NE(child, nullptr);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, child) != nullptr) listing += buf;
  pclose(child);
  // The shell's output pipe must be in the listing. This proves that descriptors were really
  // listed, since an empty result would satisfy the socket check as well.
  EXPECT_NE(listing.find("pipe:"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

}  // namespace
