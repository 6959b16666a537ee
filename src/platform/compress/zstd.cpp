/*
 * Packs a text into one zstd frame and unpacks a frame onto the end of a string, holding the size
 * the frame declares against the caller's limit before making room for it.
 */
#include "platform/compress/zstd.hpp"

#include <zstd.h>

#include <stdexcept>

namespace compress {

std::string ZstdCompress(std::string_view data, int level) {
  // Sized for the worst case, then cut to the bytes written.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  // With a bound-sized buffer only an allocation failure is left: a fault, not an outcome.
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

core::Error ZstdDecompressAppend(std::string_view frame, std::string& out, std::size_t max_total) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return core::Error::Of("zstd: not a zstd frame");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return core::Error::Of("zstd: a frame without its size");
  // Subtracting avoids a sum that could overflow, and the first test keeps the subtraction from
  // wrapping below zero.
  if (size > max_total || out.size() > max_total - size) {
    return core::Error::Of("zstd: the content is larger than allowed");
  }
  const std::size_t at = out.size();
  out.resize(at + size);
  const std::size_t n = ZSTD_decompress(out.data() + at, size, frame.data(), frame.size());
  if (ZSTD_isError(n) || n != size) {
    // Cuts off the partly written tail, so a failed call leaves the earlier content as it was.
    out.resize(at);
    return core::Error::Of(std::string("zstd: ") +
                           (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short frame"));
  }
  return {};
}

}  // namespace compress
