// The recent-tasks route (keyset pages and the ids re-read) over real HTTP against the real
// MariaDB of the test script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "monkey/recent.hpp"
#include "monkey/task.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/middleware.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using support::JsonValue;

// A loopback port where no database is expected to listen, so connecting fails. It serves both to
// provoke a database error and to show that a refused request never gets as far as connecting.
constexpr std::string_view kDown = "root:x@tcp(127.0.0.1:1)/qa?charset=utf8";
// The statement behind newest_id and estimated_total, compared as exact text. TABLE_ROWS is the
// engine's own estimate, so the total costs no count of the rows but can be off; the tests
// therefore check its value only for an empty table.
constexpr std::string_view kFigures =
    "SELECT (SELECT MAX(id) FROM `monkey_task`), (SELECT TABLE_ROWS FROM "
    "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
    "'monkey_task')";

// The parsed envelope, with the raw body kept for byte comparisons. If the request or the parsing
// fails, code stays 0, so a check for 200 fails as well.
struct Answer {
  std::int64_t code = 0;
  std::string msg;
  JsonValue data;
  std::string raw;

  // Keeps the order of the page, which the tests compare. A missing list gives no ids, but each
  // record must have an id, as Find's result is used unchecked.
  std::vector<std::int64_t> Ids() const {
    std::vector<std::int64_t> ids;
    if (const auto* list = data.Find("list")) {
      for (const auto& t : list->elements) ids.push_back(std::stoll(t.Find("id")->text));
    }
    return ids;
  }
  // A field of the page: nullopt for null.
  std::optional<std::int64_t> Field(std::string_view key) const {
    // An absent key or another kind of value gives nullopt too, so tests that must tell null from
    // absent look at the kind themselves.
    const auto* v = data.Find(key);
    if (!v || v->kind != JsonValue::Kind::kNumber) return std::nullopt;
    return std::stoll(v->text);
  }
};

// Each test runs its own server with just the two routes it compares, the older listing and the
// recent page, on the scratch database. The ids expected in the tests rely on a fresh table that
// numbers its rows from 1.
class RecentTasksTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    env::InitDB(db_->dsn());
    // Read when a request is served, not when the server starts: tests point it at another
    // database between two requests.
    dbsql::DSN = db_->dsn();
    auto engine = web::Engine::New();
    // DatabaseDownOrTableMissingAnswerAFixedText looks for the fault's detail in this log.
    engine->Use(web::Logger());
    engine->Use(service::Cors());
    engine->GET("/api/monkey/v1/tasks", monkey::GetTasks, "tasks");
    engine->GET("/api/monkey/v1/task/recent", api::Serve(monkey::GetRecentTasks), "recent");
    port_ = support::StartServer(std::move(engine));
  }
  void TearDown() override {
    // A global that outlives the fixture; cleared so that it does not go on naming this test's
    // database.
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  Answer Get(const std::string& target) {
    support::Client client(port_);
    const auto r = client.Get(target);
    Answer a;
    // ASSERT cannot be used in a function that returns a value, so each failed EXPECT is followed
    // by a return of what has been filled in so far.
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return a;
    a.raw = r->body;
    const auto v = support::ParseJson(r->body);
    EXPECT_TRUE(v) << r->body;
    if (!v) return a;
    a.code = std::stoll(v->Find("code")->text);
    a.msg = v->Find("msg")->text;
    a.data = *v->Find("data");
    return a;
  }
  Answer Recent(const std::string& query) { return Get("/api/monkey/v1/task/recent" + query); }

  // Stores n tasks; in a fresh table their ids follow the last one.
  void Seed(int n) { support::SeedTasks(db_->dsn(), n); }

  int port_ = 0;
};

