// Seeds, evidence, replays and activities over real HTTP against the real MariaDB: a report
// without the run fields answers as before; a seeded one places the problem in its run; a replay
// is a created task whose hits give the problem its score; activities add up per device and
// against the package's previous finished task.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/answer.hpp"
#include "crashes/occurrence.hpp"
#include "crashes/report.hpp"
#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "replay/routes.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using support::Envelope;
using support::JsonValue;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// Sent with each report in these tests. The same trace gives the same signature, so reports from
// several devices fall under one problem of their task.
const std::string kNpe =
    "// CRASH: com.example.app (pid 4242)\n"
    "// Short Msg: java.lang.NullPointerException\n"
    "// Long Msg: java.lang.NullPointerException: null\n"
    "// java.lang.NullPointerException: null\n"
    "// \tat com.example.app.MainActivity.onCreate(MainActivity.kt:31)\n"
    "// \n";

// Reads one series from the registry's text. The newline in front and the space behind pin the
// whole name, so a longer name does not match; the 2 added to the size skips those two characters.
// The registry is shared by the process, so tests compare differences. As an absent series reads
// as -1, a difference is right only if the series was already written before the first count.
double Sample(const std::string& series) {
  const std::string text = metrics::Registry::Default().Write();
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// Percent-encodes a form value. Letters, digits, '-', '.' and '_' stay; other bytes become two hex
// digits, so a newline, byte 10, turns into %0A and '&' cannot end the field early.
std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned matters for bytes from 0x80 up: as a negative char they would be invalid for isalnum
  // and give a wrong index into kHex. Byte 0xEF splits into 14 and 15 and becomes %EF.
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

// -999 stands for absent or not a number. No test expects that value, so a missing field cannot
// pass for a real 0 or for the negative seed used below.
std::int64_t Int(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr && v->kind == JsonValue::Kind::kNumber ? std::stoll(v->text) : -999;
}
std::string Text(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr ? v->text : "<absent>";
}

// The run fields of a report, starting with '&' so they can be appended to a body. Event index,
// throttle, events, model and sdk are fixed, and the checks below rely on them, as in 117 + 50
// planned events.
std::string Seeded(std::int64_t seed, std::int64_t round, std::string_view evidence = "") {
  // The model is written already encoded, while the evidence is encoded here; callers pass it
  // plain.
  return "&seed=" + std::to_string(seed) + "&round=" + std::to_string(round) +
         "&event_index=117&throttle=300&events=500&model=Pixel%207&sdk=34&evidence=" +
         Encode(evidence);
}

class ReplayApiTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    // Gives the series their "monkey_" prefix, which the names passed to Sample include.
    metrics::Registry::Default().SetNamespace("monkey");
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
    fakes_ = std::make_unique<support::FakePrograms>();
    // Creating a replay starts a job; these recorders take the place of the programs it runs and
    // keep the arguments of each call. PATH is changed only after both exist.
    fakes_->AddRecorder("wget");
    fakes_->AddRecorder("python3");
    path_ = std::make_unique<support::PathPrepend>(fakes_->Dir());
    // Must be filled before the routes are registered: the replay handler captures a copy of
    // dirs_, so later changes would not reach it.
    dirs_.runner_dir = fakes_->MakeDir("runner");
    dirs_.package_dir = fakes_->MakeDir("pkg") + "/";
    auto engine = web::Engine::New();
    engine->Use(service::Cors());
    // ReportCrash takes its bounds as a third argument, which Serve does not supply, so a lambda
    // passes the defaults.
    engine->POST("/api/monkey/v1/task/crash", api::Serve([](web::Context& c, api::Connection& db) {
                   return crashes::ReportCrash(c, db, dbsql::CrashBounds{});
                 }),
                 "report", web::kMayBlock);
    engine->GET("/api/monkey/v1/task/crashes", api::Serve(crashes::GetTaskCrashes), "task",
                web::kMayBlock);
    engine->GET("/api/monkey/v1/crashes", api::Serve(crashes::GetPackageCrashes), "package",
                web::kMayBlock);
    engine->GET("/api/monkey/v1/task/crash/evidence", api::Serve(replay::GetEvidence), "e",
                web::kMayBlock);
    engine->POST("/api/monkey/v1/task/replay",
                 api::Serve([dirs = dirs_](web::Context& c, api::Connection& db) {
                   return replay::CreateReplay(c, db, dirs);
                 }),
                 "r", web::kMayBlock);
    engine->GET("/api/monkey/v1/task/replay", api::Serve(replay::GetReplay), "g", web::kMayBlock);
    engine->POST("/api/monkey/v1/task/replay/plan", api::Serve(replay::ReplayPlan), "p",
                 web::kMayBlock);
    engine->POST("/api/monkey/v1/task/replay/outcome", api::Serve(replay::ReplayOutcome), "o",
                 web::kMayBlock);
    engine->POST("/api/monkey/v1/task/activities", api::Serve(replay::PostActivities), "a",
                 web::kMayBlock);
    engine->GET("/api/monkey/v1/task/activities", api::Serve(replay::GetActivities), "l",
                web::kMayBlock);
    port_ = support::StartServer(std::move(engine));
  }
  void TearDown() override {
    dbsql::DSN.clear();
    // Ends the change to PATH while the directory it points to still exists.
    path_.reset();
    support::ScratchDbTest::TearDown();
  }

  Envelope Post(const std::string& path, const std::string& body) {
    support::Client client(port_);
    return support::ParseEnvelope(client.Post(path, body, std::string(kForm)));
  }
  Envelope Get(const std::string& target) {
    support::Client client(port_);
    return support::ParseEnvelope(client.Get(target));
  }
  // Always sends kNpe, so only task, device and extra differ between calls. extra is appended as
  // it stands: it must begin with '&' and be encoded already.
  Envelope Report(std::int64_t task, std::string_view device, const std::string& extra = "") {
    return Post("/api/monkey/v1/task/crash", "task_id=" + std::to_string(task) +
                                                 "&kind=crash&device=" + Encode(device) +
                                                 "&text=" + Encode(kNpe) + extra);
  }
  // Writes the row directly and not through the create route, so no job starts and the recorded
  // python3 calls come from replays alone. Returns 0 if there is no connection.
  std::int64_t Task(const std::string& package, const std::string& status = "RUNNING") {
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return 0;
    models::MonkeyTask t;
    t.PackageName = package;
    t.PackageURL = "http://127.0.0.1:1/app.apk";
    t.LaunchActivity = ".Main";
    t.Platform = "adr";
    t.DeviceAmount = 2;
    t.RunTime = 60;
    t.Creator = "ci";
    t.Status = status;
    EXPECT_FALSE(dbsql::InsertTask(*conn, t));
    // InsertTask has put the new row's id into t.
    return t.Id;
  }

  // Declared ahead of path_, and members are destroyed in reverse order, so the fake programs
  // outlive the PATH entry even if TearDown did not reset it.
  std::unique_ptr<support::FakePrograms> fakes_;
  std::unique_ptr<support::PathPrepend> path_;
  monkey::JobDirs dirs_;
  int port_ = 0;
};

