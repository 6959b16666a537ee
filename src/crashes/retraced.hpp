#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/retrace/mapping.hpp"

namespace crashes {

/// A monkey block with its frames and exception names put back by `mapping`.
std::string RetraceBlock(const retrace::Mapping& mapping, std::string_view block);

/// Which mapping retraced a stored text, and the report's v1 signature.
struct RetraceNote {
  std::int64_t version_code = 0;
  std::string sha256;
  std::string signature_v1;
};

/// The text stored for a retraced report: the retraced block, then a note line per fact and the
/// block as received, after a marker line that ends the retraced part.
std::string StoredRetraced(std::string_view retraced, std::string_view raw,
                           const RetraceNote& note);

/// A stored text split again (ParseRetraced): what the view shows, and what was received.
struct StoredText {
  std::string_view text;            ///< the retraced block, or the whole text
  std::optional<RetraceNote> note;  ///< set when the text was retraced
  std::string_view raw;             ///< the block as received, when retraced
};
StoredText ParseRetraced(std::string_view stored);

/// What a view shows of a stored text: the block (retraced when a mapping did), the block as
/// received beside it with the mapping used, or whether its frames look obfuscated unretraced.
struct ShownText {
  std::string text;
  std::string raw_text;                                         ///< set with `mapping`
  std::optional<std::pair<std::int64_t, std::string>> mapping;  ///< version code and hash
  bool obfuscated = false;
};
ShownText ShowStored(std::string_view stored);

}  // namespace crashes
