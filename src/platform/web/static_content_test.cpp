/*
 * Calls AnswerContent directly, without a Context, and compares status, body and headers. Cases
 * builds a table in which each entry edits a plain GET, and ConditionsAndRanges runs it against
 * one shared content. Multipart bodies, part order and the limit on the number of ranges have
 * tests of their own, the last on a megabyte of content. Requests hold only views, so the strings
 * behind them have to outlive the call.
 */
#include "platform/web/static_content.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

using namespace std::chrono_literals;

// Sun, 06 Nov 1994 08:49:37 GMT, plus a fraction that the dates drop.
const std::chrono::system_clock::time_point kLoaded =
    std::chrono::system_clock::time_point(784111777s) + 250ms;
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second either side of the load time, to catch a wrong comparison at the boundary.
constexpr std::string_view kDateBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kDateAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// Each digit equals its offset, so a body shows which range was sent: "234" is bytes 2-4.
constexpr std::string_view kBytes = "0123456789";
constexpr std::string_view kType = "text/css; charset=utf-8";

// Shared by the table and the test that runs it, so the tags put into requests are those of the
// content being served.
const StaticContent& Content() {
  static const StaticContent content(kBytes, kLoaded);
  return content;
}

TEST(StaticContent, ValidatorsFollowContentAndLoadTime) {
  EXPECT_EQ(Content().LastModified(), kDate);
  const std::string& tag = Content().ETag();
  // Fatal, because front() and back() need a non-empty tag; three characters are two quotes and
  // something between them.
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // No quote may occur inside, or the tag could not be read back from a request header.
  EXPECT_EQ(tag.find('"', 1), tag.size() - 1);
  EXPECT_EQ(StaticContent(kBytes, kLoaded).ETag(), tag);
  EXPECT_NE(StaticContent("0123456788", kLoaded).ETag(), tag);
  // 251 ms instead of 250 ms: the date stays the same, but the tag must change.
  EXPECT_NE(StaticContent(kBytes, kLoaded + 1ms).ETag(), tag);
}

struct Case {
  std::string name;
  ContentRequest request;
  int status;
  std::string_view body;
  // nullopt demands that the answer has no Content-Range at all.
  std::optional<std::string> content_range = std::nullopt;
};

ContentRequest Get() {
  ContentRequest r;
  r.method = "GET";
  return r;
}

