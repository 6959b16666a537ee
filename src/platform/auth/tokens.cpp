/*
 * Turns the text of a token file into a secret and a list of named grants, then answers whether a
 * presented token is listed or was derived from the secret. Loading goes through the private file
 * reader and then the parser, which stops at the first bad line. Listed tokens are hashed while
 * parsing and looked up by digest. Runner tokens are not stored: they are computed again from the
 * secret and the subject each time one is checked.
 */
#include "platform/auth/tokens.hpp"

#include "platform/auth/private_file.hpp"
#include "platform/text/ascii.hpp"

namespace auth {
namespace {

constexpr std::string_view kRunnerPrefix = "rt1.";
// Binds a runner token to its purpose: the same secret may one day sign other things.
constexpr std::string_view kRunnerLabel = "runner token\n";
constexpr std::size_t kMaxNameLength = 64;

using text::IsAlnum;
using text::IsBlank;

// Names show in the log, so they stay plain.
bool IsName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// The characters a bearer token may have in an Authorization header (b64token).
bool IsTokenText(std::string_view token) {
  // The first loop stops at the first character outside the set, and from there on only "=" may
  // follow. So "ab==" passes, "ab=c" fails, and "==" fails because nothing precedes the padding.
  std::size_t i = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (!IsAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '+' && c != '/') break;
  }
  if (i == 0) return false;
  for (; i < token.size(); ++i) {
    if (token[i] != '=') return false;
  }
  return true;
}

// Refuses control characters, the space and DEL. The cast matters where char is signed: bytes from
// 0x80 up would compare as negative and be refused, while here they pass.
bool IsSecretText(std::string_view secret) {
  for (char c : secret) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) return false;
  }
  return true;
}

core::Error LineError(std::size_t number, std::string_view what) {
  return core::Error::Of("line " + std::to_string(number) + ": " + std::string(what));
}

}  // namespace

core::Result<Keys> Keys::Parse(std::string_view text) {
  Keys keys;
  // Zero means no secret has been seen, which works because line numbers start at 1.
  std::size_t secret_line = 0;
  // Runs parallel to keys.entries_: element i is the line that entry i came from, so both must
  // grow together.
  std::vector<std::size_t> entry_lines;
  std::size_t number = 0;
  for (std::string_view line : text::SplitLines(text)) {
    ++number;
    // Lets files with CRLF line ends parse like those with LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = text::TrimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Blank lines are skipped above, since fields[0] needs at least one word.
    const auto fields = text::Words(trimmed);
    const std::string_view kind = fields[0];
    if (kind == "secret") {
      if (fields.size() != 2) return LineError(number, "expected \"secret SECRET\"");
      if (secret_line != 0) {
        return LineError(
            number, "a second secret (the first is on line " + std::to_string(secret_line) + ")");
      }
      if (fields[1].size() < kMinTokenLength) {
        return LineError(number, "the secret is shorter than 16 characters");
      }
      if (!IsSecretText(fields[1])) {
        return LineError(number, "the secret has control characters");
      }
      keys.secret_ = std::string(fields[1]);
      secret_line = number;
    } else if (kind == "submit" || kind == "read") {
      if (fields.size() != 3) {
        return LineError(number, "expected \"" + std::string(kind) + " NAME TOKEN\"");
      }
      if (!IsName(fields[1])) {
        return LineError(number, "the name is not 1 to 64 letters, digits, \"_\", \"-\" or \".\"");
      }
      if (fields[2].size() < kMinTokenLength) {
        return LineError(number, "the token is shorter than 16 characters");
      }
      if (!IsTokenText(fields[2])) {
        return LineError(number,
                         "the token has characters other than letters, digits and -._~+/ "
                         "(and \"=\" at its end)");
      }
      const crypto::Digest digest = crypto::Sha256(fields[2]);
      for (std::size_t i = 0; i < keys.entries_.size(); ++i) {
        if (keys.entries_[i].grant.name == fields[1]) {
          return LineError(number,
                           "the name is already used on line " + std::to_string(entry_lines[i]));
        }
        if (crypto::DigestsEqual(keys.entries_[i].digest, digest)) {
          return LineError(number,
                           "the token is already listed on line " + std::to_string(entry_lines[i]));
        }
      }
      const Role role = kind == "submit" ? Role::kSubmit : Role::kRead;
      keys.has_read_ = keys.has_read_ || role == Role::kRead;
      keys.entries_.push_back({{std::string(fields[1]), role}, digest});
      entry_lines.push_back(number);
    } else {
      return LineError(number,
                       "expected \"secret SECRET\", \"submit NAME TOKEN\" or \"read NAME TOKEN\"");
    }
  }
  // A missing secret belongs to no line, so this error carries no line number.
  if (secret_line == 0) return core::Error::Of("no \"secret SECRET\" line");
  return keys;
}

core::Result<Keys> Keys::Load(const std::string& path) {
  auto content = ReadPrivateFile(path);
  if (!content) return content.error();
  auto keys = Parse(*content);
  // The parser doesn't know the path, so it is put in front here; the reader's errors already have
  // it.
  if (!keys) return core::Error::Of(path + ": " + keys.error().Text());
  return keys;
}

std::optional<Grant> Keys::Find(std::string_view token) const {
  const crypto::Digest digest = crypto::Sha256(token);
  const Entry* found = nullptr;
  // The loop runs on after a match to keep its length independent of the match's position. Parsing
  // refuses repeated tokens, so at most one entry can match.
  for (const Entry& entry : entries_) {
    if (crypto::DigestsEqual(entry.digest, digest)) found = &entry;
  }
  if (found == nullptr) return std::nullopt;
  return found->grant;
}

std::string Keys::RunnerToken(std::string_view subject) const {
  std::string message(kRunnerLabel);
  message.append(subject);
  return std::string(kRunnerPrefix) + crypto::Hex(crypto::HmacSha256(secret_, message));
}

bool Keys::IsRunnerToken(std::string_view token, std::string_view subject) const {
  // A token of the wrong form is dropped before any HMAC is computed. Hashing both sides then
  // gives the comparison inputs of equal size.
  if (!LooksLikeRunnerToken(token)) return false;
  return crypto::DigestsEqual(crypto::Sha256(token), crypto::Sha256(RunnerToken(subject)));
}

bool Keys::LooksLikeRunnerToken(std::string_view token) {
  // The prefix has 4 characters and the hexadecimal HMAC 64, so the length must be 68. Whether the
  // 64 are hexadecimal digits is not looked at.
  return token.size() == kRunnerPrefix.size() + 64 &&
         token.substr(0, kRunnerPrefix.size()) == kRunnerPrefix;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  const std::string_view value = text::TrimBlanks(authorization);
  // The length test comes first because value[6] is read next. "Bearer abc" has its blank there
  // and gives "abc"; "Bearer" alone is too short, and "Bearerabc" has no blank.
  if (value.size() <= kScheme.size() || !IsBlank(value[kScheme.size()]) ||
      !text::EqualsIgnoreCase(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const std::string_view token = text::TrimBlanks(value.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  // A view into the caller's header text, valid only as long as that text is.
  return token;
}

}  // namespace auth
