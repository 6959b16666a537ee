#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace web {

/// Decoded key/value pairs in arrival order; a lookup gives the first value of its key.
class Values {
 public:
  void Add(std::string key, std::string value);
  /// The first value of `key` (exact match, case included), or nullopt when the key is absent.
  std::optional<std::string> First(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool Empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

/// Splits a query string or a urlencoded body: pairs at "&", key and value at the first "=",
/// "+" as a blank and %XX as that byte. Pairs holding ";" or a bad escape, and empty pairs, are
/// skipped; the others still count. Never fails.
Values ParseQuery(std::string_view raw);

/// Decodes a query component ("+" is a blank, %XX a byte); nullopt on a bad "%" escape.
std::optional<std::string> QueryUnescape(std::string_view s);
/// Decodes a URL path (%XX a byte, "+" stays); nullopt on a bad "%" escape.
std::optional<std::string> PathUnescape(std::string_view s);

/// A Content-Type value split into its media type (lower case) and parameters (names in lower
/// case, quoted values unquoted).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  /// The value of parameter `name` (lower case), or nullopt.
  std::optional<std::string> Param(std::string_view name) const;
};
/// Parses a Content-Type or Content-Disposition value; nullopt when its type is malformed.
/// Malformed parameters are dropped.
std::optional<MediaType> ParseMediaType(std::string_view value);

/// Gives request body bytes: fills up to `n` bytes of `buf` and returns how many, 0 at the end
/// of the body; fails when the body cannot be read.
using BodySource = std::function<core::Result<std::size_t>(char* buf, std::size_t n)>;

/// Most bytes of a urlencoded body that are read; a longer body gives no fields.
inline constexpr std::size_t kMaxFormBytes = 10u << 20;
/// Memory budget for multipart forms; text parts may use it plus kMaxFormBytes.
inline constexpr std::size_t kMultipartMemory = 32u << 20;

/// Reads a multipart/form-data body: parts with a form name and no file name become values,
/// file parts are read and discarded. Fails on a malformed body, a read failure, or when text
/// parts (with their part headers) exceed `max_value_bytes`; memory stays within that bound.
core::Result<Values> ReadMultipartForm(const BodySource& source, std::string_view boundary,
                                       std::size_t max_value_bytes);

/// Takes the bytes of a file part (form name `name`) piece by piece as they are read; an error
/// stops the read and is the read's failure.
using FileSink = std::function<core::Error(std::string_view name, std::string_view bytes)>;

/// ReadMultipartForm that hands the content of file parts to `files` instead of dropping it;
/// file bytes do not count against `max_value_bytes` (the sink decides how many it takes).
core::Result<Values> ReadMultipartForm(const BodySource& source, std::string_view boundary,
                                       std::size_t max_value_bytes, const FileSink& files);

/// Reads the form of a request body of type `content_type` (empty when absent): urlencoded up
/// to kMaxFormBytes, multipart with the kMultipartMemory budget, anything else no fields.
/// Multipart failures give no fields and, in debug mode, a debug line. Never fails.
Values ReadBodyForm(std::string_view content_type, const BodySource& source);

}  // namespace web
