// The Range and conditional-header parsers, through the answer they decide. Input: lines
// "<letter>:<value>": M method, a If-Match, n If-None-Match, m If-Modified-Since,
// u If-Unmodified-Since, r Range, i If-Range, s the content size (0..4000, default 1000).
// "ETAG" and "DATE" in a value stand for the content's own entity tag and date, which no
// mutation would find otherwise.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/web/static_content.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Scans left to right and never rescans what it has inserted, so a tag or date that happened to
// contain a marker would not expand again. Near the end substr gives fewer than four bytes, which
// match neither marker and are copied singly.
std::string Substitute(std::string_view value, const web::StaticContent& content) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value.substr(i, 4) == "ETAG") {
      out += content.ETag();
      i += 4;
    } else if (value.substr(i, 4) == "DATE") {
      out += content.LastModified();
      i += 4;
    } else {
      out += value[i++];
    }
  }
  return out;
}

// Text without leading digits, or a number too large for 64 bits, leaves v at 0, since from_chars
// writes nothing on failure. Trailing text is ignored: "12x" gives 12.
std::uint64_t Number(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "bytes <first>-<last>/<size>": checks the form and gives the slice it names.
std::string_view NamedSlice(std::string_view range, std::string_view bytes) {
  fuzz::Check(range.substr(0, 6) == "bytes ", "Content-Range without its unit");
  range.remove_prefix(6);
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  fuzz::Check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
              "malformed Content-Range");
  // Both ends are inclusive. With the unit removed, "0-99/1000" has its dash at 1 and its slash at
  // 4, so first is 0, last is 99 and the slice is 100 bytes long.
  const std::uint64_t first = Number(range.substr(0, dash));
  const std::uint64_t last = Number(range.substr(dash + 1, slash - dash - 1));
  fuzz::Check(Number(range.substr(slash + 1)) == bytes.size(), "Content-Range with another size");
  // Comes before the substr, whose length last - first + 1 would wrap if last were smaller. Empty
  // content can satisfy no range here, as no last is below 0.
  fuzz::Check(first <= last && last < bytes.size(), "Content-Range outside the content");
  return bytes.substr(first, last - first + 1);
}

