/*
 * Retraces crash blocks and keeps the result, its note and the received block in one string.
 * StoredRetraced writes the parts in a fixed order, ParseRetraced finds them by the same
 * separators, and ShowStored turns them into what a view needs. Stored texts depend on these
 * separators, and the kFirstTexts query in dbsql/crash.cpp spells out the marker again, so the two
 * must change together.
 */
#include "crashes/retraced.hpp"

#include <charconv>

#include "platform/retrace/stack.hpp"

namespace crashes {
namespace {

// Lines no monkey block has: "//" with no blank after it, so they cannot be read as a frame.
constexpr std::string_view kMarker = "\n//retraced-with mapping ";
constexpr std::string_view kSignatureLine = "\n//signature-v1 ";
constexpr std::string_view kRawLine = "\n//as-received\n";

}  // namespace

std::string RetraceBlock(const retrace::Mapping& mapping, std::string_view block) {
  // Monkey writes each line of the trace as a comment; the messages name the exception too.
  const retrace::StackStyle style{"// ", {"Short Msg: ", "Long Msg: "}};
  return retrace::RetraceStack(mapping, block, style).text;
}

std::string StoredRetraced(std::string_view retraced, std::string_view raw,
                           const RetraceNote& note) {
  std::string out(retraced);
  // The marker starts with a newline of its own, so the block's last one is dropped here and
  // ParseRetraced gets it back from the marker.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  out += kMarker;
  out += std::to_string(note.version_code) + " " + note.sha256;
  out += kSignatureLine;
  out += note.signature_v1;
  out += kRawLine;
  out += raw;
  return out;
}

StoredText ParseRetraced(std::string_view stored) {
  // Each early return below hands back the whole text with no note.
  StoredText out{stored, std::nullopt, {}};
  const std::size_t at = stored.find(kMarker);
  if (at == std::string_view::npos) return out;
  std::string_view rest = stored.substr(at + kMarker.size());
  const std::size_t sig = rest.find(kSignatureLine);
  const std::size_t raw = rest.find(kRawLine);
  if (sig == std::string_view::npos || raw == std::string_view::npos || raw < sig) return out;
  const std::string_view mapping = rest.substr(0, sig);
  // For "7 ab12" the blank is at 1, giving version code 7 and hash "ab12"; "3 " gives 3 and an
  // empty hash.
  const std::size_t blank = mapping.find(' ');
  RetraceNote note;
  if (blank == std::string_view::npos ||
      std::from_chars(mapping.data(), mapping.data() + blank, note.version_code).ec !=
          std::errc()) {
    return out;
  }
  note.sha256 = std::string(mapping.substr(blank + 1));
  note.signature_v1 =
      std::string(rest.substr(sig + kSignatureLine.size(), raw - sig - kSignatureLine.size()));
  // The extra byte is the marker's newline, which ends the block's last line.
  out.text = stored.substr(0, at + 1);
  out.note = std::move(note);
  out.raw = rest.substr(raw + kRawLine.size());
  return out;
}

ShownText ShowStored(std::string_view stored) {
  ShownText out;
  const auto parsed = ParseRetraced(stored);
  out.text = std::string(parsed.text);
  if (parsed.note && !parsed.note->sha256.empty()) {
    out.mapping.emplace(parsed.note->version_code, parsed.note->sha256);
    out.raw_text = std::string(parsed.raw);
  }
  out.obfuscated = !out.mapping && retrace::LooksObfuscated(out.text);
  return out;
}

}  // namespace crashes
