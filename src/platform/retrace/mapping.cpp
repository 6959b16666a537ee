/*
 * Parses the text of a name mapping into sorted tables and expands printed stack frames through
 * them. Parser takes the text line by line and appends records that hold offsets into text_ or
 * pool_ instead of strings, so neither may change once parsing is done. Its Finish sorts members
 * and class indexes, which the binary searches of the lookups rely on. Retrace finds the class,
 * the member's groups and those whose range holds the line, and Expand turns each chosen group
 * into frames. MappingCheck applies the same line rules to a stream without keeping it.
 */
#include "platform/retrace/mapping.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>
#include <utility>

namespace retrace {
namespace {

// Member flags.
constexpr std::uint32_t kGroupStart = 1;  // the innermost entry of an inline group
constexpr std::uint32_t kHasRange = 2;
constexpr std::uint32_t kHasOriginalStart = 4;
// Set only when a second original number was given: ":10:12" sets both flags, ":10" the start
// alone.
constexpr std::uint32_t kHasOriginalEnd = 8;
constexpr std::uint32_t kSynthesized = 16;
constexpr std::uint32_t kOutline = 32;
// This flag and the next say that a side table has a record for the member, so that the search is
// skipped for all others.
constexpr std::uint32_t kHasRewrite = 64;
constexpr std::uint32_t kHasCallsite = 128;
// Class flags.
constexpr std::uint32_t kClassSynthesized = 1;

// Metadata of a later format version than the file declares is read as a plain comment.
constexpr int kVersionSynthesized = 1000;  // 1.0, as major * 1000 + minor
constexpr int kVersionRewrite = 2000;      // 2.0: rewriteFrame, outline, outlineCallsite

// MemberRecord keeps name lengths in 16 bits, so longer names must be refused before the casts.
constexpr std::size_t kMaxNameSize = std::numeric_limits<std::uint16_t>::max();
// Bounds the recursion of JsonReader::Value, so that deeply nested brackets cannot use up the
// stack.
constexpr std::size_t kMaxJsonDepth = 8;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsNameChar(char c) { return c != ' ' && c != '\t' && c != '\0'; }

// Blanks and null bytes are refused and anything else passes, so dots, "$" and "<init>" are plain
// names.
bool IsPlainName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsNameChar);
}

