/*
 * Checks route registration and lookup, path cleaning and escaping, and the choice between a
 * redirect and a not-found answer. Each routing test fills its own Router through Add before
 * asking it anything, so no state passes from one test to the next. Handlers are not run: a found
 * route is recognised by the size of its chain.
 */
#include "platform/web/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace web {
namespace {

// n must not be negative: the cast to std::size_t would turn -1 into a huge length.
HandlersChain Named(int n) {
  // The chain's length tells the routes apart.
  return HandlersChain(static_cast<std::size_t>(n), [](Context&) {});
}

TEST(RouterTest, ExactAndCatchAllMatching) {
  Router router;
  router.Add("GET", "/", Named(1));
  router.Add("GET", "/test", Named(2));
  router.Add("GET", "/swagger/*any", Named(3));
  router.Add("POST", "/api/monkey/v1/create_task", Named(4));

  struct Case {
    std::string method;
    std::string path;
    int route;  // 0: no match
    // Expected catch-all value with its leading slash; empty means the parameters are not checked.
    std::string any;
  } cases[] = {
      {"GET", "/", 1, ""},
      {"GET", "/test", 2, ""},
      {"GET", "/test/", 0, ""},
      {"GET", "/Test", 0, ""},
      {"GET", "/swagger/", 3, "/"},
      {"GET", "/swagger/index.html", 3, "/index.html"},
      {"GET", "/swagger/a/b/", 3, "/a/b/"},
      {"GET", "/swagger", 0, ""},
      {"GET", "/swaggerx/", 0, ""},
      {"POST", "/api/monkey/v1/create_task", 4, ""},
      {"POST", "/", 0, ""},
      {"get", "/", 0, ""},
      {"HEAD", "/", 0, ""},
  };
  for (const auto& c : cases) {
    auto match = router.Find(c.method, c.path);
    if (c.route == 0) {
      EXPECT_FALSE(match) << c.method << " " << c.path;
      continue;
    }
    // Fatal on failure, since the lines below dereference match.
    ASSERT_TRUE(match) << c.method << " " << c.path;
    EXPECT_EQ(static_cast<int>(match->chain->size()), c.route) << c.path;
    if (!c.any.empty()) {
      ASSERT_EQ(match->params.size(), 1u);
      EXPECT_EQ(match->params[0].first, "any");
      EXPECT_EQ(match->params[0].second, c.any);
    }
  }
  // Asked after the table, so the failed HEAD lookup is shown not to register the method.
  EXPECT_TRUE(router.HasMethod("POST"));
  EXPECT_FALSE(router.HasMethod("HEAD"));
}

TEST(RouterTest, RejectsMalformedAndDuplicateRoutes) {
  Router router;
  router.Add("GET", "/a", Named(1));
  EXPECT_THROW(router.Add("GET", "/a", Named(1)), std::invalid_argument);
  EXPECT_THROW(router.Add("GET", "a", Named(1)), std::invalid_argument);
  // A catch-all has to follow a slash, carry a name and be the last segment; the next three calls
  // break one rule each.
  EXPECT_THROW(router.Add("GET", "/x*any", Named(1)), std::invalid_argument);
  EXPECT_THROW(router.Add("GET", "/x/*", Named(1)), std::invalid_argument);
  EXPECT_THROW(router.Add("GET", "/x/*a/b", Named(1)), std::invalid_argument);
  // Duplicates are judged per method, so the same path is still free under POST.
  EXPECT_NO_THROW(router.Add("POST", "/a", Named(1)));
}

TEST(CleanPathTest, Table) {
  // A rooted path cannot climb above "/", while a relative one keeps the ".." left over: a/../../b
  // becomes ../b.
  std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"},
      {"abc", "abc"},      {"/a/b/..", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(EscapePathTest, KeepsPathCharacters) {
  // "ü" is two bytes in UTF-8, and each is escaped on its own as %C3%BC.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/$&+,:;=@-._~"), "/$&+,:;=@-._~");
}

}  // namespace
// The trailing-slash redirect and the not-found answer, for a table of one method's routes.
TEST(UnroutedActionTest, Table) {
  Router router;
  router.Add("GET", "/a", {});
  router.Add("GET", "/b/", {});
  router.Add("GET", "/files/*any", {});
  router.Add("POST", "/p", {});
  // Differs from the request below by the slash alone, as GET /a does, yet CONNECT is not
  // redirected.
  router.Add("CONNECT", "/c", {});
  struct Case {
    const char* method;
    const char* path;
    detail::Unrouted want;
  };
  const Case cases[] = {
      {"GET", "/a/", detail::Unrouted::kRedirect},
      {"GET", "/b", detail::Unrouted::kRedirect},
      {"POST", "/p/", detail::Unrouted::kRedirect},
      {"GET", "/files", detail::Unrouted::kRedirect},
      {"GET", "/missing", detail::Unrouted::kNotFound},
      {"GET", "/", detail::Unrouted::kNotFound},
      {"POST", "/a/", detail::Unrouted::kNotFound},  // only the other method has it
      {"PUT", "/a/", detail::Unrouted::kNotFound},   // a method without routes
      {"CONNECT", "/c/", detail::Unrouted::kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::UnroutedAction(router, c.method, c.path), c.want)
        << c.method << " " << c.path;
  }
  EXPECT_EQ(detail::RedirectStatus("GET"), 301);
  // 307 makes the client repeat the same method and body, which 301 does not guarantee for a POST.
  EXPECT_EQ(detail::RedirectStatus("POST"), 307);
  EXPECT_EQ(detail::RedirectStatus("HEAD"), 307);
}

}  // namespace web
