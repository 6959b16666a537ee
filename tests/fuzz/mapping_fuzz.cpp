// The mapping parser on arbitrary text, and the stack retrace over what it parsed: a refusal
// names a line of the input, a parsed file's index stays in proportion to it, and retracing a
// stack (the input after its first NUL byte) never fails and counts no more than it holds. The
// streaming check, fed in pieces that cut lines anywhere, gives the parser's verdict.
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/retrace/mapping.hpp"
#include "platform/retrace/stack.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  std::string_view input = fuzz::AsText(data, size);
  const std::string_view mapping_text = fuzz::TakeUntil(input, '\0');
  const std::string_view stack = input;
  const auto lines =
      static_cast<std::size_t>(std::count(mapping_text.begin(), mapping_text.end(), '\n')) + 1;

  auto mapping = retrace::Mapping::Parse(std::string(mapping_text));
  {
    retrace::MappingCheck check;
    const std::size_t piece = 1 + size % 13;
    core::Error why;
    for (std::size_t at = 0; at < mapping_text.size() && !why; at += piece) {
      why = check.Feed(mapping_text.substr(at, piece));
    }
    if (!why) why = check.Finish();
    fuzz::Check(why.Text() == (mapping ? std::string() : mapping.error().Text()),
                "the streaming check and the parser disagree");
  }
  if (!mapping) {
    const std::string& why = mapping.error().Text();
    if (why != "no class mapping in the file") {
      fuzz::Check(why.starts_with("line "), "a refusal without its line");
      const std::size_t number = std::stoul(why.substr(5));
      fuzz::Check(number >= 1 && number <= lines, "a refusal names a line the input does not have");
    }
    return 0;
  }
  fuzz::Check(mapping->ClassCount() + mapping->MethodCount() + mapping->FieldCount() <= lines,
              "more records than lines");
  fuzz::Check(mapping->MemoryBytes() <= 64 * mapping_text.size() + 4096, "index out of proportion");
  const auto again = retrace::Mapping::Parse(std::string(mapping_text));
  fuzz::Check(again && again->MethodCount() == mapping->MethodCount(), "parse is not stable");

  const auto result = retrace::RetraceStack(*mapping, stack, {"// ", {"Long Msg: "}});
  const auto frames = static_cast<std::size_t>(std::count(stack.begin(), stack.end(), '\n')) + 1;
  fuzz::Check(result.frames_retraced <= frames, "more frames retraced than lines");
  fuzz::Check(result.frames_ambiguous <= result.frames_retraced, "more ambiguous than retraced");
  return 0;
}
