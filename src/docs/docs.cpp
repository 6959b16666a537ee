/*
 * Keeps the Swagger 2.0 description of the HTTP interface as a text template and fills it on
 * demand. ReadDoc passes a copy of the global SwaggerInfo to RenderDoc, which prepares the
 * description, parses the template together with two helper functions and executes it on the six
 * fields. When parsing or filling fails, the caller gets the raw template and no error, so a
 * caller that must know has to look for leftover placeholders.
 */
#include "docs/docs.hpp"

#include <utility>

#include "platform/apidoc/registry.hpp"
#include "platform/apidoc/template.hpp"
#include "platform/json/writer.hpp"

namespace docs {
namespace {

// Four blanks per level, one member per line, no line break after the final brace.
constexpr std::string_view kDocTemplate = R"doc({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{escape .Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/api/monkey/v1/create_task": {
            "post": {
                "description": "新建Monkey任务，创建成功后将会发送指令到monkey服务，初始status为WAITTING-等待中",
                "consumes": [
                    "application/x-www-form-urlencoded"
                ],
                "tags": [
                    "Monkey相关 /api/monkey/v1/"
                ],
                "summary": "新建Monkey任务",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目名",
                        "name": "project",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "测试包下载链接",
                        "name": "package_url",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "应用包名",
                        "name": "package_name",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "启动activity页",
                        "name": "launch_activity",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "运行设备数，默认1台",
                        "name": "device_amount",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "平台adr/ios",
                        "name": "platform",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "运行时间（s），默认两小时（7200s）",
                        "name": "run_time",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "任务创建者",
                        "name": "creator",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "调用服务的方式，0-cli模式/1-api模式，默认cli",
                        "name": "mode",
                        "in": "formData"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "返回创建的任务id",
                        "schema": {
                            "$ref": "#/definitions/models.Response"
                        }
                    }
                }
            }
        },
        "/api/monkey/v1/task/status": {
            "post": {
                "description": "更新Monkey任务状态，进行中为RUNNING，已完成为FINIASHED，如有错误为ERROR",
                "consumes": [
                    "application/x-www-form-urlencoded"
                ],
                "tags": [
                    "Monkey相关 /api/monkey/v1/"
                ],
                "summary": "更新Monkey任务状态",
                "parameters": [
                    {
                        "type": "integer",
                        "description": "项目名",
                        "name": "task_id",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "要更新的任务状态",
                        "name": "status",
                        "in": "formData"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "返回更新后的任务信息",
                        "schema": {
                            "$ref": "#/definitions/models.Response"
                        }
                    }
                }
            }
        },
        "/api/monkey/v1/tasks": {
            "get": {
                "description": "获取任务列表",
                "consumes": [
                    "application/x-www-form-urlencoded"
                ],
                "tags": [
                    "Monkey相关 /api/monkey/v1/"
                ],
                "summary": "获取任务列表",
                "parameters": [
                    {
                        "type": "integer",
                        "description": "每页大小,默认为10",
                        "name": "page_size",
                        "in": "query"
                    },
                    {
                        "type": "integer",
                        "description": "第几页，默认为第一页",
                        "name": "page_index",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "返回更新后的任务信息",
                        "schema": {
                            "$ref": "#/definitions/models.Response"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "models.Response": {
            "type": "object",
            "properties": {
                "code": {
                    "type": "integer"
                },
                "data": {},
                "msg": {
                    "type": "string"
                }
            }
        }
    }
})doc";

// Works in one pass from left to right, copying the stretch before each hit and then the
// replacement. The search goes on in s and not in out, so inserted text is never matched again:
// turning a quote into backslash and quote ends although the new text holds a quote. `from` must
// not be empty, as an empty pattern would match at pos without moving it and the loop would never
// end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  // Adds what follows the last hit, or the whole text if there was none. After a hit at the very
  // end pos equals the size, which append accepts and adds nothing for.
  out.append(s, pos, std::string::npos);
  return out;
}

// Turns a text into a quoted JSON string and a list into a JSON array. The template calls it for
// .Schemes without quotes around the placeholder, because the result brings its own delimiters. An
// empty list still gives an array and not null.
core::Result<std::string> Marshal(const apidoc::TemplateValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::string out;
    json::AppendString(out, *text);
    return out;
  }
  json::Writer w;
  w.BeginArray();
  for (const std::string& item : std::get<std::vector<std::string>>(value)) w.String(item);
  w.EndArray();
  return w.Take();
}

// Makes a text safe between the double quotes of a JSON string, as far as tabs and quotes go.
core::Result<std::string> Escape(const apidoc::TemplateValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  // The error makes the rendering fail, so RenderDoc falls back to the template text.
  if (text == nullptr) return core::Result<std::string>::Fail("escape wants a text, not a list");
  std::string s = ReplaceAll(*text, "\t", "\\t");
  s = ReplaceAll(std::move(s), "\"", "\\\"");
  // Has to follow the quote step, because it looks for what that step leaves when the input had
  // one backslash before a quote. The input x\"y has by now become x\\"y, which JSON would read as
  // an escaped backslash followed by the end of the string. With the extra backslash it is x\\\"y,
  // read as a backslash and a quote.
  return ReplaceAll(std::move(s), "\\\\\"", "\\\\\\\"");
}

}  // namespace

// Filled by position in the order of the struct's fields, with Schemes fourth, so a field added or
// moved there needs the same change here. ReadDoc copies this object without a lock, so it must
// not be changed while another thread may be rendering.
swaggerInfo SwaggerInfo{"", "", "", {}, "", ""};

// The view points at a constant with static storage, so it stays valid for the whole run.
std::string_view DocTemplate() { return kDocTemplate; }

// Takes info by value, so its fields can be altered and moved out while the caller's object, which
// for ReadDoc is the global, stays as it was.
std::string RenderDoc(std::string_view template_text, swaggerInfo info) {
  // A raw line break is not allowed inside a JSON string, and Escape leaves line breaks alone, so
  // they are turned into backslash and n beforehand. Those two characters pass through Escape
  // unchanged, as it looks for tabs and quotes.
  info.Description = ReplaceAll(std::move(info.Description), "\n", "\\n");
  // The names on the left are the ones the template calls; a template that uses another function
  // name cannot be rendered.
  auto parsed = apidoc::Template::Parse("swagger_info", template_text,
                                        {{"marshal", Marshal}, {"escape", Escape}});
  if (!parsed) return std::string(template_text);
  // The keys must match the names after the dot in the template, or filling it fails. Only
  // Description goes through escape: Version, Host, BasePath and Title are inserted as they are,
  // so they must already be fit to stand inside a JSON string.
  apidoc::TemplateData data{
      {"Version", std::move(info.Version)},   {"Host", std::move(info.Host)},
      {"BasePath", std::move(info.BasePath)}, {"Schemes", std::move(info.Schemes)},
      {"Title", std::move(info.Title)},       {"Description", std::move(info.Description)},
  };
  auto rendered = parsed->Execute(data);
  if (!rendered) return std::string(template_text);
  // Moves the text out of the result, which would otherwise be copied.
  return std::move(*rendered);
}

// Nothing is cached, so a change to SwaggerInfo shows in the next call.
std::string ReadDoc() { return RenderDoc(kDocTemplate, SwaggerInfo); }

// Hands over the function and not a rendered text. The name refers to this namespace's ReadDoc,
// not to the registry's function of the same name.
core::Error Register() { return apidoc::Register(std::string(apidoc::kDefaultDocName), ReadDoc); }

}  // namespace docs
