// The viewer route over a real socket: the document, the page, the web UI files with their
// validators and ranges, and the not-found answers.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "docs/docs.hpp"
#include "platform/apidoc/viewer.hpp"
#include "platform/web/engine.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"

namespace {

using support::Client;
using support::Response;

// Binary mode keeps the bytes exactly as stored. If the file does not open, the check records a
// failure and the function goes on to return an empty string, so a caller that compares contents
// should first check that the result is not empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string PackageFile(std::string_view name) {
  return ReadFile(std::string(MONKEY_SWAGGER_UI_DIR) + "/" + std::string(name));
}

// One server for the whole test program, with the service's description registered.
int ViewerPort() {
  // The initializer of a local static runs once, on the first call, so the tests share one server
  // and the description is registered a single time. Registration comes before the server starts,
  // so even the first request finds it.
  static const int port = [] {
    core::Error registered = docs::Register();
    EXPECT_FALSE(registered) << registered.Text();
    // Empty name and title stand for "swagger" and "Swagger UI".
    apidoc::ViewerSettings settings;
    settings.instance_name = "";
    settings.title = "";
    auto engine = web::Engine::New();
    // The wildcard takes everything after /swagger/, so nested and unknown names reach the viewer
    // handler and it chooses the answer.
    engine->GET("/swagger/*any", apidoc::ViewerHandler(settings), "viewer");
    return support::StartServer(std::move(engine));
  }();
  return port;
}

// Uses a new client for each request. A transport error is recorded as a failure and yields a
// default Response, so the caller's checks still run without reading an absent result.
Response Get(const std::string& target, support::Headers headers = {}) {
  Client client(ViewerPort());
  auto r = client.Get(target, std::move(headers));
  EXPECT_TRUE(r) << target << ": " << r.error().Text();
  return r ? *r : Response{};
}

TEST(SwaggerViewer, DocJsonIsTheRenderedDescription) {
  // The query string must not take part in matching the name, so both targets give the same
  // document.
  for (const char* target : {"/swagger/doc.json", "/swagger/doc.json?x=1"}) {
    SCOPED_TRACE(target);
    Response r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // The fixed size catches a change that would alter the served body and ReadDoc() alike; the
    // comparison after it would not notice that. Update the number when the description changes.
    EXPECT_EQ(r.body.size(), 6167u);
    EXPECT_EQ(r.body, docs::ReadDoc());
    auto parsed = support::ParseJson(r.body);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_TRUE(parsed->Find("schemes")->elements.empty());
  }
}

TEST(SwaggerViewer, IndexHtmlIsThePagePointingAtDocJson) {
  Response r = Get("/swagger/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  // The server was given empty strings and this page is built from default settings, so equality
  // also shows that the two lead to the same page.
  EXPECT_EQ(r.body, apidoc::ViewerPage(apidoc::ViewerSettings{}));
  // The address is relative: from /swagger/index.html a browser resolves it to /swagger/doc.json,
  // so the page follows the prefix it is mounted under.
  EXPECT_NE(r.body.find(R"(url: "doc.json")"), std::string::npos);
  EXPECT_NE(r.body.find("<title>Swagger UI</title>"), std::string::npos);
}

TEST(SwaggerViewer, UnknownNamesAndPathsAreNotFound) {
  // Without a known name in the target the answer is plain text; with one, the type chosen from
  // that name stays even when no file of the path exists.
  const std::pair<const char*, const char*> cases[] = {
      {"/swagger/", "text/plain; charset=utf-8"},
      {"/swagger/readme.txt", "text/plain; charset=utf-8"},
      {"/swagger/oauth2-redirect.htm", "text/plain; charset=utf-8"},
      {"/swagger/a/swagger-ui.css", "text/css; charset=utf-8"},
      {"/swagger/./swagger-ui.css", "text/css; charset=utf-8"},
      {"/swagger/../swagger/swagger-ui.css", "text/css; charset=utf-8"},
      {"/swagger/%2e%2e/swagger-ui.css", "text/css; charset=utf-8"},
      {"/swagger/a%2Fswagger-ui.css", "text/css; charset=utf-8"},
      {"/swagger/a/swagger-ui-bundle.js.map", "application/javascript"},
  };
  // Paths are not normalized before the lookup. Resolved, /swagger/../swagger/swagger-ui.css would
  // name an existing file, yet it must get the same 404 as the rest.
  for (const auto& [target, type] : cases) {
    SCOPED_TRACE(target);
    Response r = Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found");
    EXPECT_EQ(r.Header("Content-Type"), type);
  }
}

TEST(SwaggerViewer, ServesEachPackageFileUnchanged) {
  const std::pair<std::string_view, std::string_view> files[] = {
      {"favicon-16x16.png", "image/png"},
      {"favicon-32x32.png", "image/png"},
      {"oauth2-redirect.html", "text/html; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      // A source map goes out with the type of the file it belongs to.
      {"swagger-ui.css.map", "text/css; charset=utf-8"},
      {"swagger-ui.js", "application/javascript"},
      {"swagger-ui.js.map", "application/javascript"},
      {"swagger-ui-bundle.js", "application/javascript"},
      {"swagger-ui-bundle.js.map", "application/javascript"},
      {"swagger-ui-standalone-preset.js", "application/javascript"},
      {"swagger-ui-standalone-preset.js.map", "application/javascript"},
  };
  Client client(ViewerPort());
  for (auto [name, type] : files) {
    SCOPED_TRACE(name);
    auto r = client.Get("/swagger/" + std::string(name));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), type);
    const std::string want = PackageFile(name);
    // Without this check a missing or empty package file would equal an empty body and the
    // comparison would pass.
    ASSERT_FALSE(want.empty());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
    // contents of a large file.
    EXPECT_TRUE(r->body == want) << "body differs: " << r->body.size() << " bytes, want "
                                 << want.size();
    EXPECT_EQ(r->Header("Accept-Ranges"), "bytes");
    // Header gives an optional, so these two lines check that the validators are present, not what
    // they hold.
    EXPECT_TRUE(r->Header("ETag"));
    EXPECT_TRUE(r->Header("Last-Modified"));
  }
}