TEST_F(ReplayApiTest, SeededReportsPlaceTheProblemInItsRunAndKeepTheirEvidence) {
  const std::int64_t task = Task("com.example.app");
  // Starting values: other tests in the same process may have counted already.
  const double without = Sample("monkey_crash_reports_by_seed_total{seed=\"without\"}");
  const double with = Sample("monkey_crash_reports_by_seed_total{seed=\"with\"}");
  const double bytes = Sample("monkey_crash_evidence_bytes_total");

  // An operator's own runner: the answer and the task view as they were.
  const Envelope plain = Report(task, "R1");
  ASSERT_EQ(plain.code, 200) << plain.raw;
  const std::string signature = Text(plain.data, "signature");
  EXPECT_EQ(plain.raw, R"({"code":200,"msg":"success","data":{"signature":")" + signature +
                           R"(","count":1}})");
  const Envelope before = Get("/api/monkey/v1/task/crashes?task_id=" + std::to_string(task));
  ASSERT_EQ(before.data.elements.size(), 1u);
  // A device that reported no seed shows exactly these four keys; the run fields are left out, not
  // sent as null.
  EXPECT_EQ(before.data.elements[0].Find("devices")->elements[0].Keys(),
            (std::vector<std::string>{"device", "count", "first_seen", "last_seen"}));

  // Seeded reports: the first per device is kept, later ones only count; the answer is the same.
  const std::string hostile =
      "04-01 10:00:00.123  4242  4242 E AndroidRuntime: <img src=x "
      "onerror=alert(1)>\x01\n";
  const Envelope seeded = Report(task, "R2", Seeded(-7, 2, hostile));
  // The count is 1 although R1 reported the same problem before: the answer counts per device. The
  // signature is the same as without the run fields.
  EXPECT_EQ(seeded.raw, R"({"code":200,"msg":"success","data":{"signature":")" + signature +
                            R"(","count":1}})");
  // Another seed, round and evidence from the same device. The view below must still show seed -7
  // and round 2, with only the count raised to 2.
  ASSERT_EQ(Report(task, "R2", Seeded(99, 5, "later")).code, 200);
  // Twice the limit, so it has to be cut.
  const std::string big(crashes::kMaxEvidence * 2, 'L');
  ASSERT_EQ(Report(task, "R3", Seeded(3, 1, big)).code, 200);

  const Envelope view = Get("/api/monkey/v1/task/crashes?task_id=" + std::to_string(task));
  ASSERT_EQ(view.code, 200) << view.raw;
  const JsonValue& devices = *view.data.elements[0].Find("devices");
  ASSERT_EQ(devices.elements.size(), 3u) << view.raw;
  EXPECT_EQ(devices.elements[0].Keys().size(), 4u);  // R1 carried no seed
  const JsonValue& r2 = devices.elements[1];
  EXPECT_EQ(Text(r2, "device"), "R2");
  EXPECT_EQ(Int(r2, "seed"), -7);
  EXPECT_EQ(Int(r2, "round"), 2);
  EXPECT_EQ(Int(r2, "event_index"), 117);
  EXPECT_EQ(Text(r2, "model"), "Pixel 7");
  EXPECT_EQ(Text(r2, "sdk"), "34");
  EXPECT_EQ(Int(r2, "count"), 2);
  // Without a finished replay there is nothing to judge, and the key is absent, not false.
  EXPECT_EQ(view.data.elements[0].Find("flaky"), nullptr);

  const Envelope e = Get("/api/monkey/v1/task/crash/evidence?task_id=" + std::to_string(task) +
                         "&signature=" + signature + "&device=R2");
  ASSERT_EQ(e.code, 200) << e.raw;
  // Stored as text: the control byte replaced, the markup kept for the board to escape.
  EXPECT_EQ(Text(e.data, "evidence"),
            "04-01 10:00:00.123  4242  4242 E AndroidRuntime: <img src=x onerror=alert(1)>"
            "\xEF\xBF\xBD\n");
  EXPECT_NE(e.raw.find("\\u003cimg"), std::string::npos);
  const Envelope capped = Get("/api/monkey/v1/task/crash/evidence?task_id=" + std::to_string(task) +
                              "&signature=" + signature + "&device=R3");
  // The limit covers the cut notice too. The size in the notice is that of the text as sent,
  // 524288 bytes, twice the limit of 262144.
  EXPECT_LE(Text(capped.data, "evidence").size(), crashes::kMaxEvidence);
  EXPECT_NE(Text(capped.data, "evidence").find("[cut here: the text had 524288 bytes]"),
            std::string::npos);
  // R1 did report this problem, but without a seed no occurrence was kept for it, so it is
  // answered as if unknown.
  EXPECT_EQ(Get("/api/monkey/v1/task/crash/evidence?task_id=" + std::to_string(task) +
                "&signature=" + signature + "&device=R1")
                .msg,
            "no occurrence with a seed for this task, signature and device");

  // R1's report is the one without a seed; R2's two and R3's one make three with. The second from
  // R2 counts here although its run fields were dropped.
  EXPECT_EQ(Sample("monkey_crash_reports_by_seed_total{seed=\"without\"}") - without, 1);
  EXPECT_EQ(Sample("monkey_crash_reports_by_seed_total{seed=\"with\"}") - with, 3);
  // Only evidence that was kept adds bytes, measured as stored, after replacing and cutting. The
  // text "later" adds nothing.
  EXPECT_EQ(
      Sample("monkey_crash_evidence_bytes_total") - bytes,
      static_cast<double>(Text(e.data, "evidence").size() + Text(capped.data, "evidence").size()));

  // A bad run field refuses the report; nothing is counted.
  EXPECT_EQ(Report(task, "R4", "&seed=x").msg,
            "seed error: a whole number, required with the run fields");
  // Rounds start at 1, so 0 is refused.
  EXPECT_EQ(Report(task, "R4", "&seed=1&round=0").msg, "round error: a whole number from 1");
}

