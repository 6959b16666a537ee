/*
 * Helpers that check the JSON envelope of an HTTP answer and fill a task database for tests. Both
 * report problems as GoogleTest failures rather than through return values.
 */
#include "tests/support/task_fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dbsql/db.hpp"
#include "models/monkey_task.hpp"

namespace support {

Envelope ParseEnvelope(const core::Result<Response>& r) {
  Envelope e;
  EXPECT_TRUE(r) << r.error().Text();
  // EXPECT_TRUE records the failure but doesn't return, so this guard keeps the code below from
  // using a missing response.
  if (!r) return e;
  EXPECT_EQ(r->status, 200);
  e.raw = r->body;
  auto v = ParseJson(r->body);
  EXPECT_TRUE(v) << r->body;
  if (!v) return e;
  // Comparing vectors makes key order count as well as the names.
  EXPECT_EQ(v->Keys(), (std::vector<std::string>{"code", "msg", "data"})) << r->body;
  if (const auto* code = v->Find("code")) e.code = std::stoll(code->text);
  if (const auto* msg = v->Find("msg")) e.msg = msg->text;
  if (const auto* data = v->Find("data")) e.data = *data;
  return e;
}

void SeedTasks(const std::string& dsn, int n) {
  auto conn = dbsql::GetConn(dsn);
  ASSERT_TRUE(conn) << conn.error().Text();
  for (int i = 0; i < n; ++i) {
    models::MonkeyTask t;
    t.PackageName = "pkg" + std::to_string(i + 1);
    t.Status = "WAITTING";
    // InsertTask's result is truthy on failure; ASSERT_FALSE then leaves only this function, and
    // the calling test carries on.
    ASSERT_FALSE(dbsql::InsertTask(*conn, t)) << "seed " << i;
  }
  dbsql::Close(*conn);
}

}  // namespace support
