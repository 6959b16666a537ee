// The task routes over real HTTP against the real MariaDB, with fake wget/python3 first in PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "monkey/task.hpp"
#include "platform/log/log.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using support::JsonValue;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kValid =
    "package_name=com.example.app&launch_activity=.Main&platform=adr"
    "&package_url=http%3A%2F%2Fexample.com%2Fa.apk";

// The answer envelope of one request, parsed.
using support::Envelope;

class TaskApiTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
    fakes_.AddRecorder("wget");
    fakes_.AddRecorder("python3");
    dirs_.runner_dir = fakes_.MakeDir("fuzzbay");
    dirs_.package_dir = fakes_.MakeDir("pkg") + "/";
    logging::SetLevel(logging::Level::kDebug);
    logging::SetReportCaller(true);
    logging::SetSinkForTest(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_ += line;
        },
        false);

    auto engine = web::Engine::New();
    engine->Use(service::Cors());
    const monkey::JobDirs dirs = dirs_;
    engine->POST(
        "/api/monkey/v1/create_task", [dirs](web::Context& c) { monkey::CreateTask(c, dirs); },
        "create");
    engine->POST("/api/monkey/v1/task/status", monkey::UpdateTaskStatus, "status");
    engine->GET("/api/monkey/v1/tasks", monkey::GetTasks, "tasks");
    engine->GET("/api/monkey/v1/task/detail",
                api::Serve(monkey::GetTaskDetail, nullptr, api::Faults::kShown), "detail");
    port_ = support::StartServer(std::move(engine));
  }

  void TearDown() override {
    // Jobs read PATH and use the fake programs: let every started job reach its runner before
    // the environment and the fakes go away.
    WaitRunnerCalls(static_cast<std::size_t>(created_));
    // The sink captures this fixture, so it has to be removed before the members it writes to are
    // destroyed. It goes after the wait, so that job output is still collected until then.
    logging::SetSinkForTest(nullptr, false);
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  // Sends a creation and counts the successful ones in created_. TearDown waits for that many
  // runner calls, so a test that creates tasks must go through this helper or a job could still be
  // running when the fakes disappear.
  Envelope Create(std::string_view body, std::string content_type = std::string(kForm),
                  std::string target = "/api/monkey/v1/create_task") {
    support::Client client(port_);
    Envelope e = support::ParseEnvelope(
        client.Post(std::move(target), std::string(body), std::move(content_type)));
    if (e.code == 200) ++created_;
    return e;
  }
  // Always posts as a form; the target can be replaced to put fields into the query string
  // instead.
  Envelope Status(std::string_view body, std::string target = "/api/monkey/v1/task/status") {
    support::Client client(port_);
    return support::ParseEnvelope(
        client.Post(std::move(target), std::string(body), std::string(kForm)));
  }
  // The query carries its own leading question mark, or is empty for a request without parameters.
  Envelope List(std::string query) {
    support::Client client(port_);
    return support::ParseEnvelope(client.Get("/api/monkey/v1/tasks" + query));
  }
  Envelope Detail(std::string query) {
    support::Client client(port_);
    return support::ParseEnvelope(client.Get("/api/monkey/v1/task/detail" + query));
  }
  // The stored row, read beside the service.
  models::MonkeyTask Row(std::int64_t id) {
    models::MonkeyTask row;
    // Opens its own connection from the scratch database's DSN, so it works even while a test has
    // pointed dbsql::DSN elsewhere. ASSERT macros cannot be used in a function that returns a
    // value, hence the explicit return of a default row.
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return row;
    // The returned error is false when the lookup succeeded.
    EXPECT_FALSE(dbsql::FindTask(*conn, id, row));
    dbsql::Close(*conn);
    return row;
  }

  // Stores n tasks directly; their ids are 1..n in a fresh database.
  void Seed(int n) { support::SeedTasks(db_->dsn(), n); }

  // The runner calls recorded so far, waiting until at least `want` arrived.
  std::vector<support::FakeCall> WaitRunnerCalls(std::size_t want) {
    // Polls up to 200 times with 25 ms between tries, about 5 seconds in total. After that it
    // returns what has arrived, so the caller must check the size itself.
    for (int i = 0; i < 200; ++i) {
      auto calls = fakes_.CallsOf("python3");
      if (calls.size() >= want) return calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return fakes_.CallsOf("python3");
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Returns -999 when the key is absent or its value is not a number, so that a missing field
  // cannot pass for a real 0.
  static std::int64_t Int(const JsonValue& obj, std::string_view key) {
    const JsonValue* v = obj.Find(key);
    return v != nullptr && v->kind == JsonValue::Kind::kNumber ? std::stoll(v->text) : -999;
  }
  // The marker keeps an absent key apart from a field that is present but empty, which several
  // tests expect.
  static std::string Text(const JsonValue& obj, std::string_view key) {
    const JsonValue* v = obj.Find(key);
    return v != nullptr ? v->text : "<absent>";
  }

  // Must be declared before path_, whose initializer uses its directory. Members are destroyed in
  // reverse order, so the PATH entry goes before the programs it points to.
  support::FakePrograms fakes_;
  std::unique_ptr<support::PathPrepend> path_ =
      std::make_unique<support::PathPrepend>(fakes_.Dir());
  monkey::JobDirs dirs_;
  int port_ = 0;
  int created_ = 0;  // tasks stored through the route, each with a job
  // Guards log_, which the log sink fills from other threads.
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(TaskApiTest, CreateDefaultsAndValidation) {
  struct Case {
    std::string extra;  // appended to the valid form
    bool ok;
    std::int64_t device_amount, run_time;
  } cases[] = {
      {"", true, 1, 7200},
      {"&device_amount=", false, 0, 7200},
      {"&run_time=10", false, 1, 10},
      {"&run_time=11", true, 1, 11},
      {"&device_amount=-3", false, -3, 7200},
      {"&platform=ios&platform=adr", true, 1, 7200},
      // Both numbers go through the form-number conversion (its table is in convert_test.cpp).
      {"&run_time=7200.0", true, 1, 7200},
      {"&device_amount=0x10", true, 16, 7200},
  };
  // The answer shows the converted numbers even when the form is refused. An absent device_amount
  // becomes 1, but an empty one becomes 0 and is refused. The limit for run_time lies between 10,
  // which is refused, and 11, which is accepted.
  for (const auto& c : cases) {
    const Envelope e = Create(std::string(kValid) + c.extra);
    EXPECT_EQ(e.code, c.ok ? 200 : 500) << c.extra << " " << e.raw;
    EXPECT_EQ(e.msg, c.ok ? "success" : "get formdata error") << c.extra;
    EXPECT_EQ(Int(e.data, "device_amount"), c.device_amount) << c.extra;
    EXPECT_EQ(Int(e.data, "run_time"), c.run_time) << c.extra;
    EXPECT_EQ(Text(e.data, "platform"), "adr") << c.extra;
    EXPECT_EQ(Text(e.data, "status"), "WAITTING") << c.extra;
    // A refused form is not stored, so its id stays 0.
    EXPECT_EQ(Int(e.data, "id") > 0, c.ok) << c.extra;
  }
}

TEST_F(TaskApiTest, CreateRejectsEachMissingRequiredField) {
  for (const std::string key : {"package_name", "launch_activity", "platform", "package_url"}) {
    std::string body(kValid);
    // Cuts one field out of the valid body together with the separator after it: for platform,
    // "platform=adr" is 12 characters and 13 are erased. The last field, package_url, has no
    // separator after it and is erased to the end.
    const auto at = body.find(key + "=");
    const auto end = body.find('&', at);
    body.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    const Envelope e = Create(body);
    EXPECT_EQ(e.code, 500) << key;
    EXPECT_EQ(e.msg, "get formdata error") << key;
    EXPECT_EQ(Int(e.data, "id"), 0) << key;
  }
}

TEST_F(TaskApiTest, BodiesThatCarryNoFields) {
  // Fields in the query string, or a JSON body, count as absent.
  const Envelope query =
      Create("", std::string(kForm), "/api/monkey/v1/create_task?" + std::string(kValid));
  const Envelope json = Create(R"({"package_name":"a","platform":"adr"})", "application/json");
  for (const Envelope* e : {&query, &json}) {
    EXPECT_EQ(e->code, 500) << e->raw;
    EXPECT_EQ(e->msg, "get formdata error");
    // Compares the raw text from the data key on, which pins the order of the fields as well as
    // the defaults. The amount, run time and status are filled in although no field was read.
    EXPECT_EQ(e->raw.substr(e->raw.find("\"data\":")),
              R"("data":{"id":0,"project":"","package_url":"","package_name":"",)"
              R"("launch_activity":"","device_amount":1,"run_time":7200,"platform":"",)"
              R"("crash_count":0,"creator":"","status":"WAITTING","create_time":0,)"
              R"("update_time":0,"is_del":0}})");
  }
}

TEST_F(TaskApiTest, CreateStoresTheAnsweredRecordAndIgnoresOtherKeys) {
  // mode, status, id and crash_count are not taken from the form, while the empty project, the
  // creator and both numbers are. The creator is the percent-encoded UTF-8 form of the character
  // expected below.
  const Envelope e = Create(std::string(kValid) +
                            "&mode=1&status=RUNNING&id=99&crash_count=5&project=&creator=%E5%BC%A0"
                            "&device_amount=2&run_time=600");
  ASSERT_EQ(e.code, 200) << e.raw;
  const std::int64_t id = Int(e.data, "id");
  EXPECT_GT(id, 0);
  // In a fresh database the first id is nowhere near 99, so a match could only come from the form.
  EXPECT_NE(id, 99);
  EXPECT_EQ(Text(e.data, "status"), "WAITTING");
  EXPECT_EQ(Int(e.data, "crash_count"), 0);
  EXPECT_EQ(Text(e.data, "creator"), "张");
  EXPECT_GT(Int(e.data, "create_time"), 0);
  // Both times are set to the same value at creation.
  EXPECT_EQ(Int(e.data, "create_time"), Int(e.data, "update_time"));

  // The row is read from the table over a separate connection, so the checks below show that the
  // answer agrees with what was stored.
  auto conn = dbsql::GetConn(db_->dsn());
  ASSERT_TRUE(conn);
  models::MonkeyTask row;
  ASSERT_FALSE(dbsql::FindTask(*conn, id, row));
  dbsql::Close(*conn);
  EXPECT_EQ(row.PackageName, "com.example.app");
  EXPECT_EQ(row.PackageURL, "http://example.com/a.apk");
  EXPECT_EQ(row.Project, "");
  EXPECT_EQ(row.Creator, "张");
  EXPECT_EQ(row.Status, "WAITTING");
  EXPECT_EQ(row.DeviceAmount, 2);
  EXPECT_EQ(row.RunTime, 600);
  EXPECT_EQ(row.CreateTime, Int(e.data, "create_time"));
  EXPECT_EQ(row.UpdateTime, Int(e.data, "update_time"));
}

TEST_F(TaskApiTest, MultipartFormIsRead) {
  const std::string boundary = "XyZ";
  std::string body;
  // Appends one field: the delimiter line, the disposition header, a blank line, the value and a
  // line break. All of them must be CRLF.
  auto part = [&](const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  };
  part("package_name", "com.multi");
  part("launch_activity", ".Main");
  part("platform", "adr");
  part("package_url", "http://h/a.apk");
  // The filename makes this part a file. Its content, 999, would be an accepted run time, so the
  // default of 7200 in the answer proves that it was not read as the field.
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"run_time\"; "
          "filename=\"x.txt\"\r\nContent-Type: text/plain\r\n\r\n999\r\n";
  body += "--" + boundary + "--\r\n";
  // The media type is written in mixed case because it has to match regardless of case, while the
  // boundary is taken exactly as given.
  const Envelope e = Create(body, "Multipart/Form-Data; boundary=" + boundary);
  EXPECT_EQ(e.code, 200) << e.raw;
  EXPECT_EQ(Text(e.data, "package_name"), "com.multi");
  EXPECT_EQ(Int(e.data, "run_time"), 7200);  // a file part is no field
}

TEST_F(TaskApiTest, JobDownloadsAndStartsTheRunnerWithExactArguments) {
  // Spaces, both kinds of quotes and shell syntax must reach the runner as one unchanged argument,
  // which would not happen if a shell parsed the command.
  const std::string name = "com.x app \"q\" ';$(rm -rf /)";
  // The leading dash would make wget read the address as an option; the "--" expected before it
  // ends the options.
  const std::string url = "-http://example.com/a.apk";
  std::string body =
      "package_name=com.x+app+%22q%22+%27%3B%24%28rm+-rf+%2F%29"
      "&launch_activity=.Main+Act&platform=adr&device_amount=2&run_time=600"
      "&package_url=-http%3A%2F%2Fexample.com%2Fa.apk";
  const Envelope e = Create(body);
  ASSERT_EQ(e.code, 200) << e.raw;
  const std::string id = std::to_string(Int(e.data, "id"));

  // The job downloads before it starts the runner, so once the runner's call is recorded the wget
  // call is there too and needs no wait of its own.
  const auto runs = WaitRunnerCalls(1);
  ASSERT_EQ(runs.size(), 1u) << Log();
  const auto downloads = fakes_.CallsOf("wget");
  ASSERT_EQ(downloads.size(), 1u);
  ASSERT_EQ(downloads[0].args.size(), 4u);
  // The service picks the file name, so the test takes it from the download and then requires the
  // runner to receive the same path.
  const std::string path = downloads[0].args[1];
  EXPECT_EQ(downloads[0].args, (std::vector<std::string>{"-O", path, "--", url}));
  // rfind with position 0 matches only at the start, which makes this a prefix check.
  EXPECT_EQ(path.rfind(dirs_.package_dir, 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".apk");

  // The canonical form resolves links in the temporary path, so it can be compared with the
  // working directory the program saw.
  EXPECT_EQ(runs[0].cwd, std::filesystem::canonical(dirs_.runner_dir).string());
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"main_run.py", "-task_id", id, "-pkg_path",
                                                    path, "-package", name, "-activity",
                                                    ".Main Act", "-count", "2", "-time", "600"}));
  // Read without waiting: the test relies on both lines being logged before the runner's call is
  // recorded.
  const std::string log = Log();
  EXPECT_NE(log.find("msg=\"正在下载apk：" + url + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"下载完毕，开始调用monkey服务，安装包路径" + path + "\""),
            std::string::npos)
      << log;
}

TEST_F(TaskApiTest, FailedDownloadLeavesNoEmptyPackageFile) {
  // Replaces the fake wget with one that exits with code 4, the code looked for in the log below.
  fakes_.AddRecorder("wget", 4);
  const Envelope e = Create(kValid);
  ASSERT_EQ(e.code, 200) << e.raw;
  // A failed download does not end the job; the runner is still called.
  const auto runs = WaitRunnerCalls(1);
  ASSERT_EQ(runs.size(), 1u) << Log();
  // Argument 4 is the value after -pkg_path, printed here to show which file was left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dirs_.package_dir)) << runs[0].args[4];
  EXPECT_NE(Log().find("msg=\"exit status 4\""), std::string::npos) << Log();
}

TEST_F(TaskApiTest, UnreachableDatabaseAnswersEveryCreation) {
  // Nothing is expected to listen on port 1, so opening the connection fails.
  dbsql::DSN = "root:x@tcp(127.0.0.1:1)/qa?charset=utf8";
  support::SqlOutputCapture quiet;  // the open failure is printed on standard output
  // The empty body would normally give a form error. Here it gets the connection error like the
  // valid one, so the connection is opened before the form is checked.
  for (std::string_view body : {kValid, std::string_view("")}) {
    const Envelope e = Create(body);
    EXPECT_EQ(e.code, 500);
    EXPECT_NE(e.msg.find("127.0.0.1"), std::string::npos) << e.msg;
    EXPECT_EQ(e.data.kind, JsonValue::Kind::kNull) << e.raw;
  }
  // No job is started for a task that could not be stored.
  EXPECT_TRUE(fakes_.CallsOf("wget").empty());
}

TEST_F(TaskApiTest, StatusTaskIdConversion) {
  // Eight rows make the octal case tell: 010 finds task 8, while read as decimal 10 it would find
  // no task.
  Seed(8);
  struct Case {
    std::string body;
    std::int64_t selected;  // 0: "task_id error"
  } cases[] = {
      {"status=RUNNING", 0},
      {"task_id=&status=RUNNING", 0},
      {"task_id=0&status=RUNNING", 0},
      {"task_id=-4&status=RUNNING", 0},
      // The form-number conversion (its table is in convert_test.cpp): octal, not 10.
      {"task_id=010&status=RUNNING", 8},
  };
  for (const auto& c : cases) {
    const Envelope e = Status(c.body);
    if (c.selected == 0) {
      EXPECT_EQ(e.code, 500) << c.body;
      EXPECT_EQ(e.msg, "task_id error") << c.body;
      EXPECT_EQ(e.data.kind, JsonValue::Kind::kNull) << c.body;
    } else {
      EXPECT_EQ(e.code, 200) << c.body << " " << e.raw;
      EXPECT_EQ(Int(e.data, "id"), c.selected) << c.body;
      EXPECT_EQ(Text(e.data, "status"), "RUNNING") << c.body;
    }
  }
  // Fields in the query string count as absent.
  EXPECT_EQ(Status("status=X", "/api/monkey/v1/task/status?task_id=1").msg, "task_id error");
  // The status sent in the query is ignored, but its absence from the body is no error: the update
  // goes through and stores an empty status.
  const Envelope q = Status("task_id=1", "/api/monkey/v1/task/status?status=RUNNING");
  EXPECT_EQ(q.code, 200);
  EXPECT_EQ(Text(q.data, "status"), "");
}

TEST_F(TaskApiTest, StatusSaveAndItsFailures) {
  Seed(2);
  // Stored times are in whole seconds, so the clock is cut to seconds as well and read before the
  // request; a later update can then only be equal or greater.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Envelope first = Status("task_id=2&status=RUNNING");
  ASSERT_EQ(first.code, 200) << first.raw;
  EXPECT_GE(Int(first.data, "update_time"), before);
  EXPECT_LE(Int(first.data, "create_time"), Int(first.data, "update_time"));
  EXPECT_EQ(Text(first.data, "package_name"), "pkg2");
  // Within the same second this save writes values the row already has, and by default MariaDB
  // counts such a row as not affected. It must still answer success and not be taken for a missing
  // task.
  const Envelope again = Status("task_id=2&status=RUNNING");
  EXPECT_EQ(again.code, 200) << again.raw;
  EXPECT_GE(Int(again.data, "update_time"), Int(first.data, "update_time"));

  // A missing status overwrites the stored one with an empty string.
  const Envelope empty = Status("task_id=1");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(Text(empty.data, "status"), "");

  const Envelope unknown = Status("task_id=999999&status=RUNNING");
  EXPECT_EQ(unknown.code, 500);
  EXPECT_EQ(unknown.msg, "任务不存在");

  support::SqlOutputCapture quiet;
  // The 300 characters exceed the column, and the database's own error text is passed on as the
  // message.
  const Envelope too_long = Status("task_id=1&status=" + std::string(300, 'R'));
  EXPECT_EQ(too_long.code, 500);
  EXPECT_EQ(too_long.msg, "Error 1406: Data too long for column 'status' at row 1");
  EXPECT_EQ(too_long.data.kind, JsonValue::Kind::kNull);

  // With the table gone the lookup itself fails, and the answer is the same as for an unknown id.
  ASSERT_FALSE(db_->Exec("DROP TABLE monkey_task"));
  const Envelope missing = Status("task_id=1&status=RUNNING");
  EXPECT_EQ(missing.code, 500);
  EXPECT_EQ(missing.msg, "任务不存在");
}

// What opening the request's connection sends.
const std::vector<std::string> kOpen = {"SET NAMES utf8", "SELECT VERSION()"};

// The statements of one status update: the connection, the lookup, then the save in its
// transaction.
std::vector<std::string> SaveStatements(const models::MonkeyTask& saved) {
  // Pass the row as read after the update, since its update_time is not known beforehand. The
  // name, count, status and times come from the row; the other columns are fixed to the empty or
  // zero values of a seeded task. The save writes every column, not just the changed ones.
  const std::string id = std::to_string(saved.Id);
  return {kOpen[0],
          kOpen[1],
          "SELECT * FROM `monkey_task` WHERE id = " + id,
          "START TRANSACTION",
          "UPDATE `monkey_task` SET `project`='',`package_url`='',`package_name`='" +
              saved.PackageName +
              "',`launch_activity`='',`device_amount`=0,`run_time`=0,"
              "`platform`='',`crash_count`=" +
              std::to_string(saved.CrashCount) + ",`creator`='',`status`='" + saved.Status +
              "',`create_time`=" + std::to_string(saved.CreateTime) + ",`update_time`=" +
              std::to_string(saved.UpdateTime) + ",`is_del`=0 WHERE `id` = " + id,
          "COMMIT"};
}

// The answer of a saved or found record, byte for byte.
std::string RecordAnswer(const models::MonkeyTask& t) {
  // Like SaveStatements, this fits seeded tasks only, with the remaining fields empty or zero. The
  // name and status are inserted without JSON escaping, so they must be plain text.
  return R"({"code":200,"msg":"success","data":{"id":)" + std::to_string(t.Id) +
         R"(,"project":"","package_url":"","package_name":")" + t.PackageName +
         R"(","launch_activity":"","device_amount":0,"run_time":0,"platform":"","crash_count":)" +
         std::to_string(t.CrashCount) + R"(,"creator":"","status":")" + t.Status +
         R"(","create_time":)" + std::to_string(t.CreateTime) + R"(,"update_time":)" +
         std::to_string(t.UpdateTime) + R"(,"is_del":0}})";
}

