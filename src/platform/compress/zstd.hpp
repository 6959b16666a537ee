#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace compress {

/// `data` as one zstd frame (its size recorded in the frame) at `level`.
std::string ZstdCompress(std::string_view data, int level = 3);

/// Appends the content of one zstd frame to `out`; fails on a malformed frame, a frame without
/// its content size, or when `out` would pass `max_total` bytes.
core::Error ZstdDecompressAppend(std::string_view frame, std::string& out, std::size_t max_total);

}  // namespace compress