// The whole text must be one unsigned number: "12a" fails because the end is not reached, "-1"
// because no sign is read. Ten digits are the most a 32-bit value has; "4294967296" has ten but
// overflows and fails through ec.
std::optional<std::uint32_t> ParseNumber(std::string_view s) {
  std::uint32_t v = 0;
  if (s.empty() || s.size() > 10) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// --- The JSON of "# {...}" comments, read leniently as R8's own reader does: keys and strings
// in double or single quotes or bare, numbers, arrays and objects; nothing else.
struct Json {
  enum class Type { kString, kNumber, kArray, kObject } type = Type::kString;
  std::string text;               // a string or number's text
  std::vector<Json> items;        // an array's items, or an object's values
  std::vector<std::string> keys;  // an object's keys, one per item

  // With a repeated key the first one wins. On a value that is not an object, keys is empty and
  // the result is null. The pointer is good only as long as this Json stays unchanged.
  const Json* Get(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
};

// A recursive-descent reader for one text. i_ is the position shared by all methods; after a
// nullopt it stays where reading stopped, so a failure ends the whole document and a reader serves
// one text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  std::optional<Json> Document() {
    auto v = Value(0);
    Skip();
    // Anything left after the value makes the document invalid, so "{...} note" is no metadata.
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void Skip() {
    while (i_ < s_.size() && (IsBlank(s_[i_]) || s_[i_] == '\r')) ++i_;
  }

  // Reads a key or scalar. A quoted word may be empty and must be closed; a bare one needs at
  // least one character. Null therefore also covers a missing word, as in "[1,]".
  std::optional<std::string> Word() {
    Skip();
    if (i_ >= s_.size()) return std::nullopt;
    const char q = s_[i_];
    std::string out;
    if (q == '"' || q == '\'') {
      for (++i_; i_ < s_.size(); ++i_) {
        char c = s_[i_];
        if (c == q) {
          ++i_;
          return out;
        }
        if (c == '\\') {
          if (++i_ >= s_.size()) return std::nullopt;
          c = s_[i_];
          // Other escaped characters stand for themselves, so a backslash before a quote adds the
          // quote to the word instead of ending it.
          if (c == 'n')
            c = '\n';
          else if (c == 't')
            c = '\t';
          else if (c == 'u')
            return std::nullopt;  // no name in a mapping needs one
        }
        out += c;
      }
      return std::nullopt;
    }
    // A bare word ends before punctuation or a blank, which stays unread for the caller. A dot
    // does not end it, so 1.0 is one word.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ',' || c == ':' || c == '}' || c == ']' || c == '{' || c == '[' || IsBlank(c)) break;
      out += c;
      ++i_;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::optional<Json> Value(std::size_t depth) {
    Skip();
    // The outermost value has depth 0 and each container adds 1, so a value at depth 9 fails.
    if (i_ >= s_.size() || depth > kMaxJsonDepth) return std::nullopt;
    Json v;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      v.type = object ? Json::Type::kObject : Json::Type::kArray;
      ++i_;
      Skip();
      // An empty container is handled here because the loop below expects an item first.
      if (i_ < s_.size() && s_[i_] == close) {
        ++i_;
        return v;
      }
      for (;;) {
        if (object) {
          auto key = Word();
          Skip();
          if (!key || i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
          ++i_;
          auto item = Value(depth + 1);
          if (!item) return std::nullopt;
          v.keys.push_back(std::move(*key));
          v.items.push_back(std::move(*item));
        } else {
          auto item = Value(depth + 1);
          if (!item) return std::nullopt;
          v.items.push_back(std::move(*item));
        }
        Skip();
        if (i_ >= s_.size()) return std::nullopt;
        if (s_[i_] == close) {
          ++i_;
          return v;
        }
        if (s_[i_] != ',') return std::nullopt;
        ++i_;
      }
    }
    // Noted before Word takes the quotes away: a bare 2 is a number, while "2" in quotes stays a
    // string. A bare 2.0 is a string too, since ParseNumber takes no dot.
    const bool quoted = c == '"' || c == '\'';
    auto word = Word();
    if (!word) return std::nullopt;
    v.type = !quoted && ParseNumber(*word) ? Json::Type::kNumber : Json::Type::kString;
    v.text = std::move(*word);
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// "2.0" as 2000; nullopt for anything else.
std::optional<int> ParseVersion(std::string_view s) {
  const std::size_t dot = s.find('.');
  auto major = ParseNumber(s.substr(0, dot));
  // A version without a dot has minor 0, so "2" gives 2000 just as "2.0" does, and "2.1" gives
  // 2001.
  auto minor = dot == std::string_view::npos ? std::optional<std::uint32_t>(0)
                                             : ParseNumber(s.substr(dot + 1));
  // A minor above 999 would run into the thousands that carry the major.
  if (!major || !minor || *major > 1000 || *minor > 999) return std::nullopt;
  return static_cast<int>(*major * 1000 + *minor);
}

// "Ljava/lang/NullPointerException;" as "java.lang.NullPointerException".
std::optional<std::string> DescriptorClass(std::string_view d) {
  // Three characters are the shortest form, "La;". Primitive and array descriptors do not start
  // with "L" and give nullopt.
  if (d.size() < 3 || d.front() != 'L' || d.back() != ';') return std::nullopt;
  std::string out(d.substr(1, d.size() - 2));
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

// "name(ARG)" as ARG; nullopt when the text is not of that form.
std::optional<std::string_view> Call(std::string_view s, std::string_view name) {
  // The length check makes room for both parentheses. "removeInnerFrames(2)" gives "2", and
  // "throws()" gives an empty argument, which the callers then refuse.
  if (!s.starts_with(name) || s.size() < name.size() + 2 || s[name.size()] != '(' ||
      s.back() != ')') {
    return std::nullopt;
  }
  return s.substr(name.size() + 1, s.size() - name.size() - 2);
}

}  // namespace

// Builds a Mapping line by line.
class Parser {
 public:
  explicit Parser(Mapping& m) : m_(m) {}

  core::Error Run() {
    const std::string_view text = m_.text_;
    // Name offsets are 32 bits wide, so a larger text could not be addressed.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
      return core::Error::Of("the mapping is larger than 4 GiB");
    }
    std::size_t pos = 0;
    std::size_t number = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      // The last line may lack its newline; it then runs to the end of the text, and pos steps
      // past the end and stops the loop.
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (auto why = Line(line, pos)) {
        return core::Error::Of("line " + std::to_string(number) + ": " + why.Text());
      }
      pos = end + 1;
    }
    if (m_.classes_.empty()) return core::Error::Of("no class mapping in the file");
    Finish();
    return {};
  }

  // One line of a file checked as it streams: the mapping's text is that line alone, and of
  // the records only the last class and member stay (comments attach to them), their names
  // dropped since they point into lines gone.
  core::Error CheckLine(std::string_view line) {
    // Replacing the text makes offsets count from the start of this line, so memory use follows
    // the longest line, not the file.
    m_.text_.assign(line);
    const std::string_view text = m_.text_;
    core::Error why = Line(text, 0);
    // The last class must stay, since Line refuses a member line while there is no class.
    if (m_.classes_.size() > 1) m_.classes_.erase(m_.classes_.begin(), m_.classes_.end() - 1);
    if (m_.members_.size() > 1) m_.members_.erase(m_.members_.begin(), m_.members_.end() - 1);
    // MemberLine reads the previous member's name through text_, which will hold another line by
    // then; an old offset past its end would make substr throw. Zeros give an empty view, which
    // equals no valid name.
    for (auto& r : m_.members_) r.obfuscated_offset = r.obfuscated_size = 0;
    m_.pool_.clear();
    m_.rewrites_.clear();
    m_.callsites_.clear();
    m_.positions_.clear();
    return why;
  }

  bool AnyClass() const { return !m_.classes_.empty(); }

 private:
  // Tells what a following metadata comment belongs to; kNone makes class and member metadata have
  // no effect.
  enum class Last { kNone, kClass, kMember };

  core::Error Line(std::string_view line, std::size_t offset) {
    const std::string_view body = TrimBlanks(line);
    if (body.empty()) return {};
    if (body.front() == '#') {
      Comment(body.substr(1));
      return {};
    }
    // Indentation alone tells a member line from a class line. Comments were taken out before, so
    // they may be indented or come ahead of the first class.
    if (!IsBlank(line.front())) return ClassLine(line, offset);
    if (m_.classes_.empty()) return core::Error::Of("a member line before any class line");
    return MemberLine(body, offset + static_cast<std::size_t>(body.data() - line.data()));
  }

  // `part` must be a view into text_, since the offset is a difference of pointers. Text from
  // elsewhere goes through AddToPool.
  Mapping::Name NameAt(std::string_view part) const {
    return {static_cast<std::uint32_t>(part.data() - m_.text_.data()),
            static_cast<std::uint32_t>(part.size())};
  }

  // "original.Name -> obfuscated.Name:"
  core::Error ClassLine(std::string_view line, std::size_t) {
    line = TrimBlanks(line);
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string_view::npos || line.back() != ':') {
      return core::Error::Of("expected a class line \"original -> obfuscated:\"");
    }
    const std::string_view original = TrimBlanks(line.substr(0, arrow));
    // Skips the four characters of the arrow and leaves out the final colon: in "a.B -> c:" the
    // arrow is at 3 and the size is 9, so one character from 7 is taken, "c".
    const std::string_view obfuscated = TrimBlanks(line.substr(arrow + 4, line.size() - arrow - 5));
    if (!IsPlainName(original) || !IsPlainName(obfuscated)) {
      return core::Error::Of("a class name is empty or holds a blank");
    }
    Mapping::ClassRecord c;
    c.original = NameAt(original);
    c.obfuscated = NameAt(obfuscated);
    // The members that follow are appended here, so a class owns one unbroken run starting at this
    // index, counted by member_count.
    c.first_member = static_cast<std::uint32_t>(m_.members_.size());
    m_.classes_.push_back(c);
    last_ = Last::kClass;
    // Keeps an inline group from reaching back into the class before.
    previous_member_ = false;
    return {};
  }

  // "[a:b:]type name[(args)[:x[:y]]] -> obfuscated"
  core::Error MemberLine(std::string_view body, std::size_t) {
    const std::size_t arrow = body.rfind(" -> ");
    if (arrow == std::string_view::npos) {
      return core::Error::Of("expected a member line \"type name -> obfuscated\"");
    }
    const std::string_view obfuscated = TrimBlanks(body.substr(arrow + 4));
    std::string_view left = TrimBlanks(body.substr(0, arrow));
    if (!IsPlainName(obfuscated))
      return core::Error::Of("the obfuscated name is empty or holds a blank");

    Mapping::MemberRecord r;
    // The obfuscated line range: two numbers, each followed by a colon.
    if (!left.empty() && left.front() >= '0' && left.front() <= '9') {
      const std::size_t c1 = left.find(':');
      // In "1:3:void run():10:12 -> a" the colons are at 1 and 3, which gives the range 1 to 3 and
      // leaves "void run():10:12". A second colon is required, so "1:void run()" fails.
      const std::size_t c2 = c1 == std::string_view::npos ? c1 : left.find(':', c1 + 1);
      if (c2 == std::string_view::npos) return core::Error::Of("a line range without its end");
      auto start = ParseNumber(left.substr(0, c1));
      auto end = ParseNumber(left.substr(c1 + 1, c2 - c1 - 1));
      if (!start || !end) return core::Error::Of("a line range that is not two numbers");
      // Both ends belong to the range, so equal numbers are one line and allowed.
      if (*end < *start) return core::Error::Of("a line range that ends before it starts");
      r.obfuscated_start = *start;
      r.obfuscated_end = *end;
      r.flags |= kHasRange;
      left = left.substr(c2 + 1);
    }
    // The first blank parts the type from the name. The type is not stored.
    const std::size_t blank = left.find(' ');
    if (blank == std::string_view::npos || blank == 0) {
      return core::Error::Of("expected a type and a name before \" -> \"");
    }
    std::string_view name = TrimBlanks(left.substr(blank + 1));
    const std::size_t paren = name.find('(');
    if (paren == std::string_view::npos) {
      // Without parentheses it is a field, which has no code and so may carry no line range.
      if ((r.flags & kHasRange) || !IsPlainName(name))
        return core::Error::Of("a malformed field line");
      // Fields are only counted: a stack frame names a method, so no record is needed.
      ++m_.field_count_;
      last_ = Last::kNone;  // metadata on a field concerns no frame
      // A field line between two method lines also splits an inline group.
      previous_member_ = false;
      return {};
    }
    const std::size_t close = name.find(')', paren);
    if (close == std::string_view::npos) return core::Error::Of("a method without its \")\"");
    std::string_view after = name.substr(close + 1);
    name = name.substr(0, paren);
    if (!IsPlainName(name)) return core::Error::Of("a method name is empty");
    if (!after.empty()) {
      if (after.front() != ':') return core::Error::Of("unexpected text after a method's \")\"");
      after.remove_prefix(1);
      const std::size_t colon = after.find(':');
      // With no second colon the substring runs to the end, so ":10" gives the start alone.
      auto start = ParseNumber(after.substr(0, colon));
      if (!start) return core::Error::Of("an original line that is not a number");
      r.original_start = *start;
      r.flags |= kHasOriginalStart;
      if (colon != std::string_view::npos) {
        auto end = ParseNumber(after.substr(colon + 1));
        if (!end) return core::Error::Of("an original line that is not a number");
        r.original_end = *end;
        r.flags |= kHasOriginalEnd;
      }
    }
    if (name.size() > kMaxNameSize || obfuscated.size() > kMaxNameSize) {
      return core::Error::Of("a name longer than 65535 bytes");
    }
    r.original_offset = NameAt(name).offset;
    r.original_size = static_cast<std::uint16_t>(name.size());
    r.obfuscated_offset = NameAt(obfuscated).offset;
    r.obfuscated_size = static_cast<std::uint16_t>(obfuscated.size());

    // An inline group: consecutive method lines of one obfuscated name and one range.
    const bool continues =
        previous_member_ && (r.flags & kHasRange) && !m_.members_.empty() && [&] {
          // Only the entry just before is compared; as each entry matched its predecessor, the
          // whole group shares one name and range.
          const auto& p = m_.members_.back();
          return (p.flags & kHasRange) && p.obfuscated_start == r.obfuscated_start &&
                 p.obfuscated_end == r.obfuscated_end &&
                 std::string_view(m_.text_).substr(p.obfuscated_offset, p.obfuscated_size) ==
                     obfuscated;
        }();
    // A line without a range never continues a group, so methods listed without ranges stay
    // separate even when they share a printed name.
    if (!continues) r.flags |= kGroupStart;
    m_.members_.push_back(r);
    ++m_.classes_.back().member_count;
    last_ = Last::kMember;
    previous_member_ = true;
    return {};
  }

  // Takes text that is not in text_ as it stands, such as a JSON string with its escapes resolved.
  // The result is an offset, so it stays right when pool_ is reallocated.
  Mapping::Name AddToPool(std::string_view s) {
    Mapping::Name n{static_cast<std::uint32_t>(m_.pool_.size()),
                    static_cast<std::uint32_t>(s.size())};
    m_.pool_ += s;
    return n;
  }

  // A "#" comment: metadata when it holds a JSON object with a known id, else nothing.
  void Comment(std::string_view rest) {
    rest = TrimBlanks(rest);
    if (rest.empty() || rest.front() != '{') return;
    auto json = JsonReader(rest).Document();
    if (!json || json->type != Json::Type::kObject) return;
    const Json* id = json->Get("id");
    if (!id || id->type != Json::Type::kString) return;
    const std::string& kind = id->text;
    if (kind == "com.android.tools.r8.mapping") {
      const Json* v = json->Get("version");
      if (v) {
        // A version that cannot be read leaves the current one in force. Until a version is
        // declared it is 0, and metadata that needs one is ignored.
        if (auto parsed = ParseVersion(v->text)) version_ = *parsed;
      }
    } else if (kind == "sourceFile") {
      const Json* file = json->Get("fileName");
      // Applies only while the class line is the latest record line; after a member or field the
      // comment has no effect. No version is required for it.
      if (last_ == Last::kClass && file && file->type == Json::Type::kString &&
          !file->text.empty()) {
        m_.classes_.back().source_file = AddToPool(file->text);
      }
    } else if (kind == "com.android.tools.r8.synthesized") {
      if (version_ < kVersionSynthesized) return;
      if (last_ == Last::kClass) m_.classes_.back().flags |= kClassSynthesized;
      if (last_ == Last::kMember) m_.members_.back().flags |= kSynthesized;
    } else if (version_ < kVersionRewrite || last_ != Last::kMember) {
      return;
    } else if (kind == "com.android.tools.r8.outline") {
      m_.members_.back().flags |= kOutline;
    } else if (kind == "com.android.tools.r8.rewriteFrame") {
      RewriteFrame(*json);
    } else if (kind == "com.android.tools.r8.outlineCallsite") {
      OutlineCallsite(*json);
    }
  }

  // Every condition a throws(...) of one class, every action a removeInnerFrames(n); a rule
  // with anything else never applies.
  void RewriteFrame(const Json& json) {
    const Json* conditions = json.Get("conditions");
    const Json* actions = json.Get("actions");
    if (!conditions || !actions || conditions->type != Json::Type::kArray ||
        actions->type != Json::Type::kArray || actions->items.empty()) {
      return;
    }
    std::optional<std::string> thrown;
    // Conditions must all hold, and one exception has one class: two different classes can never
    // match, so such a rule is dropped, while a repeated class does no harm. No condition at all
    // leaves `thrown` unset, and the rule fits every exception.
    for (const auto& c : conditions->items) {
      auto arg = Call(c.text, "throws");
      auto cls = arg ? DescriptorClass(*arg) : std::nullopt;
      if (!cls || (thrown && *thrown != *cls)) return;
      thrown = std::move(cls);
    }
    std::uint32_t remove = 0;
    for (const auto& a : actions->items) {
      auto arg = Call(a.text, "removeInnerFrames");
      auto n = arg ? ParseNumber(*arg) : std::nullopt;
      if (!n || *n > 1000) return;
      // Actions add up: removing 1 and then 2 inner frames is kept as 3.
      remove += *n;
    }
    Mapping::Rewrite r;
    // The index is the place in file order; Finish translates it once the members are sorted.
    r.member = static_cast<std::uint32_t>(m_.members_.size() - 1);
    if (thrown) r.thrown = AddToPool(*thrown);
    r.remove_inner = remove;
    m_.rewrites_.push_back(r);
    m_.members_.back().flags |= kHasRewrite;
  }

  void OutlineCallsite(const Json& json) {
    const Json* positions = json.Get("positions");
    if (!positions || positions->type != Json::Type::kObject) return;
    Mapping::Callsite c;
    c.member = static_cast<std::uint32_t>(m_.members_.size() - 1);
    c.first_position = static_cast<std::uint32_t>(m_.positions_.size());
    for (std::size_t i = 0; i < positions->keys.size(); ++i) {
      auto from = ParseNumber(positions->keys[i]);
      auto to = ParseNumber(positions->items[i].text);
      // One unreadable pair is passed over and the rest of the table still counts.
      if (!from || !to) continue;
      m_.positions_.push_back(*from);
      m_.positions_.push_back(*to);
      ++c.position_count;
    }
    m_.callsites_.push_back(c);
    m_.members_.back().flags |= kHasCallsite;
  }

  // Sorts members within each class by obfuscated name (stable, so that inline groups stay
  // whole and in order), renumbers the side tables, and sorts the class lookups.
  void Finish() {
    const std::string_view text = m_.text_;
    auto obf = [&](const Mapping::MemberRecord& r) {
      return text.substr(r.obfuscated_offset, r.obfuscated_size);
    };
    // Indexes are sorted instead of the records, since the old place of each member is needed
    // below to renumber the side tables.
    std::vector<std::uint32_t> order(m_.members_.size());
    std::iota(order.begin(), order.end(), 0);
    for (const auto& c : m_.classes_) {
      auto first = order.begin() + c.first_member;
      std::stable_sort(first, first + c.member_count, [&](std::uint32_t a, std::uint32_t b) {
        return obf(m_.members_[a]) < obf(m_.members_[b]);
      });
    }
    const bool side_tables = !m_.rewrites_.empty() || !m_.callsites_.empty();
    std::vector<std::uint32_t> new_index;
    if (side_tables) new_index.resize(order.size());
    std::vector<Mapping::MemberRecord> sorted;
    sorted.reserve(order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
      sorted.push_back(m_.members_[order[i]]);
      // The inverse of `order`: for names c, a, b the order is 1, 2, 0, so a rule attached to
      // member 0 now belongs to member 2.
      if (side_tables) new_index[order[i]] = i;
    }
    m_.members_ = std::move(sorted);
    for (auto& r : m_.rewrites_) r.member = new_index[r.member];
    for (auto& c : m_.callsites_) c.member = new_index[c.member];
    // Sorted by member so that Expand can find a member's rules with a binary search; several
    // rules of one member end up side by side.
    std::stable_sort(m_.rewrites_.begin(), m_.rewrites_.end(),
                     [](const auto& a, const auto& b) { return a.member < b.member; });
    std::stable_sort(m_.callsites_.begin(), m_.callsites_.end(),
                     [](const auto& a, const auto& b) { return a.member < b.member; });

    auto sort_by = [&](std::vector<std::uint32_t>& index, auto name_of) {
      index.resize(m_.classes_.size());
      std::iota(index.begin(), index.end(), 0);
      // Being stable, it keeps classes of equal name in file order, and the lookups take the first
      // of them.
      std::stable_sort(index.begin(), index.end(), [&](std::uint32_t a, std::uint32_t b) {
        return name_of(m_.classes_[a]) < name_of(m_.classes_[b]);
      });
    };
    sort_by(m_.by_obfuscated_,
            [&](const Mapping::ClassRecord& c) { return m_.Text(c.obfuscated); });
    sort_by(m_.by_original_, [&](const Mapping::ClassRecord& c) { return m_.Text(c.original); });
    // MemoryBytes counts capacity, so spare room left over from growing would be charged as memory
    // of the mapping.
    m_.pool_.shrink_to_fit();
    m_.positions_.shrink_to_fit();
    m_.rewrites_.shrink_to_fit();
    m_.callsites_.shrink_to_fit();
    m_.classes_.shrink_to_fit();
  }

  Mapping& m_;
  Last last_ = Last::kNone;
  bool previous_member_ = false;
  int version_ = 0;
};

core::Result<Mapping> Mapping::Parse(std::string text) {
  Mapping m;
  m.text_ = std::move(text);
  // Each member takes a line of its own, so the number of lines is an upper bound and members_
  // does not move while parsing.
  m.members_.reserve(std::count(m.text_.begin(), m.text_.end(), '\n') + 1);
  Parser parser(m);
  if (auto error = parser.Run()) return error;
  return m;
}

namespace {
// A longer line is no mapping line (names stop at 65535 bytes).
constexpr std::size_t kMaxCheckedLine = 1u << 20;
}  // namespace

// The parser keeps a reference to the mapping, so the mapping must exist first, stay at its
// address and outlive every use of the parser.
MappingCheck::MappingCheck()
    : mapping_(new Mapping()), parser_(std::make_unique<Parser>(*mapping_)) {}

// Defined here because Parser is a complete type only in this source, and destroying parser_ needs
// that.
MappingCheck::~MappingCheck() = default;

core::Error MappingCheck::Line(std::string_view line) {
  ++number_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto why = parser_->CheckLine(line)) {
    failed_ = core::Error::Of("line " + std::to_string(number_) + ": " + why.Text());
  }
  // Remembered over the whole stream, since Finish must tell a file without classes from a good
  // one.
  any_class_ = any_class_ || parser_->AnyClass();
  return failed_;
}

