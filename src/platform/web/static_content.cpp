/*
 * Answers requests for fixed byte strings, with conditional requests and byte ranges.
 * LoadStaticFiles wraps each file in a StaticContent, whose tag and date are computed once;
 * ServeContent gathers the request headers, has AnswerContent decide, and copies the outcome into
 * the Context. AnswerContent itself touches no Context: it checks preconditions first, then
 * ranges, and otherwise falls back to the whole content. Besides the content, only a per-thread
 * random generator for multipart boundaries persists between requests.
 */
#include "platform/web/static_content.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "platform/text/ascii.hpp"
#include "platform/web/context.hpp"

namespace web {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// XORs each byte in before multiplying modulo 2^64. Reading bytes as unsigned char keeps values
// from 0x80 up from sign-extending into the upper bits.
std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : bytes) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

using text::IsDigit;

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads one entity-tag at the start of s and removes it from s.
std::optional<EntityTag> TakeEntityTag(std::string_view& s) {
  // On failure `s` may already have lost its W/, so callers stop parsing once this returns
  // nullopt. From `W/"a", "b"` it takes a weak tag `"a"` and leaves `, "b"`.
  EntityTag tag;
  if (s.substr(0, 2) == "W/") {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::size_t close = s.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 1; i < close; ++i) {
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x21 || ch == 0x7f) return std::nullopt;  // etagc excludes controls and blanks
  }
  tag.opaque = s.substr(0, close + 1);
  s.remove_prefix(close + 1);
  return tag;
}

// Whether the If-Match / If-None-Match list names `etag`; weak comparison when `weak_ok`.
// A malformed list matches nothing from the malformed element on.
bool ListMatches(std::string_view list, std::string_view etag, bool weak_ok) {
  list = text::TrimBlanks(list);
  if (list == "*") return true;
  while (!list.empty()) {
    list = text::TrimBlanks(list);
    if (!list.empty() && list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.empty()) break;
    auto tag = TakeEntityTag(list);
    if (!tag) return false;
    if (tag->opaque == etag && (weak_ok || !tag->weak)) return true;
    list = text::TrimBlanks(list);
    if (!list.empty() && list.front() != ',') return false;
  }
  return false;
}

// Offset and length, with the length at least 1 and the end inside the content. ParseRanges clips
// to that, and ContentRange and the slicing in AnswerContent rely on it.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// kIgnore leads to the full 200 answer, kInvalid to 416, and kRanges to 206 unless the ranges add
// up to more than the content.
enum class RangeOutcome { kIgnore, kInvalid, kRanges };

// More satisfiable ranges than a real client asks for: the request is answered as if it had no
// Range, so that tiny ranges cannot make the answer many times its content.
constexpr std::size_t kMaxRanges = 100;

struct ParsedRanges {
  RangeOutcome outcome = RangeOutcome::kIgnore;
  std::vector<ByteRange> satisfiable;
};

// Accepts digits only, so a sign, a blank or empty text gives nullopt. The bound is tested before
// multiplying, because unsigned overflow would wrap to a small position.
std::optional<std::uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (!IsDigit(ch)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Positions beyond any real size only need to stay large, not exact.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// Parses a Range value against a representation of `size` bytes. Other units are ignored, and
// so is a set of more than kMaxRanges satisfiable ranges (parsing stops there); a syntax error
// or a set without a satisfiable range is invalid.
ParsedRanges ParseRanges(std::string_view value, std::uint64_t size) {
  // With size 10, `bytes=0-4,-3` gives {0,5} and {7,3}, and `bytes=5-99` is clipped to {5,5}.
  // `bytes=10-` is well formed but starts past the end, so alone it ends as kInvalid.
  ParsedRanges parsed;
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos ||
      !text::EqualsIgnoreCase(text::TrimBlanks(value.substr(0, eq)), "bytes")) {
    return parsed;
  }
  parsed.outcome = RangeOutcome::kInvalid;
  std::string_view set = value.substr(eq + 1);
  bool any_range = false;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view one_range = text::TrimBlanks(set.substr(0, comma));
    if (!one_range.empty()) {
      any_range = true;
      std::size_t dash = one_range.find('-');
      if (dash == std::string_view::npos) return {RangeOutcome::kInvalid, {}};
      std::string_view first_text = one_range.substr(0, dash);
      std::string_view last_text = one_range.substr(dash + 1);
      if (first_text.empty()) {
        auto suffix = ParseCount(last_text);
        if (!suffix) return {RangeOutcome::kInvalid, {}};
        // A suffix of 0, or any suffix of empty content, is valid syntax that selects nothing;
        // other ranges in the set may still succeed.
        if (*suffix > 0 && size > 0) {
          std::uint64_t len = std::min(*suffix, size);
          parsed.satisfiable.push_back({size - len, len});
          if (parsed.satisfiable.size() > kMaxRanges) return {};
        }
      } else {
        auto first = ParseCount(first_text);
        std::optional<std::uint64_t> last;
        if (!last_text.empty()) last = ParseCount(last_text);
        if (!first || (!last_text.empty() && (!last || *last < *first))) {
          return {RangeOutcome::kInvalid, {}};
        }
        if (*first < size) {
          std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
          parsed.satisfiable.push_back({*first, end - *first + 1});
          if (parsed.satisfiable.size() > kMaxRanges) return {};
        }
      }
    }
    // Must come before remove_prefix: npos + 1 is 0, which would leave the set unchanged and loop
    // forever.
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!any_range || parsed.satisfiable.empty()) return {RangeOutcome::kInvalid, {}};
  parsed.outcome = RangeOutcome::kRanges;
  return parsed;
}

