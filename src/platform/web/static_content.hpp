#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/embedded_file.hpp"
#include "platform/web/http_date.hpp"

namespace web {

class Context;

/// A fixed byte string served the way a static file server serves a file: with a validator pair
/// (entity tag and last-modified time), conditional requests and byte ranges.
class StaticContent {
 public:
  /// Wraps `bytes`, which must outlive this object, as loaded at `loaded`. The entity tag is
  /// derived from the bytes and the load time, so it changes when either does.
  StaticContent(std::string_view bytes, std::chrono::system_clock::time_point loaded);

  std::string_view Bytes() const { return bytes_; }
  /// The strong entity tag, with its double quotes.
  const std::string& ETag() const { return etag_; }
  /// The load time as an IMF-fixdate.
  const std::string& LastModified() const { return last_modified_; }
  /// The load time cut to whole seconds, as it is compared with request dates.
  std::chrono::sys_seconds Modified() const { return modified_; }

 private:
  std::string_view bytes_;
  std::chrono::sys_seconds modified_;
  std::string etag_;
  std::string last_modified_;
};

/// The request fields that decide how static content is answered; absent headers are nullopt.
struct ContentRequest {
  std::string_view method;
  std::optional<std::string_view> if_match;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> if_unmodified_since;
  std::optional<std::string_view> range;
  std::optional<std::string_view> if_range;
};

/// A complete answer for static content: status, headers in sending order and body.
struct ContentAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body when it is a slice of the content (200, single-range 206).
  std::string_view content_body;
  /// The body when it is built for this answer (multipart 206, error texts); used when not empty.
  std::string built_body;

  std::string_view Body() const { return built_body.empty() ? content_body : built_body; }
  /// The value of the first header of that name (case-sensitive), if any.
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
};

/// Decides the answer to `request` for `content` sent as `content_type`: 412 and 304 for failed
/// and matching preconditions, 206 for satisfiable ranges (overlapping or adjacent ones merged;
/// multipart/byteranges for several), 416 for unsatisfiable or malformed byte ranges, 200
/// otherwise, also for more than 100 satisfiable ranges or more bytes than the whole. Never
/// fails.
ContentAnswer AnswerContent(const StaticContent& content, std::string_view content_type,
                            const ContentRequest& request);

/// The content type that the program's own files are served with, from the extension of `name`
/// (the part from its last dot on): ".js" "application/javascript", ".png" "image/png", ".css",
/// ".html" and ".json" with "; charset=utf-8", ".svg" "image/svg+xml"; empty for any other.
std::string_view ContentTypeOf(std::string_view name);

/// Answers the request in `c` with `content` as `content_type`, as AnswerContent decides.
void ServeContent(Context& c, const StaticContent& content, std::string_view content_type);

/// Files of the program's own by name, looked up with a string_view.
using StaticFiles = std::map<std::string, StaticContent, std::less<>>;

/// The files of `files`, loaded at one moment so that they share their last-modified time. Made
/// once per call site and never destroyed: detached connection threads may still serve from it
/// while the process exits.
const StaticFiles& LoadStaticFiles(std::span<const EmbeddedFile> files);

}  // namespace web