std::vector<Case> Cases() {
  // Statics, so the views in the requests stay valid.
  static const std::string tag = Content().ETag();
  static const std::string weak = "W/" + tag;
  // The foreign tag comes first, so a match requires reading past the first element.
  static const std::string list = "\"x\", " + tag;
  const std::string_view tag_v = tag, weak_v = weak, list_v = list;
  std::vector<Case> cases;
  // Runs edit at once on a fresh GET, so edits may capture locals by reference; what ends up in
  // the request must still outlive this function.
  auto add = [&](std::string name, auto edit, int status, std::string_view body,
                 std::optional<std::string> content_range = std::nullopt) {
    ContentRequest r = Get();
    edit(r);
    cases.push_back({std::move(name), r, status, body, std::move(content_range)});
  };
  auto nothing = [](ContentRequest&) {};
  add("plain", nothing, 200, kBytes);

  add(
      "if-none-match same", [&](ContentRequest& r) { r.if_none_match = tag_v; }, 304, "");
  add(
      "if-none-match weak", [&](ContentRequest& r) { r.if_none_match = weak_v; }, 304, "");
  add(
      "if-none-match list", [&](ContentRequest& r) { r.if_none_match = list_v; }, 304, "");
  add(
      "if-none-match star", [&](ContentRequest& r) { r.if_none_match = "*"; }, 304, "");
  add(
      "if-none-match other", [&](ContentRequest& r) { r.if_none_match = "\"x\""; }, 200, kBytes);
  add(
      "if-none-match other method",
      [&](ContentRequest& r) {
        r.method = "POST";
        r.if_none_match = tag_v;
      },
      412, "Precondition Failed");
  add(
      "if-none-match beats if-modified-since",
      [&](ContentRequest& r) {
        // The date alone would give 304, so 200 shows that it was not consulted.
        r.if_none_match = "\"x\"";
        r.if_modified_since = kDateAfter;
      },
      200, kBytes);
  add(
      "if-match same", [&](ContentRequest& r) { r.if_match = tag_v; }, 200, kBytes);
  add(
      "if-match star", [&](ContentRequest& r) { r.if_match = "*"; }, 200, kBytes);
  add(
      "if-match other", [&](ContentRequest& r) { r.if_match = "\"x\""; }, 412,
      "Precondition Failed");
  // The tag is the right one apart from its W/ prefix, so only strong comparison refuses it.
  add(
      "if-match weak is no strong match", [&](ContentRequest& r) { r.if_match = weak_v; }, 412,
      "Precondition Failed");
  add(
      "if-modified-since same", [&](ContentRequest& r) { r.if_modified_since = kDate; }, 304, "");
  add(
      "if-modified-since later", [&](ContentRequest& r) { r.if_modified_since = kDateAfter; }, 304,
      "");
  add(
      "if-modified-since earlier", [&](ContentRequest& r) { r.if_modified_since = kDateBefore; },
      200, kBytes);
  add(
      "if-modified-since bad date", [&](ContentRequest& r) { r.if_modified_since = "yesterday"; },
      200, kBytes);
  add(
      "if-unmodified-since earlier",
      [&](ContentRequest& r) { r.if_unmodified_since = kDateBefore; }, 412, "Precondition Failed");
  add(
      "if-unmodified-since same", [&](ContentRequest& r) { r.if_unmodified_since = kDate; }, 200,
      kBytes);
  add(
      "if-match overrides if-unmodified-since",
      [&](ContentRequest& r) {
        // The date alone would give 412, so 200 shows that If-Match decided.
        r.if_match = tag_v;
        r.if_unmodified_since = kDateBefore;
      },
      200, kBytes);

  auto range = [&](std::string_view value) {
    // Copies the view, because the lambda is used after the parameter is gone.
    return [value](ContentRequest& r) { r.range = value; };
  };
  add("range closed", range("bytes=2-4"), 206, "234", "bytes 2-4/10");
  add("range open", range("bytes=7-"), 206, "789", "bytes 7-9/10");
  add("range suffix", range("bytes=-3"), 206, "789", "bytes 7-9/10");
  add("range suffix longer than content", range("bytes=-20"), 206, kBytes, "bytes 0-9/10");
  add("range end past content", range("bytes=5-100"), 206, "56789", "bytes 5-9/10");
  // Covers three rules: the unit ignores case, blanks are trimmed, and the empty element after the
  // comma is skipped.
  add("range unit case and blanks", range("BYTES= 1-1 ,"), 206, "1", "bytes 1-1/10");
  // 20-30 lies past the ten bytes and is dropped; the one range left is sent without multipart.
  add("range one of two satisfiable", range("bytes=0-1, 20-30"), 206, "01", "bytes 0-1/10");
  add("range start past content", range("bytes=10-"), 416, "Range Not Satisfiable", "bytes */10");
  // Well formed, but it selects no byte, so the set has no satisfiable range.
  add("range empty suffix", range("bytes=-0"), 416, "Range Not Satisfiable", "bytes */10");
  add("range reversed", range("bytes=4-2"), 416, "Range Not Satisfiable", "bytes */10");
  add("range garbage", range("bytes=x"), 416, "Range Not Satisfiable", "bytes */10");
  add("range empty set", range("bytes=,"), 416, "Range Not Satisfiable", "bytes */10");
  // An unknown unit is ignored and gets 200, whereas bad syntax after "bytes=" gets 416.
  add("range other unit", range("items=1-2"), 200, kBytes);
  // Twenty bytes asked of ten: the sum is taken before merging, which would otherwise have left a
  // valid 0-9.
  add("range asking more than the whole", range("bytes=0-9,0-9"), 200, kBytes);
  add("range overlapping ones merge", range("bytes=0-2,1-3"), 206, "0123", "bytes 0-3/10");
  // Sorted to 0-1, 2-3 and 4-5, each touches the next, so they join into six bytes.
  add("range adjacent ones merge", range("bytes=4-5,0-1,2-3"), 206, "012345", "bytes 0-5/10");
  add("range repeated one merges", range("bytes=1-1, 1-1"), 206, "1", "bytes 1-1/10");
  // "-2" means 8-9; it overlaps 7-8 at offset 8, and the union is 7-9.
  add("range suffix overlapping", range("bytes=-2,7-8"), 206, "789", "bytes 7-9/10");
  add(
      "range on HEAD",
      [&](ContentRequest& r) {
        // Ranges are honoured for GET only, so the answer describes the whole content.
        r.method = "HEAD";
        r.range = "bytes=0-1";
      },
      200, kBytes);
  // The range is fixed, so 206 means that If-Range held and 200 that it did not.
  auto if_range = [&](std::string_view value) {
    return [value](ContentRequest& r) {
      r.range = "bytes=0-1";
      r.if_range = value;
    };
  };
  add("if-range same tag", if_range(tag_v), 206, "01", "bytes 0-1/10");
  add("if-range same date", if_range(kDate), 206, "01", "bytes 0-1/10");
  add("if-range other tag", if_range("\"x\""), 200, kBytes);
  add("if-range weak tag", if_range(weak_v), 200, kBytes);
  // The date must equal the load second; being close is not enough.
  add("if-range other date", if_range(kDateBefore), 200, kBytes);
  return cases;
}

