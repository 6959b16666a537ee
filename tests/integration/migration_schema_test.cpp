// The start-up migration against a real MariaDB: which statements it sends and what it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "env/env.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/statement_log.hpp"
#include "tests/support/scratch_db.hpp"

namespace {

// Runs env::InitDB against a scratch MariaDB database and compares the statements it sends, the
// text it prints and the resulting schema with exact expectations. Most tests go through the
// fixture's Migrate, which records one run and cuts off the connection's own statements, so a test
// sees just the migration. The drift cases migrate, change tables by hand and migrate twice more:
// once to see the repair, once to see whether it holds. The race cases use the statement observer
// to slip a rival's identical statement in first. The last tests cover a refused CREATE, an
// unreachable server and a missing host setting.
const std::string kCreateBase =
    "CREATE TABLE `base` (`id` int(10) AUTO_INCREMENT NOT NULL COMMENT '主键',`vchar` "
    "varchar(255) COMMENT 'varchar类型文本',`med_text` mediumtext COMMENT 'mediumtext类型文本',"
    "`create_time` int(10) NOT NULL COMMENT '创建时间',`update_time` int(10) NOT NULL COMMENT "
    "'更新时间',`is_del` int(1) NOT NULL COMMENT '是否已删除',PRIMARY KEY (`id`))";
// Placeholder form, to be compared with the recorder's Texts(). SchemaQuery() below builds the
// same query with its values filled in, as Statements() reports it; the two must be changed
// together.
const std::string kSchemaQuery =
    "SELECT SCHEMA_NAME from Information_schema.SCHEMATA where SCHEMA_NAME LIKE ? ORDER BY "
    "SCHEMA_NAME=? DESC,SCHEMA_NAME limit 1";
// Check() below is the filled-in form of this text, with 'BASE TABLE' as the third value.
const std::string kTableCount =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? AND "
    "table_type = ?";
const std::string kColumnQuery =
    "SELECT column_name, column_default, is_nullable = 'YES', data_type, character_maximum_length, "
    "column_type, column_key, extra, column_comment, numeric_precision, numeric_scale , "
    "datetime_precision FROM information_schema.columns WHERE table_schema = ? AND table_name = ? "
    "ORDER BY ORDINAL_POSITION";

class Migration : public support::ScratchDbTest {
 protected:
  // The statements InitDB sends after opening its connection (SET NAMES, SELECT VERSION()).
  // With `texts`, also the same statements as sent, placeholders kept.
  std::vector<std::string> Migrate(const std::string& dsn, std::string* output = nullptr,
                                   std::vector<std::string>* texts = nullptr) {
    // Both captures must exist before InitDB runs, or its first output and the SELECT VERSION()
    // used as the cutting mark would be lost.
    support::SqlOutputCapture out;
    support::StatementRecorder sent;
    env::InitDB(dsn);
    if (output != nullptr) *output = out.Text();
    std::vector<std::string> all = sent.Statements();
    // SELECT VERSION() is the last statement of opening a connection. If it was not sent, the
    // connection did not come up, and the result is an empty list with `texts` left untouched.
    auto version = std::find(all.begin(), all.end(), "SELECT VERSION()");
    if (version == all.end()) return {};
    if (texts != nullptr) {
      std::vector<std::string> raw = sent.Texts();
      // The cut is made at the same position in both lists, which relies on the recorder keeping
      // them in step. With SET NAMES at 0 and SELECT VERSION() at 1, both results begin at index
      // 2.
      texts->assign(raw.begin() + (version - all.begin()) + 1, raw.end());
    }
    return {version + 1, all.end()};
  }
  // For runs that should succeed on the fixture's own database: besides returning the statements,
  // it requires that nothing is printed. Tests that expect output call the overload with a DSN.
  std::vector<std::string> Migrate(std::vector<std::string>* texts = nullptr) {
    std::string output;
    auto statements = Migrate(db_->dsn(), &output, texts);
    // An EXPECT, because gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(output, "");
    return statements;
  }
  // Keeps only the statements that start with ALTER or CREATE, in the order sent, so an empty
  // result means that the run neither added nor rewrote anything.
  static std::vector<std::string> Alters(const std::vector<std::string>& statements) {
    std::vector<std::string> out;
    for (const auto& s : statements) {
      if (s.starts_with("ALTER") || s.starts_with("CREATE")) out.push_back(s);
    }
    return out;
  }
  std::string Check(const char* table) {
    return "SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + db_->name() +
           "' AND table_name = '" + table + "' AND table_type = 'BASE TABLE'";
  }
  // The LIKE pattern ends in %, so it also matches longer names with the same beginning. Sorting
  // by the equality test in descending order puts the exact name first, and limit 1 then picks it.
  std::string SchemaQuery() {
    return "SELECT SCHEMA_NAME from Information_schema.SCHEMATA where SCHEMA_NAME LIKE '" +
           db_->name() + "%' ORDER BY SCHEMA_NAME='" + db_->name() + "' DESC,SCHEMA_NAME limit 1";
  }
};

TEST_F(Migration, EmptyDatabaseGetsBothTablesBaseFirst) {
  std::vector<std::string> statements = Migrate();
  // Four statements per table: current database, schema lookup, existence check, CREATE. The
  // assertion is fatal because the lines below index into the list.
  ASSERT_EQ(statements.size(), 8u);
  EXPECT_EQ(statements[0], "SELECT DATABASE()");
  EXPECT_EQ(statements[1], SchemaQuery());
  EXPECT_EQ(statements[2], Check("base"));
  EXPECT_EQ(statements[3], kCreateBase);
  EXPECT_EQ(statements[4], "SELECT DATABASE()");
  EXPECT_EQ(statements[5], SchemaQuery());
  EXPECT_EQ(statements[6], Check("monkey_task"));
  // Only the beginning of this long statement is compared; the column query below checks the
  // outcome in the server instead.
  EXPECT_TRUE(statements[7].starts_with("CREATE TABLE `monkey_task` (`id` int(11) AUTO_INCREMENT"))
      << statements[7];
  auto cols = db_->Query(
      "SELECT column_name, column_comment FROM information_schema.columns WHERE "
      "table_schema = DATABASE() AND table_name = 'monkey_task' ORDER BY ORDINAL_POSITION");
  ASSERT_TRUE(cols) << cols.error().Text();
  ASSERT_EQ(cols->rows.size(), 14u);
  // Row 6 is the seventh column in table order. Its comment must come back unchanged, which also
  // shows that the Chinese text survived the trip to the server and back.
  EXPECT_EQ(cols->rows[6][1], "运行时间（秒）");
}

TEST_F(Migration, SecondRunOnlyReads) {
  // The first run creates the tables, so that the second one finds them complete.
  Migrate();
  std::vector<std::string> texts;
  std::vector<std::string> statements = Migrate(&texts);
  EXPECT_TRUE(Alters(statements).empty());
  // For a table that exists, the CREATE gives way to two reads: a one-row SELECT from the table
  // itself and the column query. That makes seven statements instead of four.
  std::vector<std::string> expected_texts = {"SELECT DATABASE()", kSchemaQuery,
                                             kTableCount,         "SELECT DATABASE()",
                                             kSchemaQuery,        "SELECT * FROM `base` LIMIT 1",
                                             kColumnQuery};
  // Seven statements for each of the two tables. Index 12 is therefore position 5 of the second
  // group (7 + 5), the one-row SELECT from monkey_task.
  ASSERT_EQ(texts.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 7), expected_texts);
  EXPECT_EQ(texts[12], "SELECT * FROM `monkey_task` LIMIT 1");
}

