#include "platform/web/form.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace web {
namespace {

// Shows order, duplicates and empty values in one comparable string; a form without pairs gives an
// empty string.
std::string Dump(const Values& values) {
  std::string out;
  for (const auto& [k, v] : values.Pairs()) out += "[" + k + "=" + v + "]";
  return out;
}

struct QueryCase {
  std::string raw;
  std::string pairs;
  // The query as a quoted C literal: one line, printable, the same in every build.
  friend void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.raw);
  }
};

class ParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, SplitsAndDecodes) {
  EXPECT_EQ(Dump(ParseQuery(GetParam().raw)), GetParam().pairs) << GetParam().raw;
}

// "k%3D=%41%2b%26" splits at its literal "=" first, so the key decodes to "k=" and the value to
// "A+&", which Dump shows as "[k==A+&]". The cases with bad escapes show that only the affected
// pair is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryTest,
    ::testing::Values(QueryCase{"", ""}, QueryCase{"a=1&b=2", "[a=1][b=2]"},
                      QueryCase{"a+b=c+d", "[a b=c d]"}, QueryCase{"k%3D=%41%2b%26", "[k==A+&]"},
                      QueryCase{"a", "[a=]"}, QueryCase{"a=", "[a=]"}, QueryCase{"=v", "[=v]"},
                      QueryCase{"a=1=2", "[a=1=2]"}, QueryCase{"&&a=1&&", "[a=1]"},
                      QueryCase{"a=1;b=2&c=3", "[c=3]"}, QueryCase{"a=%zz&b=%4&c=%&d=4", "[d=4]"},
                      QueryCase{"%zz=1&e=%C3%A9", "[e=\xC3\xA9]"},
                      QueryCase{"p=adr&p=ios", "[p=adr][p=ios]"}));

// A key with an empty value must stay distinguishable from an absent key: "x" gives "", while
// "Platform" gives nullopt.
TEST(ValuesTest, FirstValueOfARepeatedKeyWins) {
  Values values = ParseQuery("platform=adr&platform=ios&x=");
  EXPECT_EQ(values.First("platform"), "adr");
  EXPECT_EQ(values.First("x"), "");
  EXPECT_EQ(values.First("Platform"), std::nullopt);
}

TEST(UnescapeTest, PathKeepsPlusQueryDoesNot) {
  EXPECT_EQ(PathUnescape("/a+b%20c"), "/a+b c");
  EXPECT_EQ(QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(PathUnescape("/%2"), std::nullopt);
}

// Covers an escaped quote inside a quoted value, a type lacking its second half, and a parameter
// without "=" that is dropped while its neighbour survives.
TEST(MediaTypeTest, LowerCasesTypeAndReadsParams) {
  auto m = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; charset=utf-8");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->Param("boundary"), "a b\"c");
  EXPECT_EQ(m->Param("charset"), "utf-8");
  EXPECT_FALSE(ParseMediaType(""));
  EXPECT_FALSE(ParseMediaType("text/"));
  EXPECT_EQ(ParseMediaType("form-data; name=x; bogus")->Param("name"), "x");
}

