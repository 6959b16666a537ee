// A task's outcome and its cancel over real HTTP against the real MariaDB, through the engine the
// service builds: what a runner posts shows in the detail, a cancel is recorded once and told
// to the runner's look, and a runner that dies without a final status gets the service's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbsql/db.hpp"
#include "dbsql/devices.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "platform/auth/tokens.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using support::Envelope;
using support::JsonValue;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// Reads one metric from the registry of this process, where the service runs too. The line feed
// before the name and the blank after it keep a longer name from matching, and both are skipped by
// the + 2. A missing series gives -1, so a test that expects "before + 1" needs the series to be
// there at its first look.
double Sample(const std::string& series) {
  const std::string text = metrics::Registry::Default().Write();
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

class OutcomeApiTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
    // path_ puts the fakes' directory on PATH, so a wget started for a task's package_url finds
    // this recorder and fetches nothing.
    fakes_.AddRecorder("wget");
    service::Setup setup;
    // The runner directory stays empty. The test that creates tasks puts a fake python3 on PATH,
    // so no real runner is needed.
    setup.dirs.runner_dir = fakes_.MakeDir("fuzzbay");
    setup.dirs.package_dir = fakes_.MakeDir("pkg") + "/";
    port_ = support::StartServer(service::BuildEngine(std::move(setup)));
  }
  void TearDown() override {
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  Envelope Post(const std::string& path, const std::string& body) {
    support::Client client(port_);
    return support::ParseEnvelope(client.Post(path, body, std::string(kForm)));
  }
  // The detail with its outcome; the plain one is the record alone.
  std::string Detail(std::int64_t id, bool outcome = true) {
    // Returns the body unparsed, because the tests compare it byte by byte. A failed request is
    // recorded as a test failure and gives an empty string.
    support::Client client(port_);
    auto r = client.Get("/api/monkey/v1/task/detail?task_id=" + std::to_string(id) +
                        (outcome ? "&outcome=1" : ""));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->body : "";
  }
  // Writes the row straight into the database, so the task has the wanted status and no runner
  // process behind it. Create is the way to get one with a runner.
  std::int64_t Store(const std::string& status) {
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    models::MonkeyTask t;
    t.PackageName = "com.example.app";
    t.Status = status;
    EXPECT_FALSE(dbsql::InsertTask(*conn, t));
    dbsql::Close(*conn);
    return t.Id;
  }
  // Reads the record from the database rather than through the API. If that fails, the row comes
  // back with its default values.
  models::MonkeyTask Row(std::int64_t id) {
    models::MonkeyTask row;
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) {
      EXPECT_FALSE(dbsql::FindTask(*conn, id, row));
    }
    return row;
  }
  // Waits until the task's status is no longer `from`.
  models::MonkeyTask WaitChange(std::int64_t id, const std::string& from) {
    models::MonkeyTask row;
    // At most 200 looks 50 ms apart, about 10 seconds. After that the last row is returned with
    // its old status, so the caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 200; ++i) {
      row = Row(id);
      if (row.Status != from) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return row;
  }
  // Goes through the real route, so the service starts a runner for the task. A reply without an
  // id gives 0.
  std::int64_t Create() {
    const Envelope e = Post("/api/monkey/v1/create_task",
                            "package_name=com.example.app&launch_activity=.Main&platform=adr"
                            "&package_url=http%3A%2F%2Fexample.com%2Fa.apk");
    EXPECT_EQ(e.code, 200) << e.raw;
    const JsonValue* id = e.data.Find("id");
    return id != nullptr ? std::stoll(id->text) : 0;
  }

  support::FakePrograms fakes_;
  // Must stay below fakes_: members are initialised in the order of their declaration, and this
  // one needs the directory.
  support::PathPrepend path_{fakes_.Dir()};
  int port_ = 0;
};