TEST_F(TaskApiTest, StatusWithoutCrashCountKeepsTheStoredCount) {
  Seed(1);
  // Written past the service, so a 3 in the answer can only come from the stored row.
  ASSERT_FALSE(db_->Exec("UPDATE monkey_task SET crash_count = 3 WHERE id = 1"));
  support::SqlOutputCapture out;
  support::StatementRecorder sent;
  const Envelope e = Status("task_id=1&status=RUNNING");
  ASSERT_EQ(e.code, 200) << e.raw;
  // Taken before Row(), which opens its own connection and would add statements to the recording.
  const auto statements = sent.Statements();
  const models::MonkeyTask row = Row(1);
  EXPECT_EQ(row.CrashCount, 3);
  EXPECT_EQ(row.Status, "RUNNING");
  EXPECT_EQ(e.raw, RecordAnswer(row));
  EXPECT_EQ(statements, SaveStatements(row));
  EXPECT_EQ(out.Text(), "");  // nothing failed, nothing was slow
}

TEST_F(TaskApiTest, StatusStoresAValidCrashCount) {
  Seed(1);
  struct Case {
    std::string value;
    std::int64_t count;
  } cases[] = {
      {"5", 5}, {"0", 0}, {"007", 7}, {"%2B9", 9}, {"2147483647", 2147483647}, {"12", 12},
  };
  // The count is read as strict decimal: 007 is 7, unlike a task_id, where a leading zero means
  // octal. %2B9 decodes to +9 and is accepted. 2147483647 is the largest signed 32-bit value. Each
  // pass updates the same row, with a new recorder so that statements do not pile up.
  for (const auto& c : cases) {
    support::StatementRecorder sent;
    const Envelope e = Status("task_id=1&status=RUNNING&crash_count=" + c.value);
    ASSERT_EQ(e.code, 200) << c.value << " " << e.raw;
    EXPECT_EQ(Int(e.data, "crash_count"), c.count) << c.value;
    const auto statements = sent.Statements();
    const models::MonkeyTask row = Row(1);
    EXPECT_EQ(row.CrashCount, c.count) << c.value;
    EXPECT_EQ(e.raw, RecordAnswer(row)) << c.value;
    EXPECT_EQ(statements, SaveStatements(row)) << c.value;
  }
  // The first value of a repeated key counts, as for every form field.
  EXPECT_EQ(Int(Status("task_id=1&crash_count=4&crash_count=x").data, "crash_count"), 4);
}

