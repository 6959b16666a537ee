#include "crashes/block.hpp"

#include <array>
#include <charconv>

#include "platform/crypto/crypto.hpp"
#include "platform/text/ascii.hpp"

namespace crashes {
namespace {

constexpr std::string_view kCrashHeader = "// CRASH: ";
constexpr std::string_view kAnrHeader = "// NOT RESPONDING: ";
// Frames below this depth don't separate two problems. Changing the number changes the signatures
// of reports with longer stacks.
constexpr std::size_t kKeyFrames = 5;

using text::IsAlnum;
using text::IsDigit;
using text::IsHexDigit;

// Blanks and tabs off both ends, and carriage returns off the end.
std::string_view Trim(std::string_view s) { return text::Trim(s, " \t", " \t\r"); }

// Lines monkey prints about its own run; any of them ends a block.
bool IsMonkeyOwn(std::string_view line) {
  // The "//" entries matter most for a crash block, whose own lines start the same way: without
  // them "// Monkey finished" would be taken as part of the report.
  static constexpr std::array<std::string_view, 9> kPrefixes = {":",
                                                                "** ",
                                                                "Events injected:",
                                                                "## ",
                                                                "// Monkey",
                                                                "// activityResuming",
                                                                "// activityStarting",
                                                                "// Injection Failed",
                                                                "// Seeded"};
  for (const auto prefix : kPrefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// "// procrank status was 0": the end of one of the sections monkey adds after an ANR.
bool IsSectionStatus(std::string_view line) {
  if (!line.starts_with("//")) return false;
  const std::size_t at = line.find(" status was ");
  if (at == std::string_view::npos) return false;
  // 12 is the length of " status was ". What follows must be a whole number, with a minus sign
  // allowed, so that other text with these words does not count as a section's end.
  std::string_view rest = Trim(line.substr(at + 12));
  if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (const char c : rest) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The text after "//" and one blank.
std::string_view Unprefixed(std::string_view line) {
  // Only one blank goes, so deeper indentation survives until a reader trims it.
  if (line.starts_with("//")) line.remove_prefix(2);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

// "com.example.app (pid 4242)" into process and pid.
void ReadProcess(std::string_view rest, Problem& p) {
  rest = Trim(rest);
  const std::size_t open = rest.rfind(" (pid ");
  if (open != std::string_view::npos && rest.ends_with(")")) {
    // 6 is the length of " (pid ", and 7 also takes off the closing bracket. In "app (pid 42)"
    // `open` is 3 and the size 12, so two characters from position 9 are read: "42".
    const std::string_view digits = rest.substr(open + 6, rest.size() - open - 7);
    std::int64_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The number must fill the brackets. std::from_chars accepts a minus sign, which the last test
    // refuses. On any failure pid stays 0 and the whole text becomes the process name.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        IsDigit(digits.front())) {
      p.pid = pid;
      rest = rest.substr(0, open);
    }
  }
  p.process = std::string(Trim(rest));
}

// "java.lang.IllegalStateException: text" gives the class; a line with a blank before any colon
// is no exception line.
std::string ExceptionClass(std::string_view line) {
  const std::size_t colon = line.find(':');
  std::string_view cls = Trim(line.substr(0, colon));
  if (cls.empty() || cls.find(' ') != std::string_view::npos) return {};
  return std::string(cls);
}

// One exception of the cause chain with the frames listed under it.
struct Section {
  std::string exception;
  std::vector<std::string> frames;
};

// Collects one section per exception and keeps the last, the innermost cause. The wrappers above
// it and their frames are dropped.
void ParseJava(const std::vector<std::string_view>& stack, std::string_view short_msg, Problem& p) {
  std::vector<Section> causes;  // the first line's exception, then each "Caused by:"
  bool in_suppressed = false;
  for (const auto raw : stack) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.starts_with("...")) continue;
    if (line.starts_with("at ")) {
      // Frames need an exception line before them, and those of a suppressed exception belong to
      // no cause in the chain.
      if (!causes.empty() && !in_suppressed) {
        std::string_view frame = Trim(line.substr(3));
        // Cuts the file and line, so "a.B.c(B.java:12)" gives "a.B.c" and an edit that moves lines
        // leaves the frame unchanged.
        frame = frame.substr(0, frame.find('('));
        causes.back().frames.push_back(NormaliseJavaFrame(Trim(frame)));
      }
    } else if (line.starts_with("Caused by: ")) {
      in_suppressed = false;
      causes.push_back({ExceptionClass(line.substr(11)), {}});
    } else if (line.starts_with("Suppressed: ")) {
      in_suppressed = true;
    } else if (causes.empty()) {
      // Reached only until the first section exists. Later lines of unknown form, such as the rest
      // of a message that spans lines, are skipped.
      std::string cls = ExceptionClass(line);
      if (!cls.empty()) causes.push_back({std::move(cls), {}});
    }
  }
  // Without a readable class in the last section the short message supplies it, while frames
  // already found are kept. This serves reports cut off before the stack.
  if (causes.empty() || causes.back().exception.empty()) {
    p.exception = std::string(ExceptionClass(short_msg));
    if (!causes.empty()) p.frames = std::move(causes.back().frames);
    return;
  }
  p.exception = std::move(causes.back().exception);
  p.frames = std::move(causes.back().frames);
}

// "#00 pc 000000000004a6f8  /data/app/.../lib/arm64/libgame.so (Renderer::draw()+24) (BuildId: x)"
// gives "libgame.so!Renderer::draw()"; nullopt for a line of another form.
std::optional<std::string> NativeFrame(std::string_view line) {
  if (!line.starts_with('#')) return std::nullopt;
  const std::size_t at = line.find(" pc ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = Trim(line.substr(at + 4));
  // With nothing after the address find gives npos, and substr throws for a start past the end;
  // std::min turns that case into an empty rest.
  rest = Trim(rest.substr(std::min(rest.find(' '), rest.size())));  // past the address
  std::size_t open = rest.find(" (");
  const std::string_view path = Trim(rest.substr(0, open));
  std::string_view function;
  while (open != std::string_view::npos) {
    // The group from its "(" to the ")" that balances it: a function's own parentheses
    // ("draw(int)+24") stay inside.
    std::size_t i = open + 2;
    int depth = 1;
    for (; i < rest.size() && depth > 0; ++i) {
      if (rest[i] == '(') ++depth;
      if (rest[i] == ')') --depth;
    }
    // In "libgame.so (draw(int)+24)" `open` is 10 and the balancing bracket is at 24, so the group
    // is the 12 characters "draw(int)+24". If the line was cut before the bracket closed, the
    // group runs to its end.
    const std::size_t end = depth == 0 ? i - 1 : rest.size();
    const std::string_view group = rest.substr(open + 2, end - open - 2);
    // These groups describe the file, not the function, so the search goes on behind them. If no
    // other group follows, the function stays empty.
    if (!group.starts_with("BuildId:") && !group.starts_with("offset ") && group != "deleted") {
      function = group;
      break;
    }
    open = rest.find(" (", i);
  }
  // Only a plus followed by nothing but digits is an offset: "draw(int)+24" loses it, while a name
  // ending in "operator+" stays whole.
  const std::size_t plus = function.rfind('+');
  if (plus != std::string_view::npos && plus + 1 < function.size()) {
    bool digits = true;
    for (std::size_t i = plus + 1; i < function.size(); ++i)
      digits = digits && IsDigit(function[i]);
    if (digits) function = function.substr(0, plus);
  }
  // Only the file name is kept, because the folders above it can differ between devices and
  // installs.
  const std::size_t slash = path.rfind('/');
  const std::string_view library = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(library) + "!" + std::string(function);
}

void ParseNative(const std::vector<std::string_view>& stack, Problem& p) {
  bool in_backtrace = false;
  bool had_frame = false;
  for (const auto raw : stack) {
    const std::string_view line = Trim(raw);
    // The first signal line wins. Searching for "(SIG" picks SIGSEGV out of "signal 11 (SIGSEGV),
    // code 1 (SEGV_MAPERR)" and passes over the code.
    if (p.exception.empty()) {
      const std::size_t sig = line.find("(SIG");
      if (line.starts_with("signal ") && sig != std::string_view::npos) {
        const std::size_t close = line.find(')', sig);
        if (close != std::string_view::npos) {
          p.exception = std::string(line.substr(sig + 1, close - sig - 1));
        }
      }
    }
    if (line == "backtrace:") {
      // A heading after the first frame starts another thread's backtrace and turns reading off.
      // Lines between the heading and its first frame don't end it.
      in_backtrace = !had_frame;
      continue;
    }
    if (!in_backtrace) continue;
    if (auto frame = NativeFrame(line)) {
      p.frames.push_back(std::move(*frame));
      had_frame = true;
    } else if (had_frame) {
      in_backtrace = false;  // only the crashing thread's backtrace, the first one
    }
  }
  // Without a signal line the title stands in: "Native crash: Aborted" gives "Aborted".
  if (p.exception.empty()) {
    std::string_view title = p.title;
    if (title.starts_with("Native crash: ")) title.remove_prefix(14);
    p.exception = std::string(Trim(title));
  }
}

// Needs at least one line, the first starting with the crash header; ParseBlock gets such lines
// from SplitBlocks.
Problem ParseCrash(const std::vector<std::string_view>& lines) {
  Problem p;
  p.kind = Kind::kCrash;
  ReadProcess(lines[0].substr(kCrashHeader.size()), p);
  std::string_view short_msg;
  std::vector<std::string_view> stack;
  bool in_header = true;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = Unprefixed(lines[i]);
    if (in_header) {
      if (line.starts_with("Short Msg: ")) {
        short_msg = Trim(line.substr(11));
        continue;
      }
      if (line.starts_with("Long Msg: ")) {
        p.title = std::string(Trim(line.substr(10)));
        continue;
      }
      if (line.starts_with("Build Label: ") || line.starts_with("Build Changelist: ") ||
          line.starts_with("Build Time: ")) {
        continue;
      }
      // The first line of another form ends the header for good, so stack text that happens to
      // start with "Long Msg: " can't replace the title.
      in_header = false;
    }
    stack.push_back(line);
  }
  // The title must be settled before ParseNative runs, which falls back on it.
  if (p.title.empty()) p.title = std::string(short_msg);
  p.native = short_msg.starts_with("Native crash") || p.title.starts_with("Native crash");
  if (p.native) {
    ParseNative(stack, p);
  } else {
    ParseJava(stack, short_msg, p);
  }
  return p;
}

// Lines are trimmed but keep any "//", since the body of an ANR report is printed without it. The
// first match for each field wins, so later sections can't overwrite it.
Problem ParseAnr(const std::vector<std::string_view>& lines) {
  Problem p;
  p.kind = Kind::kAnr;
  p.exception = "ANR";
  ReadProcess(lines[0].substr(kAnrHeader.size()), p);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i]);
    if (p.activity.empty() && line.starts_with("ANR in ")) {
      const std::size_t open = line.find(" (");
      if (open != std::string_view::npos && line.ends_with(")")) {
        p.activity = std::string(line.substr(open + 2, line.size() - open - 3));
      }
    } else if (p.title.empty() && line.starts_with("Reason: ")) {
      p.title = std::string(Trim(line.substr(8)));
    }
  }
  return p;
}