TEST_F(ReplayApiTest, AReplayIsACreatedTaskAndItsHitsGiveTheScore) {
  const std::int64_t task = Task("com.example.app");
  const std::string signature = Text(Report(task, "R1").data, "signature");
  const std::string base = "task_id=" + std::to_string(task) + "&signature=" + signature;
  // Only R1 has reported so far and it sent no seed, so there is no run to repeat.
  EXPECT_EQ(Post("/api/monkey/v1/task/replay", base).msg,
            "no seed on record for this problem: its reports carried no seed");
  ASSERT_EQ(Report(task, "R2", Seeded(4242, 2)).code, 200);
  ASSERT_EQ(Report(task, "R3", Seeded(5, 1)).code, 200);

  // Each body breaks one rule: a missing key, runs on either side of 1 to 10, a task id that does
  // not exist, and a device without a seeded report. None may start a job, which the count of
  // python3 calls below confirms.
  const struct {
    std::string body, msg;
  } refused[] = {
      {"signature=" + signature, "task_id error"},
      {"task_id=" + std::to_string(task), "signature error"},
      {base + "&runs=11", "runs error: 1 to 10"},
      {base + "&runs=0", "runs error: 1 to 10"},
      {"task_id=" + std::to_string(task + 100) + "&signature=" + signature, "任务不存在"},
      {base + "&device=R9",
       "no seed on record for this problem on device R9: its reports "
       "carried no seed"},
  };
  for (const auto& c : refused) EXPECT_EQ(Post("/api/monkey/v1/task/replay", c.body).msg, c.msg);

  const Envelope made = Post("/api/monkey/v1/task/replay", base + "&runs=3");
  ASSERT_EQ(made.code, 200) << made.raw;
  const std::int64_t replay_task = Int(made.data, "task_id");
  EXPECT_GT(replay_task, task);
  EXPECT_EQ(Int(made.data, "original_task_id"), task);
  // The request names no device, so the seed and the rest of the plan come from R2, which reported
  // before R3.
  EXPECT_EQ(Text(made.data, "device"), "R2");  // the first seeded occurrence
  EXPECT_EQ(Int(made.data, "seed"), 4242);
  // The problem came at event 117 of 500; the replay runs 50 events past that point, 167 in all,
  // instead of the whole run.
  EXPECT_EQ(Int(made.data, "events"), 117 + 50);
  EXPECT_EQ(Text(made.data, "state"), "pending");

  // A normal task, started as created tasks are.
  models::MonkeyTask stored;
  {
    auto conn = dbsql::GetConn(db_->dsn());
    ASSERT_TRUE(conn);
    ASSERT_FALSE(dbsql::FindTask(*conn, replay_task, stored));
  }
  EXPECT_EQ(stored.PackageName, "com.example.app");
  EXPECT_EQ(stored.DeviceAmount, 1);
  EXPECT_EQ(stored.Status, "WAITTING");
  // The job runs apart from the request, so its call may be recorded after the answer. Polls 100
  // times at 50 ms, about 5 seconds, and stops at the first call.
  for (int i = 0; i < 100 && fakes_->CallsOf("python3").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(fakes_->CallsOf("python3").size(), 1u);
  // The job is started for the replay's own task id, not for the original's.
  EXPECT_EQ(fakes_->CallsOf("python3")[0].args[2], std::to_string(replay_task));

  const std::string own = "task_id=" + std::to_string(replay_task);
  // Asking for a plan is no error for an ordinary task: the answer is 200 with null data, so it
  // can be asked about any task.
  EXPECT_EQ(Int(Post("/api/monkey/v1/task/replay/plan", own).data, "seed"), 4242);
  EXPECT_EQ(Post("/api/monkey/v1/task/replay/plan", "task_id=" + std::to_string(task)).raw,
            R"({"code":200,"msg":"success","data":null})");

  // A waiting state with a note does not end the replay; the later "done" is still accepted.
  EXPECT_EQ(Text(Post("/api/monkey/v1/task/replay/outcome",
                      own + "&state=waiting&note=" + Encode("no Pixel 7"))
                     .data,
                 "note"),
            "no Pixel 7");
  // Runs 1 and 3 hit it (run 3 twice); another signature's report is no hit.
  for (const int run : {1, 3, 3}) {
    // The run number travels in the round field. Hits are counted by distinct run, so rounds 1, 3
    // and 3 make two reproduced runs, not three.
    ASSERT_EQ(Report(replay_task, "R7", Seeded(4242, run)).code, 200);
  }
  const double reproduced = Sample("monkey_crash_replays_total{result=\"reproduced\"}");
  // Three runs were asked for, so 4 is refused, and the refusal leaves the replay open for the
  // valid report that follows.
  EXPECT_EQ(Post("/api/monkey/v1/task/replay/outcome", own + "&state=done&runs=4").msg,
            "runs error: 0 to 3");
  const Envelope ended = Post("/api/monkey/v1/task/replay/outcome", own + "&state=done&runs=3");
  ASSERT_EQ(ended.code, 200) << ended.raw;
  EXPECT_EQ(Int(ended.data, "reproduced"), 2);
  EXPECT_EQ(Text(ended.data, "state"), "done");
  // An ended replay is final: neither its state nor its result can be changed by another report.
  EXPECT_EQ(Post("/api/monkey/v1/task/replay/outcome", own + "&state=failed").msg,
            "replay of task " + std::to_string(replay_task) + " has ended already");
  // Counts replays and not hits, so two reproduced runs add 1.
  EXPECT_EQ(Sample("monkey_crash_replays_total{result=\"reproduced\"}") - reproduced, 1);

  // Asks the server anew on each call and returns a copy, since the envelope it is taken from is
  // gone after the statement. The task has just one problem, hence elements[0].
  const auto problem = [&] {
    return Get("/api/monkey/v1/task/crashes?task_id=" + std::to_string(task)).data.elements[0];
  };
  const JsonValue scored = problem();
  ASSERT_NE(scored.Find("replay"), nullptr);
  EXPECT_EQ(Int(*scored.Find("replay"), "task_id"), replay_task);
  EXPECT_EQ(Int(*scored.Find("replay"), "runs"), 3);
  EXPECT_EQ(Int(*scored.Find("replay"), "reproduced"), 2);
  // A single replay with 2 hits in 3 runs is not yet flaky; that takes a later replay that
  // disagrees.
  EXPECT_EQ(scored.Find("flaky"), nullptr);

  // A later replay that reproduces nothing makes the problem flaky, in both crash views.
  const std::int64_t second =
      Int(Post("/api/monkey/v1/task/replay", base + "&runs=2").data, "task_id");
  // No report was sent for this second replay, so it ends with 0 of 2 runs reproduced.
  ASSERT_EQ(Post("/api/monkey/v1/task/replay/outcome",
                 "task_id=" + std::to_string(second) + "&state=done&runs=2")
                .code,
            200);
  const JsonValue flaky = problem();
  // The view shows the latest replay, so the earlier score of 2 is replaced by 0, while the
  // earlier hits still make the problem flaky.
  EXPECT_EQ(Int(*flaky.Find("replay"), "reproduced"), 0);
  ASSERT_NE(flaky.Find("flaky"), nullptr);
  EXPECT_TRUE(flaky.Find("flaky")->boolean);
  const Envelope package = Get("/api/monkey/v1/crashes?package_name=com.example.app");
  EXPECT_NE(package.raw.find(R"("flaky":true)"), std::string::npos) << package.raw;

  // The replay is found by its own task id; the original task is not itself a replay.
  EXPECT_EQ(Get("/api/monkey/v1/task/replay?task_id=" + std::to_string(task)).msg,
            "task " + std::to_string(task) + " replays nothing");
}

TEST_F(ReplayApiTest, ActivitiesAddUpPerDeviceAndAgainstThePreviousFinishedTask) {
  // The spelling is the stored status value and has to match it exactly. The three tasks are
  // inserted in this order so that the failed one lies between the finished one and the current
  // one.
  const std::int64_t older = Task("com.example.app", "FINIASHED");
  const std::int64_t failed = Task("com.example.app", "ERROR");
  const std::int64_t task = Task("com.example.app");
  // Names go one per line and are encoded here; device goes in as it stands, so it must need no
  // encoding.
  const auto post = [&](std::int64_t id, const std::string& device, const std::string& names,
                        const std::string& extra = "") {
    return Post("/api/monkey/v1/task/activities", "task_id=" + std::to_string(id) +
                                                      "&device=" + device +
                                                      "&activities=" + Encode(names) + extra);
  };
  ASSERT_EQ(post(older, "R1", "com.example.app.Main\ncom.example.app.Login\n").code, 200);
  // If this task were taken as the previous one, Gone would turn up among the lost activities
  // below.
  ASSERT_EQ(post(failed, "R1", "com.example.app.Gone\n").code, 200);
  const Envelope unknown = Get("/api/monkey/v1/task/activities?task_id=" + std::to_string(task));
  ASSERT_EQ(unknown.code, 200) << unknown.raw;
  // No device has sent the declared list yet, so there is a count but no total to set it against.
  EXPECT_EQ(Text(unknown.data, "summary"), "reached 0 (declared activities unknown)");

  ASSERT_EQ(post(task, "R1", "com.example.app.Main\ncom.example.app.Cart\n",
                 "&declared=" + Encode("com.example.app.Main\ncom.example.app.Cart\n"
                                       "com.example.app.Login\ncom.example.app.About\n"))
                .code,
            200);
  // Sent without a declared list; the one from R1 stays in force and the total remains 4.
  ASSERT_EQ(post(task, "R2", "com.example.app.Main\n").code, 200);
  const Envelope e = Get("/api/monkey/v1/task/activities?task_id=" + std::to_string(task));
  ASSERT_EQ(e.code, 200) << e.raw;
  // Main was reached on both devices and counts once; with Cart that makes 2 of the 4 declared.
  EXPECT_EQ(Text(e.data, "summary"), "reached 2 of 4");
  EXPECT_EQ(Int(e.data, "previous_task_id"), older);  // not the task that ended ERROR
  ASSERT_EQ(e.data.Find("lost")->elements.size(), 1u);
  // The older task reached Main and Login, this one Main and Cart, so Login is what was lost.
  // About is declared but was not reached before either, so it is not listed.
  EXPECT_EQ(e.data.Find("lost")->elements[0].text, "com.example.app.Login");
  EXPECT_EQ(e.data.Find("devices")->elements.size(), 2u);

  EXPECT_EQ(post(task, "", "x").msg, "device error: 1 to 255 bytes");
  EXPECT_EQ(post(task + 100, "R1", "x").msg, "任务不存在");
  // 256 bytes, one over the limit for a name.
  EXPECT_EQ(post(task, "R1", std::string(256, 'a')).msg, "activities error: a name over 255 bytes");
}

}  // namespace
