/*
 * Turns a text with {{...}} actions into a list of pieces once, then fills that list from data as
 * often as wanted. Each piece holds the literal text before an action and the action itself; the
 * last piece holds only the trailing text. Parse settles everything that depends on the text and
 * the function names, so Execute can fail only over the data or inside a function. Both report the
 * line on which the action opens.
 */
#include "platform/apidoc/template.hpp"

#include <algorithm>
#include <utility>

namespace apidoc {
namespace {

bool IsIdentChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

// ASCII letters, digits and underscore, with no digit in front; the empty text is refused before
// front() is read.
bool IsIdent(std::string_view s) {
  return !s.empty() && !(s.front() >= '0' && s.front() <= '9') &&
         std::all_of(s.begin(), s.end(), IsIdentChar);
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The words are views into `s`, so they are valid only as long as the text behind it. Runs of
// blanks yield no empty words, and a blank text yields none at all.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

int LineAt(std::string_view text, std::size_t pos) {
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

}  // namespace

core::Result<Template> Template::Parse(std::string name, std::string_view text,
                                       TemplateFuncs funcs) {
  Template t;
  t.name_ = std::move(name);
  t.funcs_ = std::move(funcs);
  // Uses t.name_ because `name` has already been moved from.
  auto fail = [&](std::size_t pos, std::string_view what) {
    return core::Result<Template>::Fail("template: " + t.name_ + ":" +
                                        std::to_string(LineAt(text, pos)) + ": " +
                                        std::string(what));
  };

  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("{{", pos);
    Piece piece;
    piece.literal =
        std::string(text.substr(pos, open == std::string_view::npos ? text.npos : open - pos));
    // Reached by every text that parses, so even an empty text leaves one piece, with an empty
    // literal.
    if (open == std::string_view::npos) {
      t.pieces_.push_back(std::move(piece));
      break;
    }
    // Closing braces are sought only after an opening pair, so a stray "}}" elsewhere remains
    // literal text.
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    std::string_view inner = text.substr(open + 2, close - open - 2);
    std::vector<std::string_view> words = Words(inner);
    if (words.empty()) return fail(open, "missing value for command");
    if (words.size() > 2) return fail(open, "too many words in action");
    // The field is the last word in both forms: "upper .Name" gives the function "upper" and the
    // field ".Name", while ".Name" alone is the field.
    std::string_view field = words.back();
    if (field.size() < 2 || field.front() != '.' || !IsIdent(field.substr(1))) {
      return fail(open, "bad field \"" + std::string(field) + "\"");
    }
    piece.has_action = true;
    // Copied into strings, so the template does not depend on `text` after parsing.
    piece.field = std::string(field.substr(1));
    piece.line = LineAt(text, open);
    if (words.size() == 2) {
      if (!t.funcs_.contains(words.front())) {
        return fail(open, "function \"" + std::string(words.front()) + "\" not defined");
      }
      piece.func = std::string(words.front());
    }
    t.pieces_.push_back(std::move(piece));
    pos = close + 2;
  }
  return t;
}

core::Result<std::string> Template::Execute(const TemplateData& data) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    out += piece.literal;
    if (!piece.has_action) continue;
    auto fail = [&](std::string_view what) {
      return core::Result<std::string>::Fail("template: " + name_ + ":" +
                                             std::to_string(piece.line) + ": " + std::string(what));
    };
    auto value = data.find(piece.field);
    if (value == data.end()) return fail("can't evaluate field " + piece.field);
    if (piece.func.empty()) {
      // Without a function only a text can be shown; a list has no form of its own here.
      const auto* text = std::get_if<std::string>(&value->second);
      if (text == nullptr)
        return fail("field " + piece.field + " is a list; give it to a function");
      out += *text;
      continue;
    }
    // The find needs no check: Parse refused names missing from this same map, and it is not
    // changed afterwards.
    core::Result<std::string> shown = funcs_.find(piece.func)->second(value->second);
    if (!shown) return fail("calling " + piece.func + ": " + shown.error().Text());
    out += *shown;
  }
  return out;
}

}  // namespace apidoc