// The reason without what changes from one hang to the next: hex runs that hold a digit
// ("5b1a2f0", "0x7f"), then every remaining digit ("5001ms" gives "ms").
std::string WithoutNumbers(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!IsAlnum(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && IsAlnum(s[j])) ++j;
    std::string_view word = s.substr(i, j - i);
    std::string_view hex = word;
    // The prefix goes first because "x" is no hex digit and would make "0x7f" look like an
    // ordinary word.
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
    bool all_hex = true;
    bool any_digit = false;
    for (const char c : hex) {
      all_hex = all_hex && IsHexDigit(c);
      any_digit = any_digit || IsDigit(c);
    }
    // A hex word with a digit vanishes whole, as "5b1a2f0" does. Other words lose only their
    // digits, so "t12" gives "t", and "face" stays because it holds no digit.
    if (!(all_hex && any_digit)) {
      for (const char c : word) {
        if (!IsDigit(c)) out += c;
      }
    }
    i = j;
  }
  return out;
}

// These frames show how the process was stopped, not what went wrong, and would use up places in
// the key. Arguments are cut first, so "raise(int)" matches as well as "raise".
bool IsAbortFrame(std::string_view frame) {
  if (!frame.starts_with("libc.so!")) return false;
  std::string_view function = frame.substr(8);
  function = function.substr(0, function.find('('));
  return function == "abort" || function == "raise" || function == "tgkill" ||
         function.find("pthread_kill") != std::string_view::npos;
}

}  // namespace