TEST_F(OutcomeApiTest, PostedOutcomeShowsInTheDetailAndNothingBeforeIt) {
  const std::int64_t id = Store("RUNNING");
  const std::string record = Detail(id, false);
  const std::string before = Detail(id);
  // The record ends in "}}", which closes data and then the envelope. Cutting these two
  // characters, adding the outcome as one more key and closing again gives the expected bytes.
  EXPECT_EQ(before, record.substr(0, record.size() - 2) +
                        R"(,"outcome":{"result":null,"reason":"","simulated":false,)"
                        R"("devices":[],"cancel_requested":false,"host_silent":false}}})");

  // A look at the cancel stores nothing.
  const Envelope look = Post("/api/monkey/v1/task/outcome", "task_id=" + std::to_string(id));
  // A post without a result is a question, not a report: the reply says whether a cancel was asked
  // for, and the detail stays as it was.
  EXPECT_EQ(look.raw, R"({"code":200,"msg":"success","data":{"task_id":)" + std::to_string(id) +
                          R"(,"cancel_requested":false}})");
  EXPECT_EQ(Detail(id), before);

  const double lost_before = Sample("monkey_task_devices_lost_total");
  // Each device is one line (%0A) of seven fields: serial, outcome, rounds, complete rounds,
  // events requested, events injected and seconds. "R2 lost 1 0 50 12 10" thus reads as one round
  // begun, none completed, and 12 of 50 events in 10 seconds.
  const Envelope posted = Post("/api/monkey/v1/task/outcome",
                               "task_id=" + std::to_string(id) +
                                   "&result=incomplete&reason=R2%3A+lost+at+0%3A10+of+10%3A00"
                                   "&devices=R1+ok+20+20+1000+1000+600%0AR2+lost+1+0+50+12+10");
  EXPECT_EQ(posted.code, 200) << posted.raw;
  // One of the two devices was lost, so the counter goes up by one. Counters outlast a single
  // test, hence the comparison with an earlier sample.
  EXPECT_EQ(Sample("monkey_task_devices_lost_total"), lost_before + 1);
  // The record's bytes, then the outcome as the last key; the plain detail stays the record.
  const std::string after = Detail(id);
  EXPECT_EQ(Detail(id, false), record);
  ASSERT_EQ(after.substr(0, record.size() - 2), record.substr(0, record.size() - 2)) << after;
  EXPECT_EQ(after.substr(record.size() - 2),
            R"(,"outcome":{"result":"incomplete","reason":"R2: lost at 0:10 of 10:00",)"
            R"("simulated":false,"devices":[{"serial":"R1","outcome":"ok","rounds":20,)"
            R"("rounds_complete":20,"events_requested":1000,"events_injected":1000,)"
            R"("monkey_seconds":600},{"serial":"R2","outcome":"lost","rounds":1,)"
            R"("rounds_complete":0,"events_requested":50,"events_injected":12,)"
            R"("monkey_seconds":10}],"cancel_requested":false,"host_silent":false}}})");

  // Refusals store nothing.
  const struct {
    // In order: no task id, an id with no task, a word that is valid for a device but not for a
    // task, and a device line with one field instead of seven.
    std::string body;
    std::string msg;
  } bad[] = {
      {"result=passed", "task_id error"},
      {"task_id=999999&result=passed", "任务不存在"},
      {"task_id=" + std::to_string(id) + "&result=ok",
       "result error: passed, failed, incomplete, cancelled or error"},
      {"task_id=" + std::to_string(id) + "&result=passed&devices=R1",
       "devices error: line 1: 7 fields apart by one blank"},
  };
  for (const auto& c : bad) {
    const Envelope e = Post("/api/monkey/v1/task/outcome", c.body);
    EXPECT_EQ(e.raw, R"({"code":500,"msg":")" + c.msg + R"(","data":null})") << c.body;
  }
  // The last refused post had a valid result beside its bad device line. That the detail is
  // unchanged shows that a post is stored whole or not at all.
  EXPECT_EQ(Detail(id), after);
}

