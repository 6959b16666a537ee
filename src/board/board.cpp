#include "board/board.hpp"

#include <string>

#include "board/assets.hpp"
#include "platform/web/static_content.hpp"

namespace board {
namespace {

const web::StaticFiles& LoadedAssets() {
  static const web::StaticFiles& files = web::LoadStaticFiles(Assets());
  return files;
}

}  // namespace

web::HandlerFunc Handler() {
  const web::StaticFiles& assets = LoadedAssets();
  return [&assets](web::Context& c) {
    // The page is never framed (no clickjacking of its buttons), and it runs only its own
    // script and style, talking only to this service.
    c.SetHeader("X-Frame-Options", "DENY");
    c.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
    std::string_view name = c.Param("any");
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty()) name = "index.html";
    const auto asset = assets.find(name);
    if (asset == assets.end()) {
      c.String(404, "Not Found");
      return;
    }
    web::ServeContent(c, asset->second, web::ContentTypeOf(name));
  };
}

}  // namespace board
