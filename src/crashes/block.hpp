#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashes {

/// What monkey reported: an application crash (Java or native) or an ANR.
enum class Kind { kCrash, kAnr };

/// "crash" or "anr".
std::string_view KindName(Kind kind);
/// The kind named by "crash" or "anr"; nullopt for any other text.
std::optional<Kind> KindOf(std::string_view name);

/// One block cut out of monkey's output: its lines as printed (line ends normalised to "\n").
struct Block {
  Kind kind = Kind::kCrash;
  std::string text;
};

/// The crash and ANR blocks of a stretch of monkey output, in order. A crash block runs from its
/// "// CRASH:" line through the following "//" lines; an ANR block from "// NOT RESPONDING:"
/// through the report and monkey's sections after it. Either ends at the next block, at a line
/// of monkey's own (events, "** Monkey", "// Monkey ..."), or at the end of the text.
std::vector<Block> SplitBlocks(std::string_view output);

/// What a block says, read without judging it. Absent parts stay empty.
struct Problem {
  Kind kind = Kind::kCrash;
  bool native = false;
  std::string process;
  std::int64_t pid = 0;
  /// The innermost cause's class (Java), the signal name (native) or "ANR".
  std::string exception;
  /// The "Long Msg" (else the "Short Msg"), or the ANR's reason.
  std::string title;
  /// ANR only: the component in "ANR in <process> (<component>)".
  std::string activity;
  /// The frames of the innermost cause as "class.method" (Java, normalised), or the backtrace as
  /// "library!function" (native), top first; ANR: none.
  std::vector<std::string> frames;
};

/// Reads the first block of the text (as SplitBlocks cuts it). Nullopt when the text holds no
/// block header; a cut-off block still gives what it has.
std::optional<Problem> ParseBlock(std::string_view text);

/// The version of the grouping rule, written in front of every signature.
inline constexpr std::string_view kSignatureVersion = "v1";

/// The grouping key of a problem for an app package: Java: the exception class and up to five
/// frames, the package's own first (else the top five); native: the signal and up to five frames
/// without the C library's abort/raise; ANR: the reason without digits and hex runs, and the
/// activity. The message is never part of it.
std::string SignatureKey(const Problem& p, std::string_view package);

/// "v1-" and the first 16 hex digits of SHA-256 over kind, process and key (one per line).
std::string Signature(const Problem& p, std::string_view package);

/// The version of the grouping rule that looks past the package name.
inline constexpr std::string_view kSignatureVersion2 = "v2";

/// The v2 grouping key: as SignatureKey, except that a Java problem without frames of the
/// package keys on its frames outside the platform's namespaces (android., androidx.,
/// com.android., java., javax., kotlin., kotlinx., dalvik., libcore., sun.,
/// com.google.android., org.apache.http., de.robv.android.xposed.) before falling back to
/// the top five.
std::string SignatureKeyV2(const Problem& p, std::string_view package);

/// "v2-" and the first 16 hex digits of SHA-256 over kind, process and the v2 key.
std::string SignatureV2(const Problem& p, std::string_view package);

/// Frame normalisation: "$$Lambda..." and "$$ExternalSynthetic..." class parts and the numbers
/// of "lambda$f$0" / "f$lambda$0" / "f$lambda-0" methods dropped. For tests and the key.
std::string NormaliseJavaFrame(std::string_view frame);

}  // namespace crashes
