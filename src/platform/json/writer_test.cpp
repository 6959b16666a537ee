/*
 * Checks the string escapes and the automatic commas of the JSON writer against exact expected
 * text.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

namespace {

std::string Encode(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

TEST(JsonString, WireEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff"
       "b\xe6\xb5",
       R"("a\ufffdb\ufffd\ufffd")"},
      {"主键 é \U0001F600", "\"主键 é \U0001F600\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.want;
}

TEST(JsonWriter, CompactWithAutomaticCommas) {
  json::Writer w;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  w.BeginObject().Key("code").Int(-9223372036854775807 - 1).Key("list").BeginArray();
  w.BeginObject().EndObject().BeginArray().EndArray().Null().Bool(true).String("x");
  w.EndArray().Key("raw").Raw("\"ok\"").EndObject();
  EXPECT_EQ(w.str(), R"({"code":-9223372036854775808,"list":[{},[],null,true,"x"],"raw":"ok"})");
}

}  // namespace