// Merges ranges that overlap or touch, in offset order; ranges that need no merging keep the
// order the client gave them in.
std::vector<ByteRange> Coalesce(std::vector<ByteRange> ranges) {
  if (ranges.size() < 2) return ranges;
  // Sorting a copy means each range need only be compared with the last merged one. {5,5} and
  // {0,5} touch at 5 and become {0,10}; {7,2} and {0,3} stay apart, and the equal count at the end
  // returns them in the order given.
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : sorted) {
    if (!merged.empty() && r.first <= merged.back().first + merged.back().length) {
      ByteRange& last = merged.back();
      last.length = std::max(last.first + last.length, r.first + r.length) - last.first;
    } else {
      merged.push_back(r);
    }
  }
  return merged.size() == ranges.size() ? ranges : merged;
}

// The last position is inclusive: {5,5} of 10 bytes gives `bytes 5-9/10`. A length of 0 would make
// it wrong, hence the rule on ByteRange.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" +
         std::to_string(size);
}

std::string Boundary() {
  // One generator per thread, seeded on first use, needs no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return Hex(gen()) + Hex(gen());
}

// Ranges are honoured only on an exact match: a weak tag, text after the tag, an unreadable date
// or a date merely later than the load time all give false.
bool IfRangeHolds(std::string_view value, const StaticContent& content) {
  value = text::TrimBlanks(value);
  if (value.substr(0, 1) == "\"" || value.substr(0, 2) == "W/") {
    auto tag = TakeEntityTag(value);
    return tag && !tag->weak && text::TrimBlanks(value).empty() && tag->opaque == content.ETag();
  }
  auto date = ParseHttpDate(value);
  return date && *date == content.Modified();
}

ContentAnswer TextAnswer(int status, std::string_view text) {
  ContentAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", kPlainText);
  a.built_body = text;
  return a;
}

}  // namespace

StaticContent::StaticContent(std::string_view bytes, std::chrono::system_clock::time_point loaded)
    : bytes_(bytes),
      modified_(std::chrono::floor<std::chrono::seconds>(loaded)),
      last_modified_(FormatHttpDate(loaded)) {
  // Microseconds, not the whole seconds of modified_, so identical bytes loaded twice within one
  // second can still get different tags.
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(loaded.time_since_epoch()).count();
  etag_ = "\"" + Hex(Fnv1a(bytes)) + "-" + Hex(static_cast<std::uint64_t>(micros)) + "\"";
}

std::optional<std::string_view> ContentAnswer::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

