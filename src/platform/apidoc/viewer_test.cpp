/*
 * Pins down the viewer's pure parts, without a running server: how a raw target maps to a name,
 * what the page holds and in which order, how hostile setting values are escaped, and which files
 * are embedded. The handler itself is not exercised here.
 */
#include "platform/apidoc/viewer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/apidoc/assets.hpp"

namespace apidoc {
namespace {

// The table covers the tie and position rules. For "/swagger/index.html?q=doc.json" the query
// counts as part of the target, so the later "doc.json" wins; "%69ndex.html" matches nothing
// because the target is not percent-decoded.
TEST(ChooseViewerName, LastPositionWinsThenListOrder) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"/swagger/index.html", "index.html"},
      {"/swagger/doc.json?x=1", "doc.json"},
      {"/swagger/swagger-ui.css", "swagger-ui.css"},
      {"/swagger/swagger-ui.css.map", "swagger-ui.css"},
      {"/swagger/swagger-ui-bundle.js.map", "swagger-ui-bundle.js"},
      {"/swagger/swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js"},
      {"/swagger/favicon-32x32.png", "favicon-32x32.png"},
      {"/swagger/oauth2-redirect.html", "/oauth2-redirect.html"},
      {"/swagger/xoauth2-redirect.html", std::nullopt},
      {"/swagger/index.html?q=doc.json", "doc.json"},
      {"/swagger/doc.json/index.html", "index.html"},
      {"/swagger/a/swagger-ui.css", "swagger-ui.css"},
      {"/swagger/", std::nullopt},
      {"/swagger/readme.txt", std::nullopt},
      {"/swagger/%69ndex.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseViewerName(c.target), c.want) << c.target;
  }
}

TEST(ViewerPage, HoldsTheElementsInOrder) {
  const std::string page = ViewerPage(ViewerSettings{});
  // The closing quote in the id pieces matters: without it "large-arrow" would also match
  // "large-arrow-down".
  const std::string_view in_order[] = {
      "<title>Swagger UI</title>",
      R"(href="./swagger-ui.css")",
      R"(href="./favicon-32x32.png" sizes="32x32")",
      R"(href="./favicon-16x16.png" sizes="16x16")",
      "overflow-y: scroll",
      "box-sizing: border-box",
      "background: #fafafa",
      R"(id="unlocked")",
      R"(id="locked")",
      R"(id="close")",
      R"(id="large-arrow")",
      R"(id="large-arrow-down")",
      R"(id="jump-to")",
      R"(id="expand")",
      R"(<div id="swagger-ui"></div>)",
      R"(<script src="./swagger-ui-bundle.js">)",
      R"(<script src="./swagger-ui-standalone-preset.js">)",
      "window.onload",
      R"(url: "doc.json")",
      R"(dom_id: "#swagger-ui")",
      "validatorUrl: null",
      R"("/oauth2-redirect.html")",
      "persistAuthorization: false",
      "SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset",
      "SwaggerUIBundle.plugins.DownloadUrl",
      R"(layout: "StandaloneLayout")",
      R"(docExpansion: "list")",
      "deepLinking: true",
      "defaultModelsExpandDepth: 1",
      "window.ui = ui;",
  };
  std::size_t at = 0;
  for (std::string_view piece : in_order) {
    std::size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after byte " << at << ": " << piece;
    // The next search starts behind this piece, so a piece that is present but too early in the
    // page counts as missing.
    at = found + piece.size();
  }
  // The default client id is empty, so the OAuth call must be left out altogether.
  EXPECT_EQ(page.find("initOAuth"), std::string::npos);
}

// The same risky characters go through two escapers: the title becomes HTML entities, while the
// url and client id become script escapes.
TEST(ViewerPage, EscapesEachSettingForItsPlace) {
  ViewerSettings s;
  s.title = "<b>&\"'";
  s.url = "</script><x>\"\\\n";
  s.doc_expansion = "full";
  s.deep_linking = false;
  s.persist_authorization = true;
  s.default_models_expand_depth = -1;
  s.oauth2_default_client_id = "id'1\xe2\x80\xa8";
  const std::string page = ViewerPage(s);
  EXPECT_NE(page.find("<title>&lt;b&gt;&amp;&#34;&#39;</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(url: "\u003c/script\u003e\u003cx\u003e\"\\\u000a")"), std::string::npos);
  // The page has closing script tags of its own, so the search includes the "<x>" that only the
  // setting could have put behind one.
  EXPECT_EQ(page.find("</script><x>"), std::string::npos);
  EXPECT_NE(page.find(R"(docExpansion: "full")"), std::string::npos);
  EXPECT_NE(page.find("deepLinking: false"), std::string::npos);
  EXPECT_NE(page.find("persistAuthorization: true"), std::string::npos);
  EXPECT_NE(page.find("defaultModelsExpandDepth: -1"), std::string::npos);
  EXPECT_NE(page.find(R"(ui.initOAuth({ clientId: "id\u00271\u2028" });)"), std::string::npos);
}

// Compares the order as well as the names. The redirect page is stored without the leading slash
// it has in the viewer's name list, in line with the handler stripping that slash from the path.
TEST(EmbeddedAssets, HoldsTheElevenFiles) {
  std::vector<std::string_view> names;
  for (const auto& asset : EmbeddedAssets()) {
    names.push_back(asset.name);
    EXPECT_FALSE(asset.bytes.empty()) << asset.name;
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "favicon-16x16.png", "favicon-32x32.png", "oauth2-redirect.html",
                       "swagger-ui.css", "swagger-ui.css.map", "swagger-ui.js", "swagger-ui.js.map",
                       "swagger-ui-bundle.js", "swagger-ui-bundle.js.map",
                       "swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js.map"}));
}

}  // namespace
}  // namespace apidoc
