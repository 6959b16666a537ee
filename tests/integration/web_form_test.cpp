// The request form and the query through a real connection.

#include <gtest/gtest.h>

#include <string>

#include "platform/web/web.hpp"
#include "tests/support/http_client.hpp"

namespace {

using support::Client;

// POST /form?keys=a,b answers one line per key: "a=[value]" or "a absent".
int ServerPort() {
  // The static is initialised on the first call, so the tests in this file share one engine and
  // one port. Debug mode is set before the engine is built, and the multipart tests below depend
  // on it for their log lines.
  static const int kPort = [] {
    web::SetMode(web::Mode::kDebug);
    support::WebOutputCapture quiet;
    auto engine = web::Engine::New();
    web::HandlerFunc echo = [](web::Context& c) {
      std::string keys = c.Query("keys").value_or("");
      std::string out;
      std::size_t start = 0;
      // The bound is <= so that an empty list still makes one pass, with an empty key. For "a,b"
      // (size 3) start runs 0, 2, 4: the last key finds no comma, so the end of the string stands
      // in for one.
      while (start <= keys.size()) {
        std::size_t comma = keys.find(',', start);
        if (comma == std::string::npos) comma = keys.size();
        std::string key = keys.substr(start, comma - start);
        auto value = c.PostForm(key);
        // A field sent without a value prints as c=[], which keeps it apart from an absent one.
        out += value ? key + "=[" + *value + "]\n" : key + " absent\n";
        start = comma + 1;
      }
      c.String(200, out);
    };
    // One handler serves three methods, so differing answers to the same body come from how
    // PostForm treats the method: the cases expect a form from POST and PUT, none from GET.
    engine->POST("/form", echo, "form");
    engine->Handle("PUT", "/form", echo, "form");
    engine->GET("/form", echo, "form");
    engine->GET(
        "/query",
        [](web::Context& c) {
          c.String(200, c.Query("a").value_or("absent") + "|" + c.Query("b").value_or("absent"));
        },
        "query");
    return support::StartServer(std::move(engine));
  }();
  return kPort;
}

struct FormCase {
  std::string name;
  std::string method;
  std::string query;  // after keys=...
  std::string content_type;
  std::string body;
  std::string keys;
  std::string answer;
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

// Only the TEST_P below uses this class. The plain TEST(FormTest, ...) cases derive from
// testing::Test, and the instantiated ones run under Cases/FormTest, so the shared name does not
// clash.
class FormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTest, ReadsTheBodyOnly) {
  const auto& c = GetParam();
  support::Request request;
  request.method = c.method;
  // The extra query text is appended as it stands, so it must bring its own '&', as in
  // "&a=fromquery".
  request.target = "/form?keys=" + c.keys + c.query;
  if (!c.content_type.empty()) request.headers.emplace_back("Content-Type", c.content_type);
  request.body = c.body;
  if (c.body.empty()) request.headers.emplace_back("Content-Length", "0");
  auto r = support::Fetch(ServerPort(), request);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, c.answer);
}

const std::string kUrlencoded = "application/x-www-form-urlencoded";
// The file part must not show up as a form value, and of the two platform parts the first must
// win. The blank after \x04 also ends the hex escape.
const std::string kMultipartBody =
    "--frontier\r\n"
    "Content-Disposition: form-data; name=\"package_name\"\r\n\r\n"
    "com.example.app\r\n"
    "--frontier\r\n"
    "Content-Disposition: form-data; name=\"package\"; filename=\"app.apk\"\r\n"
    "Content-Type: application/vnd.android.package-archive\r\n\r\n"
    "PK\x03\x04 not really a zip\r\n"
    "--frontier\r\n"
    "Content-Disposition: form-data; name=\"platform\"\r\n\r\n"
    "adr\r\n"
    "--frontier\r\n"
    "Content-Disposition: form-data; name=\"platform\"\r\n\r\n"
    "ios\r\n"
    "--frontier--\r\n";

