#include "board/board.hpp"

#include <gtest/gtest.h>

#include <string>

#include "board/assets.hpp"
#include "platform/web/engine.hpp"
#include "tests/support/http_client.hpp"

namespace {

TEST(BoardRoute, ServesItsFilesAndNothingElse) {
  auto engine = web::Engine::New();
  engine->GET("/board/*any", board::Handler(), "board");
  const int port = support::StartServer(std::move(engine));
  support::Client client(port);

  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string file;  // the embedded file the body must equal; empty: "Not Found"
  };
  const Case cases[] = {
      {"/board/", 200, "text/html; charset=utf-8", "index.html"},
      {"/board/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"/board/board.js", 200, "application/javascript", "board.js"},
      {"/board/board.css", 200, "text/css; charset=utf-8", "board.css"},
      {"/board/nope.js", 404, "text/plain; charset=utf-8", ""},
      {"/board/../board.js", 404, "text/plain; charset=utf-8", ""},
      {"/board/sub/board.js", 404, "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    auto r = client.Get(c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->Header("Content-Type"), c.content_type) << c.target;
    std::string want = "Not Found";
    for (const auto& asset : board::Assets()) {
      if (asset.name == c.file) want = std::string(asset.bytes);
    }
    EXPECT_EQ(r->body, want) << c.target;
    // Never framed, and only its own script, style and calls run, on every answer.
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY") << c.target;
    EXPECT_EQ(r->Header("Content-Security-Policy"), board::kContentSecurityPolicy) << c.target;
    if (c.status == 200) {
      EXPECT_TRUE(r->Header("ETag")) << c.target;
    }
  }

  // The folder without its slash goes to the page, as the viewer's paths do.
  auto bare = client.Get("/board");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->Header("Location"), "/board/");

  // A revalidation of the page answers 304 with its entity tag.
  auto first = client.Get("/board/");
  ASSERT_TRUE(first);
  auto again = client.Get("/board/", {{"If-None-Match", first->Header("ETag").value_or("")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

}  // namespace
