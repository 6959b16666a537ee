// The five task statements against a real MariaDB: texts, order, transactions, read-back.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "platform/sql/db.hpp"
#include "tests/support/scratch_db.hpp"

namespace {

using models::MonkeyTask;

// The fixture's clock starts here and moves when a test changes now_, so times can be compared
// exactly.
constexpr std::int64_t kNow = 1700000000;

// The id column is missing because the server assigns it. The insert that puts a deleted row back
// names id as a last column and so cannot use this text.
const std::string kInsert =
    "INSERT INTO `monkey_task` (`project`,`package_url`,`package_name`,`launch_activity`,"
    "`device_amount`,`run_time`,`platform`,`crash_count`,`creator`,`status`,`create_time`,"
    "`update_time`,`is_del`) VALUES ";
// The form with placeholders, as Texts() returns it; Statements() returns the same statement with
// the values filled in.
const std::string kUpdate =
    "UPDATE `monkey_task` SET `project`=?,`package_url`=?,`package_name`=?,`launch_activity`=?,"
    "`device_amount`=?,`run_time`=?,`platform`=?,`crash_count`=?,`creator`=?,`status`=?,"
    "`create_time`=?,`update_time`=?,`is_del`=? WHERE `id` = ?";

// Id, both times and the crash count are left at their defaults. InsertTask fills in the id and
// the times, which the tests then compare.
MonkeyTask Sample(std::string project = "demo") {
  MonkeyTask t;
  t.Project = std::move(project);
  t.PackageURL = "http://pkg.example/app.apk";
  t.PackageName = "com.example.app";
  t.LaunchActivity = ".Main";
  t.DeviceAmount = 2;
  t.RunTime = 60;
  t.Platform = "adr";
  t.Creator = "qa";
  t.Status = "WAITTING";
  return t;
}

class StorageStatements : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    ScratchDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns here as from any function, so it has to
    // be asked for before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    {
      support::SqlOutputCapture quiet;
      env::InitDB(db_->dsn());
      // InitDB's outcome is read from its output: a failed migration prints, so silence means
      // success.
      ASSERT_EQ(quiet.Text(), "") << "migration failed";
    }
    auto conn = dbsql::GetConn(db_->dsn());
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
    // The lambda holds this fixture and reads now_ at every call, so a test moves time just by
    // assigning it. TearDown must take the clock away before the fixture is destroyed.
    sql::SetClockForTest([this] { return now_; });
  }
  void TearDown() override {
    sql::SetClockForTest(nullptr);
    // TearDown also runs after a SetUp that stopped early, when conn_ was never opened.
    if (conn_) dbsql::Close(conn_);
    ScratchDbTest::TearDown();
  }

  // Counts over db_, not over the connection under test. After a failed query it returns -1, which
  // matches no expected count.
  std::int64_t RowCount() {
    auto rs = db_->Query("SELECT count(*) FROM monkey_task");
    EXPECT_TRUE(rs) << rs.error().Text();
    return rs ? std::stoll(*rs->rows.at(0).at(0)) : -1;
  }

  // Works on a copy and returns it with the id and times that InsertTask set, so the result equals
  // the stored row.
  MonkeyTask Stored(const MonkeyTask& t) {
    MonkeyTask task = t;
    EXPECT_FALSE(dbsql::InsertTask(conn_, task)) << "insert failed";
    return task;
  }

  dbsql::Conn conn_;
  std::int64_t now_ = kNow;
};

TEST_F(StorageStatements, InsertRunsInATransactionAndFillsIdAndTimes) {
  support::StatementRecorder sent;
  MonkeyTask task = Sample();
  ASSERT_FALSE(dbsql::InsertTask(conn_, task));
  EXPECT_EQ(sent.Statements(),
            (std::vector<std::string>{
                "START TRANSACTION",
                kInsert + "('demo','http://pkg.example/app.apk','com.example.app','.Main',2,60,"
                          "'adr',0,'qa','WAITTING',1700000000,1700000000,0)",
                "COMMIT"}));
  EXPECT_EQ(task.Id, 1);
  EXPECT_EQ(task.CreateTime, kNow);
  EXPECT_EQ(task.UpdateTime, kNow);

  // A creation time that is already set is kept, while the update time is taken from the clock
  // regardless: 5 stays 5, and the update time becomes 1700000007.
  MonkeyTask older = Sample("older");
  older.CreateTime = 5;
  now_ = kNow + 7;
  ASSERT_FALSE(dbsql::InsertTask(conn_, older));
  EXPECT_EQ(older.Id, 2);
  EXPECT_EQ(older.CreateTime, 5);
  EXPECT_EQ(older.UpdateTime, kNow + 7);

  MonkeyTask back;
  ASSERT_FALSE(dbsql::FindTask(conn_, 2, back));
  // The whole task is compared, so a column that is written or read wrongly shows up here.
  EXPECT_EQ(back, older);
}

