// The crash report routes over real HTTP against the real MariaDB: refusals store nothing, one
// crash on several devices is one problem, known and new across tasks of a package, and
// concurrent reports of one signature add up exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using support::JsonValue;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// The outer RuntimeException wraps the real cause, and one framework frame stands beside two
// frames of the app. The tests expect the inner exception and the app's frames only.
const std::string kNpe =
    "// CRASH: com.example.app (pid 4242)\n"
    "// Short Msg: java.lang.NullPointerException\n"
    "// Long Msg: java.lang.NullPointerException: Attempt to invoke virtual method on null\n"
    "// java.lang.RuntimeException: Unable to start activity\n"
    "// \tat android.app.ActivityThread.performLaunchActivity(ActivityThread.java:3645)\n"
    "// Caused by: java.lang.NullPointerException: Attempt to invoke virtual method on null\n"
    "// \tat com.example.app.ui.Adapter.bind(Adapter.kt:57)\n"
    "// \tat com.example.app.MainActivity.onCreate(MainActivity.kt:31)\n"
    "// \n";

// Differs from kNpe in exception and frame, so it makes a second problem within the same package.
const std::string kIse =
    "// CRASH: com.example.app (pid 4243)\n"
    "// Short Msg: java.lang.IllegalStateException\n"
    "// Long Msg: java.lang.IllegalStateException: closed\n"
    "// java.lang.IllegalStateException: closed\n"
    "// \tat com.example.app.db.Store.write(Store.kt:9)\n"
    "// \n";

// Has no stack and no "Short Msg" line; the tests expect the problem's title to come from the text
// after "Reason: ".
const std::string kAnr =
    "// NOT RESPONDING: com.example.app (pid 4242)\n"
    "ANR in com.example.app (com.example.app/.MainActivity)\n"
    "PID: 4242\n"
    "Reason: Input dispatching timed out (Waited 5001ms for MotionEvent)\n";

