#include "board/board.hpp"

#include <chrono>
#include <map>
#include <string>

#include "board/assets.hpp"
#include "platform/web/static_content.hpp"

namespace board {
namespace {

using AssetMap = std::map<std::string, web::StaticContent, std::less<>>;

// Never destroyed: detached connection threads may still serve from it while the process exits.
const AssetMap& LoadedAssets() {
  static const AssetMap* const assets = [] {
    auto* m = new AssetMap;
    const auto loaded = std::chrono::system_clock::now();
    for (const EmbeddedAsset& asset : Assets()) {
      m->emplace(std::string(asset.name), web::StaticContent(asset.bytes, loaded));
    }
    return m;
  }();
  return *assets;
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
  const AssetMap& assets = LoadedAssets();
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