// A missing row gives no error and leaves the target as it was. A caller has to look at the task,
// for instance at its id, to learn whether it was found.
TEST_F(StorageStatements, LookupOfAMissingIdIsNoFailure) {
  Stored(Sample());
  support::StatementRecorder sent;
  MonkeyTask fresh;
  EXPECT_FALSE(dbsql::FindTask(conn_, 42, fresh));
  EXPECT_EQ(fresh, MonkeyTask{});
  EXPECT_EQ(sent.Statements(),
            std::vector<std::string>{"SELECT * FROM `monkey_task` WHERE id = 42"});
}

TEST_F(StorageStatements, TextsRoundTripIntact) {
  // Quotes of both kinds, backslashes and a backslash before a quote: characters that break a
  // statement or change the text if escaping goes wrong.
  MonkeyTask t = Sample("it's a \"test\" \\ with\\'both");
  t.Creator = "测试人员 ünïcødé";
  // Exactly the length of a varchar(255) column, the longest text that fits.
  t.LaunchActivity = std::string(255, 'a');
  t.PackageURL.clear();
  for (int i = 0; i < 120; ++i) t.PackageURL += "包";  // 360 bytes: longer than a first fetch
  t.Platform = "";
  MonkeyTask stored = Stored(t);
  MonkeyTask back;
  ASSERT_FALSE(dbsql::FindTask(conn_, stored.Id, back));
  EXPECT_EQ(back, stored);
  // The page query reads rows by a path of its own, so the same texts are checked through it as
  // well.
  dbsql::TaskQuery q(conn_);
  auto page = dbsql::SetPageQuery(q, 1, 10).Page();
  ASSERT_TRUE(page) << q.error().Text();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front(), stored);
}

TEST_F(StorageStatements, SaveWithChangedStatusUpdatesOnly) {
  MonkeyTask task = Stored(Sample());
  task.Status = "RUNNING";
  now_ = kNow + 30;
  support::StatementRecorder sent;
  ASSERT_FALSE(dbsql::SaveTask(conn_, task));
  EXPECT_EQ(task.UpdateTime, kNow + 30);
  // The update changed a row, so no lookup follows it, unlike in the next test.
  ASSERT_EQ(sent.Texts(), (std::vector<std::string>{"START TRANSACTION", kUpdate, "COMMIT"}));
  EXPECT_EQ(sent.Statements()[1],
            "UPDATE `monkey_task` SET `project`='demo',`package_url`='http://pkg.example/app.apk',"
            "`package_name`='com.example.app',`launch_activity`='.Main',`device_amount`=2,"
            "`run_time`=60,`platform`='adr',`crash_count`=0,`creator`='qa',`status`='RUNNING',"
            "`create_time`=1700000000,`update_time`=1700000030,`is_del`=0 WHERE `id` = 1");
  MonkeyTask back;
  ASSERT_FALSE(dbsql::FindTask(conn_, task.Id, back));
  EXPECT_EQ(back, task);
}

// MariaDB counts changed rows, not matched ones, so an update that sets identical values reports 0
// just as one on a missing row does. SaveTask therefore looks the id up, and finding it keeps it
// from inserting a duplicate.
TEST_F(StorageStatements, SaveWithNothingChangedLooksUpAndInsertsNothing) {
  MonkeyTask task = Stored(Sample());
  support::StatementRecorder sent;
  ASSERT_FALSE(dbsql::SaveTask(conn_, task));  // same status, same second
  // The UPDATE is taken from the recording itself; this comparison is about the steps around it
  // and their order.
  EXPECT_EQ(sent.Statements(),
            (std::vector<std::string>{"START TRANSACTION", sent.Statements().at(1), "COMMIT",
                                      "SELECT * FROM `monkey_task` WHERE `id` = 1 LIMIT 1"}));
  EXPECT_EQ(RowCount(), 1);
}

