// Webhooks through the real service and MariaDB, with receivers on loopback: events arrive once
// and signed, failed tries are retried with backoff and given up after the window, two senders
// on one database deliver each event once, a silent receiver does not slow the status route,
// the real executable delivers after SIGKILL and a restart, and https verifies certificates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/hook_receiver.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/task_fixtures.hpp"
#include "webhooks/webhooks.hpp"

namespace {

using namespace std::chrono_literals;
using support::JsonValue;

// Post and End build their bodies by hand as name=value pairs joined with &, so each request must
// name this type. Values that may hold other characters go through Encode first.
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// Line puts this secret into the hooks it writes. It has 24 characters, and the service refuses a
// secret shorter than 16, so keep any replacement at least that long.
constexpr std::string_view kSecret = "s3cret-for-the-hook-0123";
// The tests expect the title and the top frame of this block word for word. The exception's name
// stands in three of its lines, and the crash bound test swaps all three to get a different
// problem.
const std::string kNpe =
    "// CRASH: com.example.app (pid 4242)\n"
    "// Short Msg: java.lang.NullPointerException\n"
    "// Long Msg: java.lang.NullPointerException: Attempt to invoke virtual method on null\n"
    "// java.lang.NullPointerException: Attempt to invoke virtual method on null\n"
    "// \tat com.example.app.ui.Adapter.bind(Adapter.kt:57)\n"
    "// \tat com.example.app.MainActivity.onCreate(MainActivity.kt:31)\n"
    "// \n";

// Percent-encodes every byte except letters, digits, '-', '.' and '_', so line breaks and '&' in a
// crash text cannot split the form body. A line feed is byte 10: the high half gives 0 and the low
// half gives A, so it becomes %0A.
std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: a negative char would be undefined for isalnum and would give
  // a negative index into kHex.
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

// Reads one series from the metrics text of this process, or -1 when it is absent, which no
// expected count equals. The registry is shared by every test in the process, so exact counts need
// a hook name that no other test uses.
double Sample(const std::string& series) {
  const std::string text = metrics::Registry::Default().Write();
  // The line feed before and the space after make the whole series name match, not a part of a
  // longer one. They are also the 2 characters skipped below, and stod stops at the end of the
  // number.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// True when the request carries a valid signature of its body under the secret.
bool SignedBy(const support::HookRequest& r, std::string_view secret) {
  // The signature covers the timestamp, a dot and the raw body, so changing either part breaks it.
  // A request without a timestamp counts as unsigned.
  const std::string ts = r.Header("x-monkey-timestamp");
  return !ts.empty() && r.Header("x-monkey-signature") ==
                            "sha256=" + crypto::Hex(crypto::HmacSha256(secret, ts + "." + r.body));
}

// On bad JSON this records a failure and hands back an empty value, so the caller goes on; lookups
// that follow may then find nothing.
JsonValue Json(const std::string& text) {
  auto v = support::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Turns the text of a hooks file into settings with short times. Several tests rest on these
// values: the 100 ms backoff sets the smallest gaps between tries, and the 2 s timeout is what the
// silent receiver test measures against.
webhooks::Settings Settings(const std::string& file_text, std::string host = "host-a") {
  auto hooks = webhooks::ParseHooks(file_text);
  EXPECT_TRUE(hooks) << hooks.error().Text();
  webhooks::Settings s;
  if (hooks) s.hooks = *hooks;
  s.poll = 20ms;
  s.timeout = 2000ms;
  s.backoff = 100ms;
  s.host = std::move(host);
  s.public_url = "http://board.example:6364";
  return s;
}

// Makes one line of a hooks file. The line feed at its end lets tests join several calls into one
// file text.
std::string Line(const std::string& name, const std::string& url, const std::string& rest) {
  return "hook " + name + " " + url + " secret=" + std::string(kSecret) + " " + rest + "\n";
}

// Runs services inside the test process against a scratch database, so tests can read their
// metrics directly and start more than one at a time.
class WebhooksTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
  }
  void TearDown() override {
    // The senders work on the scratch database, so they are stopped before the base class takes it
    // down. The list is empty when SetUp ended early or no service had webhooks.
    for (auto& h : senders_) h->Stop();
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  // A service with these webhooks (none: the plain service) on a port of its own.
  int Serve(std::optional<webhooks::Settings> settings, env::CrashLimits limits = {}) {
    service::Setup setup;
    setup.crash_limits = limits;
    if (settings) {
      setup.webhooks = std::make_shared<webhooks::Webhooks>(std::move(*settings));
      // The fixture keeps a share of each sender, because the setup itself is moved into the
      // engine and TearDown still has to stop them.
      senders_.push_back(setup.webhooks);
    }
    return support::StartServer(service::BuildEngine(std::move(setup)));
  }

  // Stores a running task and returns the id that the insert wrote into it. Each call opens and
  // closes a connection of its own, so the writer threads of the two-service test share none.
  std::int64_t Seed(const std::string& package) {
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    models::MonkeyTask t;
    t.PackageName = package;
    t.Status = "RUNNING";
    EXPECT_FALSE(dbsql::InsertTask(*conn, t));
    dbsql::Close(*conn);
    return t.Id;
  }

  // Every call uses a new client, so requests of different threads or to different ports share no
  // connection.
  static support::Envelope Post(int port, const std::string& path, const std::string& body) {
    support::Client client(port);
    return support::ParseEnvelope(client.Post(path, body, std::string(kForm)));
  }
  static support::Envelope Status(int port, std::int64_t task, std::string_view status) {
    return Post(port, "/api/monkey/v1/task/status",
                "task_id=" + std::to_string(task) + "&status=" + std::string(status));
  }
  // Device and text are encoded because a crash block holds line breaks, spaces and colons. The
  // default device is the one the first test expects in the event.
  static support::Envelope Crash(int port, std::int64_t task, const std::string& text,
                                 std::string_view device = "emulator-5554") {
    return Post(port, "/api/monkey/v1/task/crash",
                "task_id=" + std::to_string(task) + "&kind=crash&device=" + Encode(device) +
                    "&text=" + Encode(text));
  }
  static JsonValue Deliveries(int port, const std::string& query = "") {
    support::Client client(port);
    auto env = support::ParseEnvelope(client.Get("/api/monkey/v1/webhooks/deliveries" + query));
    EXPECT_EQ(env.code, 200) << env.raw;
    const JsonValue* list = env.data.Find("list");
    // The list is copied out because it belongs to the local envelope. When it is missing, the
    // empty value makes the size checks of the callers fail instead of following a null pointer.
    return list != nullptr ? *list : JsonValue();
  }

  std::vector<std::shared_ptr<webhooks::Webhooks>> senders_;
};

// Three hooks and two events give three posts: "all" takes both events, "chat" takes only the new
// problem, and "other" takes none because its package differs.
TEST_F(WebhooksTest, AnEndedTaskAndANewProblemArriveOnceSignedAsEachHookAsks) {
  support::HookReceiver receiver;
  const int port =
      Serve(Settings(Line("all", receiver.Url(), "events=task.ended,problem.new") +
                     Line("other", receiver.Url(), "events=task.ended,problem.new package=com.other") +
                     Line("chat", receiver.Url(), "events=problem.new format=slack")));
  const std::int64_t task = Seed("com.example.app");
  EXPECT_EQ(Status(port, task, "RUNNING").code, 200);
  EXPECT_EQ(Crash(port, task, kNpe).code, 200);
  EXPECT_EQ(Crash(port, task, kNpe, "emulator-5556").code, 200);  // known now: no event
  // The update that ends the task also carries crash_count, and the event body is expected to show
  // that same 2.
  const auto ended = Post(port, "/api/monkey/v1/task/status",
                          "task_id=" + std::to_string(task) + "&status=FINIASHED&crash_count=2");
  EXPECT_EQ(ended.code, 200) << ended.raw;
  EXPECT_EQ(Status(port, task, "FINIASHED").code, 200);  // ended already: no event
  EXPECT_EQ(Status(port, task, "ERROR").code, 200);      // likewise

  ASSERT_TRUE(receiver.WaitFor(3, 10s));
  std::this_thread::sleep_for(500ms);  // time for any repeat to show
  const auto got = receiver.Received();
  std::string bodies;
  for (const auto& r : got) bodies += r.Header("x-monkey-delivery") + " " + r.body + "\n";
  ASSERT_EQ(got.size(), 3u) << bodies;
  std::map<std::string, support::HookRequest> by_kind;
  std::set<std::string> ids;
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_TRUE(SignedBy(r, kSecret)) << r.Header("x-monkey-signature");
    // The same check must fail under a different secret, or a SignedBy that accepts everything
    // would go unnoticed.
    EXPECT_FALSE(SignedBy(r, "another-secret-of-16+"));
    const auto ts = std::stoll(r.Header("x-monkey-timestamp"));
    EXPECT_LE(std::abs(ts - static_cast<long long>(std::time(nullptr))), 30);
    ids.insert(r.Header("x-monkey-delivery"));
    // The chat post has the same event header as the plain problem.new post, so it is told apart
    // by the start of its body. Keyed by the header alone, one would overwrite the other in the
    // map.
    const bool chat = r.body.rfind(R"({"text":)", 0) == 0;
    by_kind[chat ? "chat" : r.Header("x-monkey-event")] = r;
  }
  // An id belongs to one event for one hook: the new problem goes to "all" and to "chat" under two
  // different ids.
  EXPECT_EQ(ids.size(), 3u);
  ASSERT_EQ(by_kind.count("task.ended"), 1u);
  ASSERT_EQ(by_kind.count("problem.new"), 1u);
  ASSERT_EQ(by_kind.count("chat"), 1u);

  const JsonValue end = Json(by_kind["task.ended"].body);
  // The whole list of keys is compared, so a field that is added, dropped or moved in the body
  // fails here.
  EXPECT_EQ(end.Keys(), (std::vector<std::string>{"delivery", "event", "time", "task"}));
  EXPECT_EQ(end.Find("delivery")->text, by_kind["task.ended"].Header("x-monkey-delivery"));
  const JsonValue& t = *end.Find("task");
  EXPECT_EQ(t.Find("id")->text, std::to_string(task));
  EXPECT_TRUE(t.Find("package")->IsString("com.example.app"));
  EXPECT_TRUE(t.Find("status")->IsString("FINIASHED"));
  EXPECT_EQ(t.Find("crash_count")->text, "2");
  EXPECT_TRUE(t.Find("board")->IsString("http://board.example:6364/board/#task-" +
                                        std::to_string(task)));

  const JsonValue fresh = Json(by_kind["problem.new"].body);
  const JsonValue& p = *fresh.Find("problem");
  EXPECT_EQ(p.Find("signature")->text.rfind("v1", 0), 0u);
  EXPECT_TRUE(p.Find("title")->IsString(
      "java.lang.NullPointerException: Attempt to invoke virtual method on null"));
  ASSERT_FALSE(p.Find("frames")->elements.empty());
  EXPECT_TRUE(p.Find("frames")->elements[0].IsString("com.example.app.ui.Adapter.bind"));
  // The event speaks of the first report: only its device is listed, though a second device
  // reported the same problem, and the task below is still RUNNING, though it has ended by now.
  ASSERT_EQ(p.Find("devices")->elements.size(), 1u);
  EXPECT_TRUE(p.Find("devices")->elements[0].IsString("emulator-5554"));
  EXPECT_TRUE(fresh.Find("task")->Find("status")->IsString("RUNNING"));
  EXPECT_EQ(by_kind["chat"].Header("x-monkey-event"), "problem.new");
  EXPECT_NE(by_kind["chat"].body.find("New problem in com.example.app"), std::string::npos);

  // The list: newest first, each delivered on its first try; paged by before_id.
  const JsonValue list = Deliveries(port);
  ASSERT_EQ(list.elements.size(), 3u);
  for (const auto& d : list.elements) {
    EXPECT_TRUE(d.Find("state")->IsString("delivered")) << d.Find("state")->text;
    EXPECT_EQ(d.Find("tries")->text, "1");
    EXPECT_EQ(d.Find("last_status")->text, "200");
    EXPECT_TRUE(d.Find("last_error")->IsString(""));
    EXPECT_EQ(d.Find("task_id")->text, std::to_string(task));
  }
  // The end of the task was the last event, so it heads a list that runs from newest to oldest.
  EXPECT_TRUE(list.elements[0].Find("event")->IsString("task.ended"));
  EXPECT_TRUE(list.elements[0].Find("hook")->IsString("all"));
  // The id given as before_id is itself left out: asking for one entry before the newest must give
  // the second.
  const JsonValue older =
      Deliveries(port, "?limit=1&before_id=" + list.elements[0].Find("id")->text);
  ASSERT_EQ(older.elements.size(), 1u);
  EXPECT_EQ(older.elements[0].Find("id")->text, list.elements[1].Find("id")->text);
  support::Client client(port);
  // 0 and 101 lie just outside the limits the route takes, next to a negative limit and an id that
  // is no number. The refusal is read from the code in the envelope.
  for (std::string bad : {"?limit=0", "?limit=101", "?before_id=x", "?limit=-1"}) {
    const auto env = support::ParseEnvelope(client.Get("/api/monkey/v1/webhooks/deliveries" + bad));
    EXPECT_EQ(env.code, 500) << bad;
  }
  // Both events of hook "all" were delivered, so the counter stands at 2 or more.
  EXPECT_GE(Sample(R"(monkey_webhook_deliveries_total{hook="all",result="delivered"})"), 2);
}

// A report the task's bound refuses stores nothing, its new problem's delivery included; the
// next new problem within the bound is delivered.
TEST_F(WebhooksTest, AReportRefusedByTheCrashBoundLeavesNoDelivery) {
  support::HookReceiver receiver;
  const int port = Serve(Settings(Line("ci", receiver.Url(), "events=problem.new")),
                         env::CrashLimits{.max_problems = 1, .max_devices = 1});
  const std::int64_t task = Seed("com.example.app");
  std::string other = kNpe;
  // Replaces all 20 characters of the name wherever it occurs. The loop ends because the new name
  // does not contain the old one.
  for (std::size_t at; (at = other.find("NullPointerException")) != std::string::npos;) {
    other.replace(at, 20, "IllegalStateException");
  }
  EXPECT_EQ(Crash(port, task, kNpe).code, 200);
  // With one problem allowed per task, a second kind of crash is over the bound. The report after
  // it repeats the known problem but brings a second device, which is over the other bound.
  const auto over_problems = Crash(port, task, other);
  EXPECT_EQ(over_problems.code, 500) << over_problems.raw;
  EXPECT_EQ(over_problems.msg.rfind("too many problems", 0), 0u) << over_problems.raw;
  const auto over_devices = Crash(port, task, kNpe, "emulator-5556");
  EXPECT_EQ(over_devices.code, 500) << over_devices.raw;
  EXPECT_EQ(over_devices.msg.rfind("too many devices", 0), 0u) << over_devices.raw;

  ASSERT_TRUE(receiver.WaitFor(1, 10s));
  std::this_thread::sleep_for(500ms);  // time for a wrongly stored second one to show
  ASSERT_EQ(receiver.Received().size(), 1u);
  const JsonValue list = Deliveries(port);
  ASSERT_EQ(list.elements.size(), 1u);
  EXPECT_TRUE(list.elements[0].Find("event")->IsString("problem.new"));

  // Another task of the package: the refused block was never stored, so it is new there.
  const std::int64_t next = Seed("com.example.app");
  EXPECT_EQ(Crash(port, next, other).code, 200);
  // The receiver counts from its start, so 2 means the first delivery and this one.
  ASSERT_TRUE(receiver.WaitFor(2, 10s));
}

TEST_F(WebhooksTest, ACancelledTaskEndsAndCarriesItsOutcomeWhenOneIsStored) {
  support::HookReceiver receiver;
  const int port = Serve(Settings(Line("ends", receiver.Url(), "events=task.ended")));
  const std::int64_t with_outcome = Seed("com.example.app");
  const std::int64_t without = Seed("com.example.app");
  // The outcome is stored before the status ends the task, so it is there when the event is
  // raised. The second task gets none.
  const auto posted = Post(port, "/api/monkey/v1/task/outcome",
                           "task_id=" + std::to_string(with_outcome) +
                               "&result=cancelled&reason=cancelled+by+the+operator");
  ASSERT_EQ(posted.code, 200) << posted.raw;
  EXPECT_EQ(Status(port, with_outcome, "CANCELLED").code, 200);
  EXPECT_EQ(Status(port, without, "CANCELLED").code, 200);
  ASSERT_TRUE(receiver.WaitFor(2, 10s));
  // The two events may arrive in either order, so they are looked up by task id.
  std::map<std::string, JsonValue> task_by_id;
  for (const auto& r : receiver.Received()) {
    EXPECT_EQ(r.Header("x-monkey-event"), "task.ended");
    const JsonValue body = Json(r.body);
    const JsonValue& t = *body.Find("task");
    task_by_id[t.Find("id")->text] = t;
  }
  ASSERT_EQ(task_by_id.size(), 2u);
  const JsonValue& known = task_by_id[std::to_string(with_outcome)];
  EXPECT_TRUE(known.Find("status")->IsString("CANCELLED"));
  ASSERT_NE(known.Find("outcome"), nullptr);
  EXPECT_TRUE(known.Find("outcome")->IsString("cancelled"));
  // Without a stored outcome the key must be missing altogether, not present with an empty value.
  EXPECT_EQ(task_by_id[std::to_string(without)].Find("outcome"), nullptr);
}

TEST_F(WebhooksTest, AReceiverThatFailsThreeTimesGetsTheFourthTryAfterBackoff) {
  // The answers are given in order, one for each request, so the fourth try is the first to
  // succeed.
  support::HookReceiver receiver({500, 500, 500, 200});
  const int port = Serve(Settings(Line("flaky", receiver.Url(), "events=task.ended")));
  const std::int64_t task = Seed("com.example.app");
  EXPECT_EQ(Status(port, task, "ERROR").code, 200);
  ASSERT_TRUE(receiver.WaitFor(4, 15s));
  // Leaves time for a wrong fifth try to show after the 200.
  std::this_thread::sleep_for(400ms);
  const auto got = receiver.Received();
  ASSERT_EQ(got.size(), 4u);
  // One delivery, tried again with the pause doubled each time (jitter takes up to half).
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Header("x-monkey-delivery"), got[0].Header("x-monkey-delivery"));
    EXPECT_EQ(got[i].body, got[0].body);
    EXPECT_TRUE(SignedBy(got[i], kSecret));
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(got[i].at - got[i - 1].at);
    // The pauses are 100, 200 and 400 ms before jitter, so half of each is the least: 50, 100 and
    // 200 ms for i = 1, 2 and 3. There is no upper check, since a busy machine can stretch a gap.
    const auto least = 50ms * (1 << (i - 1));
    EXPECT_GE(gap, least) << "try " << i + 1;
    std::cout << "gap before try " << i + 1 << ": " << gap.count() << " ms\n";
  }
  const JsonValue list = Deliveries(port);
  ASSERT_EQ(list.elements.size(), 1u);
  EXPECT_TRUE(list.elements[0].Find("state")->IsString("delivered"));
  EXPECT_EQ(list.elements[0].Find("tries")->text, "4");
  // Four tries were made: the first three count as retried and the last as delivered.
  EXPECT_EQ(Sample(R"(monkey_webhook_deliveries_total{hook="flaky",result="retried"})"), 3);
}