// One difference made by hand on a migrated database and the exact statements the next run must
// send for it. An empty `alters` says that the migration leaves such a difference alone.
struct DriftCase {
  const char* what;
  std::vector<std::string> setup;   // run on the migrated tables
  std::vector<std::string> alters;  // what the next migration must send
  bool converges = true;            // false: a rewrite cannot remove the difference
  // gtest finds this by argument-dependent lookup and prints the case's name on a failure instead
  // of the raw bytes of the struct.
  friend void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.what; }
};

class MigrationDrift : public Migration, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(MigrationDrift, RewritesOnlyWhatDiffersAndConverges) {
  Migrate();
  // Exec's result tests true on failure, hence ASSERT_FALSE. A setup statement that failed would
  // leave nothing to repair and make the case meaningless.
  for (const std::string& s : GetParam().setup) ASSERT_FALSE(db_->Exec(s)) << s;
  EXPECT_EQ(Alters(Migrate()), GetParam().alters);
  // The third run tells a repair that holds from one that is repeated: it must send nothing, or,
  // where `converges` is false, the same statements again.
  EXPECT_EQ(Alters(Migrate()),
            GetParam().converges ? std::vector<std::string>{} : GetParam().alters)
      << "third run";
}

// The expected order is the migration's, not that of the setup: comment_and_default changes
// platform, run_time and vchar, but the repairs come as vchar in base, then run_time and platform
// in monkey_task. Nullability is repaired in one direction: project made nullable is rewritten,
// while creator made NOT NULL is left as it is. Differences on the id column and columns unknown
// to the migration cause no statement.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationDrift,
    ::testing::Values(
        DriftCase{
            "missing_crash_count",
            {"ALTER TABLE monkey_task DROP COLUMN crash_count"},
            {"ALTER TABLE `monkey_task` ADD `crash_count` int(11) NOT NULL COMMENT '崩溃次数'"}},
        DriftCase{"short_status",
                  {"ALTER TABLE monkey_task MODIFY status varchar(64) NOT NULL COMMENT '运行状态'"},
                  {"ALTER TABLE `monkey_task` MODIFY COLUMN `status` varchar(255) NOT NULL COMMENT "
                   "'运行状态'"}},
        DriftCase{"nullable_project_not_null_creator",
                  {"ALTER TABLE monkey_task MODIFY project varchar(255) NULL COMMENT '项目名'",
                   "ALTER TABLE monkey_task MODIFY creator varchar(255) NOT NULL COMMENT '创建人'"},
                  {"ALTER TABLE `monkey_task` MODIFY COLUMN `project` varchar(255) NOT NULL "
                   "COMMENT '项目名'"}},
        DriftCase{
            "comment_and_default",
            {"ALTER TABLE monkey_task MODIFY platform varchar(255) COMMENT 'by hand'",
             "ALTER TABLE monkey_task MODIFY run_time int(11) NOT NULL DEFAULT 0 COMMENT "
             "'运行时间（秒）'",
             "ALTER TABLE base MODIFY vchar varchar(255) DEFAULT '' COMMENT 'varchar类型文本'"},
            {"ALTER TABLE `base` MODIFY COLUMN `vchar` varchar(255) COMMENT 'varchar类型文本'",
             "ALTER TABLE `monkey_task` MODIFY COLUMN `run_time` int(11) NOT NULL COMMENT "
             "'运行时间（秒）'",
             "ALTER TABLE `monkey_task` MODIFY COLUMN `platform` varchar(255) COMMENT "
             "'平台adr/ios'"}},
        DriftCase{
            "other_type",
            {"ALTER TABLE monkey_task MODIFY is_del tinyint(1) NOT NULL COMMENT '是否已删除'"},
            {"ALTER TABLE `monkey_task` MODIFY COLUMN `is_del` int(1) NOT NULL COMMENT "
             "'是否已删除'"}},
        // MODIFY keeps the unique index (nothing is dropped), so every run rewrites again.
        DriftCase{"unique_key",
                  {"ALTER TABLE monkey_task ADD UNIQUE KEY (package_url)"},
                  {"ALTER TABLE `monkey_task` MODIFY COLUMN `package_url` varchar(255) NOT NULL "
                   "COMMENT '应用包下载链接'"},
                  false},
        DriftCase{"differences_on_id",
                  {"ALTER TABLE monkey_task MODIFY id bigint(20) AUTO_INCREMENT NOT NULL COMMENT "
                   "'other'"},
                  {}},
        DriftCase{
            "extra_column",
            {"ALTER TABLE monkey_task ADD COLUMN note varchar(10) DEFAULT 'x' COMMENT 'hand'"},
            {}}),
    [](const auto& p) { return std::string(p.param.what); });

