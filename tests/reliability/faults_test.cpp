// The real service when things around it fail: its database stopped and started or frozen under
// load, clients that vanish in mid-answer, download and runner programs that are missing, killed
// or fail. The database is a private MariaDB of this suite (scripts/mariadb.sh), never the
// shared test server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/reliability/harness.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using reliability::FakeMode;

const std::string kBin = MONKEY_SERVICE_BIN;
const std::string kMariaDb = std::string(MONKEY_REPO_DIR) + "/scripts/mariadb.sh";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kAsset = "/swagger/swagger-ui-bundle.js";

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A MariaDB server of this suite alone, so that stopping and freezing it disturbs no other test.
class PrivateMariaDb {
 public:
  PrivateMariaDb() {
    char tmpl[] = "/tmp/monkey-faults-db-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    datadir_ = dir_ + "/mariadb";
    port_ = FreePort();
  }
  ~PrivateMariaDb() {
    Thaw();
    Stop();
    std::filesystem::remove_all(dir_);
  }

  bool Start() {
    return std::system(
               (kMariaDb + " start " + datadir_ + " " + std::to_string(port_) + " >/dev/null")
                   .c_str()) == 0;
  }
  void Stop() { (void)std::system((kMariaDb + " stop " + datadir_ + " >/dev/null").c_str()); }
  void Freeze() { Signal(SIGSTOP); }
  void Thaw() { Signal(SIGCONT); }

  support::TestServer Server() const {
    support::TestServer s;
    s.host = "127.0.0.1";
    s.port = static_cast<unsigned>(port_);
    s.user = "root";
    std::string pw = support::ReadFile(datadir_ + ".password");
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    s.password = pw;
    return s;
  }

 private:
  void Signal(int sig) {
    const std::string pid = support::ReadFile(datadir_ + "/mysqld.pid");
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), sig);
  }

  std::string dir_;
  std::string datadir_;
  int port_ = 0;
};

struct Envelope {
  int http = 0;
  std::string code;
  std::string msg;
  bool data_null = false;
  std::string transport;  // the transport failure, if any
};

Envelope Parse(const core::Result<support::Response>& r) {
  Envelope e;
  if (!r) {
    e.transport = r.error().Text();
    return e;
  }
  e.http = r->status;
  auto v = support::ParseJson(r->body);
  if (!v || v->Find("code") == nullptr) return e;
  e.code = v->Find("code")->text;
  e.msg = v->Find("msg")->text;
  e.data_null = v->Find("data")->kind == support::JsonValue::Kind::kNull;
  return e;
}

Envelope Create(int n) {
  support::Client c(reliability::kServicePort);
  return Parse(
      c.Post("/api/monkey/v1/create_task", reliability::CreationForm(900, n), std::string(kForm)));
}

// GET / on a fresh connection: true when "hello World!" came within the bound.
bool RootAnswers(double bound_seconds = 5) {
  const auto t0 = Clock::now();
  support::Client c(reliability::kServicePort);
  auto r = c.Get("/");
  return r && r->status == 200 && r->body == "hello World!" && SecondsSince(t0) < bound_seconds;
}

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reliability::RaiseFileLimit();
    mariadb_ = new PrivateMariaDb();
    started_ = mariadb_->Start();
  }
  static void TearDownTestSuite() {
    delete mariadb_;
    mariadb_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(started_) << "the suite's MariaDB did not start"; }
  void TearDown() override {
    mariadb_->Thaw();
    if (service_) service_->Stop();
  }

  // A fresh database on the private server and the service on it.
  void StartService(const std::string& params = "charset=utf8&parseTime=true") {
    auto scratch = support::ScratchDb::Create(mariadb_->Server());
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
    db_ = {mariadb_->Server(), scratch_->name(), params};
    auto service = reliability::Service::Start(kBin, db_);
    ASSERT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
    // The first connection and the first database request set up what the service keeps.
    ASSERT_TRUE(RootAnswers());
    support::Client c(reliability::kServicePort);
    ASSERT_TRUE(c.Get("/api/monkey/v1/tasks"));
    c.Close();
    SleepMs(100);
    idle_ = *reliability::ReadProcStats(service_->Pid());
  }

  // `idle_threads`: threads the service's pool may keep parked for reuse after a load.
  void ExpectSettled(int idle_threads = 0) {
    const auto after = service_->WaitSettled(idle_, 2, 20000, idle_threads);
    EXPECT_LE(after.fds, idle_.fds + 2) << "descriptors left open";
    EXPECT_LE(after.threads, idle_.threads + 2 + idle_threads) << "threads left";
    EXPECT_EQ(reliability::CountChildren(service_->Pid()), 0) << "child processes left";
    EXPECT_TRUE(service_->Running());
  }

  static PrivateMariaDb* mariadb_;
  static bool started_;
  std::unique_ptr<support::ScratchDb> scratch_;
  reliability::Database db_;
  std::unique_ptr<reliability::Service> service_;
  reliability::ProcStats idle_;
};
PrivateMariaDb* FaultsTest::mariadb_ = nullptr;
bool FaultsTest::started_ = false;