std::string_view KindName(Kind kind) { return kind == Kind::kAnr ? "anr" : "crash"; }

std::optional<Kind> KindOf(std::string_view name) {
  if (name == "crash") return Kind::kCrash;
  if (name == "anr") return Kind::kAnr;
  return std::nullopt;
}

std::vector<Block> SplitBlocks(std::string_view output) {
  std::vector<Block> blocks;
  bool open = false;  // the last block of `blocks` still takes lines
  for (auto line : text::SplitLines(output)) {
    line = text::Trim(line, "", "\r");
    if (line.starts_with(kCrashHeader) || line.starts_with(kAnrHeader)) {
      blocks.push_back({line.starts_with(kAnrHeader) ? Kind::kAnr : Kind::kCrash, {}});
      open = true;
    } else if (!open) {
      continue;
    } else if (IsMonkeyOwn(line) || (blocks.back().kind == Kind::kCrash
                                         ? !line.starts_with("//")
                                         : line.starts_with("//") && !IsSectionStatus(line))) {
      open = false;
      continue;
    }
    blocks.back().text += line;
    blocks.back().text += '\n';
  }
  return blocks;
}

std::optional<Problem> ParseBlock(std::string_view text) {
  const auto blocks = SplitBlocks(text);
  if (blocks.empty()) return std::nullopt;
  const auto lines = text::SplitLines(blocks.front().text);
  return blocks.front().kind == Kind::kAnr ? ParseAnr(lines) : ParseCrash(lines);
}