ContentAnswer AnswerContent(const StaticContent& content, std::string_view content_type,
                            const ContentRequest& request) {
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";

  // Preconditions in the order RFC 9110 section 13.2.2 evaluates them.
  if (request.if_match) {
    // Strong comparison: a weak tag from the client fails even when its quoted part is equal.
    // If-Unmodified-Since is looked at only when If-Match is absent.
    if (!ListMatches(*request.if_match, content.ETag(), false)) {
      return TextAnswer(412, "Precondition Failed");
    }
  } else if (request.if_unmodified_since) {
    auto date = ParseHttpDate(text::TrimBlanks(*request.if_unmodified_since));
    if (date && content.Modified() > *date) return TextAnswer(412, "Precondition Failed");
  }
  bool not_modified = false;
  if (request.if_none_match) {
    // Weak tags count here. A match means 304 for GET and HEAD, but a failed precondition for
    // other methods.
    if (ListMatches(*request.if_none_match, content.ETag(), true)) {
      if (!get_or_head) return TextAnswer(412, "Precondition Failed");
      not_modified = true;
    }
  } else if (get_or_head && request.if_modified_since) {
    // Reached only without If-None-Match, so a tag that did not match is not overruled by the
    // coarser date. Modified() holds whole seconds, so a client returning that same second
    // compares equal and gets 304.
    auto date = ParseHttpDate(text::TrimBlanks(*request.if_modified_since));
    not_modified = date && content.Modified() <= *date;
  }
  if (not_modified) {
    ContentAnswer a;
    a.status = 304;
    a.headers.emplace_back("ETag", content.ETag());
    return a;
  }

  const auto size = static_cast<std::uint64_t>(content.Bytes().size());
  ContentAnswer a;
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.headers.emplace_back("Last-Modified", content.LastModified());
  a.headers.emplace_back("ETag", content.ETag());

  ParsedRanges ranges;
  // Range handling is defined for GET only; a failed If-Range means "send it all".
  if (request.method == "GET" && request.range &&
      (!request.if_range || IfRangeHolds(*request.if_range, content))) {
    ranges = ParseRanges(*request.range, size);
  }
  if (ranges.outcome == RangeOutcome::kInvalid) {
    // Built afresh rather than from `a`, so the error carries none of the content's validators.
    ContentAnswer bad = TextAnswer(416, "Range Not Satisfiable");
    bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return bad;
  }
  if (ranges.outcome == RangeOutcome::kRanges) {
    // Summed before merging, since merging would hide overlaps. Of 10 bytes, `0-9,0-0` asks for 11
    // and gets the full answer, while `0-4,5-9` asks for 10 and merges into one range. After
    // clear(), neither 206 branch below applies.
    std::uint64_t total = 0;
    for (const auto& r : ranges.satisfiable) total += r.length;
    // More bytes asked than the whole holds: a confused or hostile client; send it once.
    if (total > size) ranges.satisfiable.clear();
    ranges.satisfiable = Coalesce(std::move(ranges.satisfiable));
  }

  if (ranges.satisfiable.size() == 1) {
    const ByteRange& r = ranges.satisfiable.front();
    a.status = 206;
    a.headers.emplace_back("Content-Type", content_type);
    a.headers.emplace_back("Content-Range", ContentRange(r, size));
    a.content_body = content.Bytes().substr(r.first, r.length);
    return a;
  }
  if (ranges.satisfiable.size() > 1) {
    const std::string boundary = Boundary();
    a.status = 206;
    a.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (const auto& r : ranges.satisfiable) {
      // The leading line break belongs to the delimiter, not to the part before it, so each part's
      // bytes end exactly where its slice does.
      a.built_body += "\r\n--" + boundary + "\r\n";
      if (!content_type.empty()) {
        a.built_body += "Content-Type: ";
        a.built_body += content_type;
        a.built_body += "\r\n";
      }
      a.built_body += "Content-Range: " + ContentRange(r, size) + "\r\n\r\n";
      a.built_body += content.Bytes().substr(r.first, r.length);
    }
    a.built_body += "\r\n--" + boundary + "--\r\n";
    a.built_body.erase(0, 2);  // the first delimiter needs no line break before it
    return a;
  }
  a.headers.emplace_back("Content-Type", content_type);
  a.content_body = content.Bytes();
  return a;
}

void ServeContent(Context& c, const StaticContent& content, std::string_view content_type) {
  ContentRequest request;
  request.method = c.Method();
  request.if_match = c.Header("If-Match");
  request.if_none_match = c.Header("If-None-Match");
  request.if_modified_since = c.Header("If-Modified-Since");
  request.if_unmodified_since = c.Header("If-Unmodified-Since");
  request.range = c.Header("Range");
  request.if_range = c.Header("If-Range");
  ContentAnswer answer = AnswerContent(content, content_type, request);
  for (const auto& [name, value] : answer.headers) c.SetHeader(name, value);
  c.Status(answer.status);
  if (!answer.Body().empty()) c.WriteLast(answer.Body());
}

std::string_view ContentTypeOf(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  // The viewer's types, byte for byte; the board's page, script and style share them.
  static constexpr Type kTypes[] = {
      {".js", "application/javascript"},
      {".png", "image/png"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  // The last dot decides, so `app.min.js` counts as `.js`. The comparison is case-sensitive: `.JS`
  // finds no type.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot);
  for (const Type& type : kTypes) {
    if (type.extension == extension) return type.content_type;
  }
  return {};
}

const StaticFiles& LoadStaticFiles(std::span<const EmbeddedFile> files) {
  auto* loaded_files = new StaticFiles;
  const auto loaded = std::chrono::system_clock::now();
  for (const EmbeddedFile& file : files) {
    // emplace keeps the first of two files with the same name. The name is copied, but
    // StaticContent only refers to file.bytes, so those bytes must last as long as the map, which
    // is never freed.
    loaded_files->emplace(std::string(file.name), StaticContent(file.bytes, loaded));
  }
  return *loaded_files;
}

}  // namespace web