// One sample of the process's exposition, e.g. `monkey_crash_reports_total{kind="anr"}`; -1
// when absent.
double Sample(const std::string& series) {
  // The newline before the series keeps a longer name from matching by its end, and the space
  // after it keeps one from matching by its start. The registry belongs to the whole process and
  // carries counts over from test to test, so callers compare differences and not absolute values.
  const std::string text = metrics::Registry::Default().Write();
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The loop variable is unsigned because isalnum and the index c >> 4 both need a non-negative
// value for bytes above 127. A tab (9) becomes "%09" and a space "%20".
std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only device and text are escaped. The kind goes in as it is, and extra must bring its own
// leading "&" and be escaped already.
std::string Form(std::int64_t task, std::string_view kind, std::string_view device,
                 std::string_view text, std::string_view extra = "") {
  return "task_id=" + std::to_string(task) + "&kind=" + std::string(kind) +
         "&device=" + Encode(device) + "&text=" + Encode(text) + std::string(extra);
}

using support::Envelope;

// An absent or non-numeric value gives -999, which matches no expected value, so a test fails on
// the comparison and not by an exception from stoll.
std::int64_t Int(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr && v->kind == JsonValue::Kind::kNumber ? std::stoll(v->text) : -999;
}
// Gives the text of the value whatever its kind; the marker lets a missing key be told from an
// empty string.
std::string Text(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr ? v->text : "<absent>";
}

// Each test runs a server of its own over a scratch database. Tests talk to it through the helpers
// below, which return the parsed envelope, and look into the tables directly only to seed tasks
// and count rows.
class CrashApiTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only. Without this
    // line the set-up would go on without the database it needs.
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    // Gives the series names their "monkey_" prefix, which the calls of Sample rely on.
    metrics::Registry::Default().SetNamespace("monkey");
    env::InitDB(db_->dsn());
    // The handlers connect through this global, so a test can take the database away from the
    // running server by changing it.
    dbsql::DSN = db_->dsn();
    auto engine = web::Engine::New();
    engine->Use(service::Cors());
    // Builds a handler with its bounds copied in, which lets two routes run the same report code
    // under different bounds. Refusals on either route go to the one counter passed along.
    auto report = [](dbsql::CrashBounds bounds) {
      return api::Serve(
          [bounds](web::Context& c, api::Connection& db) {
            return crashes::ReportCrash(c, db, bounds);
          },
          &crashes::RefusedReports());
    };
    engine->POST("/api/monkey/v1/task/crash", report({}), "report", web::kMayBlock);
    // Small bounds, so that a test passes them in a few hundred reports.
    engine->POST("/small/task/crash", report({kSmallProblems, kSmallDevices}), "small",
                 web::kMayBlock);
    engine->GET("/api/monkey/v1/task/crashes", api::Serve(crashes::GetTaskCrashes), "task",
                web::kMayBlock);
    engine->GET("/api/monkey/v1/task/crash/text", api::Serve(crashes::GetCrashText), "text",
                web::kMayBlock);
    engine->GET("/api/monkey/v1/crashes", api::Serve(crashes::GetPackageCrashes), "package",
                web::kMayBlock);
    port_ = support::StartServer(std::move(engine));
  }
  void TearDown() override {
    // Cleared because the variable outlives the fixture and would otherwise still name this test's
    // database.
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  // Opens a client per call, as do the other helpers, so no connection state passes from one
  // request to the next.
  Envelope Report(const std::string& body) {
    support::Client client(port_);
    return support::ParseEnvelope(
        client.Post("/api/monkey/v1/task/crash", body, std::string(kForm)));
  }
  Envelope TaskCrashes(std::int64_t task, const std::string& query = "") {
    support::Client client(port_);
    return support::ParseEnvelope(
        client.Get("/api/monkey/v1/task/crashes?task_id=" + std::to_string(task) + query));
  }
  Envelope CrashText(std::int64_t task, const std::string& signature) {
    support::Client client(port_);
    return support::ParseEnvelope(client.Get("/api/monkey/v1/task/crash/text?task_id=" +
                                             std::to_string(task) + "&signature=" + signature));
  }
  // Bounds of the "/small" route only: 20 signatures per task and 3 devices per signature.
  static constexpr std::int64_t kSmallProblems = 20;
  static constexpr std::int64_t kSmallDevices = 3;
  Envelope PackageCrashes(const std::string& query) {
    support::Client client(port_);
    return support::ParseEnvelope(client.Get("/api/monkey/v1/crashes?" + query));
  }

  // Writes the task straight to the database, so a test can create one in any status, an ended one
  // included. If the connection fails it returns 0, an id that the routes refuse.
  std::int64_t Seed(const std::string& package, const std::string& status = "RUNNING") {
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return 0;
    models::MonkeyTask t;
    t.PackageName = package;
    t.Status = status;
    EXPECT_FALSE(dbsql::InsertTask(*conn, t));
    dbsql::Close(*conn);
    return t.Id;
  }
  // A count(*) of a crash table, or -1 when it does not exist.
  std::int64_t Rows(std::string_view table) {
    // A failed connection gives -2 and not -1, so a check for a missing table cannot pass merely
    // because the server was out of reach.
    auto db = sql::Db::Open(db_->dsn());
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return -2;
    auto rs = (*db)->Query("SELECT count(*) FROM `" + std::string(table) + "`");
    if (!rs) return -1;
    // count(*) yields exactly one row with a non-null value, so the cell can be read without a
    // test.
    return std::stoll(*rs->rows[0][0]);
  }

  int port_ = 0;
};

