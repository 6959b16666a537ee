// The viewer's file-name lookup in a raw request target, and the viewer page built from
// settings of any text. Input: the target; its "\n"-separated parts are also the settings.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/apidoc/viewer.hpp"
#include "platform/web/static_content.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The names the viewer serves, in its order of preference.
constexpr std::array<std::string_view, 13> kNames = {
    "index.html",
    "doc.json",
    "favicon-16x16.png",
    "favicon-32x32.png",
    "/oauth2-redirect.html",
    "swagger-ui.css",
    "swagger-ui.css.map",
    "swagger-ui.js",
    "swagger-ui.js.map",
    "swagger-ui-bundle.js",
    "swagger-ui-bundle.js.map",
    "swagger-ui-standalone-preset.js",
    "swagger-ui-standalone-preset.js.map",
};

std::size_t CountOf(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Double quotes that end or open a script string: not after an odd run of backslashes.
std::size_t UnescapedQuotes(std::string_view s) {
  std::size_t n = 0;
  std::size_t backslashes = 0;
  for (char c : s) {
    if (c == '"' && backslashes % 2 == 0) ++n;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view target = fuzz::AsText(data, size);

  // The name that starts last wins; on a tie, the one listed first.
  std::optional<std::string_view> want;
  std::size_t want_at = 0;
  for (std::string_view name : kNames) {
    const std::size_t at = target.rfind(name);
    if (at != std::string_view::npos && (!want || at > want_at)) {
      want = name;
      want_at = at;
    }
  }
  const auto got = apidoc::ChooseViewerName(target);
  fuzz::Check(got == want, "ChooseViewerName picked another name");
  if (got) fuzz::Check(!web::ContentTypeOf(*got).empty(), "a served name has no type");

  // Whatever the settings hold, they add no markup and end no script string.
  const auto parts = fuzz::Split(target, '\n');
  apidoc::ViewerSettings settings;
  settings.url = std::string(parts[0]);
  if (parts.size() > 1) settings.title = std::string(parts[1]);
  if (parts.size() > 2) settings.doc_expansion = std::string(parts[2]);
  if (parts.size() > 3) settings.oauth2_default_client_id = std::string(parts[3]);
  apidoc::ViewerSettings plain;
  plain.oauth2_default_client_id = settings.oauth2_default_client_id.empty() ? "" : "id";
  const std::string page = apidoc::ViewerPage(settings);
  const std::string reference = apidoc::ViewerPage(plain);
  fuzz::Check(CountOf(page, "<") == CountOf(reference, "<"), "a setting adds markup to the page");
  fuzz::Check(UnescapedQuotes(page) == UnescapedQuotes(reference),
              "a setting ends a script string early");
  fuzz::Check(CountOf(page, "\n") == CountOf(reference, "\n"), "a setting adds a line");
  return 0;
}
