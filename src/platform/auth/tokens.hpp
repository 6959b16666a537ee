#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/crypto/crypto.hpp"

namespace auth {

/// What a named token of the file lets its holder do.
enum class Role { kRead, kSubmit };

/// The shortest secret or token the file takes.
inline constexpr std::size_t kMinTokenLength = 16;

/// A listed token as the log may show it: its name and role, never the token itself.
struct Grant {
  std::string name;
  Role role = Role::kRead;
};

/// The farm's keys: the shared secret and the named tokens of a token file. Tokens are kept
/// only as digests. Read-only once loaded, so any thread may ask it.
class Keys {
 public:
  /// Reads a token file's text: one "secret SECRET" line, "submit NAME TOKEN" and
  /// "read NAME TOKEN" lines, "#" comments and blank lines. Fails on the first bad line with
  /// "line N: <what is wrong>", which never repeats the line's words (they may be secrets).
  static core::Result<Keys> Parse(std::string_view text);
  /// Reads and parses the file at `path`. Fails, with the path, when it cannot be read, is not a
  /// regular file, grants group or others any access, or has a bad line.
  static core::Result<Keys> Load(const std::string& path);

  /// The grant of the listed token equal to `token`, or nullopt. Every listed token is compared
  /// (as digests, in constant time), so the time taken tells nothing of which one is closest.
  std::optional<Grant> Find(std::string_view token) const;
  /// True when the file lists at least one read token.
  bool HasReadTokens() const { return has_read_; }

  /// The token that proves its holder was given `subject` (some id of the caller's) by a host
  /// that knows the secret: "rt1." and the hexadecimal HMAC-SHA256 of the subject under the
  /// secret. Its holder learns nothing from it and can make no other.
  std::string RunnerToken(std::string_view subject) const;
  /// True when `token` is RunnerToken(subject), compared in constant time.
  bool IsRunnerToken(std::string_view token, std::string_view subject) const;
  /// True when `token` has the form of a runner token (so checking it is worth reading the
  /// subject).
  static bool LooksLikeRunnerToken(std::string_view token);

 private:
  struct Entry {
    Grant grant;
    crypto::Digest digest;
  };
  std::string secret_;
  std::vector<Entry> entries_;
  bool has_read_ = false;
};

/// The token of an Authorization header value "Bearer <token>" (scheme in any case), or nullopt
/// for another scheme or an empty token.
std::optional<std::string_view> BearerToken(std::string_view authorization);

}  // namespace auth