// The other outcome of the lookup: the update touches no row, the id is not found, and the task is
// inserted in a second transaction.
TEST_F(StorageStatements, SaveOfADeletedRowInsertsItAgainUnderTheSameId) {
  Stored(Sample("first"));
  MonkeyTask task = Stored(Sample("second"));
  ASSERT_FALSE(db_->Exec("DELETE FROM monkey_task WHERE id = 2"));
  task.Status = "FINIASHED";
  now_ = kNow + 90;
  support::StatementRecorder sent;
  ASSERT_FALSE(dbsql::SaveTask(conn_, task));
  std::vector<std::string> texts = sent.Texts();
  // The sequence is START, UPDATE, COMMIT, SELECT, START, INSERT, COMMIT. A fatal check, because
  // the lines below index into it.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[3], "SELECT * FROM `monkey_task` WHERE `id` = ? LIMIT 1");
  EXPECT_EQ(texts[4], "START TRANSACTION");
  // The id is given explicitly here, so the task keeps number 2 instead of getting the next free
  // one. The creation time stays the original, while the update time is 90 seconds on.
  EXPECT_EQ(sent.Statements()[5],
            "INSERT INTO `monkey_task` (`project`,`package_url`,`package_name`,`launch_activity`,"
            "`device_amount`,`run_time`,`platform`,`crash_count`,`creator`,`status`,`create_time`,"
            "`update_time`,`is_del`,`id`) VALUES ('second','http://pkg.example/app.apk',"
            "'com.example.app','.Main',2,60,'adr',0,'qa','FINIASHED',1700000000,1700000090,0,2)");
  EXPECT_EQ(texts[6], "COMMIT");
  MonkeyTask back;
  ASSERT_FALSE(dbsql::FindTask(conn_, 2, back));
  EXPECT_EQ(back, task);
}

