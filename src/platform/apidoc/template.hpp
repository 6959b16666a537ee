#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"

namespace apidoc {

/// A value a template can show: a text or a list of texts.
using TemplateValue = std::variant<std::string, std::vector<std::string>>;
/// The named values a template reads as {{.Name}}.
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;
/// A function a template applies to a value ({{name .Field}}); its failure stops the rendering.
using TemplateFunc = std::function<core::Result<std::string>(const TemplateValue&)>;
using TemplateFuncs = std::map<std::string, TemplateFunc, std::less<>>;

/// A text with actions in double braces: {{.Field}} shows a text field unchanged and
/// {{func .Field}} shows what the named function makes of the field. Blanks inside the braces
/// are free. There is nothing else: no conditions, loops or pipelines.
class Template {
 public:
  /// Parses `text`; fails on an unclosed or malformed action or an unknown function name. The
  /// failure text starts with "template: <name>:<line>:".
  static core::Result<Template> Parse(std::string name, std::string_view text, TemplateFuncs funcs);

  /// Fills the actions from `data`; fails on a field that `data` lacks, on a list shown without
  /// a function, or when a function fails.
  core::Result<std::string> Execute(const TemplateData& data) const;

  const std::string& Name() const { return name_; }

 private:
  struct Piece {
    std::string literal;  // text before the action (or the trailing text)
    bool has_action = false;
    std::string func;   // empty: show the field itself
    std::string field;  // without its leading dot
    int line = 1;
  };

  Template() = default;

  std::string name_;
  std::vector<Piece> pieces_;
  TemplateFuncs funcs_;
};

}  // namespace apidoc
