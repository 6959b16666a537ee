#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

/// A SHA-256 digest (also the size of an HMAC-SHA256).
using Digest = std::array<unsigned char, 32>;

/// SHA-256 of `data` (libcrypto).
Digest Sha256(std::string_view data);

/// SHA-256 of data given piece by piece (a file too large to hold at once).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  /// Adds the next piece.
  void Update(std::string_view data);
  /// The digest of every piece so far; the stream is not used again after it.
  Digest Final();

 private:
  void* context_;  // EVP_MD_CTX
};

/// HMAC-SHA256 of `message` under `key` (libcrypto).
Digest HmacSha256(std::string_view key, std::string_view message);

/// A digest as lower-case hexadecimal (64 characters).
std::string Hex(const Digest& digest);

/// True when both digests are equal; the time taken does not depend on where they differ.
bool DigestsEqual(const Digest& a, const Digest& b);

}  // namespace crypto
