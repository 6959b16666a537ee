#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace docs {

/// The variable fields of the API description.
struct swaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

/// The service's fields: every text empty, Schemes an empty list. Only read after start-up.
extern swaggerInfo SwaggerInfo;

/// The description template, with its placeholders, as written.
std::string_view DocTemplate();

/// Renders `template_text` with `info`; returns `template_text` unchanged when it cannot be
/// parsed or filled.
std::string RenderDoc(std::string_view template_text, swaggerInfo info);

/// The API description rendered anew from SwaggerInfo; never fails (see RenderDoc).
std::string ReadDoc();

/// Enters ReadDoc in the process-wide description registry under "swagger"; fails when that
/// name is already taken.
core::Error Register();

}  // namespace docs