// Two rows are added after each page, yet the walk must return ids 45 down to 1 without gap or
// repeat. It can, because the cursor is an id and not an offset: new rows get higher ids and shift
// nothing below it.
TEST_F(RecentTasksTest, CursorWalkSeesEveryRowOnceWhileTasksArrive) {
  Seed(45);
  std::vector<std::int64_t> walked;
  std::optional<std::int64_t> cursor;
  int pages = 0;
  for (;; ++pages) {
    // Ends the test if the cursor stops moving; the expected walk needs only seven rounds.
    ASSERT_LT(pages, 20) << "the walk does not end";
    // The first request has no cursor and starts at the newest row.
    const Answer a = Recent("?limit=7" + (cursor ? "&before_id=" + std::to_string(*cursor) : ""));
    ASSERT_EQ(a.code, 200) << a.raw;
    EXPECT_EQ(a.data.Keys(),
              (std::vector<std::string>{"list", "next_before_id", "newest_id", "estimated_total"}));
    const auto ids = a.Ids();
    EXPECT_LE(ids.size(), 7u);
    walked.insert(walked.end(), ids.begin(), ids.end());
    // Newer tasks appear at the top, never inside the walk.
    EXPECT_EQ(a.Field("newest_id"), 45 + 2 * pages) << a.raw;
    ASSERT_TRUE(a.Field("estimated_total")) << a.raw;
    // Added before the next request, so page 0 reports newest_id 45, page 1 reports 47 and page 6
    // reports 57.
    Seed(2);
    cursor = a.Field("next_before_id");
    // Leaving here skips the loop's ++pages, so seven pages read leave the counter at 6.
    if (!cursor) break;
    // The cursor is the last id shown and is itself excluded next time: the first page holds 45 to
    // 39 and the second starts at 38.
    EXPECT_EQ(*cursor, ids.back());
  }
  std::vector<std::int64_t> want;
  for (std::int64_t id = 45; id >= 1; --id) want.push_back(id);
  EXPECT_EQ(walked, want);
  EXPECT_EQ(pages, 6);  // 7 pages of 7 rows hold 45: the last has 3 and no cursor

  // A full last page: exactly limit rows left gives no cursor either.
  const Answer exact = Recent("?limit=5&before_id=6");
  // Below 6 there are five rows, as many as the limit; a sixth would have been needed for a
  // cursor.
  EXPECT_EQ(exact.Ids(), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(exact.data.Find("next_before_id")->kind, JsonValue::Kind::kNull) << exact.raw;
  // The default page is 20 rows; a cursor below every id gives an empty page.
  EXPECT_EQ(Recent("").Ids().size(), 20u);
  const Answer end = Recent("?before_id=1");
  EXPECT_EQ(end.Ids(), std::vector<std::int64_t>{});
  EXPECT_EQ(end.data.Find("next_before_id")->kind, JsonValue::Kind::kNull);
}

TEST_F(RecentTasksTest, RecordsAreWrittenAsTheListingWritesThem) {
  Seed(3);
  // The row in the middle gets values the seeded ones lack, among them a quote that JSON must
  // escape, so the comparison covers more than defaults.
  ASSERT_FALSE(
      db_->Exec("UPDATE monkey_task SET status = 'RUNNING', crash_count = 2, "
                "project = 'p\"q' WHERE id = 2"));
  const Answer listing = Get("/api/monkey/v1/tasks");
  const Answer recent = Recent("?limit=3");
  ASSERT_EQ(listing.code, 200);
  ASSERT_EQ(recent.code, 200);
  // The listing's "list" array, byte for byte, stands in the recent page.
  const auto list_of = [](const std::string& raw) {
    // Cuts from the key to the first "}]" behind it, with 2 added to keep both characters. This
    // needs a list with at least one record and no "}]" inside a record.
    const auto start = raw.find("\"list\":");
    const auto end = raw.find("}]", start);
    return raw.substr(start, end + 2 - start);
  };
  EXPECT_EQ(list_of(recent.raw), list_of(listing.raw));
  // The first 36 bytes are the envelope up to and including the brace that opens data.
  EXPECT_EQ(recent.raw.substr(0, 36), R"({"code":200,"msg":"success","data":{)");
}

TEST_F(RecentTasksTest, IdsFormReadsExactlyTheIdsThatExist) {
  Seed(10);
  ASSERT_FALSE(db_->Exec("DELETE FROM monkey_task WHERE id IN (5, 7)"));
  // Ids come back in descending order whatever order was asked, repeats collapse to one row and
  // missing ids are left out without an error. "010" is read as decimal 10, and %2B2 decodes to
  // "+2", which is 2.
  struct Case {
    std::string ids;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"3,5,9", {9, 3}},
      {"9,3", {9, 3}},
      {"42", {}},
      {"5,7", {}},
      {"1,1,1", {1}},
      {"010,%2B2", {10, 2}},
      {"10,9,8,6,4,3,2,1", {10, 9, 8, 6, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    support::StatementRecorder sent;
    const Answer a = Recent("?ids=" + c.ids);
    ASSERT_EQ(a.code, 200) << c.ids << " " << a.raw;
    EXPECT_EQ(a.Ids(), c.want) << c.ids;
    EXPECT_EQ(a.data.Find("next_before_id")->kind, JsonValue::Kind::kNull) << a.raw;
    // The newest id of the whole table, not of the rows asked for: it is 10 even for "42", which
    // finds nothing.
    EXPECT_EQ(a.Field("newest_id"), 10) << a.raw;
    const auto texts = sent.Texts();
    // Two statements that open the connection come first, so the page is at index 2 and the
    // figures at index 3.
    ASSERT_EQ(texts.size(), 4u) << c.ids;
    // The question mark shows that the ids are bound as parameters instead of being written into
    // the text.
    EXPECT_EQ(texts[2].rfind("SELECT * FROM `monkey_task` WHERE id IN (?", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3], kFigures);
  }
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += (i > 1 ? "," : "") + std::to_string(i);
  // 100 ids is the most allowed; of those only the eight rows left after the delete exist.
  EXPECT_EQ(Recent("?ids=" + hundred).Ids().size(), 8u);
}

TEST_F(RecentTasksTest, StatementsStayOnThePrimaryKey) {
  Seed(4);
  support::StatementRecorder sent;
  ASSERT_EQ(Recent("?limit=2&before_id=4").code, 200);
  ASSERT_EQ(Recent("").code, 200);
  const auto s = sent.Statements();
  // The page asks for one row more than the limit, 3 for limit=2 and 21 for the default 20; the
  // extra row only tells whether a next page exists. Both requests begin with SET NAMES and SELECT
  // VERSION(), as each opens a connection of its own.
  EXPECT_EQ(s,
            (std::vector<std::string>{
                "SET NAMES utf8", "SELECT VERSION()",
                "SELECT * FROM `monkey_task` WHERE id < 4 ORDER BY id DESC LIMIT 3",
                std::string(kFigures), "SET NAMES utf8", "SELECT VERSION()",
                "SELECT * FROM `monkey_task` ORDER BY id DESC LIMIT 21", std::string(kFigures)}));
  // The rows are never counted.
  for (const auto& text : s) EXPECT_EQ(text.find("count("), std::string::npos) << text;
}

// MAX(id) over no rows is NULL, so newest_id is null and not 0, while the list is an empty array.
TEST_F(RecentTasksTest, EmptyTable) {
  const Answer a = Recent("");
  EXPECT_EQ(a.raw, R"({"code":200,"msg":"success","data":{"list":[],"next_before_id":null,)"
                   R"("newest_id":null,"estimated_total":0}})");
}

TEST_F(RecentTasksTest, BadInputIsRefusedBeforeTheDatabase) {
  Seed(1);
  // msg is compared with the raw body, so its quotes carry the backslashes JSON gives them. A key
  // without "=" counts as an empty value, %20 is a leading space that is not trimmed, and twenty
  // nines exceed 64 bits and are reported as out of range, not as bad syntax.
  struct Case {
    std::string query, msg;
  } cases[] = {
      {"?limit=", R"(limit: parse decimal: parsing \"\": invalid syntax)"},
      {"?limit", R"(limit: parse decimal: parsing \"\": invalid syntax)"},
      {"?limit=1.5", R"(limit: parse decimal: parsing \"1.5\": invalid syntax)"},
      {"?limit=%201", R"(limit: parse decimal: parsing \" 1\": invalid syntax)"},
      {"?limit=0", "limit: must be 1 or more"},
      {"?limit=101", "limit: must be 100 or less"},
      {"?limit=99999999999999999999",
       R"(limit: parse decimal: parsing \"99999999999999999999\": value out of range)"},
      {"?before_id=abc", R"(before_id: parse decimal: parsing \"abc\": invalid syntax)"},
      {"?before_id=-1", "before_id: must be 1 or more"},
      {"?ids=1,x", R"(ids: parse decimal: parsing \"x\": invalid syntax)"},
      {"?ids=", R"(ids: parse decimal: parsing \"\": invalid syntax)"},
      {"?ids=0", "ids: must be 1 or more"},
      {"?ids=1&limit=2", "ids: stands alone, without limit or before_id"},
  };
  // Not even a connection is opened for them.
  dbsql::DSN = std::string(kDown);
  for (const auto& c : cases) {
    // A new recorder for each query, so an unexpected statement is blamed on the input that caused
    // it.
    support::StatementRecorder sent;
    const Answer a = Recent(c.query);
    EXPECT_EQ(a.raw, R"({"code":500,"msg":")" + c.msg + R"(","data":null})") << c.query;
    EXPECT_EQ(sent.Statements(), std::vector<std::string>{}) << c.query;
  }
  std::string many = "1";
  // 101 ids, one more than allowed.
  for (int i = 2; i <= 101; ++i) many += "," + std::to_string(i);
  EXPECT_EQ(Recent("?ids=" + many).msg, "ids: at most 100 ids");
  // The first value of a repeated key counts, as in the listing.
  dbsql::DSN = db_->dsn();
  // Were the second value read, "x" would be refused as in the cases above.
  EXPECT_EQ(Recent("?limit=1&limit=x").code, 200);
}

// The listing answers the database's own text, as specified; this extension answers a fixed
// one, since that text names the server, the schema and its tables.
TEST_F(RecentTasksTest, DatabaseDownOrTableMissingAnswerAFixedText) {
  Seed(2);
  dbsql::DSN = std::string(kDown);
  const std::string fixed = R"({"code":500,"msg":"database error","data":null})";
  {
    support::SqlOutputCapture quiet;
    EXPECT_NE(Get("/api/monkey/v1/tasks").msg.find("127.0.0.1"), std::string::npos);
    // The first page, a page behind a cursor and the ids form each take their own way to the
    // database, and all must hide its text.
    for (const std::string q : {"", "?before_id=2", "?ids=1"}) {
      EXPECT_EQ(Recent(q).raw, fixed) << q;
    }
  }
  dbsql::DSN = db_->dsn();
  ASSERT_FALSE(db_->Exec("DROP TABLE monkey_task"));
  support::SqlOutputCapture quiet;
  // The server's own message with the schema name in it. The listing passes it on to the client;
  // the recent route must write the same text to the log only.
  const std::string want = "Error 1146: Table '" + db_->name() + ".monkey_task' doesn't exist";
  EXPECT_EQ(Get("/api/monkey/v1/tasks").msg, want);
  for (const std::string q : {"", "?limit=3&before_id=2", "?ids=1,2"}) {
    // A new capture for each query, so that one request's log line cannot satisfy the check for
    // the next.
    support::WebOutputCapture out;
    EXPECT_EQ(Recent(q).raw, fixed) << q;
    // The detail goes to the request log only.
    EXPECT_NE(out.Out().find("Error #01: database fault: " + want), std::string::npos)
        << q << "\n" << out.Out();
  }
}

}  // namespace