TEST_F(OutcomeApiTest, CancelIsRecordedOnceAndRefusedForAnEndedTask) {
  const std::int64_t running = Store("RUNNING");
  const std::string id = std::to_string(running);
  const double cancels_before = Sample("monkey_task_cancels_total");
  const std::string accepted =
      R"({"code":200,"msg":"success","data":{"task_id":)" + id + R"(,"cancel_requested":true}})";
  EXPECT_EQ(Post("/api/monkey/v1/task/cancel", "task_id=" + id).raw, accepted);
  // Asking again gets the same answer but is not counted again.
  EXPECT_EQ(Post("/api/monkey/v1/task/cancel", "task_id=" + id).raw, accepted);  // harmless
  EXPECT_EQ(Sample("monkey_task_cancels_total"), cancels_before + 1);
  // The runner's look tells it; the status is the runner's to set.
  EXPECT_EQ(Post("/api/monkey/v1/task/outcome", "task_id=" + id).raw, accepted);
  EXPECT_EQ(Row(running).Status, "RUNNING");
  EXPECT_NE(Detail(running).find(R"("outcome":{"result":null,"reason":"","simulated":false,)"
                                 R"("devices":[],"cancel_requested":true,"host_silent":false})"),
            std::string::npos);

  // The statuses that end a task, spelled as they are stored; "FINIASHED" must be kept as it
  // stands.
  for (const char* status : {"FINIASHED", "ERROR", "CANCELLED"}) {
    const std::int64_t ended = Store(status);
    EXPECT_EQ(Post("/api/monkey/v1/task/cancel", "task_id=" + std::to_string(ended)).raw,
              R"({"code":500,"msg":"task already ended","data":null})")
        << status;
    // A status alone does not make an outcome: without a posted result it stays null.
    EXPECT_NE(Detail(ended).find(R"("outcome":{"result":null,)"), std::string::npos) << status;
  }
  // Zero is refused as an id, while 999999 is a proper id that no task has, so the messages
  // differ.
  EXPECT_EQ(Post("/api/monkey/v1/task/cancel", "task_id=0").msg, "task_id error");
  EXPECT_EQ(Post("/api/monkey/v1/task/cancel", "task_id=999999").msg, "任务不存在");
}