TEST_F(CrashApiTest, RefusalsStoreNothingAndReadsAnswerEmptyWithoutTheTable) {
  // Both tasks are seeded before the recorder starts. Their own INSERT statements would otherwise
  // break the check at the end that none was run.
  const std::int64_t task = Seed("com.example.app");
  const std::int64_t ended = Seed("com.example.app", "FINIASHED");
  support::StatementRecorder recorder;
  // Differences are taken from these values. The refusal counter must already be exposed at this
  // point: an absent series reads as -1 and would make the later difference one too large.
  const double refused_before = Sample("monkey_crash_reports_refused_total");
  const double crashes_before = Sample("monkey_crash_reports_total{kind=\"crash\"}");
  // One byte over the limit by itself. The case that uses it puts a valid block in front, so the
  // length is the only reason left for the refusal.
  const std::string big(crashes::kMaxReportText + 1, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string msg;
  } cases[] = {
      {"no task_id", "kind=crash&device=d&text=" + Encode(kNpe), "task_id error"},
      {"task_id 0", Form(0, "crash", "d", kNpe), "task_id error"},
      {"task_id text", "task_id=abc&kind=crash&device=d&text=" + Encode(kNpe), "task_id error"},
      {"unknown task", Form(task + 100, "crash", "d", kNpe), "任务不存在"},
      {"bad kind", Form(task, "oops", "d", kNpe), "kind error: crash or anr"},
      {"no kind", "task_id=1&device=d&text=" + Encode(kNpe), "kind error: crash or anr"},
      {"no device", Form(task, "crash", "", kNpe), "device error: 1 to 255 bytes"},
      {"device too long", Form(task, "crash", std::string(256, 'd'), kNpe),
       "device error: 1 to 255 bytes"},
      {"empty text", Form(task, "crash", "d", ""), "text error: 1 to 262144 bytes"},
      {"text over 256 KiB", Form(task, "crash", "d", kNpe + big), "text error: 1 to 262144 bytes"},
      {"no block", Form(task, "crash", "d", "Events injected: 5\n"), "text error: no CRASH block"},
      {"crash text as anr", Form(task, "anr", "d", kNpe), "text error: no NOT RESPONDING block"},
      {"count 0", Form(task, "crash", "d", kNpe, "&count=0"), "count error"},
      {"count negative", Form(task, "crash", "d", kNpe, "&count=-4"), "count error"},
      {"count not decimal", Form(task, "crash", "d", kNpe, "&count=0x10"), "count error"},
      {"count empty", Form(task, "crash", "d", kNpe, "&count="), "count error"},
      {"ended task", Form(ended, "crash", "d", kNpe),
       "task has ended (FINIASHED): crash reports are taken while it is WAITTING or RUNNING"},
  };
  // A refusal is told by the code inside the JSON envelope, and its data must be null, so nothing
  // half-built is returned with it.
  for (const auto& c : cases) {
    const Envelope e = Report(c.body);
    EXPECT_EQ(e.code, 500) << c.name << " " << e.raw;
    EXPECT_EQ(e.msg, c.msg) << c.name;
    EXPECT_EQ(e.data.kind, JsonValue::Kind::kNull) << c.name;
  }
  // The database down: a fixed text (the failure's own names the server), nothing stored.
  dbsql::DSN = "root:x@tcp(127.0.0.1:1)/nothing?timeout=1s";
  {
    support::SqlOutputCapture quiet;
    // Nothing is expected to listen on port 1, so the connection fails. The answer is compared as
    // raw text to show that no server name or driver message reaches the client, and both read
    // routes must answer with the same bytes.
    const Envelope down = Report(Form(task, "crash", "d", kNpe));
    EXPECT_EQ(down.raw, R"({"code":500,"msg":"database error","data":null})");
    EXPECT_EQ(TaskCrashes(task).raw, down.raw);
    EXPECT_EQ(PackageCrashes("package_name=p").raw, down.raw);
  }
  // Put back before the reads below, which need the real database again.
  dbsql::DSN = db_->dsn();
  // The table has 17 cases and the report sent while the database was down adds one, so 18. The
  // two reads that failed beside it are not reports and must not count.
  EXPECT_EQ(Sample("monkey_crash_reports_refused_total") - refused_before,
            static_cast<double>(std::size(cases) + 1));
  EXPECT_EQ(Sample("monkey_crash_reports_total{kind=\"crash\"}"), crashes_before);

  // The reads while no report was stored: empty lists, and no table made for them.
  const Envelope list = TaskCrashes(task);
  // An empty array and not null: a list without entries is still a successful answer.
  EXPECT_EQ(list.raw, R"({"code":200,"msg":"success","data":[]})");
  const Envelope page = PackageCrashes("package_name=com.example.app");
  EXPECT_EQ(page.raw, R"({"code":200,"msg":"success","data":{"page_size":10,"page":1,"max_page":1,)"
                      R"("total":0,"list":[]}})");
  EXPECT_EQ(Rows("monkey_task_crash"), -1);
  EXPECT_EQ(Rows("monkey_crash_problem"), -1);
  EXPECT_EQ(Rows("monkey_crash_package"), -1);
  // Looks at each statement since the refusals began, so a table created or a row inserted on the
  // way would show up even if it had been removed again.
  for (const auto& text : recorder.Texts()) {
    EXPECT_EQ(text.find("CREATE"), std::string::npos) << text;
    EXPECT_EQ(text.find("INSERT"), std::string::npos) << text;
  }

  // The read routes' own refusals.
  EXPECT_EQ(TaskCrashes(0).msg, "task_id error");
  // An id of 0 is refused as malformed, while a well-formed id without a task gets the other
  // message.
  EXPECT_EQ(TaskCrashes(task + 100).msg, "任务不存在");
  EXPECT_EQ(PackageCrashes("").msg, "package_name error");
  EXPECT_EQ(PackageCrashes("package_name=p&page_size=1x").msg,
            "parse decimal: parsing \"1x\": invalid syntax");
  // No page size reads every row.
  for (const char* size : {"0", "-1", "-10", "1001"}) {
    // Both sides of the range are tried, with 1001 just past its end.
    EXPECT_EQ(PackageCrashes(std::string("package_name=p&page_size=") + size).msg,
              "page_size error: 1 to 1000")
        << size;
  }
}

