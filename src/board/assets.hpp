#pragma once

#include <span>
#include <string_view>

namespace board {

/// One file of the task board, built into the program.
struct EmbeddedAsset {
  std::string_view name;
  std::string_view bytes;
};

/// The board's files under their names (www/ of this folder). They live in the program's
/// read-only data, so the views stay valid for the life of the process.
std::span<const EmbeddedAsset> Assets();

}  // namespace board
