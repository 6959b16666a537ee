/*
 * Decodes what HTML forms send: query strings, header values with parameters, and multipart
 * bodies. ReadBodyForm picks the decoder by content type and gives back no values when the body
 * cannot be read. Multipart bodies stream through Window, which holds only the part not yet dealt
 * with, while MultipartParser looks for boundaries in it and passes content on through Emit. A
 * single byte budget, shared by headers, names and kept values, limits what one form may take;
 * content of file parts goes to the caller's sink or is dropped, and is not charged.
 */
#include "platform/web/form.hpp"

#include <algorithm>
#include <memory>

#include "platform/text/ascii.hpp"
#include "platform/text/escape.hpp"
#include "platform/web/mode.hpp"

namespace web {
namespace {

// Characters allowed in an unquoted MIME token. Parsing stops at the first other one, so
// boundary=a:b gives just "a", while the quoted form keeps the colon.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

void Values::Add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
}

// Repeated keys are all kept in order of arrival, and the earliest one wins here.
std::optional<std::string> Values::First(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  return text::PercentDecode(s, true);
}
std::optional<std::string> PathUnescape(std::string_view s) {
  return text::PercentDecode(s, false);
}

// Splits at '&', then at the first '='. From "a=1&&b&c=x=y" come a with "1", b with an empty value
// and c with "x=y". A pair that holds a semicolon or does not decode is left out whole, and the
// others still count.
Values ParseQuery(std::string_view raw) {
  Values values;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    values.Add(std::move(*k), std::move(*v));
  }
  return values;
}

std::optional<std::string> MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType result;
  std::size_t semi = value.find(';');
  std::string_view type = text::TrimBlanks(value.substr(0, semi));
  if (type.empty()) return std::nullopt;
  std::size_t slash = type.find('/');
  for (std::size_t i = 0; i < type.size(); ++i) {
    // A second slash fails here, as '/' is not a token character and only the first one is let
    // through.
    if (i != slash && !IsTokenChar(type[i])) return std::nullopt;
  }
  // Content-Disposition types ("form-data") have no slash; media types need both halves.
  if (slash != std::string_view::npos && (slash == 0 || slash + 1 == type.size())) {
    return std::nullopt;
  }
  result.type = text::ToLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!rest.empty()) {
    rest = text::TrimBlanks(rest);
    // Anything but a semicolon after a parameter ends the parsing; what was read so far still
    // counts.
    if (rest.empty() || rest.front() != ';') break;
    rest.remove_prefix(1);
    rest = text::TrimBlanks(rest);
    std::size_t n = 0;
    while (n < rest.size() && IsTokenChar(rest[n])) ++n;
    std::string name = text::ToLower(rest.substr(0, n));
    rest.remove_prefix(n);
    rest = text::TrimBlanks(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      // A malformed parameter: skip to the next one.
      std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
      continue;
    }
    rest.remove_prefix(1);
    rest = text::TrimBlanks(rest);
    std::string param_value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" in quotes yields a"b. At the
        // very end of the input it stands for itself.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          param_value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          param_value += rest[i];
        }
      }
      // Without its closing quote the value has no known end, so this parameter is dropped and
      // parsing stops.
      if (!closed) break;
      rest.remove_prefix(i);
    } else {
      std::size_t m = 0;
      while (m < rest.size() && IsTokenChar(rest[m])) ++m;
      param_value = std::string(rest.substr(0, m));
      rest.remove_prefix(m);
    }
    // The first of several parameters with the same name is kept.
    if (!result.Param(name)) result.params.emplace_back(std::move(name), std::move(param_value));
  }
  return result;
}

namespace {

// Reads the body through a window that is refilled as the parser moves on; bytes before the
// read position are dropped so that memory stays bounded whatever the body holds.
class Window {
 public:
  explicit Window(const BodySource& source) : source_(source) {}