// Takes chunks cut at any place: a line split between calls gathers in line_ and is checked once
// its newline arrives. After the first failure the input is ignored and the same error returned.
core::Error MappingCheck::Feed(std::string_view bytes) {
  while (!failed_ && !bytes.empty()) {
    const std::size_t eol = bytes.find('\n');
    const std::size_t take = eol == std::string_view::npos ? bytes.size() : eol;
    // Tested before appending, so line_ never grows past the limit, even on input without
    // newlines. The line has not been counted yet, hence number_ + 1 in the text.
    if (line_.size() + take > kMaxCheckedLine) {
      failed_ = core::Error::Of("line " + std::to_string(number_ + 1) + ": a line over 1 MiB");
      break;
    }
    line_.append(bytes.substr(0, take));
    if (eol == std::string_view::npos) break;
    bytes.remove_prefix(eol + 1);
    (void)Line(line_);  // kept in failed_
    line_.clear();
  }
  return failed_;
}

// Must follow the last Feed: it checks a final line that had no newline, and only then can the
// lack of any class be judged.
core::Error MappingCheck::Finish() {
  if (failed_) return failed_;
  if (!line_.empty() && Line(line_)) return failed_;
  line_.clear();
  if (!any_class_) failed_ = core::Error::Of("no class mapping in the file");
  return failed_;
}