TEST_F(FaultsTest, DatabaseStoppedAndStartedUnderLoad) {
  StartService();
  const pid_t pid = service_->Pid();
  reliability::LoadOptions options;
  options.clients = 20;
  options.seconds = 120;
  options.database_may_fail = true;
  std::atomic<bool> stop{false};
  auto outage =
      std::async(std::launch::async, [&] { return reliability::RunLoad(options, &stop); });

  SleepMs(1000);
  mariadb_->Stop();
  // While it is down every task route answers code 500 with the client's text; GET / is served.
  const Envelope down = Create(1);
  EXPECT_EQ(down.http, 200) << down.transport;
  EXPECT_EQ(down.code, "500");
  EXPECT_NE(down.msg.find("127.0.0.1"), std::string::npos) << down.msg;
  EXPECT_TRUE(down.data_null);
  EXPECT_TRUE(RootAnswers());
  SleepMs(1000);

  ASSERT_TRUE(mariadb_->Start());
  const auto t0 = Clock::now();
  Envelope up;
  while (SecondsSince(t0) < 30 && (up = Create(2)).code != "200") SleepMs(100);
  EXPECT_EQ(up.code, "200") << up.msg;
  SleepMs(1000);
  stop = true;
  reliability::LoadReport during = outage.get();
  std::cout << "during the outage: " << reliability::Describe(options, during) << "\n";
  EXPECT_TRUE(during.Clean()) << reliability::Joined(during.problems);
  EXPECT_GT(during.database_failures, 0);

  // Normal service again, without a restart.
  options.seconds = 2;
  options.database_may_fail = false;
  reliability::LoadReport after = reliability::RunLoad(options);
  std::cout << "after the restart: " << reliability::Describe(options, after) << "\n";
  EXPECT_TRUE(after.Clean()) << reliability::Joined(after.problems);
  EXPECT_EQ(after.database_failures, 0);
  EXPECT_GT(after.created.size(), 0u);
  EXPECT_EQ(service_->Pid(), pid);

  for (auto& [id, task] : after.created) during.created.emplace(id, task);
  (void)scratch_->Query("SELECT 1");  // drops the admin connection the restart broke
  const auto rows = reliability::CheckRows(db_, during, false);
  EXPECT_TRUE(rows.empty()) << reliability::Joined(rows);
  // Threads the pool keeps for its quiet period are the load suite's check (it waits for it).
  ExpectSettled(1000);
}

TEST_F(FaultsTest, FrozenDatabaseHoldsItsRequestsButNotTheRoot) {
  struct Case {
    std::string name;
    std::string params;
    double limit_s;  // 0: no time limits in the data source
  } cases[] = {
      {"no limits", "charset=utf8&parseTime=true", 0},
      {"limits", "charset=utf8&parseTime=true&timeout=1s&readTimeout=1s&writeTimeout=1s", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartService(c.params);
    ASSERT_EQ(Create(1).code, "200");
    mariadb_->Freeze();
    const auto t0 = Clock::now();
    auto held = std::async(std::launch::async, [] { return Create(2); });
    auto listed = std::async(std::launch::async, [] {
      support::Client cl(reliability::kServicePort);
      return Parse(cl.Get("/api/monkey/v1/tasks?page_size=1"));
    });
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(RootAnswers()) << "GET / while the database is frozen";

    if (c.limit_s > 0) {
      // The limits bound the wait: code 500 with the client's text well within three times.
      for (auto* f : {&held, &listed}) {
        ASSERT_EQ(f->wait_for(std::chrono::duration<double>(3 * c.limit_s)),
                  std::future_status::ready);
        const Envelope e = f->get();
        EXPECT_EQ(e.code, "500") << e.msg << e.transport;
        EXPECT_FALSE(e.msg.empty());
        EXPECT_TRUE(e.data_null);
      }
      std::cout << c.name << ": answered after " << SecondsSince(t0) << " s\n";
      EXPECT_LE(SecondsSince(t0), 3 * c.limit_s);
      mariadb_->Thaw();
    } else {
      // Without limits the requests wait for the database, and finish once it runs again.
      SleepMs(2500);
      EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      mariadb_->Thaw();
      for (auto* f : {&held, &listed}) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const Envelope e = f->get();
        EXPECT_EQ(e.code, "200") << e.msg << e.transport;
      }
    }
    EXPECT_EQ(Create(3).code, "200") << "service after the thaw";
    EXPECT_TRUE(RootAnswers());
    // The two held requests and the steps of the creations' jobs may each have had a pool thread
    // at the same time (on a slow build they do), and the pool keeps those parked.
    ExpectSettled(2);
    service_.reset();
  }
}

