/*
 * Serves a Swagger UI page, the document it shows and the files it loads through one GET handler.
 * ViewerHandler fills empty settings, builds the HTML and loads the embedded files before it
 * returns; requests then share that page and those files, while the document is read from the
 * registry on each request for it. ChooseViewerName turns the raw target into a known name, which
 * picks the branch and the content type, but a static file is looked up by the route's "any"
 * parameter. ViewerPage joins fixed fragments with escaped settings, so the order of its appends
 * is the syntax of the page.
 */
#include "platform/apidoc/viewer.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "platform/apidoc/assets.hpp"
#include "platform/apidoc/registry.hpp"
#include "platform/text/escape.hpp"
#include "platform/web/static_content.hpp"

namespace apidoc {
namespace {

// In order of preference. The leading slash of the redirect page keeps a target that merely
// ends in "...oauth2-redirect.html" from matching it.
constexpr std::array<std::string_view, 13> kViewerNames = {
    "index.html",
    "doc.json",
    "favicon-16x16.png",
    "favicon-32x32.png",
    "/oauth2-redirect.html",
    "swagger-ui.css",
    "swagger-ui.css.map",
    "swagger-ui.js",
    "swagger-ui.js.map",
    "swagger-ui-bundle.js",
    "swagger-ui-bundle.js.map",
    "swagger-ui-standalone-preset.js",
    "swagger-ui-standalone-preset.js.map",
};

constexpr std::string_view kNotFound = "Not Found";

// A double-quoted script string that is also safe inside an HTML script element.
std::string JsString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and fall
    // into the control character branch below.
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == '<' || ch == '>' || ch == '&' || ch == '\'' || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else if (ch == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside a script string in older engines.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own increment passes the first. A sequence
      // cut short by the end of the string fails the length test above and is copied byte by byte.
      i += 2;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

std::string JsBool(bool b) { return b ? "true" : "false"; }

// "Loading" the files fixes their validators: the entity tags and last-modified time are
// those of the first use.
const web::StaticFiles& LoadedAssets() {
  // A function-local static is initialised once, even when first calls race, and lives until the
  // program exits, so handlers may keep a reference to it.
  static const web::StaticFiles& files = web::LoadStaticFiles(EmbeddedAssets());
  return files;
}

// Stops inside the title element, so the escaped title has to be the next thing appended.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>)";

// Closes the title and stops right after "url: " in the script; a complete script literal must
// follow.
constexpr std::string_view kPageBody = R"(</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { overflow-y: scroll; }
    *, *::before, *::after { box-sizing: border-box; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
<svg xmlns="http://www.w3.org/2000/svg" style="position:absolute;width:0;height:0" aria-hidden="true">
  <defs>
    <symbol viewBox="0 0 20 20" id="unlocked">
      <path d="M4 9h9V6a3 3 0 0 0-6 0H5a5 5 0 0 1 10 0v3h1v10H4z"/>
    </symbol>
    <symbol viewBox="0 0 20 20" id="locked">
      <path d="M5 9V6a5 5 0 0 1 10 0v3h1v10H4V9zm2 0h6V6a3 3 0 0 0-6 0z"/>
    </symbol>
    <symbol viewBox="0 0 20 20" id="close">
      <path d="M4.2 2.8 10 8.6l5.8-5.8 1.4 1.4-5.8 5.8 5.8 5.8-1.4 1.4-5.8-5.8-5.8 5.8-1.4-1.4L8.6 10 2.8 4.2z"/>
    </symbol>
    <symbol viewBox="0 0 20 20" id="large-arrow">
      <path d="M6.6 2.6 14 10l-7.4 7.4-1.4-1.4 6-6-6-6z"/>
    </symbol>
    <symbol viewBox="0 0 20 20" id="large-arrow-down">
      <path d="M2.6 6.6 10 14l7.4-7.4-1.4-1.4-6 6-6-6z"/>
    </symbol>
    <symbol viewBox="0 0 24 24" id="jump-to">
      <path d="M4 4h7v2H6v12h12v-5h2v7H4zm10 0h6v6h-2V7.4l-7.3 7.3-1.4-1.4L16.6 6H14z"/>
    </symbol>
    <symbol viewBox="0 0 20 20" id="expand">
      <path d="M3 3h6v2H6.4l3.3 3.3-1.4 1.4L5 6.4V9H3zm14 0v6h-2V6.4l-3.3 3.3-1.4-1.4L13.6 5H11V3zM3 17v-6h2v2.6l3.3-3.3 1.4 1.4L6.4 15H9v2zm14 0h-6v-2h2.6l-3.3-3.3 1.4-1.4 3.3 3.3V11h2z"/>
    </symbol>
  </defs>
</svg>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js"></script>
<script src="./swagger-ui-standalone-preset.js"></script>
<script>
window.onload = function () {
  var here = window.location;
  var dir = here.pathname.substring(0, here.pathname.lastIndexOf("/"));
  var ui = SwaggerUIBundle({
    url: )";

}  // namespace

std::optional<std::string_view> ChooseViewerName(std::string_view target) {
  // Counts down from the last byte, so the first hit is the one that begins furthest right. The
  // test precedes the decrement, which makes position 0 the last one tried and an empty target
  // skip the loop.
  for (std::size_t pos = target.size(); pos-- > 0;) {
    for (std::string_view name : kViewerNames) {
      // Near the end substr gives a shorter piece, which cannot equal the name. At one position
      // the list order decides: "swagger-ui.css.map" also begins with "swagger-ui.css", which
      // stands earlier and is returned. The view refers to the constant table, not to the target.
      if (target.substr(pos, name.size()) == name) return name;
    }
  }
  return std::nullopt;
}

std::string ViewerPage(const ViewerSettings& settings) {
  std::string page;
  page += kPageHead;
  page += text::HtmlEscape(settings.title);
  page += kPageBody;
  page += JsString(settings.url);
  page += ",\n    dom_id: \"#swagger-ui\",\n    validatorUrl: null,\n";
  // The script's "dir" is the page's path up to its last slash, so a page at "/swagger/index.html"
  // gives "/swagger/oauth2-redirect.html" on the same host.
  page +=
      "    oauth2RedirectUrl: here.protocol + \"//\" + here.host + dir + "
      "\"/oauth2-redirect.html\",\n";
  page += "    persistAuthorization: " + JsBool(settings.persist_authorization) + ",\n";
  page += "    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],\n";
  page += "    plugins: [SwaggerUIBundle.plugins.DownloadUrl],\n";
  page += "    layout: \"StandaloneLayout\",\n";
  page += "    docExpansion: " + JsString(settings.doc_expansion) + ",\n";
  page += "    deepLinking: " + JsBool(settings.deep_linking) + ",\n";
  // Ends the option object and the SwaggerUIBundle call; anything added later is a separate
  // statement of the onload function.
  page += "    defaultModelsExpandDepth: " + std::to_string(settings.default_models_expand_depth) +
          "\n  });\n";
  // Must come after the call above is closed, since it uses the "ui" variable that call assigns.
  if (!settings.oauth2_default_client_id.empty()) {
    page += "  ui.initOAuth({ clientId: " + JsString(settings.oauth2_default_client_id) + " });\n";
  }
  page += "  window.ui = ui;\n};\n</script>\n</body>\n</html>\n";
  return page;
}

web::HandlerFunc ViewerHandler(ViewerSettings settings) {
  if (settings.instance_name.empty()) settings.instance_name = std::string(kDefaultDocName);
  if (settings.title.empty()) settings.title = "Swagger UI";
  // The handler may be copied, and the copies share this one string. It has to be built before the
  // capture below moves a member out of the settings.
  auto page = std::make_shared<const std::string>(ViewerPage(settings));
  const web::StaticFiles& assets = LoadedAssets();
  return [page, &assets, doc_name = std::move(settings.instance_name)](web::Context& c) {
    // Other methods, HEAD included, are turned away before the target is looked at.
    if (c.Method() != "GET") {
      c.Status(405);
      return;
    }
    std::optional<std::string_view> name = ChooseViewerName(c.Target());
    if (!name) {
      c.String(404, kNotFound);
      return;
    }
    const std::string_view content_type = web::ContentTypeOf(*name);
    if (*name == "doc.json") {
      // Set ahead of the registry read, so the 500 answer carries this type too.
      c.SetHeader("Content-Type", content_type);
      core::Result<std::string> doc = ReadDoc(doc_name);
      if (!doc) {
        c.Status(500);
        return;
      }
      c.Status(200);
      c.WriteLast(*doc);
      return;
    }
    if (*name == "index.html") {
      c.SetHeader("Content-Type", content_type);
      c.Status(200);
      c.Write(*page);
      return;
    }
    std::string_view rest = c.Param("any");
    // Drops one leading slash, because the asset names have none: "/swagger-ui.css" is looked up
    // as "swagger-ui.css".
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    auto asset = assets.find(rest);
    // Reached when a known name occurs in the target but the path is no asset:
    // "/swagger/a/swagger-ui.css" chooses the style sheet's name, then finds nothing under
    // "a/swagger-ui.css".
    if (asset == assets.end()) {
      // The type chosen from the name stays, as it does for every answer past the name search.
      c.SetHeader("Content-Type", content_type);
      c.String(404, kNotFound);
      return;
    }
    web::ServeContent(c, asset->second, content_type);
  };
}

}  // namespace apidoc
