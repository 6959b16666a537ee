/*
 * Renders the API description and checks it in two ways: as raw text where the exact bytes matter,
 * and as parsed JSON where structure, values and key order matter. The cases share process-wide
 * state, namely SwaggerInfo and the description registry. The fixed sizes hold only while
 * SwaggerInfo has its empty start values, so a case that changes it must put it back.
 */
#include "docs/docs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/apidoc/registry.hpp"
#include "tests/support/json_parse.hpp"

namespace docs {
namespace {

using support::JsonValue;
using support::ParseJson;
using Keys = std::vector<std::string>;

// Records a failure when the text is not JSON, but lets the calling test go on with an empty
// value, since ASSERT cannot be used in a function that returns one. The error text is only asked
// for when the check fails.
JsonValue ParsedDoc(const std::string& text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  return parsed ? *parsed : JsonValue{};
}

TEST(DocTemplate, HasItsSizeAndNoFinalLineBreak) {
  // Counts bytes, not characters: in UTF-8 each Chinese character of the template takes three. An
  // intended edit of the template has to update this number and the 6167 used for the rendered
  // text.
  EXPECT_EQ(DocTemplate().size(), 6254u);
  EXPECT_EQ(DocTemplate().back(), '}');
}

TEST(ReadDoc, RendersTheFixedInfoAsValidJson) {
  const std::string doc = ReadDoc();
  // The six placeholders take 89 bytes in the template. With the start values only the two bytes
  // of the empty array replace them, and 6254 - 89 + 2 = 6167.
  EXPECT_EQ(doc.size(), 6167u);
  // A failed rendering returns the template itself, so leftover braces would give the fallback
  // away.
  EXPECT_EQ(doc.find("{{"), std::string::npos);
  JsonValue root = ParsedDoc(doc);
  EXPECT_EQ(root.Keys(),
            (Keys{"schemes", "swagger", "info", "host", "basePath", "paths", "definitions"}));
  // An ASSERT, because the next lines dereference the result.
  ASSERT_NE(root.Find("schemes"), nullptr);
  EXPECT_EQ(root.Find("schemes")->kind, JsonValue::Kind::kArray);
  EXPECT_TRUE(root.Find("schemes")->elements.empty());
  EXPECT_TRUE(root.Find("swagger")->IsString("2.0"));
  EXPECT_TRUE(root.Find("host")->IsString(""));
  EXPECT_TRUE(root.Find("basePath")->IsString(""));

  const JsonValue& info = *root.Find("info");
  EXPECT_EQ(info.Keys(), (Keys{"description", "title", "contact", "version"}));
  EXPECT_TRUE(info.Find("description")->IsString(""));
  EXPECT_TRUE(info.Find("title")->IsString(""));
  EXPECT_EQ(info.Find("contact")->kind, JsonValue::Kind::kObject);
  // The template has a literal {} here, with no field of SwaggerInfo behind it.
  EXPECT_TRUE(info.Find("contact")->members.empty());
  EXPECT_TRUE(info.Find("version")->IsString(""));
}

TEST(ReadDoc, RendersAnewFromTheCurrentInfo) {
  // Restored right after the rendering and before any check, so a failing ASSERT below cannot
  // leave the changed values to later tests.
  swaggerInfo saved = SwaggerInfo;
  SwaggerInfo.Title = "t";
  SwaggerInfo.Schemes = {"http"};
  const std::string doc = ReadDoc();
  SwaggerInfo = saved;
  JsonValue root = ParsedDoc(doc);
  EXPECT_TRUE(root.Find("info")->Find("title")->IsString("t"));
  ASSERT_EQ(root.Find("schemes")->elements.size(), 1u);
  EXPECT_TRUE(root.Find("schemes")->elements[0].IsString("http"));
  // Back to the size with empty fields, so the text rendered with the title and scheme was not
  // kept.
  EXPECT_EQ(ReadDoc().size(), 6167u);
}

// With required false the document must lack that key altogether, not carry it as false.
struct Param {
  std::string name, in, type, description;
  bool required;
};

// method is the one key expected under the path, and answer is the description of its 200
// response.
struct Operation {
  std::string path, method, summary, description, answer;
  std::vector<Param> params;
};

TEST(ReadDoc, DescribesTheThreeOperations) {
  // Listed in the order of the template, because paths and parameters are compared by index. Texts
  // are compared in full, so a change of wording in the template needs the same change here.
  const std::vector<Operation> ops = {
      {"/api/monkey/v1/create_task",
       "post",
       "新建Monkey任务",
       "新建Monkey任务，创建成功后将会发送指令到monkey服务，初始status为WAITTING-等待中",
       "返回创建的任务id",
       {{"project", "formData", "string", "项目名", false},
        {"package_url", "formData", "string", "测试包下载链接", false},
        {"package_name", "formData", "string", "应用包名", true},
        {"launch_activity", "formData", "string", "启动activity页", false},
        {"device_amount", "formData", "string", "运行设备数，默认1台", false},
        {"platform", "formData", "string", "平台adr/ios", true},
        {"run_time", "formData", "string", "运行时间（s），默认两小时（7200s）", false},
        {"creator", "formData", "string", "任务创建者", false},
        {"mode", "formData", "string", "调用服务的方式，0-cli模式/1-api模式，默认cli", false}}},
      {"/api/monkey/v1/task/status",
       "post",
       "更新Monkey任务状态",
       "更新Monkey任务状态，进行中为RUNNING，已完成为FINIASHED，如有错误为ERROR",
       "返回更新后的任务信息",
       {{"task_id", "formData", "integer", "项目名", true},
        {"status", "formData", "string", "要更新的任务状态", false}}},
      {"/api/monkey/v1/tasks",
       "get",
       "获取任务列表",
       "获取任务列表",
       "返回更新后的任务信息",
       {{"page_size", "query", "integer", "每页大小,默认为10", false},
        {"page_index", "query", "integer", "第几页，默认为第一页", false}}},
  };
  JsonValue root = ParsedDoc(ReadDoc());
  const JsonValue& paths = *root.Find("paths");
  // Stops here on a mismatch, as the loop indexes the members by the positions of ops. It also
  // catches a path added to the template but not to the table.
  ASSERT_EQ(paths.members.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Operation& want = ops[i];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(paths.members[i].first, want.path);
    const JsonValue& item = paths.members[i].second;
    // Each path has exactly one method; the dereference that follows relies on it.
    ASSERT_EQ(item.Keys(), Keys{want.method});
    const JsonValue& op = *item.Find(want.method);
    EXPECT_EQ(op.Keys(),
              (Keys{"description", "consumes", "tags", "summary", "parameters", "responses"}));
    EXPECT_TRUE(op.Find("description")->IsString(want.description));
    EXPECT_TRUE(op.Find("summary")->IsString(want.summary));
    ASSERT_EQ(op.Find("consumes")->elements.size(), 1u);
    EXPECT_TRUE(op.Find("consumes")->elements[0].IsString("application/x-www-form-urlencoded"));
    ASSERT_EQ(op.Find("tags")->elements.size(), 1u);
    EXPECT_TRUE(op.Find("tags")->elements[0].IsString("Monkey相关 /api/monkey/v1/"));

    const JsonValue& params = *op.Find("parameters");
    // Guards the index below in the same way and reports a parameter missing from the table.
    ASSERT_EQ(params.elements.size(), want.params.size());
    for (std::size_t j = 0; j < want.params.size(); ++j) {
      const Param& p = want.params[j];
      const JsonValue& got = params.elements[j];
      SCOPED_TRACE(p.name);
      Keys keys = {"type", "description", "name", "in"};
      // The key comes last, and only for required parameters: package_name expects five keys,
      // project four.
      if (p.required) keys.push_back("required");
      EXPECT_EQ(got.Keys(), keys);
      EXPECT_TRUE(got.Find("type")->IsString(p.type));
      EXPECT_TRUE(got.Find("description")->IsString(p.description));
      EXPECT_TRUE(got.Find("name")->IsString(p.name));
      EXPECT_TRUE(got.Find("in")->IsString(p.in));
      if (p.required) {
        // The value has to be a JSON boolean, not the text "true".
        EXPECT_EQ(got.Find("required")->kind, JsonValue::Kind::kBool);
        EXPECT_TRUE(got.Find("required")->boolean);
      }
    }

    const JsonValue& responses = *op.Find("responses");
    ASSERT_EQ(responses.Keys(), Keys{"200"});
    const JsonValue& ok = *responses.Find("200");
    EXPECT_EQ(ok.Keys(), (Keys{"description", "schema"}));
    EXPECT_TRUE(ok.Find("description")->IsString(want.answer));
    EXPECT_EQ(ok.Find("schema")->Keys(), Keys{"$ref"});
    // This reference must name the definition that DefinesTheAnswerEnvelope looks up, so the two
    // are renamed together.
    EXPECT_TRUE(ok.Find("schema")->Find("$ref")->IsString("#/definitions/models.Response"));
  }
}

TEST(ReadDoc, DefinesTheAnswerEnvelope) {
  JsonValue root = ParsedDoc(ReadDoc());
  const JsonValue& defs = *root.Find("definitions");
  ASSERT_EQ(defs.Keys(), Keys{"models.Response"});
  const JsonValue& response = *defs.Find("models.Response");
  EXPECT_EQ(response.Keys(), (Keys{"type", "properties"}));
  EXPECT_TRUE(response.Find("type")->IsString("object"));
  const JsonValue& props = *response.Find("properties");
  EXPECT_EQ(props.Keys(), (Keys{"code", "data", "msg"}));
  EXPECT_TRUE(props.Find("code")->Find("type")->IsString("integer"));
  // An empty schema sets no limits, so data may be any JSON value.
  EXPECT_TRUE(props.Find("data")->members.empty());
  EXPECT_EQ(props.Find("data")->kind, JsonValue::Kind::kObject);
  EXPECT_TRUE(props.Find("msg")->Find("type")->IsString("string"));
}

TEST(RenderDoc, EscapesTabsNewlinesAndQuotesInTheDescription) {
  swaggerInfo info;
  // One of each character with special handling: RenderDoc itself replaces the line break, and the
  // escape function the tab and the quote.
  info.Description = "a\tb\nc\"d";
  const std::string doc = RenderDoc(DocTemplate(), info);
  EXPECT_NE(doc.find(R"("description": "a\tb\nc\"d")"), std::string::npos);
  JsonValue root = ParsedDoc(doc);
  // Parsing gives the original text back, so the escapes added are exactly those that JSON takes
  // away.
  EXPECT_TRUE(root.Find("info")->Find("description")->IsString("a\tb\nc\"d"));
}

TEST(RenderDoc, GivesAnEscapedQuoteAFurtherBackslash) {
  swaggerInfo info;
  // A raw literal of four characters: x, a backslash, a quote and y.
  info.Description = R"(x\"y)";
  const std::string doc = RenderDoc(DocTemplate(), info);
  // The quote gets its backslash first; the run \\" then becomes \\\".
  EXPECT_NE(doc.find(R"("description": "x\\\"y")"), std::string::npos);
  JsonValue root = ParsedDoc(doc);
  EXPECT_TRUE(root.Find("info")->Find("description")->IsString(R"(x\"y)"));
}

TEST(RenderDoc, LeavesOtherFieldsUnchanged) {
  swaggerInfo info;
  info.Title = "T\"";
  info.Host = "h:1";
  info.BasePath = "/b";
  info.Version = "1.0";
  const std::string doc = RenderDoc(DocTemplate(), info);
  // Searched as text and not parsed, because the bare quote ends the title's JSON string early.
  EXPECT_NE(doc.find(R"("title": "T"",)"), std::string::npos);
  EXPECT_NE(doc.find(R"("host": "h:1",)"), std::string::npos);
  EXPECT_NE(doc.find(R"("basePath": "/b",)"), std::string::npos);
  EXPECT_NE(doc.find(R"("version": "1.0")"), std::string::npos);
}

TEST(RenderDoc, ReturnsTheTemplateWhenItCannotBeRendered) {
  // One cause of failure each: a placeholder left open, an unknown function, an unknown field, a
  // list where a text is needed, and a list passed to escape.
  for (std::string_view broken :
       {"{{.Title", "{{nope .Title}}", "{{.Missing}}", "{{.Schemes}}", "{{escape .Schemes}}"}) {
    EXPECT_EQ(RenderDoc(broken, SwaggerInfo), broken);
  }
}

TEST(Register, EntersTheDocumentUnderSwaggerOnce) {
  // An error converts to true, so success is asserted as false. The entry stays in the registry
  // for the life of the process, so repeating the tests within one process would fail here.
  ASSERT_FALSE(Register()) << "first registration";
  auto doc = apidoc::ReadDoc("swagger");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, ReadDoc());
  core::Error again = Register();
  ASSERT_TRUE(again);
  // The message has to name the entry that is already taken.
  EXPECT_NE(again.Text().find("swagger"), std::string::npos) << again.Text();
}

}  // namespace
}  // namespace docs