const Mapping::ClassRecord* Mapping::FindByObfuscated(std::string_view name) const {
  auto it = std::lower_bound(
      by_obfuscated_.begin(), by_obfuscated_.end(), name,
      [&](std::uint32_t i, std::string_view n) { return Text(classes_[i].obfuscated) < n; });
  // lower_bound gives the first name not less than the wanted one, which may be a different name
  // or the end, so equality is tested here.
  if (it == by_obfuscated_.end() || Text(classes_[*it].obfuscated) != name) return nullptr;
  return &classes_[*it];
}

// Several classes may carry one original name, for example after a class was split; the first in
// the file is returned.
const Mapping::ClassRecord* Mapping::FindByOriginal(std::string_view name) const {
  auto it = std::lower_bound(
      by_original_.begin(), by_original_.end(), name,
      [&](std::uint32_t i, std::string_view n) { return Text(classes_[i].original) < n; });
  if (it == by_original_.end() || Text(classes_[*it].original) != name) return nullptr;
  return &classes_[*it];
}

std::optional<std::string_view> Mapping::OriginalClass(std::string_view obfuscated) const {
  const ClassRecord* c = FindByObfuscated(obfuscated);
  if (!c) return std::nullopt;
  // A view into text_, good only as long as this mapping lives.
  return Text(c->original);
}