TEST_F(StorageStatements, FailingInsertRollsBackAndIsLogged) {
  MonkeyTask task = Sample(std::string(300, 'p'));  // longer than varchar(255) in strict mode
  support::SqlOutputCapture out;
  support::StatementRecorder sent;
  core::Error err = dbsql::InsertTask(conn_, task);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Error 1406: Data too long for column 'project' at row 1");
  // The id is set only by a successful insert, but the times are filled in before the statement
  // goes out and so stay set after the failure.
  EXPECT_EQ(task.Id, 0);
  EXPECT_EQ(task.CreateTime, kNow);
  std::vector<std::string> texts = sent.Texts();
  ASSERT_EQ(texts.size(), 3u);
  // The transaction is closed even though its insert failed, so the connection is fit for the next
  // statement.
  EXPECT_EQ(texts[2], "ROLLBACK");
  EXPECT_EQ(RowCount(), 0);
  std::string log = out.Text();
  EXPECT_TRUE(log.starts_with("\r\n")) << log;
  EXPECT_NE(log.find("storage_statements_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(" \x1b[35;1mError 1406: Data too long for column 'project' at row 1\n\x1b[0m"),
            std::string::npos)
      << log;
  // The log shows the statement with its values in place, not with placeholders.
  EXPECT_NE(log.find("\x1b[34;1m[rows:0]\x1b[0m " + kInsert + "('ppp"), std::string::npos) << log;
}

TEST_F(StorageStatements, CountAndPagesNewestFirst) {
  // The table is new, so the ids run from 1 to 25 and project "pN" belongs to id N.
  for (int i = 1; i <= 25; ++i) Stored(Sample("p" + std::to_string(i)));
  struct Case {
    std::int64_t index, size;
    const char* text;
    std::vector<std::int64_t> ids;  // first and last id of the page, then its length
  };
  // The offset is (index - 1) * size, and a clause whose number is not positive is left out. Page
  // 3 of 10 skips 20 rows and holds ids 5 to 1. Index 0 gives -10, so it reads like page 1. Size 0
  // gives neither clause and returns all 25 rows. Page 9 skips 80, past the end, and is empty
  // without being an error.
  const Case cases[] = {
      {1, 10, "SELECT * FROM `monkey_task` ORDER BY id desc LIMIT 10", {25, 16, 10}},
      {3, 10, "SELECT * FROM `monkey_task` ORDER BY id desc LIMIT 10 OFFSET 20", {5, 1, 5}},
      {0, 10, "SELECT * FROM `monkey_task` ORDER BY id desc LIMIT 10", {25, 16, 10}},
      {2, 0, "SELECT * FROM `monkey_task` ORDER BY id desc ", {25, 1, 25}},
      {9, 10, "SELECT * FROM `monkey_task` ORDER BY id desc LIMIT 10 OFFSET 80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    support::StatementRecorder sent;
    // Count and Page run on the same query object and share its error, so each case gets a new
    // one.
    dbsql::TaskQuery q(conn_);
    EXPECT_EQ(q.Count(), 25);
    auto page = dbsql::SetPageQuery(q, c.index, c.size).Page();
    ASSERT_TRUE(page) << q.error().Text();
    EXPECT_EQ(sent.Statements(),
              (std::vector<std::string>{"SELECT count(*) FROM `monkey_task`", c.text}));
    if (c.ids.empty()) {
      EXPECT_TRUE(page->empty());
      continue;
    }
    // Fatal, because front() and back() below need a page that is not empty.
    ASSERT_EQ(static_cast<std::int64_t>(page->size()), c.ids[2]);
    EXPECT_EQ(page->front().Id, c.ids[0]);
    EXPECT_EQ(page->back().Id, c.ids[1]);
    EXPECT_EQ(page->front().Project, "p" + std::to_string(c.ids[0]));
  }
}

TEST_F(StorageStatements, EmptyTableGivesZeroAndAnEmptyList) {
  dbsql::TaskQuery q(conn_);
  EXPECT_EQ(q.Count(), 0);
  auto page = dbsql::SetPageQuery(q, 1, 10).Page();
  // An empty list is a value, distinct from the missing value that a failed query gives.
  ASSERT_TRUE(page.has_value()) << q.error().Text();
  EXPECT_TRUE(page->empty());
}

TEST_F(StorageStatements, OffsetWithoutLimitFailsThePageQuery) {
  Stored(Sample());
  dbsql::TaskQuery q(conn_);
  EXPECT_EQ(q.Count(), 1);
  support::SqlOutputCapture out;
  // Index 0 and size -5 give the offset (0 - 1) * -5 = 5, while the negative limit is dropped. The
  // server rejects an OFFSET that follows no LIMIT as a syntax error, 1064.
  auto page = dbsql::SetPageQuery(q, 0, -5).Page();
  EXPECT_FALSE(page.has_value());
  EXPECT_TRUE(q.error().Text().starts_with("Error 1064: ")) << q.error().Text();
  EXPECT_NE(out.Text().find("ORDER BY id desc OFFSET 5"), std::string::npos) << out.Text();
}

// Count has no way to report a failure in its result and returns 0, so q.error() is what tells
// this from an empty table. The error stays in the query object and keeps Page from sending
// anything.
TEST_F(StorageStatements, MissingTableFailsTheCountAndSkipsThePage) {
  ASSERT_FALSE(db_->Exec("DROP TABLE monkey_task"));
  support::StatementRecorder sent;
  support::SqlOutputCapture out;
  dbsql::TaskQuery q(conn_);
  EXPECT_EQ(q.Count(), 0);
  auto page = dbsql::SetPageQuery(q, 1, 10).Page();
  EXPECT_FALSE(page.has_value());
  EXPECT_EQ(q.error().Text(), "Error 1146: Table '" + db_->name() + ".monkey_task' doesn't exist");
  EXPECT_EQ(sent.Texts(), std::vector<std::string>{"SELECT count(*) FROM `monkey_task`"});
  EXPECT_NE(out.Text().find("[rows:0]\x1b[0m SELECT count(*) FROM `monkey_task`"),
            std::string::npos)
      << out.Text();
}

TEST_F(StorageStatements, ExtraColumnsAreIgnoredWhenReading) {
  // SELECT * now also returns a column that MonkeyTask has no field for.
  ASSERT_FALSE(
      db_->Exec("ALTER TABLE monkey_task ADD COLUMN `note` varchar(20) DEFAULT 'hand-made'"));
  MonkeyTask task = Stored(Sample());
  MonkeyTask back;
  ASSERT_FALSE(dbsql::FindTask(conn_, task.Id, back));
  EXPECT_EQ(back, task);
  task.Status = "RUNNING";
  // INSERT and UPDATE name their columns, so writing works with the extra one as well.
  EXPECT_FALSE(dbsql::SaveTask(conn_, task));
}

// A transaction the server aborts (error 1213: a deadlock, or a lost certification on a
// Galera cluster) stored nothing and is issued again; any other failure is answered at once.
// The trigger raises the error a set number of times, counting in a MyISAM table, which the
// rollbacks leave alone.
// It raises it at statement time only. A Galera cluster aborts at COMMIT instead (a lost
// certification), which the retry meets through the same kind on Commit's error; a single
// packaged MariaDB server offers no way to fail a COMMIT on purpose: no trigger runs at commit,
// and its fault-injection variable (debug_dbug) exists only in debug builds of the server.
struct AbortCase {
  const char* name;
  // How many writes the trigger fails before it lets one through.
  int aborts;
  // The error number the trigger reports; it decides whether another try is made.
  int errno_raised;
  int tries;  // transactions sent
  bool stored;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AbortedWrites : public StorageStatements, public ::testing::WithParamInterface<AbortCase> {
 protected:
  // Call it after the rows a test needs are in place, and before the write to be failed. With
  // times = 1 the first write finds n at 1, lowers it to 0 and fails; the second finds 0 and
  // passes. Without the MyISAM table a rollback would restore n, and every try would fail.
  void Raise(const char* when, int times, int code) {
    ASSERT_FALSE(db_->Exec("CREATE TABLE aborts (n INT NOT NULL) ENGINE=MyISAM"));
    ASSERT_FALSE(db_->Exec("INSERT INTO aborts VALUES (" + std::to_string(times) + ")"));
    // The SQLSTATE is 40001 whatever the code, so the case with 1205 shows that the retry goes by
    // the error number and not by the state.
    ASSERT_FALSE(db_->Exec(std::string("CREATE TRIGGER abort_write BEFORE ") + when +
                           " ON monkey_task FOR EACH ROW BEGIN "
                           "IF (SELECT n FROM aborts) > 0 THEN UPDATE aborts SET n = n - 1; "
                           "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = " +
                           std::to_string(code) +
                           ", MESSAGE_TEXT = 'Deadlock found when trying to get lock; try "
                           "restarting transaction'; END IF; END"));
  }

  // Builds the expected recording: every try is a whole transaction, and the last ends in COMMIT
  // if the row was stored. Two tries with success give START, statement, ROLLBACK, START,
  // statement, COMMIT.
  static std::vector<std::string> Tries(const std::string& statement, int tries, bool stored) {
    std::vector<std::string> out;
    for (int i = 0; i < tries; ++i) {
      out.push_back("START TRANSACTION");
      out.push_back(statement);
      out.push_back(i + 1 == tries && stored ? "COMMIT" : "ROLLBACK");
    }
    return out;
  }
};

TEST_P(AbortedWrites, InsertIsIssuedAgain) {
  const AbortCase& c = GetParam();
  Raise("INSERT", c.aborts, c.errno_raised);
  support::StatementRecorder sent;
  MonkeyTask task = Sample();
  core::Error err = dbsql::InsertTask(conn_, task);
  // The first try's own statement is the pattern, so the later tries have to send the same text
  // again.
  EXPECT_EQ(sent.Texts(), Tries(sent.Texts().at(1), c.tries, c.stored));
  // One row after a success, however many tries it took: the aborted ones left nothing behind.
  EXPECT_EQ(RowCount(), c.stored ? 1 : 0);
  if (c.stored) {
    EXPECT_FALSE(err) << err.Text();
    MonkeyTask back;
    ASSERT_FALSE(dbsql::FindTask(conn_, task.Id, back));
    EXPECT_EQ(back, task);
  } else {
    EXPECT_EQ(err.Text(), "Error " + std::to_string(c.errno_raised) +
                              ": Deadlock found when trying to get lock; try restarting "
                              "transaction");
    // As with an insert that is not retried, giving up leaves the task without an id.
    EXPECT_EQ(task.Id, 0);
  }
}

TEST_P(AbortedWrites, SaveIsIssuedAgain) {
  MonkeyTask task = Stored(Sample());
  // Comes after the row is stored, and the trigger watches UPDATE alone, so just the save below is
  // hit.
  Raise("UPDATE", GetParam().aborts, GetParam().errno_raised);
  task.Status = "RUNNING";
  support::StatementRecorder sent;
  core::Error err = dbsql::SaveTask(conn_, task);
  // After the successful try the update has changed a row, so no lookup follows. A failed save
  // does not go on to the lookup either.
  EXPECT_EQ(sent.Texts(), Tries(kUpdate, GetParam().tries, GetParam().stored));
  EXPECT_EQ(bool(err), !GetParam().stored) << err.Text();
  auto rs = db_->Query("SELECT status FROM monkey_task");
  ASSERT_TRUE(rs) << rs.error().Text();
  // Read over db_, so this is what was committed; after a failed save the old status has to be
  // intact.
  EXPECT_EQ(*rs->rows.at(0).at(0), GetParam().stored ? "RUNNING" : "WAITTING");
}

// A write is tried at most four times. Three aborts are therefore survived by the fourth try,
// while a fourth abort uses up the last one and its error is returned. Error 1205, a lock wait
// timeout, ends after a single try.
INSTANTIATE_TEST_SUITE_P(Cases, AbortedWrites,
                         ::testing::Values(AbortCase{"once", 1, 1213, 2, true},
                                           AbortCase{"three_times", 3, 1213, 4, true},
                                           AbortCase{"past_the_retries", 4, 1213, 4, false},
                                           AbortCase{"other_error_not_retried", 1, 1205, 1, false}),
                         [](const ::testing::TestParamInfo<AbortCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