std::string NormaliseJavaFrame(std::string_view frame) {
  const std::size_t dot = frame.rfind('.');
  std::string cls(dot == std::string_view::npos ? std::string_view() : frame.substr(0, dot));
  std::string method(dot == std::string_view::npos ? frame : frame.substr(dot + 1));
  for (const std::string_view marker : {"$$Lambda", "$$ExternalSynthetic"}) {
    const std::size_t at = cls.find(marker);
    if (at != std::string::npos) cls = cls.substr(0, at) + std::string(marker);
  }
  // Compiler-numbered lambdas: "lambda$onCreate$0", "onCreate$lambda$0", "onCreate$lambda-0",
  // R8's "$r8$lambda$Hash".
  if (const std::size_t r8 = method.find("$r8$lambda$"); r8 != std::string::npos) {
    method = method.substr(0, r8 + 10);
  } else if (method.starts_with("lambda$")) {
    const std::size_t last = method.rfind('$');
    // Position 6 is the "$" of "lambda$" itself. "lambda$show$12" is cut at 11 and gives
    // "lambda$show"; "lambda$show" has no later "$" and stays.
    if (last > 6) method = method.substr(0, last);
  } else if (const std::size_t kt = method.find("$lambda"); kt != std::string::npos) {
    method = method.substr(0, kt + 7);
  }
  return cls.empty() ? method : cls + "." + method;
}

namespace {

// Namespaces of the platform, its runtimes and the hook frameworks loaded into apps: frames in
// them are not the app's own, whatever its package name.
constexpr std::string_view kPlatformNamespaces[] = {
    "android.",
    "androidx.",
    "com.android.",
    "java.",
    "javax.",
    "kotlin.",
    "kotlinx.",
    "dalvik.",
    "libcore.",
    "sun.",
    "com.google.android.",
    "org.apache.http.",
    "de.robv.android.xposed.",
};

bool IsPlatformFrame(std::string_view frame) {
  for (const auto ns : kPlatformNamespaces) {
    if (frame.starts_with(ns)) return true;
  }
  return false;
}

// v1 takes the package's frames, else the top ones; v2 puts the frames outside the platform's
// namespaces between the two, so that an app whose code lives outside its package name keys on
// its own frames and not on the framework's, which change with the Android version.
std::string KeyOf(const Problem& p, std::string_view package, bool platform_aware) {
  std::string key;
  if (p.kind == Kind::kAnr) {
    return WithoutNumbers(p.title) + "\n" + p.activity;
  }
  key = p.exception;
  std::vector<std::string_view> chosen;
  auto take = [&](auto wanted) {
    for (const auto& f : p.frames) {
      if (chosen.size() == kKeyFrames) break;
      if (wanted(f)) chosen.push_back(f);
    }
  };
  if (p.native) {
    take([](std::string_view f) { return !IsAbortFrame(f); });
  } else {
    const std::string prefix = std::string(package) + ".";
    if (!package.empty()) take([&](std::string_view f) { return f.starts_with(prefix); });
    if (chosen.empty() && platform_aware)
      take([](std::string_view f) { return !IsPlatformFrame(f); });
    if (chosen.empty()) take([](std::string_view) { return true; });
  }
  for (const auto f : chosen) {
    key += '\n';
    key += f;
  }
  return key;
}

std::string Hashed(std::string_view version, const Problem& p, const std::string& key) {
  const std::string input = std::string(KindName(p.kind)) + "\n" + p.process + "\n" + key;
  return std::string(version) + "-" + crypto::Hex(crypto::Sha256(input)).substr(0, 16);
}

}  // namespace

std::string SignatureKey(const Problem& p, std::string_view package) {
  return KeyOf(p, package, false);
}

std::string Signature(const Problem& p, std::string_view package) {
  return Hashed(kSignatureVersion, p, SignatureKey(p, package));
}

std::string SignatureKeyV2(const Problem& p, std::string_view package) {
  return KeyOf(p, package, true);
}

std::string SignatureV2(const Problem& p, std::string_view package) {
  return Hashed(kSignatureVersion2, p, SignatureKeyV2(p, package));
}

}  // namespace crashes
