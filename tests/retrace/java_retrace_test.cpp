// Retrace against real obfuscation: the fixture program of tests/retrace/java/ built by
// build_fixtures.sh (plain, and obfuscated twice by ProGuard), each run's real stack, and
// ProGuard's own ReTrace of the two obfuscated stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "crashes/block.hpp"
#include "platform/retrace/mapping.hpp"
#include "platform/retrace/stack.hpp"

namespace {

std::string Read(const std::string& name) {
  std::ifstream in(std::string(MONKEY_RETRACE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JavaRetrace, BothObfuscatedBuildsRetraceToThePlainStackAndToReTrace) {
  const std::string plain = Read("plain.txt");
  ASSERT_NE(plain.find("Caused by: com.example.app.data.LoadException"), std::string::npos);
  ASSERT_NE(plain.find("at com.example.app.Main.lambda$main$0(Main.java:"), std::string::npos);
  std::string stacks[2];
  for (int i = 0; i < 2; ++i) {
    const std::string v(1, static_cast<char>('a' + i));
    SCOPED_TRACE(v);
    auto mapping = retrace::Mapping::Parse(Read(v + ".map"));
    ASSERT_TRUE(mapping) << mapping.error().Text();
    stacks[i] = Read(v + ".txt");
    // Obfuscated for real: renamed classes, the private helper inlined into its caller.
    EXPECT_NE(stacks[i], plain);
    // ProGuard's own one-letter names are what the heuristic sees; a word list's are not.
    EXPECT_EQ(retrace::LooksObfuscated(stacks[i]), i == 0);
    EXPECT_LT(std::count(stacks[i].begin(), stacks[i].end(), '\n'),
              std::count(plain.begin(), plain.end(), '\n'));

    const auto retraced = retrace::RetraceStack(*mapping, stacks[i], {});
    EXPECT_EQ(retraced.text, plain);
    EXPECT_EQ(retraced.text, Read("retrace-" + v + ".txt"));
    EXPECT_EQ(retraced.frames_ambiguous, 0u);
  }
  EXPECT_NE(stacks[0], stacks[1]);
}

// A JVM stack as monkey prints it in a crash block: every line a "// " comment, the first one
// without the thread's name, the exception in the Short and Long Msg lines.
std::string AsCrashBlock(std::string_view stack) {
  constexpr std::string_view kThread = "Exception in thread \"main\" ";
  if (stack.starts_with(kThread)) stack.remove_prefix(kThread.size());
  const std::string_view first = stack.substr(0, stack.find('\n'));
  std::string out = "// CRASH: com.example.app (pid 4242)\n// Short Msg: " +
                    std::string(first.substr(0, first.find(':'))) +
                    "\n// Long Msg: " + std::string(first) + "\n";
  while (!stack.empty()) {
    const std::size_t end = std::min(stack.find('\n'), stack.size());
    out += "// " + std::string(stack.substr(0, end)) + "\n";
    stack.remove_prefix(std::min(end + 1, stack.size()));
  }
  return out + "// \n";
}

TEST(JavaRetrace, TwoObfuscatedBuildsOfOneBugGetOneSignatureWithTheirMappings) {
  constexpr std::string_view kPackage = "com.example.app";
  const retrace::StackStyle style{"// ", {"Short Msg: ", "Long Msg: "}};
  auto signatures = [&](const std::string& block) {
    const auto p = crashes::ParseBlock(block);
    EXPECT_TRUE(p) << block;
    return p ? crashes::Signature(*p, kPackage) + " " + crashes::SignatureV2(*p, kPackage) : "";
  };
  const std::string plain = signatures(AsCrashBlock(Read("plain.txt")));
  std::string raw[2], retraced[2];
  for (int i = 0; i < 2; ++i) {
    const std::string v(1, static_cast<char>('a' + i));
    auto mapping = retrace::Mapping::Parse(Read(v + ".map"));
    ASSERT_TRUE(mapping) << mapping.error().Text();
    const std::string block = AsCrashBlock(Read(v + ".txt"));
    raw[i] = signatures(block);
    const auto r = retrace::RetraceStack(*mapping, block, style);
    EXPECT_EQ(r.text, AsCrashBlock(Read("plain.txt")));
    retraced[i] = signatures(r.text);
  }
  EXPECT_NE(raw[0], raw[1]);
  EXPECT_NE(raw[0], plain);
  EXPECT_EQ(retraced[0], plain);
  EXPECT_EQ(retraced[1], plain);
}

}  // namespace