std::size_t Mapping::MemoryBytes() const {
  return sizeof(*this) + text_.capacity() + pool_.capacity() +
         classes_.capacity() * sizeof(ClassRecord) +
         (by_obfuscated_.capacity() + by_original_.capacity() + positions_.capacity()) *
             sizeof(std::uint32_t) +
         members_.capacity() * sizeof(MemberRecord) + rewrites_.capacity() * sizeof(Rewrite) +
         callsites_.capacity() * sizeof(Callsite);
}

// The file a frame of `frame_class` came from: the mapping's sourceFile of that class; else
// the printed file when the frame is of the printed class and the file was not renamed; else
// the outermost class's simple name with ".java", as compilers name their files.
std::string Mapping::SourceFileOf(std::string_view frame_class, std::string_view printed_file,
                                  std::string_view printed_class_original) const {
  if (const ClassRecord* c = FindByOriginal(frame_class); c && c->source_file.size > 0) {
    // Pool text is used here since the name came from a JSON comment.
    return std::string(Pool(c->source_file));
  }
  // These two placeholders say nothing of the real file. The printed name also belongs only to the
  // printed class, not to a class whose method was inlined there.
  if (frame_class == printed_class_original && !printed_file.empty() &&
      printed_file != "SourceFile" && printed_file != "Unknown Source") {
    return std::string(printed_file);
  }
  // For "com.x.Outer$Inner" this leaves "Outer" and so "Outer.java". Without a package rfind gives
  // npos, and adding 1 wraps to 0, which keeps the whole name.
  std::string_view simple = frame_class.substr(frame_class.rfind('.') + 1);
  simple = simple.substr(0, simple.find('$'));
  return std::string(simple) + ".java";
}

