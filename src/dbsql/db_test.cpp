/*
 * Tests the parts of the task queries that need no server: the page statement's text for ordinary,
 * negative and wrapping page numbers, and the answers of an empty handle.
 */
#include "dbsql/db.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/sql/statement_log.hpp"

namespace dbsql {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// GoogleTest finds the friend PrintTo by argument-dependent lookup and uses it to name the case in
// failure messages.
struct PageCase {
  std::int64_t index;
  std::int64_t size;
  const char* tail;  // what follows "ORDER BY id desc"
  friend void PrintTo(const PageCase& c, std::ostream* os) {
    *os << "page " << c.index << " size " << c.size;
  }
};

class PageStatement : public ::testing::TestWithParam<PageCase> {};

// An empty handle is enough, since PageStatement only builds text.
TEST_P(PageStatement, Rendering) {
  Conn none;
  TaskQuery q(none);
  SetPageQuery(q, GetParam().index, GetParam().size);
  EXPECT_EQ(q.PageStatement(),
            std::string("SELECT * FROM `monkey_task` ORDER BY id desc") + GetParam().tail);
}

// For index 0 and size -5 the offset is -5 * -1 = 5, written although the negative limit is left
// out.
INSTANTIATE_TEST_SUITE_P(
    Paging, PageStatement,
    ::testing::Values(PageCase{1, 10, " LIMIT 10"}, PageCase{3, 10, " LIMIT 10 OFFSET 20"},
                      PageCase{0, 10, " LIMIT 10"}, PageCase{-2, 10, " LIMIT 10"},
                      PageCase{5, 0, " "}, PageCase{1, -3, " "}, PageCase{0, -5, " OFFSET 5"},
                      // size * (index - 1) wraps: (2^63-1) * 2 = -2 -> no offset
                      PageCase{3, kMax, " LIMIT 9223372036854775807"},
                      // index - 1 wraps to kMax; 2 * kMax wraps to -2
                      PageCase{kMin, 2, " LIMIT 2"},
                      // 4 * 2^62 wraps to 0
                      PageCase{(std::int64_t{1} << 62) + 1, 4, " LIMIT 4"}));

TEST(Conn, EmptyHandle) {
  std::string out;
  sql::SetOutputForTest([&](std::string_view s) { out += s; });
  Conn conn;
  Close(conn);
  EXPECT_EQ(out, "invalid db\n");
  models::MonkeyTask t;
  EXPECT_EQ(InsertTask(conn, t).Text(), "sql: database is closed");
  TaskQuery q(conn);
  EXPECT_EQ(q.Count(), 0);
  // Count has already stored the error, so Page stops at its first check.
  EXPECT_FALSE(q.Page().has_value());
  EXPECT_EQ(q.error().Text(), "sql: database is closed");
  // Drops the lambda before `out`, which it holds by reference, is destroyed.
  sql::SetOutputForTest(nullptr);
}

}  // namespace
}  // namespace dbsql