TEST_F(CrashApiTest, OneCrashOnThreeDevicesIsOneProblem) {
  const std::int64_t task = Seed("com.example.app");
  // The counts add up over four reports: this device sends 1 and later 3, the second device 4 and
  // the third 2. That makes 4, 4 and 2 per device and 10 for the problem.
  const Envelope first = Report(Form(task, "crash", "emulator-5554", kNpe));
  ASSERT_EQ(first.code, 200) << first.raw;
  const std::string signature = Text(first.data, "signature");
  EXPECT_EQ(first.data.Keys(), (std::vector<std::string>{"signature", "count"}));
  EXPECT_EQ(Int(first.data, "count"), 1);
  // The same crash with another pid, message and line numbers, on other devices and counted.
  std::string other = kNpe;
  // Changes the pid and one source line number. The equal signature below shows that neither takes
  // part in it.
  other.replace(other.find("4242"), 4, "9999");
  other.replace(other.find("Adapter.kt:57"), 13, "Adapter.kt:60");
  const Envelope second = Report(Form(task, "crash", "R58M123", other, "&count=4"));
  ASSERT_EQ(second.code, 200) << second.raw;
  EXPECT_EQ(Text(second.data, "signature"), signature);
  EXPECT_EQ(Int(second.data, "count"), 4);
  EXPECT_EQ(Int(Report(Form(task, "crash", "emulator-5556", kNpe, "&count=2")).data, "count"), 2);
  // The count in the answer is the running total of this device for this problem, 1 + 3 = 4, and
  // not the problem's total of 10.
  EXPECT_EQ(Int(Report(Form(task, "crash", "emulator-5554", kNpe, "&count=3")).data, "count"), 4);
  // Read just before the report so that the check is on a rise of exactly one.
  const double anr_before = Sample("monkey_crash_reports_total{kind=\"anr\"}");
  ASSERT_EQ(Report(Form(task, "anr", "emulator-5554", kAnr)).code, 200);
  EXPECT_EQ(Sample("monkey_crash_reports_total{kind=\"anr\"}") - anr_before, 1);

  const Envelope e = TaskCrashes(task);
  ASSERT_EQ(e.code, 200) << e.raw;
  // Two problems from five reports, most frequent first: the crash with 10 stands at index 0 and
  // the ANR with 1 at index 1.
  ASSERT_EQ(e.data.elements.size(), 2u) << e.raw;
  const JsonValue& p = e.data.elements[0];
  EXPECT_EQ(p.Keys(),
            (std::vector<std::string>{"signature", "kind", "exception", "title", "process", "count",
                                      "first_seen", "last_seen", "devices", "frames", "known",
                                      "known_first_task_id"}));
  EXPECT_EQ(Text(p, "signature"), signature);
  EXPECT_EQ(Text(p, "kind"), "crash");
  EXPECT_EQ(Text(p, "exception"), "java.lang.NullPointerException");
  EXPECT_EQ(Text(p, "title"),
            "java.lang.NullPointerException: Attempt to invoke virtual method on null");
  EXPECT_EQ(Text(p, "process"), "com.example.app");
  EXPECT_EQ(Int(p, "count"), 10);
  // No earlier task of the package has reported this signature. Repeats within the same task do
  // not make it known.
  EXPECT_EQ(Int(p, "known"), 0);
  // The stack is read on its own: the first device's stored text.
  const Envelope text = CrashText(task, signature);
  ASSERT_EQ(text.code, 200) << text.raw;
  EXPECT_EQ(text.data.Keys(), (std::vector<std::string>{"signature", "device", "text"}));
  // Three devices reported this problem, one of them with the changed text, yet the text kept is
  // the one that came first.
  EXPECT_EQ(Text(text.data, "device"), "emulator-5554");
  EXPECT_EQ(Text(text.data, "text"), kNpe);
  // A signature that matches nothing and an empty one get different messages, as a lookup without
  // a result is not the same as a missing parameter.
  EXPECT_EQ(CrashText(task, "0123").msg, "no such problem");
  EXPECT_EQ(CrashText(task, "").msg, "signature error");
  EXPECT_EQ(CrashText(0, signature).msg, "task_id error");
  const JsonValue* frames = p.Find("frames");
  ASSERT_NE(frames, nullptr);
  // The block has three "at" lines; the framework's performLaunchActivity is left out, and the
  // innermost frame of the app comes first.
  ASSERT_EQ(frames->elements.size(), 2u) << e.raw;
  EXPECT_EQ(frames->elements[0].text, "com.example.app.ui.Adapter.bind");
  const JsonValue* devices = p.Find("devices");
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->elements.size(), 3u) << e.raw;
  std::int64_t sum = 0;
  // The order of the devices is not relied on: only their sum must equal the problem's count.
  for (const auto& d : devices->elements) {
    sum += Int(d, "count");
    EXPECT_GT(Int(d, "first_seen"), 0);
    EXPECT_GE(Int(d, "last_seen"), Int(d, "first_seen"));
  }
  EXPECT_EQ(sum, 10);
  const JsonValue& anr = e.data.elements[1];
  EXPECT_EQ(Text(anr, "kind"), "anr");
  EXPECT_EQ(Text(anr, "exception"), "ANR");
  EXPECT_EQ(Text(anr, "title"), "Input dispatching timed out (Waited 5001ms for MotionEvent)");
  EXPECT_EQ(Int(anr, "count"), 1);
  // The table holds one row per signature and device: three for the crash and one for the ANR.
  // Repeats raise a row's count without adding a row.
  EXPECT_EQ(Rows("monkey_task_crash"), 4);

  // A long first occurrence is stored cut at 64 KiB, marked where it was cut.
  std::string deep;
  while (deep.size() < 100 * 1024) deep += "// \tat com.example.app.Deep.call(Deep.kt:1)\n";
  // Longer than what is stored but below the limit for a report, so it must be accepted and then
  // cut, not refused.
  const std::string long_block =
      "// CRASH: com.example.app (pid 1)\n"
      "// Short Msg: java.lang.StackOverflowError\n"
      "// java.lang.StackOverflowError: stack size 8MB\n" +
      deep;
  ASSERT_EQ(Report(Form(task, "crash", "emulator-5554", long_block)).code, 200);
  const Envelope again = TaskCrashes(task);
  std::string stored;
  // Searched by exception because this problem and the ANR both have a count of 1, so their
  // positions are not to be relied on.
  for (const auto& problem : again.data.elements) {
    if (Text(problem, "exception") == "java.lang.StackOverflowError")
      stored = Text(CrashText(task, Text(problem, "signature")).data, "text");
  }
  // The limit includes the cut marker. The next check asks for nearly the full size, so a text cut
  // much too short fails as well.
  EXPECT_LE(stored.size(), crashes::kStoredText);
  EXPECT_GT(stored.size(), crashes::kStoredText - 200);
  // The marker gives the length before the cut, so a reader can tell how much is gone.
  EXPECT_TRUE(stored.ends_with("\n[cut here: the text had " + std::to_string(long_block.size()) +
                               " bytes]\n"))
      << stored.substr(stored.size() - 100);
  // The beginning is what must survive, since it holds the exception and the innermost frames.
  EXPECT_TRUE(stored.starts_with(long_block.substr(0, 1000)));
}