// Instances starting at once on one database: a rival process sends the same CREATE or ADD
// just before this migration does, so this one's statement fails with "already exists".
struct RaceCase {
  // Also becomes the test's name suffix through the lambda at the end of the instantiation, so it
  // may hold only letters, digits and underscores and must be unique within the suite.
  const char* what;
  std::vector<std::string> setup;  // run on the migrated tables; empty: start from nothing
  std::string lost;                // the statement that loses the race begins so
  std::string error;               // and fails with this server error
  friend void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.what; }
};

class MigrationRace : public Migration, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(MigrationRace, LostRaceIsNoFailureAndLeavesTheOneSchema) {
  // With an empty setup the database stays bare, so the run under test has to create the tables
  // itself and can lose at a CREATE.
  if (!GetParam().setup.empty()) Migrate();
  for (const std::string& s : GetParam().setup) ASSERT_FALSE(db_->Exec(s)) << s;
  // Set before the rival's Exec, so that a nested call of the observer returns at once and only
  // the first matching statement is raced.
  bool rival_ran = false;
  // The race is staged without threads: the observer has to run before the statement reaches the
  // server, and it executes the same text over the fixture's connection. The migration's own copy
  // then arrives second and is refused.
  sql::SetStatementObserver([&](const sql::SentStatement& s) {
    if (rival_ran || !s.text.starts_with(GetParam().lost)) return;
    rival_ran = true;
    EXPECT_FALSE(db_->Exec(s.text)) << "rival: " << s.text;
  });
  std::string output;
  {
    support::SqlOutputCapture out;
    env::InitDB(db_->dsn());
    // Copied out while the capture is still alive; the block ends the capture before the later
    // Migrate() sets up its own.
    output = out.Text();
  }
  // The observer refers to locals of this test by reference, so it is removed before they go away
  // and before the second migration below.
  sql::SetStatementObserver(nullptr);
  // If no statement matched `lost`, there was no race and the checks below would prove nothing.
  ASSERT_TRUE(rival_ran);
  // The layer logs the statement that lost; no failure line follows, and nothing is skipped.
  EXPECT_NE(output.find(GetParam().error), std::string::npos) << output;
  // A failure that InitDB reports stands on a line of its own beginning with "Error ", as the
  // refused CREATE test below shows. Here that line must be absent, although the error text
  // appears in the log entry.
  EXPECT_EQ(output.find("\nError "), std::string::npos) << output;
  EXPECT_TRUE(Alters(Migrate()).empty()) << "a second run still finds differences";
  auto tables = db_->Query(
      "SELECT table_name, count(*) FROM information_schema.columns WHERE table_schema = "
      "DATABASE() GROUP BY table_name ORDER BY table_name");
  ASSERT_TRUE(tables) << tables.error().Text();
  // Grouping by table gives one row per table with its column count. Counts of 6 and 14 show that
  // both tables are complete, so the migration went on after the lost statement.
  ASSERT_EQ(tables->rows.size(), 2u);
  EXPECT_EQ(tables->rows[0][0], "base");
  EXPECT_EQ(tables->rows[0][1], "6");
  EXPECT_EQ(tables->rows[1][0], "monkey_task");
  EXPECT_EQ(tables->rows[1][1], "14");
}