TEST_F(TaskApiTest, StatusRefusesABadCrashCountBeforeTheDatabase) {
  Seed(1);
  // The values 3 and X serve as marks: if they are still there at the end, no refused request has
  // written anything.
  ASSERT_FALSE(db_->Exec("UPDATE monkey_task SET crash_count = 3, status = 'X' WHERE id = 1"));
  // In a form a plus sign decodes to a space, so "5+" arrives as "5 " and "+" as a single space;
  // %205 is " 5". 2147483648 is one above the accepted maximum, and twenty nines do not fit into
  // 64 bits either.
  const std::string bad[] = {"-1", "1.5", "abc", "",    "2147483648", std::string(20, '9'),
                             "+",  "0x5", "5+",  "1_0", "%205",       "-0x1"};
  for (const std::string& value : bad) {
    support::StatementRecorder sent;
    const Envelope e = Status("task_id=1&status=RUNNING&crash_count=" + value);
    EXPECT_EQ(e.raw, R"({"code":500,"msg":"crash_count error","data":null})") << value;
    EXPECT_EQ(sent.Statements(), std::vector<std::string>{}) << value;
  }
  const Envelope plain = Status("task_id=1&status=RUNNING&crash_count");  // key without "="
  EXPECT_EQ(plain.msg, "crash_count error");
  // The task id is checked first.
  EXPECT_EQ(Status("task_id=0&crash_count=x").msg, "task_id error");
  // Not even a connection is opened.
  dbsql::DSN = "root:x@tcp(127.0.0.1:1)/qa?charset=utf8";
  // If a connection were tried first, the message would be the connection error instead.
  EXPECT_EQ(Status("task_id=1&crash_count=-2").msg, "crash_count error");
  // The valid update at the end of the test goes through the service again and needs the real
  // database.
  dbsql::DSN = db_->dsn();
  const models::MonkeyTask row = Row(1);
  EXPECT_EQ(row.CrashCount, 3);
  EXPECT_EQ(row.Status, "X");
  // In the query string the field counts as absent, like the others.
  const Envelope query = Status("task_id=1&status=Y", "/api/monkey/v1/task/status?crash_count=x");
  EXPECT_EQ(query.code, 200) << query.raw;
  EXPECT_EQ(Int(query.data, "crash_count"), 3);
}