// Turns the members [first, end) of one inline group into frames, innermost first. Without a line
// the frames carry none. The result may be empty when all frames are synthesized, which the caller
// has to expect.
Candidate Mapping::Expand(const ClassRecord& cls, std::uint32_t first, std::uint32_t end,
                          std::optional<std::uint32_t> line, std::string_view printed_file,
                          const FrameQuery& query, bool outer_synthesized) const {
  const std::string_view own_class = Text(cls.original);
  Candidate out;
  std::vector<bool> synthesized_frames;
  std::uint32_t remove_inner = 0;
  // Without a line only the outermost entry is sure: it is the method the code has.
  const std::uint32_t from = line ? first : end - 1;
  for (std::uint32_t i = from; i < end; ++i) {
    const MemberRecord& r = members_[i];
    std::string_view name(text_.data() + r.original_offset, r.original_size);
    std::string_view frame_class = own_class;
    // A method inlined from another class carries that class in its name: "com.x.Util.check"
    // becomes class "com.x.Util" and method "check". A name without a dot belongs to the class
    // itself.
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
      frame_class = name.substr(0, dot);
      name = name.substr(dot + 1);
    }
    // An entry counts as synthesized by its own mark, by its class's mark if it belongs to that
    // class, or, for the outermost entry, by a mark on another range of the same method.
    const bool synthesized = (r.flags & kSynthesized) ||
                             (frame_class == own_class && (cls.flags & kClassSynthesized)) ||
                             (i + 1 == end && outer_synthesized);
    Frame f;
    f.class_name = std::string(frame_class);
    f.method = std::string(name);
    f.source_file = SourceFileOf(frame_class, printed_file, own_class);
    if (line) {
      if (!(r.flags & kHasRange) || !(r.flags & kHasOriginalStart)) {
        // Nothing to translate with, so the printed line is kept.
        f.line = *line;
      } else if ((r.flags & kHasOriginalEnd) && r.original_end != r.original_start) {
        f.line = r.original_start + (*line - r.obfuscated_start);
      } else {
        f.line = r.original_start;
      }
    }
    out.frames.push_back(std::move(f));
    synthesized_frames.push_back(synthesized);
    // Rules depend on the exception, so they count only for the frame right below its header and
    // when its class is known.
    if ((r.flags & kHasRewrite) && query.top_of_section && !query.thrown.empty()) {
      auto it = std::lower_bound(rewrites_.begin(), rewrites_.end(), i,
                                 [](const Rewrite& w, std::uint32_t m) { return w.member < m; });
      for (; it != rewrites_.end() && it->member == i; ++it) {
        if (it->thrown.size == 0 || Pool(it->thrown) == query.thrown)
          remove_inner += it->remove_inner;
      }
    }
  }
  // A rule that would remove every frame is an error of the file's, and is not applied.
  const std::size_t skip = remove_inner < out.frames.size() ? remove_inner : 0;
  // Synthesized frames did not exist in the source; a frame that is nothing else goes whole.
  std::size_t kept = 0;
  for (std::size_t i = skip; i < out.frames.size(); ++i) {
    if (synthesized_frames[i]) continue;
    // Moves the kept frames forward in place. `kept` never passes i, so no frame is overwritten
    // before it was looked at, and the test avoids moving a frame onto itself.
    if (kept != i) out.frames[kept] = std::move(out.frames[i]);
    ++kept;
  }
  out.frames.resize(kept);
  return out;
}