  /// Makes at least `n` bytes available past the position unless the body ends first.
  core::Error Want(std::size_t n) {
    // One read may bring less than asked for, so this repeats. At the end of the body it returns
    // without an error and with fewer bytes, which is why callers check the size or Eof
    // afterwards.
    while (Available() < n && !eof_) {
      // Moving the rest to the front only when at least half of the window is used up keeps the
      // total copying in proportion to the body's size.
      if (pos_ > 0 && pos_ >= data_.size() / 2) {
        data_.erase(0, pos_);
        pos_ = 0;
      }
      // Reads go to a fixed scratch buffer: growing the window by a whole read first would
      // zero-fill kChunk bytes for each read, however few bytes it brings.
      if (scratch_ == nullptr) scratch_ = std::make_unique<char[]>(kChunk);
      auto got = source_(scratch_.get(), kChunk);
      if (!got) return got.error();
      data_.append(scratch_.get(), *got);
      if (*got == 0) eof_ = true;
    }
    return {};
  }
  std::size_t Available() const { return data_.size() - pos_; }
  // The view points into data_. Want and Prepend may move those bytes, so a new view is needed
  // after either; Skip leaves an old one valid.
  std::string_view View() const { return std::string_view(data_).substr(pos_); }
  // n must not exceed Available(), or the subtraction there wraps around.
  void Skip(std::size_t n) { pos_ += n; }
  bool Eof() const { return eof_; }
  /// Starts the window with bytes that are not part of the body.
  void Prepend(std::string_view bytes) { data_.insert(pos_, bytes); }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // Only a reference, so the source must outlive the window.
  const BodySource& source_;
  std::unique_ptr<char[]> scratch_;
  std::string data_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

const core::Error& TooLarge() {
  static const core::Error kError = core::Error::Of("multipart: message too large");
  return kError;
}
const core::Error& UnexpectedEof() {
  static const core::Error kError =
      core::Error::Of("multipart: unexpected EOF", core::ErrorKind::kUnexpectedEof);
  return kError;
}

class MultipartParser {
 public:
  MultipartParser(const BodySource& source, std::string_view boundary, std::size_t budget,
                  const FileSink* files)
      : window_(source),
        delimiter_("\r\n--" + std::string(boundary)),
        budget_(budget),
        files_(files) {
    // The first boundary may open the body; a virtual line break makes it look like the rest.
    window_.Prepend("\r\n");
  }

  core::Result<Values> Run() {
    Values values;
    // The preamble is content of no part.
    auto first = NextDelimiter(nullptr);
    // A body that ends before its first boundary has no part at all, and gets a message of its
    // own.
    if (!first) {
      return core::Error::Of(first.error().Kind() == core::ErrorKind::kUnexpectedEof
                                 ? "multipart: NextPart: EOF"
                                 : first.error().Text());
    }
    bool final = *first;
    while (!final) {
      auto headers = ReadHeaders();
      if (!headers) return headers.error();
      std::string name;
      bool is_file = false;
      for (const auto& [key, value] : *headers) {
        if (key != "content-disposition") continue;
        auto disposition = ParseMediaType(value);
        if (disposition && disposition->type == "form-data") {
          name = disposition->Param("name").value_or("");
          // A file name that is present but empty does not make a file, so such a part is kept as
          // an ordinary value.
          is_file = !disposition->Param("filename").value_or("").empty() ||
                    !disposition->Param("filename*").value_or("").empty();
        }
        // Only the first Content-Disposition header of a part counts.
        break;
      }
      std::string content;
      // A part goes one of three ways: a named value is collected in content, a named file goes to
      // files_, and the rest is read and dropped. An empty file_name_ is what tells Emit to drop.
      bool keep = !name.empty() && !is_file;
      file_name_ = is_file && files_ != nullptr ? name : std::string();
      auto end = NextDelimiter(keep ? &content : nullptr);
      file_name_.clear();
      if (!end) return end.error();
      final = *end;
      if (keep) {
        // The content was already charged by Emit while it was read; the name is charged here.
        if (name.size() > budget_) return TooLarge();
        budget_ -= name.size();
        values.Add(std::move(name), std::move(content));
      }
    }
    return values;
  }

 private:
  // Reads up to and past the next boundary line, appending the content before it to `sink`
  // (or dropping it). True when that boundary was the closing one.
  core::Result<bool> NextDelimiter(std::string* sink) {
    const std::size_t dlen = delimiter_.size();
    for (;;) {
      if (auto err = window_.Want(dlen + 4)) return err;
      std::string_view view = window_.View();
      std::size_t at = view.find(delimiter_);
      if (at == std::string_view::npos) {
        if (window_.Eof()) return UnexpectedEof();
        // The end of the window may hold the start of a delimiter. With a delimiter of 10 bytes
        // and 100 bytes in view, 91 can go out and the last 9 stay for the next round.
        std::size_t safe = view.size() >= dlen ? view.size() - dlen + 1 : 0;
        if (auto err = Emit(sink, view.substr(0, safe))) return err;
        window_.Skip(safe);
        if (auto err = window_.Want(window_.Available() + 1)) return err;
        continue;
      }
      if (auto err = Emit(sink, view.substr(0, at))) return err;
      // The delimiter now starts the window and stays there until it is judged, so i counts from
      // its first byte.
      window_.Skip(at);
      // Decide whether the delimiter ends a line: "--" closes, blanks then CRLF opens a part.
      std::size_t i = dlen;
      for (;;) {
        if (auto err = window_.Want(i + 2)) return err;
        view = window_.View();
        if (view.size() < i + 2) return UnexpectedEof();
        // The closing dashes must follow the boundary directly; after a blank they no longer
        // count.
        if (i == dlen && view[i] == '-' && view[i + 1] == '-') {
          window_.Skip(i + 2);
          return true;
        }
        if (view[i] == ' ' || view[i] == '\t') {
          // The whole padding stays in the window while it is scanned, so its length has to be
          // limited.
          if (++i - dlen > kMaxPadding) return core::Error::Of("multipart: boundary line too long");
          continue;
        }
        break;
      }
      if (view[i] == '\r' && view[i + 1] == '\n') {
        window_.Skip(i + 2);
        return false;
      }
      // Not a boundary after all: its first byte is content.
      if (auto err = Emit(sink, view.substr(0, 1))) return err;
      // With boundary "abc", the line "--abcd" ends up here. Only one byte is given up, so that a
      // real delimiter starting within the rest is still found.
      window_.Skip(1);
    }
  }