TEST(AnswerContent, ConditionsAndRanges) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ContentAnswer a = AnswerContent(Content(), kType, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Body(), c.body);
    auto content_range = a.HeaderValue("Content-Range");
    // Turned into an optional string, so a missing header compares equal to an expected nullopt.
    EXPECT_EQ(content_range ? std::optional<std::string>(*content_range) : std::nullopt,
              c.content_range);
    switch (a.status) {
      case 200:
      case 206:
        EXPECT_EQ(a.HeaderValue("Content-Type"), kType);
        EXPECT_EQ(a.HeaderValue("Accept-Ranges"), "bytes");
        EXPECT_EQ(a.HeaderValue("Last-Modified"), kDate);
        EXPECT_EQ(a.HeaderValue("ETag"), Content().ETag());
        break;
      case 304:
        EXPECT_EQ(a.HeaderValue("ETag"), Content().ETag());
        EXPECT_EQ(a.HeaderValue("Content-Type"), std::nullopt);
        break;
      // Covers 412 and 416, whose bodies are plain text whatever the type of the content.
      default:
        EXPECT_EQ(a.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(AnswerContent, SeveralRangesMakeAMultipartBody) {
  ContentRequest r = Get();
  // Gives 0-1 and 8-9, which do not touch and so stay two parts.
  r.range = "bytes=0-1,-2";
  ContentAnswer a = AnswerContent(Content(), kType, r);
  EXPECT_EQ(a.status, 206);
  auto type = a.HeaderValue("Content-Type");
  ASSERT_TRUE(type);
  const std::string_view prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type->substr(0, prefix.size()), prefix);
  // The boundary is random, so it is read from the header and used to build the expected body.
  const std::string boundary(type->substr(prefix.size()));
  EXPECT_FALSE(boundary.empty());
  // The first delimiter has no line break before it; the one after "01" belongs to the next
  // delimiter.
  EXPECT_EQ(a.Body(), "--" + boundary +
                          "\r\nContent-Type: text/css; charset=utf-8\r\n"
                          "Content-Range: bytes 0-1/10\r\n\r\n01\r\n--" +
                          boundary +
                          "\r\nContent-Type: text/css; charset=utf-8\r\n"
                          "Content-Range: bytes 8-9/10\r\n\r\n89\r\n--" +
                          boundary + "--\r\n");
  // With several parts, each part states its own range and the answer's headers state none.
  EXPECT_EQ(a.HeaderValue("Content-Range"), std::nullopt);
}

TEST(AnswerContent, RangesThatNeitherOverlapNorTouchKeepTheirOrder) {
  ContentRequest r = Get();
  // Even when sorted, 0-1, 4-4 and 8-9 leave gaps, so the order of the request must survive.
  r.range = "bytes=8-9,0-1,4-4";
  ContentAnswer a = AnswerContent(Content(), kType, r);
  EXPECT_EQ(a.status, 206);
  const std::string body(a.Body());
  // Zero is a valid lower bound for the first part too, as a delimiter stands before its header.
  std::size_t last = 0;
  for (std::string_view part :
       {"bytes 8-9/10\r\n\r\n89\r\n", "bytes 0-1/10\r\n\r\n01\r\n", "bytes 4-4/10\r\n\r\n4\r\n"}) {
    std::size_t at = body.find(part);
    ASSERT_NE(at, std::string::npos) << part << body;
    EXPECT_GT(at, last) << part;
    last = at;
  }
}

// One of the many small ranges "bytes=0-0,0-0,..." a header can hold, or distinct ones.
std::string ManyRanges(std::size_t count, std::size_t step) {
  // A step of 0 repeats one byte, 1 gives adjacent bytes and 2 leaves gaps: ManyRanges(3, 2) is
  // "bytes=0-0,2-2,4-4".
  std::string value = "bytes=";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) value += ",";
    value += std::to_string(i * step) + "-" + std::to_string(i * step);
  }
  return value;
}