// Translates one printed frame. An unknown class gives no candidates and known_class false; a
// known class gives one candidate per distinct reading, or the outline flag when the frame is that
// of an outline.
FrameResult Mapping::Retrace(const FrameQuery& query) const {
  FrameResult result;
  const ClassRecord* cls = FindByObfuscated(query.class_name);
  if (!cls) return result;
  result.known_class = true;
  auto obf = [&](const MemberRecord& r) {
    return std::string_view(text_.data() + r.obfuscated_offset, r.obfuscated_size);
  };
  const auto begin = members_.begin() + cls->first_member;
  const auto [lo, hi] = std::equal_range(
      begin, begin + cls->member_count, query.method, [&](const auto& a, const auto& b) {
        // equal_range compares in both directions, member with name and name with member, so the
        // type of the first argument decides which side is the record.
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string_view>) {
          return a < obf(b);
        } else {
          return obf(a) < b;
        }
      });
  const std::string_view own_class = Text(cls->original);
  if (lo == hi) {
    // A class without that member (or without members): the class renamed, the rest as printed.
    Frame f{std::string(own_class), std::string(query.method),
            SourceFileOf(own_class, query.source_file, own_class), query.line.value_or(0)};
    result.candidates.push_back({{std::move(f)}});
    return result;
  }
  // The groups of that name: [start, end) pairs of member indexes.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
  for (auto it = lo; it != hi; ++it) {
    const auto i = static_cast<std::uint32_t>(it - members_.begin());
    // Members are sorted by name with file order kept, so each group is an unbroken run. The test
    // for an empty list makes sure that back() has an element.
    if ((it->flags & kGroupStart) || groups.empty())
      groups.emplace_back(i, i + 1);
    else
      groups.back().second = i + 1;
  }
  auto contains = [&](std::pair<std::uint32_t, std::uint32_t> g, std::uint32_t l) {
    // The first entry speaks for the group, since all its entries share one range.
    const MemberRecord& r = members_[g.first];
    return (r.flags & kHasRange) && r.obfuscated_start <= l && l <= r.obfuscated_end;
  };
  std::optional<std::uint32_t> line = query.line;
  if (line && query.outline_position) {
    // The outline's position, through the call site's table, is this frame's real position.
    for (const auto& g : groups) {
      if (!contains(g, *line)) continue;
      for (std::uint32_t i = g.first; i < g.second; ++i) {
        if (!(members_[i].flags & kHasCallsite)) continue;
        auto it = std::lower_bound(callsites_.begin(), callsites_.end(), i,
                                   [](const Callsite& c, std::uint32_t m) { return c.member < m; });
        if (it == callsites_.end() || it->member != i) continue;
        for (std::uint32_t k = 0; k < it->position_count; ++k) {
          if (positions_[2 * (it->first_position + k)] == *query.outline_position) {
            line = positions_[2 * (it->first_position + k) + 1];
          }
        }
      }
      break;
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chosen;
  if (line) {
    for (const auto& g : groups) {
      // Several groups may hold the same line; each becomes a candidate, as the line alone cannot
      // tell them apart.
      if (contains(g, *line)) chosen.push_back(g);
    }
    if (chosen.empty()) {
      for (const auto& g : groups) {
        // Groups without a range are the second choice: they make no claim about lines, while the
        // others have just been ruled out.
        if (!(members_[g.first].flags & kHasRange)) chosen.push_back(g);
      }
    }
  }
  if (chosen.empty()) {
    // Every group of the name stays possible. With the line dropped, Expand gives just the
    // outermost method of each.
    chosen = groups;
    line.reset();  // no range holds the printed line: it says nothing of the original one
    if (query.line && std::all_of(groups.begin(), groups.end(), [&](const auto& g) {
          return !(members_[g.first].flags & kHasRange);
        })) {
      line = query.line;
    }
  }
  // Synthesized is said of a method: one range of it marked marks every range of it.
  auto outer_name = [&](std::pair<std::uint32_t, std::uint32_t> g) {
    // The last entry of a group is the outermost, the method that really holds the code.
    const MemberRecord& r = members_[g.second - 1];
    return std::string_view(text_.data() + r.original_offset, r.original_size);
  };
  auto outer_synthesized = [&](std::pair<std::uint32_t, std::uint32_t> g) {
    return std::any_of(groups.begin(), groups.end(), [&](const auto& other) {
      return (members_[other.second - 1].flags & kSynthesized) &&
             outer_name(other) == outer_name(g);
    });
  };
  for (const auto& g : chosen) {
    // An outline is shared code with no place in the source, so no frame is given. The printed
    // line goes back as outline_position, with which the frame of the call site can then be
    // translated.
    if (members_[g.second - 1].flags & kOutline) {
      result.outline = true;
      result.outline_position = query.line.value_or(0);
      result.candidates.clear();
      return result;
    }
    Candidate c =
        Expand(*cls, g.first, g.second, line, query.source_file, query, outer_synthesized(g));
    if (c.frames.empty()) continue;
    // Different ranges of one method often give equal frames, above all without a line; only the
    // first is kept, so the order of the file is preserved.
    if (std::find(result.candidates.begin(), result.candidates.end(), c) ==
        result.candidates.end()) {
      result.candidates.push_back(std::move(c));
    }
  }
  return result;
}

}  // namespace retrace