// In Decoding, '+' becomes a blank, %21 becomes '!', and a bare "c" counts as present but empty.
// In SkippedPairs, "a=1;2" is dropped for its semicolon and "b=%zz" for its bad escape, while the
// pairs after them still count. The two multipart cases share one body and differ in the spelling
// of the media type and the quotes around the boundary.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormTest,
    ::testing::Values(
        FormCase{"Decoding", "POST", "", kUrlencoded, "a=x+y%21&b=%E4%B8%AD&c", "a,b,c",
                 "a=[x y!]\nb=[\xE4\xB8\xAD]\nc=[]\n"},
        FormCase{"SkippedPairs", "POST", "", kUrlencoded, "a=1;2&b=%zz&c=ok&&d=", "a,b,c,d",
                 "a absent\nb absent\nc=[ok]\nd=[]\n"},
        FormCase{"RepeatedKey", "POST", "", kUrlencoded, "platform=adr&platform=ios", "platform",
                 "platform=[adr]\n"},
        FormCase{"QueryIsNotTheForm", "POST", "&a=fromquery", kUrlencoded, "b=frombody", "a,b",
                 "a absent\nb=[frombody]\n"},
        FormCase{"MediaTypeCaseAndParams", "POST", "",
                 "Application/X-WWW-Form-URLEncoded ; charset=UTF-8", "a=1", "a", "a=[1]\n"},
        FormCase{"KeysAreCaseSensitive", "POST", "", kUrlencoded, "A=1", "a,A",
                 "a absent\nA=[1]\n"},
        FormCase{"JsonBody", "POST", "", "application/json", "{\"a\":\"1\"}", "a", "a absent\n"},
        FormCase{"NoContentType", "POST", "", "", "a=1", "a", "a absent\n"},
        FormCase{"EmptyBody", "POST", "", kUrlencoded, "", "a", "a absent\n"},
        FormCase{"PutBody", "PUT", "", kUrlencoded, "a=1", "a", "a=[1]\n"},
        FormCase{"GetBodyIsNoForm", "GET", "", kUrlencoded, "a=1", "a", "a absent\n"},
        FormCase{"Multipart", "POST", "", "multipart/form-data; boundary=frontier", kMultipartBody,
                 "package_name,package,platform",
                 "package_name=[com.example.app]\npackage absent\nplatform=[adr]\n"},
        FormCase{"MultipartTypeCase", "POST", "", "MULTIPART/FORM-DATA; boundary=\"frontier\"",
                 kMultipartBody, "platform", "platform=[adr]\n"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(FormTest, TooLargeUrlencodedBodyGivesNoFieldsAndTheConnectionGoesOn) {
  Client client(ServerPort());
  // The prefix is 6 bytes, so the body is 6 bytes over the limit. Field a lies well within it, yet
  // must be absent: an oversized form is dropped whole, not cut short.
  std::string body = "a=1&b=" + std::string(web::kMaxFormBytes, 'x');
  auto r = client.Post("/form?keys=a", body, kUrlencoded);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "a absent\n");

  // 6 bytes of prefix and kMaxFormBytes - 6 of filler land exactly on the limit, which is still
  // accepted.
  std::string at_limit = "b=2&a=" + std::string(web::kMaxFormBytes - 6, 'y');
  auto fits = client.Post("/form?keys=b", at_limit, kUrlencoded);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->body, "b=[2]\n");
}

TEST(FormTest, ChunkedBody) {
  Client client(ServerPort());
  // The chunks join to "a=12&b=3"; the separator opens the second one, so pairs may only be split
  // after joining.
  ASSERT_FALSE(
      client.SendRaw("POST /form?keys=a,b HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"
                     "4\r\na=12\r\n4\r\n&b=3\r\n0\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "a=[12]\nb=[3]\n");
}

TEST(FormTest, MultipartInOneByteChunks) {
  // Each chunk reaches the form reader as a read of its own.
  std::string chunks;
  // A byte 'P' travels as "1\r\nP\r\n", so every boundary, header and line end of the form is
  // split between reads.
  for (char ch : kMultipartBody) chunks += std::string("1\r\n") + ch + "\r\n";
  Client client(ServerPort());
  ASSERT_FALSE(
      client.SendRaw("POST /form?keys=package_name,package,platform HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: multipart/form-data; boundary=frontier\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                     chunks + "0\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "package_name=[com.example.app]\npackage absent\nplatform=[adr]\n");
}

TEST(FormTest, BadMultipartLogsInDebugMode) {
  // The first body has no boundary to split on; the second opens a part that never reaches a
  // closing boundary. Its value 1 was already sent, but the failure must discard it too.
  struct Case {
    std::string content_type;
    std::string body;
    std::string error;
  } cases[] = {
      {"multipart/form-data", "x", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=zz",
       "--zz\r\nContent-Disposition: form-data; name=a\r\n\r\n1", "multipart: unexpected EOF"},
  };
  for (const auto& c : cases) {
    support::WebOutputCapture capture;
    auto r = Client(ServerPort()).Post("/form?keys=a", c.body, c.content_type);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "a absent\n");
    EXPECT_EQ(capture.Out(), "[WEB-debug] error on parse multipart form array: " + c.error + "\n");
  }
}

TEST(FormTest, MultipartTextOverTheBudgetGivesNoFields) {
  // The values add up to kMultipartMemory + kMaxFormBytes + 1 bytes, the single byte coming from
  // a, which must be lost along with the big field.
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=big\r\n\r\n" +
      std::string(web::kMultipartMemory + web::kMaxFormBytes, 'z') + "\r\n--b--\r\n";
  support::WebOutputCapture capture;
  Client client(ServerPort());
  auto r = client.Post("/form?keys=a", body, "multipart/form-data; boundary=b");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "a absent\n");
  EXPECT_EQ(capture.Out(),
            "[WEB-debug] error on parse multipart form array: multipart: message too large\n");
  auto again = client.Get("/query?a=1");
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(QueryTest, FirstValueWinsAndDecodes) {
  // The first a gives 1. The first b holds a semicolon, so that pair is skipped before
  // first-value-wins applies, and b reads as ok.
  auto r = support::Fetch(ServerPort(), {"GET", "/query?a=1&a=2&b=%41+b;x&b=ok", {}, "", 11});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "1|ok");
}

}  // namespace
