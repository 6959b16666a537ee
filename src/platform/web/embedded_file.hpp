#pragma once

#include <string_view>

namespace web {

/// A file built into the program's read-only data (cmake/embed.cmake): its name and its bytes,
/// which stay valid for the life of the process.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

}  // namespace web
