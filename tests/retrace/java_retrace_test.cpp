// Retrace against real obfuscation: the fixture program of tests/retrace/java/ built by
// build_fixtures.sh (plain, and obfuscated twice by ProGuard), each run's real stack, and
// ProGuard's own ReTrace of the two obfuscated stacks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