// Hands out the body a few bytes at a time, so that boundaries straddle reads.
BodySource Trickle(const std::string& body, std::size_t step) {
  // The position is shared because a std::function may be copied, and all copies must continue at
  // the same place. The body is captured by reference and must outlive the source.
  auto pos = std::make_shared<std::size_t>(0);
  return [&body, step, pos](char* buf, std::size_t n) -> core::Result<std::size_t> {
    // Once the body is used up the minimum is 0, which is the end signal that BodySource requires.
    std::size_t take = std::min({n, step, body.size() - *pos});
    std::memcpy(buf, body.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// Packs the special cases into one body: a preamble, blanks behind a boundary, a file part
// containing a line that only starts like a boundary, an unquoted name, a line break inside a
// value, and a part behind the closing boundary that must not appear.
const std::string kMultipart =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"package_name\"\r\n"
    "\r\n"
    "com.example\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"apk\"; filename=\"a.apk\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "binary\r\n--XyZnot-a-boundary\r\n"
    "--XyZ\r\n"
    "content-disposition: FORM-DATA; name=note\r\n"
    "\r\n"
    "line1\r\nline2\r\n--XyZ--\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"after\"\r\n\r\nignored\r\n--XyZ--\r\n";

TEST(MultipartTest, TextPartsAreFieldsFilePartsAreDropped) {
  // Step 1 splits every delimiter at every position, while the largest step delivers the whole
  // body in one read; the result must not depend on it.
  for (std::size_t step : {1u, 3u, 7u, 64u, 100000u}) {
    auto form = ReadMultipartForm(Trickle(kMultipart, step), "XyZ", 1 << 20);
    ASSERT_TRUE(form) << form.error().Text() << " step " << step;
    EXPECT_EQ(Dump(*form), "[package_name=com.example][note=line1\r\nline2]") << step;
  }
}

// `name` becomes the suffix of the generated test name, so it must be unique and may hold only
// letters, digits and underscores.
struct BadMultipart {
  std::string name;
  std::string body;
  std::size_t budget;
  std::string error;
  friend void PrintTo(const BadMultipart& c, std::ostream* os) { *os << c.name; }
};

class MultipartErrorTest : public ::testing::TestWithParam<BadMultipart> {};

TEST_P(MultipartErrorTest, FailsWholeForm) {
  const auto& c = GetParam();
  auto form = ReadMultipartForm(Trickle(c.body, 5), "b", c.budget);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().Text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartErrorTest,
    ::testing::Values(BadMultipart{"Empty", "", 100, "multipart: NextPart: EOF"},
                      BadMultipart{"NoClosingBoundary",
                                   "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue",
                                   100, "multipart: unexpected EOF"},
                      BadMultipart{"TextOverBudget",
                                   "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n" +
                                       std::string(100, 'x') + "\r\n--b--",
                                   100, "multipart: message too large"},
                      BadMultipart{"BadHeaderLine", "--b\r\nno colon here\r\n\r\nx\r\n--b--", 100,
                                   "multipart: malformed MIME header line: no colon here"}),
    [](const auto& param_info) { return param_info.param.name; });

// The headers cost 54 and 42 bytes, and the kept field 2 for its content and 1 for its name: 99 of
// 200, although the file holds 100000 bytes.
TEST(MultipartTest, FileBytesDoNotCountAgainstTheBudget) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n" +
                     std::string(100000, 'z') +
                     "\r\n--b\r\nContent-Disposition: form-data; name=a\r\n\r\nok\r\n--b--";
  auto form = ReadMultipartForm(Trickle(body, 4096), "b", 200);
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_EQ(Dump(*form), "[a=ok]");
}

// The sink sees a file part's exact bytes, whatever the read sizes, and its error ends the read.
TEST(MultipartTest, FileSinkTakesFileBytes) {
  for (std::size_t step : {1u, 7u, 100000u}) {
    std::string got;
    FileSink sink = [&](std::string_view name, std::string_view bytes) {
      EXPECT_EQ(name, "apk");
      got.append(bytes);
      return core::Error{};
    };
    auto form = ReadMultipartForm(Trickle(kMultipart, step), "XyZ", 1 << 20, sink);
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ(got, "binary\r\n--XyZnot-a-boundary") << step;
    EXPECT_EQ(Dump(*form), "[package_name=com.example][note=line1\r\nline2]");
  }
  FileSink refuse = [](std::string_view, std::string_view) {
    return core::Error::Of("too big");
  };
  auto form = ReadMultipartForm(Trickle(kMultipart, 3), "XyZ", 1 << 20, refuse);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().Text(), "too big");
}

// Missing boundaries, other media types and an empty type all give no fields rather than an error.
TEST(ReadBodyFormTest, PicksTheReaderByMediaType) {
  std::string urlencoded = "a=1&a=2&b=x+y";
  std::string multipart = "--q\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--q--";
  struct Case {
    std::string content_type;
    const std::string* body;
    std::string pairs;
  } cases[] = {
      {"application/x-www-form-urlencoded", &urlencoded, "[a=1][a=2][b=x y]"},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", &urlencoded, "[a=1][a=2][b=x y]"},
      {"multipart/form-data; boundary=q", &multipart, "[a=1]"},
      {"multipart/form-data", &multipart, ""},
      {"application/json", &urlencoded, ""},
      {"", &urlencoded, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(ReadBodyForm(c.content_type, Trickle(*c.body, 3))), c.pairs) << c.content_type;
  }
}

TEST(ReadBodyFormTest, UrlencodedOverTheLimitGivesNoFieldsAndStopsReading) {
  std::string body = "a=1&b=" + std::string(kMaxFormBytes + (4u << 20), 'x');
  std::size_t read = 0;
  BodySource source = [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
    std::size_t take = std::min(n, body.size() - read);
    std::memcpy(buf, body.data() + read, take);
    read += take;
    return take;
  };
  EXPECT_TRUE(ReadBodyForm("application/x-www-form-urlencoded", source).Empty());
  // The limit is checked after each read of at most 64 KiB, so reading may pass it by one buffer
  // at most.
  EXPECT_LE(read, kMaxFormBytes + 64 * 1024);

  // "a=" plus the value makes exactly kMaxFormBytes, which is still accepted.
  std::string exact = "a=" + std::string(kMaxFormBytes - 2, 'x');
  auto form = ReadBodyForm("application/x-www-form-urlencoded", Trickle(exact, 1 << 20));
  EXPECT_EQ(form.First("a")->size(), kMaxFormBytes - 2);
}

}  // namespace
}  // namespace web
