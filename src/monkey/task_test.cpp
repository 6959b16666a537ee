#include "monkey/task.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace monkey {
namespace {

TEST(MaxPage, RealNumberOfPages) {
  struct Case {
    std::int64_t total, size, want;
  } cases[] = {{0, 10, 1},
               {10, 10, 1},
               {11, 10, 2},
               {20, 10, 2},
               {21, 10, 3},
               {22, 10, 3},
               {5, 0, 1},
               {5, -1, 1},
               {5, -2, 1},
               {INT64_MAX, 1, INT64_MAX},
               {INT64_MAX, 2, INT64_MAX / 2 + 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(MaxPage(c.total, c.size), c.want) << c.total << "/" << c.size;
  }
}

}  // namespace
}  // namespace monkey