TEST_F(WebhooksTest, ADeliveryStillFailingAfterTheWindowIsMarkedFailedAndKept) {
  support::HookReceiver receiver({503});
  auto settings = Settings(Line("down", receiver.Url(), "events=task.ended"));
  // Whole seconds from the event's second: at least one second of tries, at most two.
  settings.retry_window = 2s;
  const int port = Serve(std::move(settings));
  const std::int64_t task = Seed("com.example.app");
  EXPECT_EQ(Status(port, task, "FINIASHED").code, 200);
  JsonValue list;
  // Polls for up to 200 rounds of 50 ms, about 10 s, for a window of 2 s. If the state never
  // comes, the checks below report the last list seen.
  for (int i = 0; i < 200; ++i) {
    list = Deliveries(port);
    if (list.elements.size() == 1 && list.elements[0].Find("state")->IsString("failed")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list.elements.size(), 1u);
  const JsonValue& d = list.elements[0];
  EXPECT_TRUE(d.Find("state")->IsString("failed"));
  EXPECT_TRUE(d.Find("last_error")->IsString("HTTP 503"));
  EXPECT_EQ(d.Find("last_status")->text, "503");
  // Each recorded try must have reached the receiver. The same comparison after the pause uses the
  // old list, so a post sent after the delivery was given up would make the numbers differ.
  EXPECT_EQ(std::to_string(receiver.Received().size()), d.Find("tries")->text);
  EXPECT_GE(receiver.Received().size(), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(std::to_string(receiver.Received().size()), d.Find("tries")->text);
  // The failed result is counted once for the delivery, not once for each try.
  EXPECT_EQ(Sample(R"(monkey_webhook_deliveries_total{hook="down",result="failed"})"), 1);
}

// Thirty tasks, each with a package of its own, raise one new problem and one end apiece, so 60
// deliveries are due whichever service sends them.
TEST_F(WebhooksTest, TwoServicesOnOneDatabaseDeliverEachEventOnce) {
  support::HookReceiver receiver;
  const std::string file = Line("ci", receiver.Url(), "events=task.ended,problem.new");
  const int a = Serve(Settings(file, "host-a"));
  const int b = Serve(Settings(file, "host-b"));
  constexpr int kTasks = 30;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The writer number is captured by value because the loop changes it while the thread runs.
    // The rest is captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int i = w; i < kTasks; i += 2) {
        const std::int64_t task = Seed("com.pkg" + std::to_string(i));
        // The two choices mix the services: task 0 uses a for both calls, task 1 uses b for both,
        // task 2 goes from a to b and task 3 from b to a.
        Crash(i % 2 == 0 ? a : b, task, kNpe);
        Status(i % 3 == 0 ? a : b, task, "FINIASHED");
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(receiver.WaitFor(2 * kTasks, 20s)) << receiver.Received().size();
  std::this_thread::sleep_for(1s);
  std::map<std::string, int> seen;
  for (const auto& r : receiver.Received()) ++seen[r.Header("x-monkey-delivery")];
  int repeats = 0;
  // An id seen n times adds n - 1, so 60 ids in 61 posts would give one repeat.
  for (const auto& [id, n] : seen) repeats += n - 1;
  std::cout << "deliveries: " << seen.size() << ", repeats: " << repeats << "\n";
  EXPECT_EQ(seen.size(), 2u * kTasks);
  // No claim expired (each post answers at once), so no delivery may come twice.
  EXPECT_EQ(repeats, 0);
}

TEST_F(WebhooksTest, ASilentReceiverDoesNotSlowTheStatusRoute) {
  // The empty list of answers makes a receiver that takes requests and never replies.
  support::HookReceiver silent(std::vector<int>{});
  constexpr int kUpdates = 200;
  const auto p99 = [&](int port) {
    std::vector<double> ms;
    for (int i = 0; i < kUpdates; ++i) {
      // Each update needs a fresh task, since one that has ended raises no further event. Creating
      // it stays outside the measured time.
      const std::int64_t task = Seed("com.example.app");
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(Status(port, task, "FINIASHED").code, 200);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count());
    }
    std::sort(ms.begin(), ms.end());
    // With 200 samples the index is 200 * 99 / 100 = 198, the second slowest, so a single stray
    // delay does not decide the result.
    return ms[ms.size() * 99 / 100];
  };
  const double plain = p99(Serve(std::nullopt));
  const double hooked = p99(Serve(Settings(Line("silent", silent.Url(), "events=task.ended"))));
  std::cout << "status route p99 over " << kUpdates << " updates: without hook " << plain
            << " ms, with a silent receiver " << hooked << " ms\n";
  RecordProperty("p99_ms_without_hook", std::to_string(plain));
  RecordProperty("p99_ms_with_silent_hook", std::to_string(hooked));
  EXPECT_TRUE(silent.WaitFor(1, 5s));
  // The posts wait 2 s for an answer that never comes; the route never waits for them.
  EXPECT_LT(hooked, 1000.0);
}

// The real executable on its fixed port.
class WebhooksServiceTest : public support::ScratchDbTest {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;
  // The executable listens on this port only, so these tests cannot run at the same time as each
  // other or beside another service on it.
  static constexpr int kPort = 6364;

  void SetUp() override {
    support::ScratchDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp writes the final name over the X characters, so this must be an array that can be
    // changed. dir_ is set only after it succeeds, and TearDown removes nothing while dir_ is
    // empty.
    char dir[] = "/tmp/monkey-hooks-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    env::InitDB(db_->dsn());
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    support::ScratchDbTest::TearDown();
  }

  // Every call writes the same path, so a new text replaces the one before. The mode is set with
  // chmod after the stream has closed, which makes it exact whatever the umask is; the service
  // refuses a file that others can read.
  std::string HooksFile(const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ + "/hooks";
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The settings shared by all starts of the executable. It returns a new map each time, so a test
  // can change its copy, as the restart test does with the poll time and the https test with
  // SSL_CERT_FILE.
  Env BaseEnv(const std::string& hooks_file) const {
    const auto& s = db_->server();
    return {{"MONKEY_HTTP_MODE", "release"},
            {"MONKEY_DB_HOST", s.host},
            {"MONKEY_DB_PORT", std::to_string(s.port)},
            {"MONKEY_DB_USER", s.user},
            {"MONKEY_DB_PASSWORD", s.password},
            {"MONKEY_DB_PASSWORD_FILE", std::nullopt},
            {"MONKEY_DB_NAME", db_->name()},
            {"MONKEY_WEBHOOKS_FILE", hooks_file},
            {"MONKEY_WEBHOOK_POLL_MS", "50"},
            {"MONKEY_WEBHOOK_TIMEOUT_MS", "3000"},
            {"MONKEY_WEBHOOK_BACKOFF_MS", "100"},
            {"SSL_CERT_FILE", std::nullopt},
            {"SSL_CERT_DIR", std::nullopt}};
  }

  std::int64_t Seed() {
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    models::MonkeyTask t;
    t.PackageName = "com.example.app";
    t.Status = "RUNNING";
    EXPECT_FALSE(dbsql::InsertTask(*conn, t));
    dbsql::Close(*conn);
    return t.Id;
  }

  // Ends the task through the running service. A failed assertion here leaves only this function,
  // so the calling test goes on to its own checks.
  static void End(std::int64_t task) {
    support::Client client(kPort);
    auto r = client.Post("/api/monkey/v1/task/status",
                         "task_id=" + std::to_string(task) + "&status=FINIASHED",
                         std::string(kForm));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->body.rfind(R"({"code":200,)", 0), 0u) << r->body;
  }

  std::string dir_;
};

TEST_F(WebhooksServiceTest, ABadHooksFileOrAHookOntoItselfRefusesTheStart) {
  support::HookReceiver receiver;
  const std::string good = Line("ci", receiver.Url(), "events=task.ended");
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {"# hooks\n" + good + "hook bad http://x/ secret=short events=task.ended\n", 0600,
       "MONKEY_WEBHOOKS_FILE: " + dir_ + "/hooks: line 3: the secret is shorter than 16"},
      {good, 0644, "group or others have access (mode 0644)"},
      {Line("loop", "http://127.0.0.1:6364/api/monkey/v1/task/status", "events=task.ended"), 0600,
       "MONKEY_WEBHOOKS_FILE: hook loop: its URL reaches this service itself"},
      {Line("loop", "http://localhost:6364/", "events=task.ended"), 0600,
       "its URL reaches this service itself"},
  };
  for (const Case& c : cases) {
    support::ServiceProcess p(MONKEY_SERVICE_BIN, {}, BaseEnv(HooksFile(c.text, c.mode)));
    EXPECT_EQ(p.Wait(), 2) << c.text;
    EXPECT_NE(p.Stderr().find(c.error), std::string::npos) << p.Stderr();
    // The error text must not show the secret of any hook in the file.
    EXPECT_EQ(p.Stderr().find(std::string(kSecret)), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(WebhooksServiceTest, AServiceKilledRightAfterTheStatusUpdateDeliversAfterItsRestart) {
  support::HookReceiver receiver;
  const std::string file = HooksFile(Line("ci", receiver.Url(), "events=task.ended"));
  const std::int64_t task = Seed();
  {
    Env env = BaseEnv(file);
    // The poll time is one hour, so when the kill comes the event exists only in the database and
    // the restarted service has to find it there.
    env["MONKEY_WEBHOOK_POLL_MS"] = "3600000";  // no round before the kill
    support::ServiceProcess p(MONKEY_SERVICE_BIN, {}, env);
    ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();
    End(task);
    p.Signal(SIGKILL);
    // A process ended by a signal is reported as 128 plus its number, which is 137 for SIGKILL.
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(receiver.Received().size(), 0u);
  support::ServiceProcess p(MONKEY_SERVICE_BIN, {}, BaseEnv(file));
  ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();
  ASSERT_TRUE(receiver.WaitFor(1, 10s)) << p.Stderr();
  std::this_thread::sleep_for(300ms);
  const auto got = receiver.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("x-monkey-event"), "task.ended");
  EXPECT_TRUE(SignedBy(got[0], kSecret));
  // The comma after the id keeps task 1 from matching a body about task 12.
  EXPECT_NE(got[0].body.find("\"id\":" + std::to_string(task) + ","), std::string::npos);
}

TEST_F(WebhooksServiceTest, HttpsIsRefusedWithoutTheTestCaAndDeliveredWithIt) {
  std::string ca;
  // Makes the certificates in the test's directory and puts the path of the CA file into ca, which
  // only the second start is given.
  const auto tls = support::MakeTestCertificates(dir_, &ca);
  ASSERT_TRUE(tls) << "openssl could not make the test certificates";
  support::HookReceiver receiver({200}, tls);
  const std::string file = HooksFile(Line("secure", receiver.Url(), "events=task.ended"));
  const std::int64_t task = Seed();
  {
    support::ServiceProcess p(MONKEY_SERVICE_BIN, {}, BaseEnv(file));
    ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();
    End(task);
    std::string error;
    // Waits up to about 5 s for the first try to leave its error. Until then the error is empty
    // and the loop goes on.
    for (int i = 0; i < 100 && error.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      support::Client client(kPort);
      const auto env = support::ParseEnvelope(client.Get("/api/monkey/v1/webhooks/deliveries"));
      const JsonValue* list = env.data.Find("list");
      if (list != nullptr && !list->elements.empty()) error = list->elements[0].Find("last_error")->text;
    }
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_EQ(receiver.Received().size(), 0u);
    // A connection without any request shows that the sender reached the receiver and gave up
    // during the TLS handshake, before it sent the body.
    EXPECT_GE(receiver.Connections(), 1u);
    // The first service must be gone before the next one can take the fixed port. The delivery
    // stays in the database, so the second start sends it without the task being ended again.
    p.Stop();
  }
  Env env = BaseEnv(file);
  // OpenSSL takes its trusted certificates from the file this variable names, so the receiver's
  // certificate can now be verified.
  env["SSL_CERT_FILE"] = ca;
  support::ServiceProcess p(MONKEY_SERVICE_BIN, {}, env);
  ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();
  ASSERT_TRUE(receiver.WaitFor(1, 10s)) << p.Stderr();
  EXPECT_TRUE(SignedBy(receiver.Received()[0], kSecret));
}

}  // namespace
