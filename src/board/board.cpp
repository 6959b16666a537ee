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

std::string_view ContentType(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return {};
}

web::HandlerFunc Handler() {
  const web::StaticFiles& assets = LoadedAssets();
  return [&assets](web::Context& c) {
    std::string_view name = c.Param("any");
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty()) name = "index.html";
    const auto asset = assets.find(name);
    if (asset == assets.end()) {
      c.String(404, "Not Found");
      return;
    }
    web::ServeContent(c, asset->second, ContentType(name));
  };
}

}  // namespace board
