#include "platform/sql/value.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sql {
namespace {

TEST(RenderStatement, ReplacesPlaceholdersInOrder) {
  struct Case {
    const char* text;
    std::vector<Value> values;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT 1", {}, "SELECT 1"},
      {"a = ? AND b = ?", {std::int64_t{-7}, std::string("x")}, "a = -7 AND b = 'x'"},
      {"v = ?", {std::string("it's \\ 'q'")}, R"(v = 'it\'s \ \'q\'')"},
      {"v = ?", {std::monostate{}}, "v = NULL"},
      {"v = ?", {std::string("中文")}, "v = '中文'"},
      {"v IN (?,?)", {std::int64_t{1}}, "v IN (1,?)"},
      // Binary bytes (a compressed frame) never reach a log line, only their size.
      {"d = ?", {Blob{std::string("\x28\xb5\x2f\xfd\0'\n", 7)}}, "d = <blob: 7 bytes>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderStatement(c.text, c.values), c.want) << c.text;
  }
}

}  // namespace
}  // namespace sql