// 1050 is the server's "table already exists" and 1060 its "duplicate column name". In the second
// case base is created undisturbed and only monkey_task loses; the third first drops crash_count,
// so that the migration has a column to add.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationRace,
    ::testing::Values(
        RaceCase{"base_created_first", {}, "CREATE TABLE `base`", "Error 1050: "},
        RaceCase{"task_table_created_first", {}, "CREATE TABLE `monkey_task`", "Error 1050: "},
        RaceCase{"column_added_first",
                 {"ALTER TABLE monkey_task DROP COLUMN crash_count"},
                 "ALTER TABLE `monkey_task` ADD `crash_count`",
                 "Error 1060: "}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(Migration, RefusedBaseCreationStopsBeforeTheTaskTable) {
  // Users belong to the whole server, not to one database, so the name borrows the last six
  // characters of the scratch database's name. That name must have at least six, or substr throws.
  const std::string user = "ro_" + db_->name().substr(db_->name().size() - 6);
  ASSERT_FALSE(db_->Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'ro-pass'"));
  // SELECT alone lets the lookups through and makes the CREATE the first statement to be refused.
  ASSERT_FALSE(db_->Exec("GRANT SELECT ON `" + db_->name() + "`.* TO '" + user + "'@'%'"));
  support::TestServer ro = db_->server();
  ro.user = user;
  ro.password = "ro-pass";
  std::string output;
  // The user is dropped right after this run and before the first fatal assertion, so a failing
  // test does not leave it on the server.
  std::vector<std::string> statements = Migrate(ro.Dsn(db_->name()), &output);
  (void)db_->Exec("DROP USER '" + user + "'@'%'");
  // The fourth statement is the refused CREATE. Nothing after it means that monkey_task was not
  // even looked up.
  ASSERT_EQ(statements.size(), 4u);
  EXPECT_EQ(statements[3], kCreateBase);
  // The layer's entry for the CREATE, then the failure as a plain line.
  const std::string prefix = "[rows:0]\x1b[0m " + kCreateBase +
                             "\nError 1142: CREATE command denied to user '" + user + "'@'";
  // The message names the client host between '@' and this suffix. It depends on how the test
  // reaches the server, so the two ends are checked separately.
  const std::string suffix = "' for table `" + db_->name() + "`.`base`\n";
  ASSERT_NE(output.find(prefix), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with(suffix)) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 4) << output;
}

TEST_F(Migration, UnreachableServerMigratesNothing) {
  support::TestServer gone = db_->server();
  // Port 1 stands for a server that is not there; the connection is expected to be refused.
  gone.port = 1;
  std::string output;
  std::vector<std::string> statements = Migrate(gone.Dsn("qa"), &output);
  // Without a SELECT VERSION() in the record Migrate returns an empty list, so this also shows
  // that the connection never got that far.
  EXPECT_TRUE(statements.empty());
  const std::string marker = "failed to initialize database, got error ";
  auto at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  const std::string rest = output.substr(at + marker.size());  // "<failure>\n<failure>\n"
  const std::string failure = rest.substr(0, rest.find('\n'));
  EXPECT_TRUE(failure.starts_with("Can't connect to server on '127.0.0.1'")) << failure;
  // The same failure is printed twice, first behind the marker and then alone on its line, with
  // nothing after it.
  EXPECT_EQ(rest, failure + "\n" + failure + "\n");
}

TEST(MigrationConfig, MissingHostIsOneLoggerLineAndNoConnection) {
  // InitDB() without an argument takes its settings from the environment, so the variable must be
  // gone before the call.
  unsetenv("MONKEY_DB_HOST");
  std::string logged;
  logging::SetSinkForTest([&](std::string_view line) { logged += line; }, false);
  support::SqlOutputCapture out;
  env::InitDB();
  // The sink writes into the local `logged`, so it is taken out before that string goes away.
  logging::SetSinkForTest(nullptr, false);
  EXPECT_NE(logged.find("database host not configured: set MONKEY_DB_HOST"), std::string::npos)
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