TEST_F(CrashApiTest, KnownAndNewAcrossTasksOfOnePackage) {
  // The order of seeding matters: "known" refers to earlier tasks of the same package, and the
  // task of the other package is placed between the two.
  const std::int64_t first = Seed("com.example.app");
  const std::int64_t elsewhere = Seed("com.other.app");
  const std::int64_t second = Seed("com.example.app");
  ASSERT_EQ(Report(Form(first, "crash", "d1", kNpe, "&count=5")).code, 200);
  // The other package sees this crash before the second task does. It must still be new there, as
  // history is kept apart by package.
  ASSERT_EQ(Report(Form(elsewhere, "crash", "d1", kIse)).code, 200);
  ASSERT_EQ(Report(Form(second, "crash", "d1", kNpe)).code, 200);
  // The same problem from a second device brings its count in this task to 2, which the ordering
  // below depends on.
  ASSERT_EQ(Report(Form(second, "crash", "d2", kNpe)).code, 200);
  ASSERT_EQ(Report(Form(second, "crash", "d1", kIse, "&count=7")).code, 200);

  const Envelope e = TaskCrashes(second);
  ASSERT_EQ(e.code, 200) << e.raw;
  ASSERT_EQ(e.data.elements.size(), 2u) << e.raw;
  // Most frequent first: the new one (7) before the known one (2).
  EXPECT_EQ(Text(e.data.elements[0], "exception"), "java.lang.IllegalStateException");
  EXPECT_EQ(Int(e.data.elements[0], "known"), 0);
  // 0 stands for no earlier task, which cannot be confused with a real one since 0 is refused as a
  // task id.
  EXPECT_EQ(Int(e.data.elements[0], "known_first_task_id"), 0);
  EXPECT_EQ(Text(e.data.elements[1], "exception"), "java.lang.NullPointerException");
  EXPECT_EQ(Int(e.data.elements[1], "known"), 1);
  EXPECT_EQ(Int(e.data.elements[1], "known_first_task_id"), first);
  // From the first task's side nothing was earlier.
  EXPECT_EQ(Int(TaskCrashes(first).data.elements.at(0), "known"), 0);

  const Envelope page = PackageCrashes("package_name=com.example.app&page_size=10");
  ASSERT_EQ(page.code, 200) << page.raw;
  EXPECT_EQ(Int(page.data, "total"), 2);
  const JsonValue* list = page.data.Find("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->elements.size(), 2u) << page.raw;
  // Both problems total 7 here, one as 5 + 1 + 1 over two tasks and the other from a single
  // report. Their order says nothing, so each is recognised by its exception.
  for (const auto& p : list->elements) {
    EXPECT_EQ(p.Keys(), (std::vector<std::string>{"signature", "kind", "exception", "title",
                                                  "process", "tasks", "count", "first_task_id",
                                                  "last_task_id", "first_seen", "last_seen"}));
    if (Text(p, "exception") == "java.lang.NullPointerException") {
      // Counts tasks and not reports: three reports carried this crash, but two of them came from
      // the same task.
      EXPECT_EQ(Int(p, "tasks"), 2) << page.raw;
      EXPECT_EQ(Int(p, "count"), 7);
      EXPECT_EQ(Int(p, "first_task_id"), first);
      EXPECT_EQ(Int(p, "last_task_id"), second);
    } else {
      EXPECT_EQ(Int(p, "tasks"), 1) << page.raw;
      EXPECT_EQ(Int(p, "count"), 7);
      EXPECT_EQ(Int(p, "first_task_id"), second);
    }
  }
  // Paged like the task list.
  const Envelope one = PackageCrashes("package_name=com.example.app&page_size=1&page_index=2");
  // Two problems at one per page make two pages, and the second must still hold a row.
  EXPECT_EQ(Int(one.data, "max_page"), 2);
  EXPECT_EQ(one.data.Find("list")->elements.size(), 1u);
  // Only the one report sent to that package is counted, although its signature also occurs in the
  // first package.
  EXPECT_EQ(Int(PackageCrashes("package_name=com.other.app").data, "total"), 1);
  EXPECT_EQ(Int(PackageCrashes("package_name=com.none").data, "total"), 0);
}

TEST_F(CrashApiTest, ConcurrentReportsOfOneSignatureAddUpExactly) {
  const std::int64_t task = Seed("com.example.app");
  constexpr int kClients = 16;
  constexpr int kReports = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index i is captured by value because the loop changes it while the threads run; what
    // they share is captured by reference and outlives the join.
    clients.emplace_back([&, i] {
      for (int j = 0; j < kReports; ++j) {
        // A client per report, so the requests arrive on connections of their own and can overlap
        // in the server.
        support::Client client(port_);
        // Four devices: new device rows and repeats race each other.
        auto r = client.Post("/api/monkey/v1/task/crash",
                             Form(task, "crash", "dev" + std::to_string(i % 4), kNpe, "&count=3"),
                             std::string(kForm));
        // Looks for the code in the raw body, after checking that there is a response at all.
        if (!r || r->body.find("\"code\":200") == std::string::npos) {
          ++failures;
          ADD_FAILURE() << (r ? r->body : r.error().Text());
        }
      }
    });
  }
  // All threads must have ended before the totals are read, or reports still under way would be
  // missing from them.
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  const Envelope e = TaskCrashes(task);
  ASSERT_EQ(e.data.elements.size(), 1u) << e.raw;
  // 16 clients times 10 reports times 3 make 480. A lost update would lower the sum, and a report
  // applied twice would raise it.
  EXPECT_EQ(Int(e.data.elements[0], "count"), kClients * kReports * 3);
  // Four clients share each device name, so the first reports of a device race to create its row;
  // no second row may come of it.
  EXPECT_EQ(e.data.elements[0].Find("devices")->elements.size(), 4u);
  const Envelope page = PackageCrashes("package_name=com.example.app");
  ASSERT_EQ(page.data.Find("list")->elements.size(), 1u) << page.raw;
  EXPECT_EQ(Int(page.data.Find("list")->elements[0], "count"), kClients * kReports * 3);
  // The first reports also race to enter this task for the package, and it must be counted once.
  EXPECT_EQ(Int(page.data.Find("list")->elements[0], "tasks"), 1);
  EXPECT_EQ(Int(page.data, "total"), 1);
}

