// The crash block splitter, parser and signature on arbitrary monkey output: every block starts
// with its header, reads back as itself, parses, and has a well-formed signature.
#include <cstdint>
#include <string>

#include "crashes/block.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  const std::string_view text = fuzz::AsText(data, size);
  for (const auto& block : crashes::SplitBlocks(text)) {
    // The kind decides which header is expected, so a block with the right text but the wrong kind
    // fails too.
    fuzz::Check(block.text.starts_with(block.kind == crashes::Kind::kAnr ? "// NOT RESPONDING: "
                                                                         : "// CRASH: "),
                "a block does not start with its header");
    // One byte beyond the input is allowed: 10 bytes of input may give a block of 11.
    fuzz::Check(block.text.size() <= size + 1, "a block is longer than its input");
    // Exactly one block must come back: a second header left inside the text would split it in
    // two.
    const auto again = crashes::SplitBlocks(block.text);
    fuzz::Check(again.size() == 1 && again[0].text == block.text && again[0].kind == block.kind,
                "a block does not split back into itself");
    const auto problem = crashes::ParseBlock(block.text);
    fuzz::Check(problem.has_value(), "a block does not parse");
    fuzz::Check(problem->kind == block.kind, "the parsed kind differs from the block's");
    fuzz::Check(problem->process.size() <= block.text.size(), "process longer than the block");
    const std::string signature = crashes::Signature(*problem, "com.example.app");
    // The 19 characters are "v1-" and 16 lowercase hex digits. The search starts at index 3
    // because "v" and "-" are not hex digits.
    fuzz::Check(signature.size() == 19 && signature.starts_with("v1-") &&
                    signature.find_first_not_of("0123456789abcdef", 3) == std::string::npos,
                "malformed signature");
    // The block is parsed afresh instead of reusing `problem`, so both the parser and the
    // signature must give the same result twice.
    fuzz::Check(
        signature == crashes::Signature(*crashes::ParseBlock(block.text), "com.example.app"),
        "the signature is not stable");
  }
  return 0;
}