TEST(AnswerContent, ManyRangesAreCoalescedOrIgnored) {
  // 1048576 bytes, more than even 200000 one-byte ranges add up to, so a 200 below comes from the
  // count of ranges and not from their sum.
  static const std::string bytes(1 << 20, 'x');
  static const StaticContent big(bytes, kLoaded);
  const std::string past_end_then_one = [] {
    std::string value = "bytes=";
    // Each of the 150 starts past the end and is dropped without counting towards the limit; the
    // last one, 5-5, is still reached.
    for (int i = 0; i < 150; ++i) value += "2000000-,";
    return value + "5-5";
  }();
  struct RangeCase {
    std::string name;
    std::string range;
    int status;
    std::size_t parts;  // multipart parts; 0 for a single range or the whole
    std::optional<std::string> content_range;
  } cases[] = {
      {"200000 repeated", ManyRanges(200000, 0), 200, 0, std::nullopt},
      {"100 repeated", ManyRanges(100, 0), 206, 0, "bytes 0-0/1048576"},
      {"100 distinct", ManyRanges(100, 2), 206, 100, std::nullopt},
      {"101 distinct", ManyRanges(101, 2), 200, 0, std::nullopt},
      {"101 adjacent", ManyRanges(101, 1), 200, 0, std::nullopt},
      {"unsatisfiable ones do not count", past_end_then_one, 206, 0, "bytes 5-5/1048576"},
  };
  // The limit is applied before merging: 100 repeats pass and shrink to a single range, while 101
  // adjacent ranges are ignored although they would merge into one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentRequest r = Get();
    r.range = c.range;
    ContentAnswer a = AnswerContent(big, kType, r);
    EXPECT_EQ(a.status, c.status);
    auto content_range = a.HeaderValue("Content-Range");
    EXPECT_EQ(content_range ? std::optional<std::string>(*content_range) : std::nullopt,
              c.content_range);
    if (c.status == 200) {
      EXPECT_EQ(a.Body().size(), bytes.size());
      // The whole content must be sent as a view, not copied into a built body.
      EXPECT_TRUE(a.built_body.empty());
    }
    std::size_t parts = 0;
    // Counts the header lines inside the multipart body; the content is all "x" and cannot add a
    // false hit.
    for (std::size_t at = a.built_body.find("Content-Range: "); at != std::string::npos;
         at = a.built_body.find("Content-Range: ", at + 1)) {
      ++parts;
    }
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(AnswerContent, EmptyContentHasNoSatisfiableRange) {
  StaticContent empty("", kLoaded);
  ContentRequest r = Get();
  // Offset 0 is not below size 0, so even the widest range is unsatisfiable, and the reported size
  // is 0.
  r.range = "bytes=0-";
  ContentAnswer a = AnswerContent(empty, kType, r);
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.HeaderValue("Content-Range"), "bytes */0");
}

// The viewer's names keep their exact types, byte for byte; the board's files share the table,
// so its script has no charset either.
TEST(ContentTypeOf, ViewerAndBoardNames) {
  // Only the part from the last dot counts: "swagger-ui.css.map" is looked up as ".map", and "js"
  // has no dot, so both get an empty type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"swagger-ui.js", "application/javascript"},
      {"swagger-ui-bundle.js", "application/javascript"},
      {"favicon-16x16.png", "image/png"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"/oauth2-redirect.html", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"doc.json", "application/json; charset=utf-8"},
      {"board.js", "application/javascript"},
      {"board.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"swagger-ui.css.map", ""},
      {"readme", ""},
      {"js", ""},
  };
  for (auto [name, want] : cases) EXPECT_EQ(ContentTypeOf(name), want) << name;
}

}  // namespace
}  // namespace web