// One task's runner floods distinct 64 KiB problems from 8 clients at once: the task keeps
// exactly its bound of signatures (and of devices per signature), every report past them is
// refused with the bound's text and counted, and the view's answer carries no stored text
// (20 problems in well under one text's 64 KiB), paged by limit and cursor.
TEST_F(CrashApiTest, ATaskKeepsItsBoundsOfProblemsAndDevices) {
  // The flood goes to the "/small" route, whose bound of 20 is passed quickly, while the views are
  // read through the ordinary routes.
  const std::int64_t task = Seed("com.example.app");
  std::string pad;
  while (pad.size() < 64 * 1024) pad += "// \tat com.example.app.Pad.call(Pad.kt:1)\n";
  // Each index gives its own exception and its own first app frame, so the signatures differ. The
  // padding is the same for all and brings each text above 64 KiB.
  auto block = [&](int i) {
    const std::string e = "com.example.E" + std::to_string(i);
    return "// CRASH: com.example.app (pid 1)\n// Short Msg: " + e + "\n// " + e + ": x\n" +
           "// \tat com.example.app.F" + std::to_string(i) + ".call(F.kt:1)\n" + pad;
  };
  const double over_before = Sample("monkey_crash_reports_over_bound_total{bound=\"problems\"}");
  constexpr int kSignatures = 200;
  constexpr int kClients = 8;
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      // Stepping by the number of clients shares out the work without overlap: client 0 sends 0,
      // 8, 16 and so on, client 1 sends 1, 9, 17. Each of the 200 blocks is sent exactly once, 25
      // by each client.
      for (int i = k; i < kSignatures; i += kClients) {
        support::Client client(port_);
        const auto e = support::ParseEnvelope(client.Post(
            "/small/task/crash", Form(task, "crash", "d1", block(i)), std::string(kForm)));
        if (e.code == 200) {
          ++stored;
        } else if (e.msg == "too many problems: a task keeps at most 20 distinct signatures") {
          ++refused;
        } else {
          ADD_FAILURE() << e.raw;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // Exactly 20, not about 20: a check and an insert that are not tied together would let several
  // clients past the bound at once. Which 20 get in is up to the race.
  EXPECT_EQ(stored.load(), kSmallProblems);
  EXPECT_EQ(refused.load(), kSignatures - kSmallProblems);
  EXPECT_EQ(Sample("monkey_crash_reports_over_bound_total{bound=\"problems\"}") - over_before,
            kSignatures - kSmallProblems);
  // All reports name the same device, so there is one row for each signature kept and none left
  // behind by the 180 refused.
  EXPECT_EQ(Rows("monkey_task_crash"), kSmallProblems);

  const Envelope all = TaskCrashes(task);
  ASSERT_EQ(all.code, 200) << all.raw.substr(0, 300);
  ASSERT_EQ(all.data.elements.size(), static_cast<std::size_t>(kSmallProblems));
  EXPECT_LT(all.raw.size(), 16u * 1024) << "no stored text in the view";

  // A known signature still counts at the bound; its devices have a bound of their own.
  const std::string known = Text(all.data.elements[0], "signature");
  std::string known_block;
  // Which blocks won the race is unknown, so they are sent again until one answers with the wanted
  // signature. Refused blocks are passed over here, while those that are kept gain another count
  // for d1.
  for (int i = 0; i < kSignatures && known_block.empty(); ++i) {
    const Envelope again = support::ParseEnvelope(support::Client(port_).Post(
        "/small/task/crash", Form(task, "crash", "d1", block(i)), std::string(kForm)));
    if (again.code == 200 && Text(again.data, "signature") == known) known_block = block(i);
  }
  ASSERT_FALSE(known_block.empty());
  // Taken after the search, so that only the five reports below can move the counter.
  const double devices_before = Sample("monkey_crash_reports_over_bound_total{bound=\"devices\"}");
  std::vector<std::string> msgs;
  // d1 already holds one of the three places. d2 and d3 fill the others, d4 and d5 are turned
  // away, and d1 at the end shows that a device already stored still counts when the problem is
  // full.
  for (const char* device : {"d2", "d3", "d4", "d5", "d1"}) {
    msgs.push_back(
        support::ParseEnvelope(support::Client(port_).Post("/small/task/crash",
                                                           Form(task, "crash", device, known_block),
                                                           std::string(kForm)))
            .msg);
  }
  const std::string too_many = "too many devices: a problem of a task keeps at most 3 devices";
  EXPECT_EQ(msgs, (std::vector<std::string>{"success", "success", too_many, too_many, "success"}));
  EXPECT_EQ(Sample("monkey_crash_reports_over_bound_total{bound=\"devices\"}") - devices_before, 2);

  // Pages of 7 by cursor give every problem once, in the whole view's order.
  std::vector<std::string> order;
  // Read afresh, because the reports sent since the first view changed some counts and with them
  // perhaps the order.
  for (const auto& p : TaskCrashes(task).data.elements) order.push_back(Text(p, "signature"));
  std::vector<std::string> paged;
  std::string cursor;
  // 20 problems make pages of 7, 7 and 6, after which the cursor is empty. The limit of 10 rounds
  // only stops a cursor that never ends.
  for (int pages = 0; pages < 10; ++pages) {
    // The first round sends an empty cursor, which must mean the start. With a limit the answer is
    // an object holding the list and the next cursor, not the bare array returned without one.
    const Envelope page = TaskCrashes(task, "&limit=7&cursor=" + Encode(cursor));
    ASSERT_EQ(page.code, 200) << page.raw.substr(0, 300);
    EXPECT_EQ(page.data.Keys(), (std::vector<std::string>{"list", "next_cursor"}));
    const JsonValue* list = page.data.Find("list");
    ASSERT_NE(list, nullptr);
    EXPECT_LE(list->elements.size(), 7u);
    for (const auto& p : list->elements) paged.push_back(Text(p, "signature"));
    cursor = Text(page.data, "next_cursor");
    if (cursor.empty()) break;
  }
  // Comparing the whole sequences finds a problem that is repeated, left out or moved where two
  // pages meet.
  EXPECT_EQ(paged, order);
  EXPECT_EQ(TaskCrashes(task, "&limit=0").msg, "limit error: 1 to 1000");
  EXPECT_EQ(TaskCrashes(task, "&limit=1001").msg, "limit error: 1 to 1000");
  // A cursor that cannot be read is refused and not taken as the start, which would make a client
  // begin again unnoticed.
  EXPECT_EQ(TaskCrashes(task, "&cursor=nonsense").msg, "cursor error");
}

}  // namespace
