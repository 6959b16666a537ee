// The JSON writer. The whole input is written as one string; then it is read as a program of
// writer calls ('{' '}' '[' ']' containers, 's' a string of the next length byte's bytes,
// 'i' an integer of the next 8 bytes, 't' 'f' 'n' literals) inside a top-level array, with a
// key before each value in an object. The output must be strict JSON in valid UTF-8 that
// reads back to what was written, invalid bytes as U+FFFD.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/json_parse.hpp"

namespace {

using support::JsonValue;

// The wire format promises more than JSON: no raw controls, < > & or line separators.
void CheckWire(std::string_view out) {
  fuzz::Check(fuzz::IsValidUtf8(out), "output is not valid UTF-8");
  for (char c : out) {
    auto u = static_cast<unsigned char>(c);
    fuzz::Check(u >= 0x20 && c != '<' && c != '>' && c != '&', "unescaped byte in the output");
  }
  fuzz::Check(out.find("\xE2\x80\xA8") == std::string_view::npos &&
                  out.find("\xE2\x80\xA9") == std::string_view::npos,
              "unescaped line separator in the output");
}

bool Same(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.text != b.text || a.boolean != b.boolean ||
      a.elements.size() != b.elements.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!Same(a.elements[i], b.elements[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first ||
        !Same(a.members[i].second, b.members[i].second)) {
      return false;
    }
  }
  return true;
}

class Program {
 public:
  explicit Program(std::string_view code) : code_(code) {}

  // Runs the calls and builds the value they should read back as.
  JsonValue Run(json::Writer& w) {
    JsonValue root;
    root.kind = JsonValue::Kind::kArray;
    w.BeginArray();
    open_.push_back(&root);
    while (pos_ < code_.size()) {
      const char op = code_[pos_++];
      if ((op == '}' || op == ']') && open_.size() > 1) {
        const bool object = open_.back()->kind == JsonValue::Kind::kObject;
        if (object != (op == '}')) continue;
        object ? w.EndObject() : w.EndArray();
        open_.pop_back();
        continue;
      }
      JsonValue v;
      switch (op) {
        case '{':
        case '[':
          if (open_.size() >= 64) continue;
          v.kind = op == '{' ? JsonValue::Kind::kObject : JsonValue::Kind::kArray;
          break;
        case 's':
          v.kind = JsonValue::Kind::kString;
          break;
        case 'i':
          v.kind = JsonValue::Kind::kNumber;
          break;
        case 't':
        case 'f':
          v.kind = JsonValue::Kind::kBool;
          v.boolean = op == 't';
          break;
        case 'n':
          break;
        default:
          continue;
      }
      JsonValue* parent = open_.back();
      if (parent->kind == JsonValue::Kind::kObject) {
        const std::string_view key = Bytes();
        w.Key(key);
        parent->members.emplace_back(fuzz::ReplaceInvalidUtf8(key), JsonValue());
      }
      JsonValue* slot = nullptr;
      if (parent->kind == JsonValue::Kind::kObject) {
        slot = &parent->members.back().second;
      } else {
        parent->elements.emplace_back();
        slot = &parent->elements.back();
      }
      switch (v.kind) {
        case JsonValue::Kind::kObject:
          w.BeginObject();
          break;
        case JsonValue::Kind::kArray:
          w.BeginArray();
          break;
        case JsonValue::Kind::kString: {
          const std::string_view s = Bytes();
          w.String(s);
          v.text = fuzz::ReplaceInvalidUtf8(s);
          break;
        }
        case JsonValue::Kind::kNumber: {
          std::int64_t n = 0;
          const std::size_t take = std::min<std::size_t>(8, code_.size() - pos_);
          std::memcpy(&n, code_.data() + pos_, take);
          pos_ += take;
          w.Int(n);
          v.text = std::to_string(n);
          break;
        }
        case JsonValue::Kind::kBool:
          w.Bool(v.boolean);
          break;
        case JsonValue::Kind::kNull:
          w.Null();
          break;
      }
      *slot = std::move(v);
      // Only the innermost open container grows, so the addresses of the open ones hold.
      if (slot->kind == JsonValue::Kind::kObject || slot->kind == JsonValue::Kind::kArray) {
        open_.push_back(slot);
      }
    }
    while (open_.size() > 1) {
      open_.back()->kind == JsonValue::Kind::kObject ? w.EndObject() : w.EndArray();
      open_.pop_back();
    }
    w.EndArray();
    return root;
  }

 private:
  std::string_view Bytes() {
    if (pos_ >= code_.size()) return {};
    const auto length = static_cast<unsigned char>(code_[pos_++]);
    const std::size_t n = std::min<std::size_t>(length, code_.size() - pos_);
    std::string_view s = code_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  std::string_view code_;
  std::size_t pos_ = 0;
  std::vector<JsonValue*> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view input = fuzz::AsText(data, size);

  std::string literal;
  json::AppendString(literal, input);
  CheckWire(literal);
  const auto parsed = support::ParseJson(literal);
  fuzz::Check(parsed && parsed->kind == JsonValue::Kind::kString, "a string is not a JSON string");
  fuzz::Check(parsed->text == fuzz::ReplaceInvalidUtf8(input), "the string reads back otherwise");

  json::Writer writer;
  const JsonValue want = Program(input).Run(writer);
  CheckWire(writer.str());
  const auto document = support::ParseJson(writer.str());
  fuzz::Check(static_cast<bool>(document), "the writer's output is not JSON");
  fuzz::Check(Same(*document, want), "the writer's output reads back otherwise");
  return 0;
}