TEST_F(TaskApiTest, DetailFindsOneTask) {
  Seed(8);
  // Sets a count and status that differ from the seeded ones, so the answer below must come from
  // the current row.
  ASSERT_EQ(Status("task_id=2&status=RUNNING&crash_count=4").code, 200);
  support::StatementRecorder sent;
  const Envelope e = Detail("?task_id=2");
  // Copied before Row() sends statements of its own.
  const auto statements = sent.Statements();
  const models::MonkeyTask row = Row(2);
  EXPECT_EQ(e.raw, RecordAnswer(row));
  EXPECT_EQ(row.CrashCount, 4);
  EXPECT_EQ(row.Status, "RUNNING");
  // One connection and one lookup.
  EXPECT_EQ(statements, (std::vector<std::string>{kOpen[0], kOpen[1],
                                                  "SELECT * FROM `monkey_task` WHERE id = 2"}));

  // The id is read as the status update reads it, from the query.
  struct Case {
    std::string query;
    std::int64_t selected;  // 0: "task_id error"
  } cases[] = {
      {"", 0},
      {"?task_id=", 0},
      {"?task_id=0", 0},
      {"?task_id=-4", 0},
      {"?task_id=abc", 0},
      {"?task_id=%207", 0},
      {"?task_id", 0},
      {"?task_id=010", 8},
      {"?task_id=7.0", 7},
      {"?task_id=0x7", 7},
      {"?task_id=3&task_id=5", 3},
  };
  // Shows the lenient conversion: 010 is octal 8, 7.0 and 0x7 are both 7, and the first of two ids
  // counts. An escaped leading space, as in %207, makes the value invalid.
  for (const auto& c : cases) {
    const Envelope d = Detail(c.query);
    if (c.selected == 0) {
      EXPECT_EQ(d.raw, R"({"code":500,"msg":"task_id error","data":null})") << c.query;
    } else {
      EXPECT_EQ(d.code, 200) << c.query << " " << d.raw;
      EXPECT_EQ(Int(d.data, "id"), c.selected) << c.query;
    }
  }
  // A body is not read.
  support::Client client(port_);
  // Built by hand to give a GET request a form body. Task 2 exists, so the error shows that the
  // body was ignored.
  support::Request req;
  req.method = "GET";
  req.target = "/api/monkey/v1/task/detail";
  req.headers = {{"Content-Type", std::string(kForm)}};
  req.body = "task_id=2";
  EXPECT_EQ(support::ParseEnvelope(client.Send(req)).msg, "task_id error");
}