  // Passes on a piece of content: to the string if there is one, otherwise to the file sink or
  // nowhere. Only bytes kept in the string are charged. Empty pieces are not passed on, so the
  // sink is never called for an empty file.
  core::Error Emit(std::string* sink, std::string_view bytes) {
    if (bytes.empty()) return {};
    if (sink == nullptr) return file_name_.empty() ? core::Error{} : (*files_)(file_name_, bytes);
    if (bytes.size() > budget_) return TooLarge();
    budget_ -= bytes.size();
    sink->append(bytes);
    return {};
  }

  core::Result<std::vector<std::pair<std::string, std::string>>> ReadHeaders() {
    std::vector<std::pair<std::string, std::string>> headers;
    for (;;) {
      std::size_t eol = std::string_view::npos;
      // Doubling the wanted size keeps the number of repeated searches small when a line is long.
      for (std::size_t want = 256;; want *= 2) {
        if (auto err = window_.Want(want)) return err;
        eol = window_.View().find("\r\n");
        if (eol != std::string_view::npos) break;
        if (window_.Eof()) return UnexpectedEof();
        // A line that has outgrown the budget before its end is found can only fail, so no more of
        // it is read.
        if (window_.Available() > budget_) return TooLarge();
      }
      std::string_view line = window_.View().substr(0, eol);
      // The line break is charged too: "Content-Type: text/plain" costs 24 + 2 = 26 bytes. Even
      // headers that are ignored later use up the budget.
      if (line.size() + 2 > budget_) return TooLarge();
      budget_ -= line.size() + 2;
      if (line.empty()) {
        window_.Skip(2);
        return headers;
      }
      // A line that starts with a blank continues the header before it, joined by a single space.
      if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().second += ' ';
        headers.back().second += text::TrimBlanks(line);
      } else {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
          return core::Error::Of("multipart: malformed MIME header line: " + std::string(line));
        }
        headers.emplace_back(text::ToLower(text::TrimBlanks(line.substr(0, colon))),
                             std::string(text::TrimBlanks(line.substr(colon + 1))));
      }
      // The line is a view into the window, so it is passed over only after its text has been
      // copied.
      window_.Skip(eol + 2);
    }
  }

  // Blanks allowed after a boundary before its line break.
  static constexpr std::size_t kMaxPadding = 4096;

  Window window_;
  std::string delimiter_;
  std::size_t budget_;
  const FileSink* files_;
  std::string file_name_;  // the form name of the file part being read for files_
};

}  // namespace

core::Result<Values> ReadMultipartForm(const BodySource& source, std::string_view boundary,
                                       std::size_t max_value_bytes) {
  // Without a sink, the content of file parts is read and dropped.
  return MultipartParser(source, boundary, max_value_bytes, nullptr).Run();
}

core::Result<Values> ReadMultipartForm(const BodySource& source, std::string_view boundary,
                                       std::size_t max_value_bytes, const FileSink& files) {
  return MultipartParser(source, boundary, max_value_bytes, &files).Run();
}

// Gives the form's values, or none for another content type, a failed read, a malformed multipart
// body or too much data. Values read before a failure are not returned, so callers cannot tell a
// bad form from an empty one.
Values ReadBodyForm(std::string_view content_type, const BodySource& source) {
  auto media = ParseMediaType(content_type);
  if (!media) return {};
  if (media->type == "application/x-www-form-urlencoded") {
    std::string body;
    char buf[64 * 1024];
    for (;;) {
      auto got = source(buf, sizeof buf);
      if (!got) return {};
      if (*got == 0) break;
      body.append(buf, *got);
      // Stop reading into memory as soon as the limit is passed; the rest is drained later.
      if (body.size() > kMaxFormBytes) return {};
    }
    return ParseQuery(body);
  }
  if (media->type == "multipart/form-data") {
    auto boundary = media->Param("boundary");
    core::Result<Values> form =
        boundary && !boundary->empty()
            ? ReadMultipartForm(source, *boundary, kMultipartMemory + kMaxFormBytes)
            : core::Result<Values>::Fail("no multipart boundary param in Content-Type");
    if (!form) {
      DebugPrint("error on parse multipart form array: " + form.error().Text());
      return {};
    }
    return std::move(*form);
  }
  return {};
}

}  // namespace web
