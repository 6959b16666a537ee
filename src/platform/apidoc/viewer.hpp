#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/context.hpp"

namespace apidoc {

/// What the viewer page starts the web UI with. The defaults are the service's settings.
struct ViewerSettings {
  /// The document to show, relative to the page.
  std::string url = "doc.json";
  /// "list", "full" or "none".
  std::string doc_expansion = "list";
  /// The registry name of the document; empty means "swagger".
  std::string instance_name = "swagger";
  /// The page title; empty means "Swagger UI".
  std::string title = "Swagger UI";
  std::int64_t default_models_expand_depth = 1;
  bool deep_linking = true;
  bool persist_authorization = false;
  /// When not empty, the page initialises OAuth with this client id.
  std::string oauth2_default_client_id;
};

/// The name the viewer serves for a raw request target: of its known names, the one that begins
/// at the last position where any begins, the earlier in its list on a tie. nullopt when none
/// occurs in the target.
std::optional<std::string_view> ChooseViewerName(std::string_view target);

/// The HTML page that starts the web UI, each setting escaped for its place in the page.
std::string ViewerPage(const ViewerSettings& settings);

/// The handler for GET "/swagger/*any": "doc.json" from the registry, the viewer page as
/// "index.html", the web UI files by their path below the route, 404 "Not Found" for anything
/// else. The page is built and the files are loaded when this is called.
web::HandlerFunc ViewerHandler(ViewerSettings settings);

}  // namespace apidoc
