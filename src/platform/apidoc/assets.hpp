#pragma once

#include <span>
#include <string_view>

namespace apidoc {

/// One file of the viewer's web UI distribution, built into the program.
struct EmbeddedAsset {
  std::string_view name;
  std::string_view bytes;
};

/// The web UI files, each under its file name, in a fixed order. They live in the program's
/// read-only data, so the views stay valid for the life of the process.
std::span<const EmbeddedAsset> EmbeddedAssets();

}  // namespace apidoc