TEST_F(TaskApiTest, DetailFailures) {
  Seed(2);
  EXPECT_EQ(Detail("?task_id=999999").raw, R"({"code":500,"msg":"任务不存在","data":null})");
  {
    dbsql::DSN = "root:x@tcp(127.0.0.1:1)/qa?charset=utf8";
    support::SqlOutputCapture quiet;
    const Envelope down = Detail("?task_id=1");
    EXPECT_EQ(down.code, 500);
    EXPECT_NE(down.msg.find("127.0.0.1"), std::string::npos) << down.msg;
    EXPECT_EQ(down.data.kind, JsonValue::Kind::kNull) << down.raw;
    // Restored so that the last check fails on the missing table and not on the connection.
    dbsql::DSN = db_->dsn();
  }
  // A failed lookup and an unknown id give the same answer here too.
  ASSERT_FALSE(db_->Exec("DROP TABLE monkey_task"));
  support::SqlOutputCapture quiet;
  EXPECT_EQ(Detail("?task_id=1").raw, R"({"code":500,"msg":"任务不存在","data":null})");
}

TEST_F(TaskApiTest, ListingPages) {
  Seed(25);
  // Collects the ids in the order of the answer, or nothing when the data has no list.
  auto ids = [](const Envelope& e) {
    std::vector<std::int64_t> out;
    if (const JsonValue* list = e.data.Find("list")) {
      for (const auto& t : list->elements) out.push_back(Int(t, "id"));
    }
    return out;
  };
  const Envelope first = List("");
  ASSERT_EQ(first.code, 200) << first.raw;
  EXPECT_EQ(first.data.Keys(),
            (std::vector<std::string>{"page_size", "page", "max_page", "total", "list"}));
  // Tasks are listed newest first, so the first page of ten runs from 25 down to 16.
  EXPECT_EQ(ids(first), (std::vector<std::int64_t>{25, 24, 23, 22, 21, 20, 19, 18, 17, 16}));
  EXPECT_EQ(Int(first.data, "page_size"), 10);
  EXPECT_EQ(Int(first.data, "page"), 1);
  EXPECT_EQ(Int(first.data, "total"), 25);
  // 25 tasks in pages of 10 fill two pages and part of a third, so the division is rounded up.
  EXPECT_EQ(Int(first.data, "max_page"), 3);

  EXPECT_EQ(ids(List("?page_index=3")), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  const Envelope past = List("?page_index=4");
  // A page past the end is no error: the total stays, and the list is an empty array and not null.
  EXPECT_EQ(past.raw.substr(past.raw.find("\"total\"")), R"("total":25,"list":[]}})");
  // %2B2 decodes to +2, 002 is decimal 2, and the first of two values counts. Page 2 skips the ten
  // newest tasks and so begins with id 15.
  for (const char* q : {"?page_index=%2B2", "?page_index=002", "?page_index=2&page_index=5"}) {
    const Envelope e = List(q);
    EXPECT_EQ(Int(e.data, "page"), 2) << q;
    EXPECT_EQ(ids(e).front(), 15) << q;
  }
  // Page 0 is reported back as 0 but shows the same start as page 1.
  const Envelope zero = List("?page_index=0");
  EXPECT_EQ(Int(zero.data, "page"), 0);
  EXPECT_EQ(ids(zero).front(), 25);
  // A size of 0 means no limit: all 25 tasks come back as one page.
  const Envelope all = List("?page_size=0");
  EXPECT_EQ(ids(all).size(), 25u);
  EXPECT_EQ(Int(all.data, "max_page"), 1);
  // On the first page, these negative sizes lift the limit in the same way as 0.
  for (const char* q : {"?page_size=-2", "?page_size=-1"}) {
    const Envelope e = List(q);
    EXPECT_EQ(e.code, 200) << q;
    EXPECT_EQ(ids(e).size(), 25u) << q;
    EXPECT_EQ(Int(e.data, "max_page"), 1) << q;
  }
  support::SqlOutputCapture quiet;
  // This pair passes the number check and is refused by the database as a syntax error, whose text
  // becomes the message.
  const Envelope refused = List("?page_size=-5&page_index=0");
  EXPECT_EQ(refused.code, 500);
  EXPECT_EQ(refused.msg.rfind("Error 1064: ", 0), 0u) << refused.msg;
  EXPECT_EQ(refused.data.kind, JsonValue::Kind::kNull);
}

TEST_F(TaskApiTest, ListingRejectsBadNumbers) {
  struct Case {
    std::string query, msg;
  } cases[] = {
      {"?page_index=abc", R"(parse decimal: parsing "abc": invalid syntax)"},
      {"?page_index=", R"(parse decimal: parsing "": invalid syntax)"},
      {"?page_index", R"(parse decimal: parsing "": invalid syntax)"},
      {"?page_index=2.0", R"(parse decimal: parsing "2.0": invalid syntax)"},
      {"?page_index=0x2", R"(parse decimal: parsing "0x2": invalid syntax)"},
      {"?page_index=2+", R"(parse decimal: parsing "2 ": invalid syntax)"},
      {"?page_index=1_0", R"(parse decimal: parsing "1_0": invalid syntax)"},
      {"?page_index=%22%5C", R"(parse decimal: parsing "\"\\": invalid syntax)"},
      {"?page_index=" + std::string(20, '9'),
       "parse decimal: parsing \"" + std::string(20, '9') + "\": value out of range"},
      {"?page_size=x&page_index=y", R"(parse decimal: parsing "y": invalid syntax)"},
      {"?page_size=x", R"(parse decimal: parsing "x": invalid syntax)"},
  };
  // Page numbers are strict decimal, so 2.0 and 0x2 are refused here although a task_id may be
  // written that way. The message quotes the decoded value, with quotes and backslashes escaped:
  // "2+" shows up as "2 ". When both parameters are bad, page_index is the one reported.
  for (const auto& c : cases) {
    const Envelope e = List(c.query);
    EXPECT_EQ(e.code, 500) << c.query;
    EXPECT_EQ(e.msg, c.msg) << c.query;
    EXPECT_EQ(e.data.kind, JsonValue::Kind::kNull) << c.query;
  }
}

TEST_F(TaskApiTest, ListingOfAnEmptyOrMissingTable) {
  const Envelope empty = List("");
  // With no tasks there is still one page, and the list is an empty array.
  EXPECT_EQ(empty.raw, R"({"code":200,"msg":"success","data":{"page_size":10,"page":1,)"
                       R"("max_page":1,"total":0,"list":[]}})");
  ASSERT_FALSE(db_->Exec("DROP TABLE monkey_task"));
  support::SqlOutputCapture quiet;
  const Envelope missing = List("");
  EXPECT_EQ(missing.code, 500);
  // Unlike the detail route, the listing passes on the database error, which contains the name of
  // the scratch database.
  EXPECT_EQ(missing.msg, "Error 1146: Table '" + db_->name() + ".monkey_task' doesn't exist");
  EXPECT_EQ(missing.data.kind, JsonValue::Kind::kNull);
}

TEST_F(TaskApiTest, TheRoadOfOneTask) {
  // Three older tasks make the created one the fourth, which the total and page count below depend
  // on.
  Seed(3);
  const Envelope created = Create(kValid);
  ASSERT_EQ(created.code, 200) << created.raw;
  const std::string id = std::to_string(Int(created.data, "id"));
  EXPECT_EQ(Status("task_id=" + id + "&status=RUNNING").code, 200);
  // The status is stored as sent, so the spelling here must match the one expected in the listing.
  const Envelope done = Status("task_id=" + id + "&status=FINIASHED");
  EXPECT_EQ(Text(done.data, "status"), "FINIASHED");
  const Envelope list = List("?page_size=2");
  const JsonValue* tasks = list.data.Find("list");
  ASSERT_NE(tasks, nullptr);
  ASSERT_EQ(tasks->elements.size(), 2u);
  // Newest first, so the task just created leads the list.
  EXPECT_EQ(std::to_string(Int(tasks->elements[0], "id")), id);
  EXPECT_EQ(Text(tasks->elements[0], "status"), "FINIASHED");
  EXPECT_EQ(Int(list.data, "total"), 4);
  // Four tasks in pages of two make exactly two pages, with no extra page for an even division.
  EXPECT_EQ(Int(list.data, "max_page"), 2);
}

}  // namespace
