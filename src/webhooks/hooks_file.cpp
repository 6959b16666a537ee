/*
 * Turns the text of a hooks file into a list of Hook values, or into one error for the first bad
 * line. ParseHooks cuts the text into lines and skips blank ones and comments; Fields splits a
 * line at blanks and ParseLine checks the fields in order. ParseLine's errors carry no line
 * number: ParseHooks adds it through LineError, and LoadHooks puts the path in front. The error
 * texts describe the problem without quoting a value, because a value may be a secret.
 */
#include "webhooks/hooks_file.hpp"

#include "platform/auth/private_file.hpp"
#include "platform/text/ascii.hpp"

namespace webhooks {
namespace {

// ParseLine's error text spells out this limit, so change both together.
constexpr std::size_t kMaxNameLength = 64;

struct FormatEntry {
  std::string_view name;
  Format format;
};
// Read both ways: ParseLine looks up a name, FormatName a format. A new Format needs a row here,
// and its name in kShape and in the format= error.
constexpr FormatEntry kFormats[] = {{"json", Format::kJson},
                                    {"slack", Format::kSlack},
                                    {"feishu", Format::kFeishu},
                                    {"dingtalk", Format::kDingtalk},
                                    {"wecom", Format::kWecom}};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The fields are views into `line`, so they last only as long as the text behind it. A run of
// blanks is one separator, and there is no quoting.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // Nothing is left to add when the line ended in blanks.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Names show in the log, the metrics and the deliveries list, so they stay plain.
bool IsName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (const char c : name) {
    const bool alnum =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsPrintable(std::string_view s) {
  for (const char c : s) {
    // As a signed char, a byte from 0x80 up would be negative and be refused below; as unsigned,
    // UTF-8 text passes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) return false;
  }
  return true;
}

core::Error LineError(std::size_t number, std::string_view what) {
  return core::Error::Of("line " + std::to_string(number) + ": " + std::string(what));
}

constexpr std::string_view kShape =
    "expected \"hook NAME URL secret=SECRET events=EVENT[,EVENT] [package=PACKAGE] "
    "[format=json|slack|feishu|dingtalk|wecom]\"";

// One hook line's fields after "hook"; the error's text without its line number.
core::Result<Hook> ParseLine(const std::vector<std::string_view>& fields) {
  using R = core::Result<Hook>;
  if (fields.size() < 3) return R::Fail(std::string(kShape));
  Hook hook;
  if (!IsName(fields[1])) {
    return R::Fail("the name is not 1 to 64 letters, digits, \"_\", \"-\" or \".\"");
  }
  hook.name = std::string(fields[1]);
  auto url = outbound::ParseUrl(fields[2]);
  if (!url) return R::Fail("the URL is " + url.error().Text());
  hook.url = *url;
  hook.url_text = std::string(fields[2]);
  bool has_secret = false, has_events = false, has_package = false, has_format = false;
  for (std::size_t i = 3; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    // Splits at the first "=", so a value may hold more of them: secret=ab=cd has the value ab=cd.
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) return R::Fail(std::string(kShape));
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    bool* seen = key == "secret"    ? &has_secret
                 : key == "events"  ? &has_events
                 : key == "package" ? &has_package
                 : key == "format"  ? &has_format
                                    : nullptr;
    if (seen == nullptr) {
      // The key is not repeated: a misplaced secret may hold a "=".
      return R::Fail("an unknown option (the options are secret=, events=, package=, format=)");
    }
    // The key is one of the four known words by now, so repeating it gives nothing away.
    if (*seen) return R::Fail("a second " + std::string(key) + "=");
    *seen = true;
    if (key == "secret") {
      if (value.size() < kMinSecretLength) {
        return R::Fail("the secret is shorter than 16 characters");
      }
      if (!IsPrintable(value)) return R::Fail("the secret has control characters");
      hook.secret = std::string(value);
    } else if (key == "events") {
      std::size_t pos = 0;
      // The "<=" brings an empty last item to the check: for "task.ended," pos becomes 11, the
      // size, and the empty item is refused. An empty events= is refused the same way.
      while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view event = value.substr(pos, comma - pos);
        // An unknown event also picks problem_new, but the next check refuses it before the flag
        // is read.
        bool& flag = event == kTaskEnded ? hook.task_ended : hook.problem_new;
        if (event != kTaskEnded && event != kProblemNew) {
          return R::Fail("events= takes task.ended and problem.new, separated by commas");
        }
        if (flag) return R::Fail("an event named twice in events=");
        flag = true;
        pos = comma + 1;
      }
    } else if (key == "package") {
      if (value.empty() || !IsPrintable(value)) return R::Fail("an empty or unprintable package=");
      hook.package = std::string(value);
    } else {
      bool known = false;
      for (const auto& entry : kFormats) {
        if (entry.name == value) {
          hook.format = entry.format;
          known = true;
        }
      }
      if (!known) return R::Fail("format= takes json, slack, feishu, dingtalk or wecom");
    }
  }
  if (!has_secret) return R::Fail("no secret=");
  if (!has_events) return R::Fail("no events=");
  return hook;
}

}  // namespace

bool Hook::Wants(std::string_view event, std::string_view package_name) const {
  // An unset package lets all packages through; a set one must match exactly.
  if (package && *package != package_name) return false;
  return event == kTaskEnded ? task_ended : event == kProblemNew && problem_new;
}

std::string_view FormatName(Format format) {
  for (const auto& entry : kFormats) {
    if (entry.format == format) return entry.name;
  }
  // Reached just for a value without a row in kFormats.
  return "json";
}

core::Result<std::vector<Hook>> ParseHooks(std::string_view text) {
  std::vector<Hook> hooks;
  std::vector<std::size_t> lines;
  std::size_t number = 0;
  // Text that ends in a newline yields one more, empty line, which is skipped; pos is then size +
  // 1 and the loop ends.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    // Drops the carriage return of a CRLF line end, which IsBlank does not count as a blank.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = text::TrimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto fields = Fields(trimmed);
    if (fields[0] != "hook") return LineError(number, kShape);
    auto hook = ParseLine(fields);
    if (!hook) return LineError(number, hook.error().Text());
    // Names must be unique because the sender finds a delivery's hook by name alone. lines[i] is
    // the line number of hooks[i], so both lists grow together.
    for (std::size_t i = 0; i < hooks.size(); ++i) {
      if (hooks[i].name == hook->name) {
        return LineError(number, "the name is already used on line " + std::to_string(lines[i]));
      }
    }
    hooks.push_back(std::move(*hook));
    lines.push_back(number);
  }
  return hooks;
}

core::Result<std::vector<Hook>> LoadHooks(const std::string& path) {
  auto content = auth::ReadPrivateFile(path);
  // A read error goes up as it is; only a parse error gets the path added here.
  if (!content) return content.error();
  auto hooks = ParseHooks(*content);
  if (!hooks) return core::Error::Of(path + ": " + hooks.error().Text());
  return hooks;
}

}  // namespace webhooks
