/*
 * Wraps libcrypto's SHA-256 and HMAC-SHA256 so that callers handle fixed-size digests and string
 * views instead of library types. A digest comes either from a single call or from a stream that
 * is constructed, updated piece by piece and finished once. The digests can then be written as
 * hexadecimal or compared. Failures to set up a context or compute an HMAC are thrown as
 * exceptions.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace crypto {

Digest Sha256(std::string_view data) {
  Digest out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Allocation failures of the digest context are faults, not outcomes.
Sha256Stream::Sha256Stream() : context_(::EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      ::EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), ::EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 context failed");
  }
}

Sha256Stream::~Sha256Stream() { ::EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::Update(std::string_view data) {
  ::EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

Digest Sha256Stream::Final() {
  Digest out{};
  // The library reports the digest's length here; for SHA-256 it is 32, the size of the array.
  unsigned int length = 0;
  ::EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length);
  return out;
}

Digest HmacSha256(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int length = 0;
  // The one-shot call fails only when the library cannot allocate: a fault, not an outcome.
  if (::HMAC(::EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
             &length) == nullptr ||
      length != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

std::string Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // The high four bits come first: 0xba gives "b", then "a".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

bool DigestsEqual(const Digest& a, const Digest& b) {
  // Unlike memcmp, this doesn't stop at the first differing byte.
  return ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
