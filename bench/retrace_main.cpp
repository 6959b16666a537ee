// monkey-retrace-bench: parses a generated mapping of N classes and M members (default 100,000
// and 1,000,000, in R8's shape: a sourceFile line per class, fields, methods with line ranges,
// every fourth method an inlined pair), then retraces a 60-frame stack with the index warm.
// Prints the file's size, the parse time, the index's memory (its own count and the process's
// resident growth) and the retrace time.
//   monkey-retrace-bench [classes] [members]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/retrace/mapping.hpp"
#include "platform/retrace/stack.hpp"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// Short obfuscated names as R8 hands them out: a, b, ..., z, aa, ab, ...
std::string Short(std::size_t n) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n-- > 0);
  return s;
}

std::string ClassName(std::size_t c) {
  return "com.example.app.feature" + std::to_string(c % 97) + ".ui.ScreenAdapter" +
         std::to_string(c);
}

std::string Generate(std::size_t classes, std::size_t members) {
  std::string out =
      "# compiler: R8\n# {\"id\":\"com.android.tools.r8.mapping\",\"version\":\"2.0\"}\n";
  const std::size_t per_class = members / classes;
  for (std::size_t c = 0; c < classes; ++c) {
    out += ClassName(c) + " -> " + Short(c % 26) + "." + Short(c) + ":\n";
    out += "# {\"id\":\"sourceFile\",\"fileName\":\"ScreenAdapter" + std::to_string(c) + ".kt\"}\n";
    std::size_t m = 0;
    for (; m < per_class / 5; ++m) {
      out += "    java.lang.String field" + std::to_string(m) + " -> " + Short(m) + "\n";
    }
    std::size_t line = 1;
    for (std::size_t k = 0; m < per_class; ++k) {
      const std::string obf = Short(k);
      const std::string range = std::to_string(line) + ":" + std::to_string(line + 3) + ":";
      if (k % 4 == 3 && m + 1 < per_class) {
        out += "    " + range + "void com.example.app.util.Checks.require" + std::to_string(k) +
               "(java.lang.Object):" + std::to_string(10 + k) + ":" + std::to_string(13 + k) +
               " -> " + obf + "\n";
        out += "    " + range + "void bind" + std::to_string(k) +
               "(int,java.lang.String):" + std::to_string(40 + k) + " -> " + obf + "\n";
        m += 2;
      } else {
        out += "    " + range + "void bind" + std::to_string(k) +
               "(int,java.lang.String):" + std::to_string(40 + k) + ":" + std::to_string(43 + k) +
               " -> " + obf + "\n";
        m += 1;
      }
      line += 4;
    }
  }
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t classes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t members = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
  if (classes == 0 || members < classes) {
    std::fprintf(stderr, "usage: monkey-retrace-bench [classes] [members >= classes]\n");
    return 2;
  }
  std::string text = Generate(classes, members);
  const std::size_t file_bytes = text.size();
  const long rss_before = ResidentKiB();
  const auto t0 = std::chrono::steady_clock::now();
  auto mapping = retrace::Mapping::Parse(std::move(text));
  const auto t1 = std::chrono::steady_clock::now();
  if (!mapping) {
    std::fprintf(stderr, "parse failed: %s\n", mapping.error().Text().c_str());
    return 1;
  }
  const long rss_after = ResidentKiB();

  // 60 frames: every fourth an inlined pair, the rest plain ranges, spread over the classes;
  // ten of the framework's frames, which the mapping does not know, at the bottom.
  std::string stack = "// CRASH: com.example.app (pid 1)\n// Long Msg: " + Short(7 % 26) + "." +
                      Short(7) + ": broken\n// " + Short(7 % 26) + "." + Short(7) + ": broken\n";
  for (std::size_t f = 0; f < 50; ++f) {
    const std::size_t c = (f * 7919) % classes;
    const std::size_t k = f % 8;
    stack += "// \tat " + Short(c % 26) + "." + Short(c) + "." + Short(k) +
             "(SourceFile:" + std::to_string(4 * k + 2) + ")\n";
  }
  for (std::size_t f = 0; f < 10; ++f) {
    stack += "// \tat android.view.View.performClick(View.java:" + std::to_string(7000 + f) + ")\n";
  }
  const retrace::StackStyle style{"// ", {"Long Msg: "}};
  auto warm = retrace::RetraceStack(*mapping, stack, style);
  const int rounds = 2000;
  std::size_t sink = 0;
  const auto t2 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    sink += retrace::RetraceStack(*mapping, stack, style).text.size();
  const auto t3 = std::chrono::steady_clock::now();

  std::printf("mapping: %zu classes, %zu methods, %zu fields, %.1f MiB of text\n",
              mapping->ClassCount(), mapping->MethodCount(), mapping->FieldCount(),
              static_cast<double>(file_bytes) / (1 << 20));
  std::printf("parse and index: %.3f s\n", Seconds(t1 - t0));
  std::printf("memory: %.1f MiB counted (%.2fx the file), resident growth %.1f MiB (%.2fx)\n",
              static_cast<double>(mapping->MemoryBytes()) / (1 << 20),
              static_cast<double>(mapping->MemoryBytes()) / static_cast<double>(file_bytes),
              static_cast<double>(rss_after - rss_before) / 1024,
              static_cast<double>(rss_after - rss_before) * 1024 / static_cast<double>(file_bytes));
  std::printf("retrace of a 60-frame stack (%zu frames known, %zu lines out), warm: %.1f us\n",
              warm.frames_retraced,
              static_cast<std::size_t>(std::count(warm.text.begin(), warm.text.end(), '\n')),
              Seconds(t3 - t2) / rounds * 1e6);
  return sink == 0;
}