TEST_F(FaultsTest, ClientsVanishInTheMiddleOfTheAsset) {
  StartService();
  support::Client ref(reliability::kServicePort);
  auto whole = ref.Get(std::string(kAsset));
  ASSERT_TRUE(whole && whole->status == 200);
  ref.Close();
  const std::string request = "GET " + std::string(kAsset) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    std::vector<std::unique_ptr<reliability::RawConn>> conns;
    for (int i = 0; i < 40; ++i) {
      // A small receive window keeps the service in the middle of its writes.
      conns.push_back(std::make_unique<reliability::RawConn>(reliability::kServicePort, 4096));
      ASSERT_TRUE(conns.back()->Send(request + request + request));
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(conns[i]->Receive(12).substr(0, 12), "HTTP/1.1 200");
      conns[i]->Receive(16 * 1024);
      if (i % 2 == 0) {
        conns[i]->Reset();
      } else {
        conns[i]->Close();
      }
    }
  }
  EXPECT_TRUE(RootAnswers());
  support::Client again(reliability::kServicePort);
  auto r = again.Get(std::string(kAsset));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, whole->body);
  again.Close();
  ExpectSettled();
}

TEST_F(FaultsTest, ClientVanishesDuringATestRun) {
  StartService();
  if (!service_->HasRunnerDir())
    GTEST_SKIP() << "no private /home: the run cannot reach the runner";
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const auto before = service_->TestRuns();
    service_->SetRunner(FakeMode::kInstant, 2);
    reliability::RawConn conn(reliability::kServicePort);
    ASSERT_TRUE(conn.Send("GET /test HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto t0 = Clock::now();
    while (service_->TestRuns().first == before.first && SecondsSince(t0) < 10) SleepMs(20);
    ASSERT_EQ(service_->TestRuns().first, before.first + 1) << "the run did not start";
    reset ? conn.Reset() : conn.Close();
    // Other connections are served while the run goes on.
    EXPECT_TRUE(RootAnswers());
    EXPECT_EQ(service_->TestRuns().second, before.second) << "the run ended too early to tell";
    while (service_->TestRuns().second == before.second && SecondsSince(t0) < 20) SleepMs(50);
    EXPECT_EQ(service_->TestRuns().second, before.second + 1) << "the run did not end";
    ExpectSettled();
  }
  service_->SetRunner(FakeMode::kInstant, 0);
  support::Client c(reliability::kServicePort);
  auto r = c.Get("/test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, R"({"status":"ok"})");
}

TEST_F(FaultsTest, DownloadAndRunnerProgramsThatFail) {
  StartService();
  if (!service_->HasRunnerDir()) GTEST_SKIP() << "no private /home: jobs cannot reach the runner";
  struct Case {
    std::string name;
    FakeMode download;
    FakeMode runner;
    std::string program;  // the program whose failure is logged
    std::string text;     // the logged failure
  } cases[] = {
      {"download missing", FakeMode::kMissing, FakeMode::kInstant, "wget",
       "executable file not found in $PATH"},
      {"download killed", FakeMode::kKilled, FakeMode::kInstant, "", "signal: killed"},
      {"download fails", FakeMode::kFails, FakeMode::kInstant, "", "exit status 3"},
      {"runner missing", FakeMode::kInstant, FakeMode::kMissing, "python3",
       "executable file not found in $PATH"},
      {"runner killed", FakeMode::kInstant, FakeMode::kKilled, "", "signal: killed"},
      {"runner fails", FakeMode::kInstant, FakeMode::kFails, "", "exit status 3"},
  };
  int created = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetDownload(c.download);
    service_->SetRunner(c.runner);
    const std::size_t seen = service_->Output().size();
    const std::size_t downloads = service_->Downloads();
    support::Client client(reliability::kServicePort);
    auto r = client.Post("/api/monkey/v1/create_task", reliability::CreationForm(901, created + 1),
                         std::string(kForm));
    const Envelope e = Parse(r);
    ASSERT_EQ(e.code, "200") << e.msg << e.transport;
    ++created;
    auto v = support::ParseJson(r->body);
    const std::int64_t id = std::stoll(v->Find("data")->Find("id")->text);

    // The failure is logged, and a failed download still goes on to the runner.
    const auto t0 = Clock::now();
    auto logged = [&] {
      const std::string out = service_->Output().substr(seen);
      for (std::size_t at = out.find(c.text); at != std::string::npos;
           at = out.find(c.text, at + 1)) {
        const std::size_t bol = out.rfind('\n', at) + 1;
        const std::string line = out.substr(bol, out.find('\n', at) - bol);
        if (line.find("level=error") != std::string::npos &&
            line.find(c.program) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    while (!logged() && SecondsSince(t0) < 10) SleepMs(50);
    EXPECT_TRUE(logged()) << service_->Output().substr(seen);
    if (c.runner != FakeMode::kMissing) {
      const auto once = reliability::CheckRunnerOnce(*service_, {id}, 10000);
      EXPECT_TRUE(once.empty()) << reliability::Joined(once);
    }
    EXPECT_EQ(service_->Downloads(), downloads + (c.download == FakeMode::kMissing ? 0 : 1));
    ExpectSettled();
  }
  auto rows = scratch_->Query("SELECT COUNT(*) FROM monkey_task");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->rows.at(0).at(0).value_or(""), std::to_string(created));
}

}  // namespace