TEST(SwaggerViewer, CurrentCopiesGetNotModified) {
  Response first = Get("/swagger/swagger-ui.css");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag").value_or("");
  const std::string modified = first.Header("Last-Modified").value_or("");
  // A missing header became an empty string above, and an empty tag would make the conditional
  // request below meaningless.
  ASSERT_FALSE(etag.empty());

  // A matching tag gives 304 without a body, and the tag is repeated in the answer.
  Response by_tag = Get("/swagger/swagger-ui.css", {{"If-None-Match", etag}});
  EXPECT_EQ(by_tag.status, 304);
  EXPECT_EQ(by_tag.body, "");
  EXPECT_EQ(by_tag.Header("ETag"), etag);

  Response by_date = Get("/swagger/swagger-ui.css", {{"If-Modified-Since", modified}});
  EXPECT_EQ(by_date.status, 304);

  // The inner quotes belong to the entity tag syntax. A tag that does not match means the client's
  // copy is out of date, so the full file is sent.
  Response other = Get("/swagger/swagger-ui.css", {{"If-None-Match", "\"elsewhere\""}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.size(), PackageFile("swagger-ui.css").size());

  // If-Match works the other way round: the request holds only for the named version, so a foreign
  // tag fails the precondition with 412.
  Response stale = Get("/swagger/swagger-ui.css", {{"If-Match", "\"elsewhere\""}});
  EXPECT_EQ(stale.status, 412);
}

TEST(SwaggerViewer, ByteRanges) {
  const std::string css = PackageFile("swagger-ui.css");
  const std::string size = std::to_string(css.size());

  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes, matching substr(0, 100).
  Response one = Get("/swagger/swagger-ui.css", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("Content-Range"), "bytes 0-99/" + size);
  EXPECT_EQ(one.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(one.body, css.substr(0, 100));

  // A range without a start counts from the end: the last 10 bytes.
  Response tail = Get("/swagger/swagger-ui.css", {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, css.substr(css.size() - 10));

  Response several = Get("/swagger/swagger-ui.css", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(several.status, 206);
  const std::string type = several.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  // The boundary is chosen by the server and has to be cut out of the header. Stopping here
  // matters, since substr throws when the type is shorter than the prefix.
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  // Each part is a delimiter line, its headers, a blank line and the bytes. The first delimiter
  // has no line break before it, the later ones do, and the last ends with two more dashes.
  EXPECT_EQ(several.body, "--" + boundary +
                              "\r\nContent-Type: text/css; charset=utf-8\r\nContent-Range: bytes "
                              "0-9/" +
                              size + "\r\n\r\n" + css.substr(0, 10) + "\r\n--" + boundary +
                              "\r\nContent-Type: text/css; charset=utf-8\r\nContent-Range: bytes "
                              "20-29/" +
                              size + "\r\n\r\n" + css.substr(20, 10) + "\r\n--" + boundary +
                              "--\r\n");

  // Offsets run from 0 to size - 1, so a range starting at size covers nothing. The 416 answer
  // still tells the client the real length.
  Response beyond = Get("/swagger/swagger-ui.css", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + size);

  const std::string etag = one.Header("ETag").value_or("");
  // If-Range makes the range conditional: with the current tag the part is sent, with another tag
  // the range is ignored and the whole file comes back with 200.
  Response if_range = Get("/swagger/swagger-ui.css", {{"Range", "bytes=0-9"}, {"If-Range", etag}});
  EXPECT_EQ(if_range.status, 206);
  Response changed =
      Get("/swagger/swagger-ui.css", {{"Range", "bytes=0-9"}, {"If-Range", "\"elsewhere\""}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body.size(), css.size());
}

TEST(SwaggerViewer, MissingDescriptionAndOtherMethods) {
  apidoc::ViewerSettings settings;
  // No description has this name, which is why the test needs a server of its own. The document
  // fails with 500, while the page only refers to the document and is still served.
  settings.instance_name = "nothing-registered-here";
  auto engine = web::Engine::New();
  auto handler = apidoc::ViewerHandler(settings);
  engine->GET("/swagger/*any", handler, "viewer");
  // The same handler is also routed for POST, so the 405 below comes from the handler and not from
  // a missing route.
  engine->POST("/swagger/*any", handler, "viewer");
  const int port = support::StartServer(std::move(engine));
  Client client(port);

  auto doc = client.Get("/swagger/doc.json");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->status, 500);
  EXPECT_EQ(doc->body, "");

  auto page = client.Get("/swagger/index.html");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 200);

  auto post = client.Post("/swagger/index.html", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "");
}

}  // namespace
