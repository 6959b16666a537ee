#include "platform/retrace/stack.hpp"

#include <charconv>
#include <optional>

namespace retrace {
namespace {

constexpr std::string_view kBuiltInLabels[] = {"Caused by: ", "Suppressed: "};

// "at cls.method(file:line)tail", read from a line's body.
struct PrintedFrame {
  std::string_view class_name;
  std::string_view method;
  std::string_view file;
  std::optional<std::uint32_t> line;
  std::string_view tail;
};

std::optional<PrintedFrame> ReadFrame(std::string_view body) {
  if (!body.starts_with("at ")) return std::nullopt;
  body.remove_prefix(3);
  while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
  const std::size_t open = body.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = body.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = body.substr(0, open);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
      name.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  PrintedFrame f;
  f.class_name = name.substr(0, dot);
  f.method = name.substr(dot + 1);
  std::string_view inside = body.substr(open + 1, close - open - 1);
  f.tail = body.substr(close + 1);
  f.file = inside;
  // The colon splits off a line number only when nothing but digits that fit 32 bits follow it.
  // Otherwise the whole text stays the file, so "Native Method" is a file without a line.
  if (const std::size_t colon = inside.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = inside.substr(colon + 1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      f.file = inside.substr(0, colon);
      f.line = n;
    }
  }
  return f;
}

// Where the exception class of a line starts and how long it is; nullopt when the line is no
// exception line. `labelled` lines need no dot in the name.
struct ClassSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

std::optional<ClassSpan> ExceptionSpan(std::string_view body, const StackStyle& style) {
  std::size_t at = 0;
  bool labelled = false;
  auto try_label = [&](std::string_view label) {
    if (!labelled && body.starts_with(label)) {
      at = label.size();
      labelled = true;
    }
  };
  for (auto label : kBuiltInLabels) try_label(label);
  for (auto label : style.labels) try_label(label);
  if (!labelled && body.starts_with("Exception in thread \"")) {
    // 21 is the length of the text just matched, so the search starts inside the thread name. With
    // the thread "main" the closing quote is at 25 and the class starts at 27.
    const std::size_t quote = body.find("\" ", 21);
    if (quote == std::string_view::npos) return std::nullopt;
    at = quote + 2;
    labelled = true;
  }
  const std::string_view rest = body.substr(at);
  const std::size_t size = std::min(rest.find(':'), rest.size());
  const std::string_view name = rest.substr(0, size);
  if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  // Without a label a dot is required, so that ordinary text like "Done: 3" is not taken for a
  // class.
  if (!labelled && name.find('.') == std::string_view::npos) return std::nullopt;
  return ClassSpan{at, size};
}

void AppendFrame(std::string& out, std::string_view head, const Frame& f, std::string_view tail) {
  out += head;
  out += "at ";
  out += f.class_name;
  out += '.';
  out += f.method;
  out += '(';
  out += f.source_file;
  if (f.line != 0) {
    out += ':';
    out += std::to_string(f.line);
  }
  out += ')';
  out += tail;
  out += '\n';
}

}  // namespace

StackResult RetraceStack(const Mapping& mapping, std::string_view text, const StackStyle& style) {
  StackResult result;
  result.text.reserve(text.size() + text.size() / 4);
  std::string thrown;  // the original class of the section's exception
  bool top_of_section = false;
  // Set by an outline frame, which writes no line itself, and handed to the next frame's query.
  // That frame or an exception line clears it; other lines leave it.
  std::optional<std::uint32_t> outline_position;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool has_newline = end != std::string_view::npos;
    if (!has_newline) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto keep = [&] {
      result.text += line;
      if (has_newline) result.text += '\n';
    };
    std::string_view rest = line;
    std::string_view prefix;
    if (!style.line_prefix.empty() && rest.starts_with(style.line_prefix)) {
      prefix = style.line_prefix;
      rest.remove_prefix(prefix.size());
    }
    std::size_t indent = 0;
    while (indent < rest.size() && (rest[indent] == ' ' || rest[indent] == '\t')) ++indent;
    const std::string_view body = rest.substr(indent);
    std::string_view cr;
    std::string_view bare = body;
    if (bare.ends_with('\r')) {
      cr = "\r";
      bare.remove_suffix(1);
    }

    if (auto printed = ReadFrame(bare)) {
      FrameQuery q;
      q.class_name = printed->class_name;
      q.method = printed->method;
      q.source_file = printed->file;
      q.line = printed->line;
      q.thrown = thrown;
      q.top_of_section = top_of_section;
      q.outline_position = outline_position;
      // Cleared before the mapping answers, so a frame of an unknown class also ends the top of
      // the section.
      top_of_section = false;
      outline_position.reset();
      FrameResult r = mapping.Retrace(q);
      if (!r.known_class) {
        keep();
        continue;
      }
      ++result.frames_retraced;
      if (r.outline) {
        outline_position = r.outline_position;
        continue;
      }
      if (r.candidates.size() > 1) ++result.frames_ambiguous;
      const std::string head = std::string(prefix) + std::string(rest.substr(0, indent));
      const std::string tail = std::string(printed->tail) + std::string(cr);
      // One printed frame may become several lines. The tail goes on the last line of the first
      // candidate; the others get just the '\r', if there was one. Candidates of two frames and
      // one frame give three lines, the third with "<OR> " after the indent.
      for (std::size_t c = 0; c < r.candidates.size(); ++c) {
        const auto& frames = r.candidates[c].frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
          AppendFrame(result.text, c == 0 ? head : head + "<OR> ", frames[i],
                      c == 0 && i + 1 == frames.size() ? std::string_view(tail) : cr);
        }
      }
      if (!has_newline && result.text.ends_with('\n')) result.text.pop_back();
      continue;
    }

    auto span = ExceptionSpan(bare, style);
    if (!span) {
      keep();
      continue;
    }
    const std::string_view name = bare.substr(span->at, span->size);
    const auto original = mapping.OriginalClass(name);
    // Kept even when the class is not mapped, since the queries for the frames below pass it on.
    thrown = std::string(original ? *original : name);
    top_of_section = true;
    outline_position.reset();
    if (!original) {
      keep();
      continue;
    }
    result.text += prefix;
    result.text += rest.substr(0, indent);
    result.text += bare.substr(0, span->at);
    result.text += *original;
    // Taken from body, not bare, so that a '\r' stays on the line.
    result.text += body.substr(span->at + span->size);
    if (has_newline) result.text += '\n';
  }
  return result;
}

bool LooksObfuscated(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t at = line.find("at ");
    if (at == std::string_view::npos) continue;
    // The "at " must come first after slashes and blanks: "// at a.b(SourceFile)" is read, "look
    // at a.b()" is not.
    if (line.find_first_not_of("/ \t") != at) continue;
    auto f = ReadFrame(line.substr(at));
    if (!f) continue;
    if (!f->file.empty() && f->file != "Unknown Source" && f->file != "SourceFile") continue;
    // Without a dot rfind gives npos, and npos + 1 is 0, so the whole class name is used.
    const std::string_view simple = f->class_name.substr(f->class_name.rfind('.') + 1);
    if (simple.size() <= 2 || f->method.size() <= 2) return true;
  }
  return false;
}

}  // namespace retrace