TEST_F(OutcomeApiTest, ARunnerThatDiesWithoutAFinalStatusGetsTheServicesOwn) {
  // The fake runner of task N waits for its orders in run-N, then runs them.
  const std::string orders = fakes_.MakeDir("orders");
  // The third argument is the task's id. The orders are sourced with "." and not run as a child,
  // so "exit 3" and "kill -9 $$" end the runner process itself.
  fakes_.AddScript("python3", "while [ ! -f " + orders + "/run-$3 ]; do sleep 0.05; done; . " +
                                  orders + "/run-$3");
  const auto run = [&](std::int64_t id, const std::string& body) {
    // Written under another name and then renamed, so the polling runner cannot source a
    // half-written file. The temporary stream is closed at the end of this statement, before the
    // rename.
    std::ofstream(orders + "/run-" + std::to_string(id) + ".tmp") << body << "\n";
    std::filesystem::rename(orders + "/run-" + std::to_string(id) + ".tmp",
                            orders + "/run-" + std::to_string(id));
  };
  struct Case {
    const char* name;
    const char* runner;
    bool cancel_first;
    const char* status;
    const char* result;
    const char* reason;
  };
  // The second and third cases die the same way and get the same reason. The cancel recorded
  // beforehand turns ERROR into CANCELLED.
  const Case cases[] = {
      {"non-zero exit", "exit 3", false, "ERROR", "error",
       "the runner ended without a final status: exit status 3"},
      {"killed", "kill -9 $$", false, "ERROR", "error",
       "the runner ended without a final status: signal: killed"},
      {"killed after a cancel", "kill -9 $$", true, "CANCELLED", "cancelled",
       "the runner ended without a final status: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Create();
    // The runner is still waiting for its orders, so the cancel is surely recorded before it dies.
    if (c.cancel_first) {
      EXPECT_EQ(Post("/api/monkey/v1/task/cancel", "task_id=" + std::to_string(id)).code, 200);
    }
    run(id, c.runner);
    EXPECT_EQ(WaitChange(id, "WAITTING").Status, c.status);
    // Read as soon as the status has changed, so the outcome has to be visible no later than the
    // status.
    const std::string detail = Detail(id);
    EXPECT_NE(detail.find(std::string(R"("outcome":{"result":")") + c.result + R"(","reason":")" +
                          c.reason + "\""),
              std::string::npos)
        << detail;
  }

  // A runner that ends well, or after its own terminal status, keeps what it set.
  const std::int64_t clean = Create();
  run(clean, "exit 0");
  const std::int64_t reported = Create();
  // The final status is set while the runner still waits. Its exit with 1 afterwards must neither
  // change that status nor add an outcome.
  EXPECT_EQ(
      Post("/api/monkey/v1/task/status", "task_id=" + std::to_string(reported) + "&status=ERROR")
          .code,
      200);
  run(reported, "exit 1");
  // Nothing is expected to change here, so there is no event to wait for; the pause gives the
  // service time to act on both exits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Row(clean).Status, "WAITTING");
  EXPECT_NE(Detail(clean).find(R"("outcome":{"result":null,)"), std::string::npos);
  EXPECT_EQ(Row(reported).Status, "ERROR");
  EXPECT_NE(Detail(reported).find(R"("outcome":{"result":null,)"), std::string::npos);
}

TEST_F(OutcomeApiTest, ATaskOfASilentHostSaysSo) {
  const std::int64_t id = Store("RUNNING");
  auto conn = dbsql::GetConn(db_->dsn());
  ASSERT_TRUE(conn) << conn.error().Text();
  // No scanner runs in this test, so the tables it writes to by hand have to be made first.
  ASSERT_FALSE(dbsql::EnsureDeviceTables(*conn));
  models::MonkeyDeviceHost host{"h2", "http://h2:6364", 10, 0, ""};
  models::MonkeyDevice device;
  device.Host = "h2";
  device.Serial = "R1";
  device.State = "device";
  // TaskId links the device, and through it host h2, to the task; the detail finds the silent host
  // this way.
  device.TaskId = id;
  // Its last scan was long ago: more than three periods.
  ASSERT_FALSE(dbsql::SaveDeviceScan(*conn, host, {device}, 1000));
  dbsql::Close(*conn);
  const std::string detail = Detail(id);
  // The reason is filled in but the result stays null: silence says nothing about how the task
  // ended. The 1000 is the scan time saved above.
  EXPECT_NE(detail.find(R"("outcome":{"result":null,"reason":"host h2 is silent (last scan at )"
                        R"(unix time 1000); its runner cannot be heard")"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find(R"("host_silent":true)"), std::string::npos);
}

// With tokens on, a runner's token posts its outcome and looks for its cancel while its task
// runs, and counts no more once the task has its final status: the outcome goes first. A
// cancel needs a submit token.
TEST_F(OutcomeApiTest, ARunnerTokenPostsTheOutcomeOnlyWhileItsTaskRuns) {
  auto parsed = auth::Keys::Parse(
      "secret farm-secret-for-tests-0001\nsubmit ci submit-token-ci-000000000001\n");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // Shared with the engine, so that the token the test derives for the task comes from the same
  // keys the service checks it against.
  const auto keys = std::make_shared<const auth::Keys>(std::move(*parsed));
  service::Setup setup;
  setup.keys = keys;
  // A second service on the same database, this one with tokens. The fixture's own at port_ has
  // none, so Detail can still read without one.
  const int port = support::StartServer(service::BuildEngine(std::move(setup)));
  const std::int64_t id = Store("RUNNING");
  const std::string task = "task_id=" + std::to_string(id);
  // Returns the HTTP status, since a refused token shows up there as 401, or 0 when there was no
  // reply.
  const auto post = [&](const std::string& path, const std::string& body,
                        const std::string& token) {
    support::Client client(port);
    auto r = client.Post(path, body, std::string(kForm), {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->status : 0;
  };
  const std::string own = keys->RunnerToken(std::to_string(id));
  const std::string submit = "submit-token-ci-000000000001";

  EXPECT_EQ(post("/api/monkey/v1/task/outcome", task, own), 200);  // the look
  EXPECT_EQ(post("/api/monkey/v1/task/cancel", task, own), 401);   // not the runner's to ask
  EXPECT_EQ(post("/api/monkey/v1/task/cancel", task, submit), 200);
  EXPECT_EQ(post("/api/monkey/v1/task/outcome", task + "&result=cancelled&reason=asked", own),
            200);
  // The outcome had to be posted before this: the final status ends the token, and from here on
  // even a look is refused.
  EXPECT_EQ(post("/api/monkey/v1/task/status", task + "&status=CANCELLED", own), 200);
  // Ended: the runner's token counts no more, for the outcome as for the status.
  EXPECT_EQ(post("/api/monkey/v1/task/outcome", task + "&result=passed", own), 401);
  EXPECT_EQ(post("/api/monkey/v1/task/outcome", task, own), 401);
  // Still the outcome posted while the task ran; the refused "passed" did not replace it.
  EXPECT_NE(Detail(id).find(R"("outcome":{"result":"cancelled","reason":"asked",)"),
            std::string::npos);
}

}  // namespace