void CheckDate(std::string_view text) {
  const auto date = web::ParseHttpDate(text);
  // Formatting takes a clock time, which holds the years 1678..2261 only.
  constexpr std::chrono::seconds kClockReach(INT64_MAX / 1000000000);
  // Text that is no date is passed over. The limit is 9223372036 seconds either side of the epoch,
  // and the limit itself is left out too.
  if (!date || date->time_since_epoch() >= kClockReach ||
      date->time_since_epoch() <= -kClockReach) {
    return;
  }
  const std::string formatted = web::FormatHttpDate(*date);
  // Compares dates and not texts, so an input spelled differently from the formatter's output is
  // no failure.
  fuzz::Check(web::ParseHttpDate(formatted) == date, "a parsed date does not format back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const auto lines = fuzz::Split(fuzz::AsText(data, size), '\n');
  std::size_t content_size = 1000;
  // The size needs a pass of its own: the content must exist before Substitute can ask it for its
  // tag and date. The last "s:" line wins; "s:9999" gives 4000 and "s:" gives empty content.
  for (std::string_view line : lines) {
    if (line.substr(0, 2) == "s:")
      content_size = std::min<std::uint64_t>(Number(line.substr(2)), 4000);
  }
  std::string bytes(content_size, '\0');
  // The values repeat only every 251 bytes, because 7 and 251 share no factor. A slice taken one
  // byte off therefore differs from the right one: bytes 0, 1 and 2 are 0, 7 and 14.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  // The time lies 250 ms past a whole second, while HTTP dates carry whole seconds only, so the
  // comparisons must cope with the lost fraction.
  const web::StaticContent content(
      bytes, std::chrono::system_clock::time_point(std::chrono::milliseconds(1651406400250)));

  std::string method = "GET";
  // An absent header stays nullopt, which differs from a line such as "r:" that gives an empty
  // value. A repeated letter overwrites the earlier value.
  std::optional<std::string> fields[6];  // a n m u r i
  for (std::string_view line : lines) {
    if (line.size() < 2 || line[1] != ':') continue;
    const std::string value = Substitute(line.substr(2), content);
    switch (line[0]) {
      case 'M':
        method = value;
        break;
      case 'a':
        fields[0] = value;
        break;
      case 'n':
        fields[1] = value;
        break;
      case 'm':
        fields[2] = value;
        break;
      case 'u':
        fields[3] = value;
        break;
      case 'r':
        fields[4] = value;
        break;
      case 'i':
        fields[5] = value;
        break;
      default:
        break;
    }
    // Runs for each line with a colon in second place, whatever its letter, so dates are tried
    // even in values that set no header.
    CheckDate(value);
  }
  web::ContentRequest request;
  request.method = method;
  // Takes the optional by reference so that the view points into fields, which outlives the
  // request. A parameter taken by value would die on return and leave the view dangling.
  auto view = [](const std::optional<std::string>& f) -> std::optional<std::string_view> {
    if (!f) return std::nullopt;
    return std::string_view(*f);
  };
  request.if_match = view(fields[0]);
  request.if_none_match = view(fields[1]);
  request.if_modified_since = view(fields[2]);
  request.if_unmodified_since = view(fields[3]);
  request.range = view(fields[4]);
  request.if_range = view(fields[5]);

  const web::ContentAnswer answer = web::AnswerContent(content, "text/plain", request);
  // The statuses listed here are the full set allowed; another one ends in the default case and
  // fails.
  switch (answer.status) {
    case 200:
      fuzz::Check(answer.Body() == bytes, "200 without the whole content");
      fuzz::Check(answer.HeaderValue("ETag") == content.ETag(), "200 without the entity tag");
      break;
    case 304:
      fuzz::Check(answer.Body().empty(), "304 with a body");
      fuzz::Check(method == "GET" || method == "HEAD", "304 for a method other than GET/HEAD");
      break;
    case 412:
      break;
    case 416:
      fuzz::Check(method == "GET" && request.range, "416 without a GET range");
      fuzz::Check(answer.HeaderValue("Content-Range") == "bytes */" + std::to_string(bytes.size()),
                  "416 without the size");
      break;
    case 206: {
      fuzz::Check(method == "GET" && request.range, "206 without a GET range");
      const auto type = answer.HeaderValue("Content-Type");
      fuzz::Check(type.has_value(), "206 without a type");
      // The type tells the two forms of 206 apart: one range keeps the content's own type and
      // names its slice in the answer's header, several ranges go into a multipart body.
      if (*type == "text/plain") {
        const auto range = answer.HeaderValue("Content-Range");
        fuzz::Check(range && NamedSlice(*range, bytes) == answer.Body(), "206 with another slice");
        break;
      }
      // multipart/byteranges: every part is the slice its Content-Range names.
      constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
      fuzz::Check(type->substr(0, kMultipart.size()) == kMultipart, "206 of an unknown type");
      const std::string delimiter = "--" + std::string(type->substr(kMultipart.size()));
      std::string_view body = answer.Body();
      fuzz::Check(body.substr(0, delimiter.size() + 2) == delimiter + "\r\n", "no first part");
      const std::string closing = "\r\n" + delimiter + "--\r\n";
      fuzz::Check(
          body.size() >= closing.size() && body.substr(body.size() - closing.size()) == closing,
          "no closing delimiter");
      // Cuts the opening delimiter line and the closing delimiter, leaving the first part's
      // headers in front and the last part's bytes at the end. A 6-byte delimiter takes 8 bytes
      // off the front and 12 off the back.
      body = body.substr(delimiter.size() + 2, body.size() - closing.size() - delimiter.size() - 2);
      std::size_t parts = 0;
      std::uint64_t total = 0;
      const std::string separator = "\r\n" + delimiter + "\r\n";
      while (true) {
        // The first blank line ends the headers, which come before any content bytes. The part's
        // length is then taken from its Content-Range, not from a search for the separator.
        const std::size_t head_end = body.find("\r\n\r\n");
        fuzz::Check(head_end != std::string_view::npos, "part without a header end");
        const std::string_view head = body.substr(0, head_end);
        fuzz::Check(head.substr(0, 26) == "Content-Type: text/plain\r\n", "part without its type");
        // The type line is 26 bytes with its line end and "Content-Range: " is 15, so the range
        // value starts at 41.
        fuzz::Check(head.substr(26, 15) == "Content-Range: ", "part without its range");
        const std::string_view slice = NamedSlice(head.substr(41), bytes);
        const std::string_view part_body = body.substr(head_end + 4, slice.size());
        fuzz::Check(part_body == slice, "part with another slice");
        total += slice.size();
        ++parts;
        body.remove_prefix(head_end + 4 + slice.size());
        // The closing delimiter is already gone, so nothing left means this was the last part;
        // otherwise a separator must follow at once.
        if (body.empty()) break;
        fuzz::Check(body.substr(0, separator.size()) == separator, "parts not separated");
        body.remove_prefix(separator.size());
      }
      fuzz::Check(parts >= 2, "multipart answer of one part");
      // Bounds the sum over all parts, so overlapping ranges cannot make the answer carry more
      // content than there is.
      fuzz::Check(total <= bytes.size(), "ranges sum to more than the content");
      break;
    }
    default:
      fuzz::Check(false, "unexpected status");
  }
  return 0;
}
