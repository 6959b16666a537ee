/*
 * Runs templates through Parse and Execute with two small functions and fixed data. Success cases
 * compare the rendered text, and failures are split by stage: those that Parse must catch and
 * those that appear only once data is given. The failure texts are compared whole, including the
 * line number.
 */
#include "platform/apidoc/template.hpp"

#include <gtest/gtest.h>

#include <string>

namespace apidoc {
namespace {

// "upper" reads its value as a text without checking, so cases give it only .Name; "count" accepts
// only a list and thereby supplies a function that fails.
TemplateFuncs Funcs() {
  return {
      {"upper",
       [](const TemplateValue& v) -> core::Result<std::string> {
         std::string s = std::get<std::string>(v);
         // Lower-case ASCII letters lie 32 above their capitals.
         for (char& ch : s) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
         return s;
       }},
      {"count",
       [](const TemplateValue& v) -> core::Result<std::string> {
         if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
           return std::to_string(list->size());
         }
         return core::Result<std::string>::Fail("not a list");
       }},
  };
}

TemplateData Data() {
  return {{"Name", std::string("ab")}, {"List", std::vector<std::string>{"x", "y"}}};
}

struct RenderCase {
  std::string text;
  std::string want;
};

// Covers text without actions, where single braces and a lone "}}" pass through, blanks inside the
// braces, and adjacent actions with nothing between them.
TEST(Template, Renders) {
  const RenderCase cases[] = {
      {"", ""},
      {"plain { } }}", "plain { } }}"},
      {"<{{.Name}}>", "<ab>"},
      {"{{ upper .Name }}|{{upper .Name}}", "AB|AB"},
      {"{{count .List}} items", "2 items"},
      {"{{.Name}}{{.Name}}\n{{.Name}}", "abab\nab"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, Funcs());
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    auto out = t->Execute(Data());
    ASSERT_TRUE(out) << c.text << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

struct FailCase {
  std::string text;
  std::string error;
};

TEST(Template, ParseFailuresNameTheTemplateLineAndProblem) {
  const FailCase cases[] = {
      {"a\n{{.Name", "template: t:2: unclosed action"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{Name}}", "template: t:1: bad field \"Name\""},
      {"{{.}}", "template: t:1: bad field \".\""},
      {"{{upper .Name .Name}}", "template: t:1: too many words in action"},
      {"\n\n{{lower .Name}}", "template: t:3: function \"lower\" not defined"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, Funcs());
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

TEST(Template, ExecuteFailures) {
  const FailCase cases[] = {
      {"{{.Missing}}", "template: t:1: can't evaluate field Missing"},
      {"x\n{{.List}}", "template: t:2: field List is a list; give it to a function"},
      {"{{count .Name}}", "template: t:1: calling count: not a list"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text, Funcs());
    // Parsing must succeed here: neither a missing field nor a value of the wrong kind can be seen
    // before Execute has the data.
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    auto out = t->Execute(Data());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace apidoc
