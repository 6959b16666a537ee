/*
 * Checks that compressed text comes back unchanged behind existing content, and that refused
 * frames add nothing to the output.
 */
#include "platform/compress/zstd.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Zstd, RoundTripsAndAppends) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "com.example.Class" + std::to_string(i % 97) + " -> a:\n";
  const std::string frame = compress::ZstdCompress(text);
  EXPECT_LT(frame.size(), text.size() / 10);
  std::string out = "head";
  // An Error is true on failure, so false here means success.
  ASSERT_FALSE(compress::ZstdDecompressAppend(frame, out, 1u << 30));
  EXPECT_EQ(out, "head" + text);
  ASSERT_FALSE(compress::ZstdDecompressAppend(compress::ZstdCompress(""), out, 1u << 30));
  // The 4 is the length of "head"; the empty frame added nothing.
  EXPECT_EQ(out.size(), 4 + text.size());
}

TEST(Zstd, RefusesBadFramesAndTooMuch) {
  const std::string frame = compress::ZstdCompress(std::string(1000, 'x'));
  std::string out;
  EXPECT_TRUE(compress::ZstdDecompressAppend("not zstd", out, 1u << 20));
  // The header still declares 1000 bytes, so this fails in decompression, after the output was
  // enlarged.
  EXPECT_TRUE(compress::ZstdDecompressAppend(frame.substr(0, frame.size() - 3), out, 1u << 20));
  EXPECT_TRUE(out.empty());
  // One byte less than the content needs.
  EXPECT_TRUE(compress::ZstdDecompressAppend(frame, out, 999));
  EXPECT_TRUE(out.empty());
}

}  // namespace
