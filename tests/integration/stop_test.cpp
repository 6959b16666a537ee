// Stopping the real executable: answers in flight finish, child processes are left running.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using support::ServiceProcess;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr int kPort = 6364;
const std::string kBin = MONKEY_SERVICE_BIN;

// The directory of the fakes comes first in PATH, so the service finds the scripts there before
// the real programs of the same name. The database port refuses connections; a test that needs a
// database overrides the entries.
Env BaseEnv(const support::FakePrograms& fakes) {
  return {{"PATH", fakes.Dir() + ":" + std::getenv("PATH")},
          {"MONKEY_HTTP_MODE", "release"},
          {"MONKEY_DB_HOST", "127.0.0.1"},
          {"MONKEY_DB_PORT", "1"},
          {"MONKEY_DB_PASSWORD", "unused"},
          {"MONKEY_DB_PASSWORD_FILE", std::nullopt}};
}

// Polls every 20 ms until the file has content. An empty file counts as not there yet, so a true
// result means that the script's echo has been written, not just that the shell created the file.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!support::ReadFile(path).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServiceStop, SigtermLetsTheAnswerInFlightFinishThenExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    support::FakePrograms fakes;
    const std::string started = fakes.Dir() + "/started";
    // The diagnostic run: says that it has begun, then takes a while.
    fakes.AddScript("bash", "echo yes > '" + started + "'; sleep 1");
    ServiceProcess p(kBin, {}, BaseEnv(fakes));
    ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();
    // A connection that has had its answer and stays open. It has no request pending, so the stop
    // must close it and must not wait for it.
    support::Client idle(kPort);
    ASSERT_TRUE(idle.Get("/"));
    support::Client client(kPort);
    // SendRaw gives back an error, so false means that the request was sent. The answer is left
    // unread until the signal is out.
    ASSERT_FALSE(client.SendRaw("GET /test HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Once the file is there, the handler is known to be inside the script, which sleeps for one
    // more second. Signalling earlier could hit the service before it took the request, and the
    // test would then prove nothing about answers in flight.
    ASSERT_TRUE(WaitForFile(started, 10s));
    p.Signal(sig);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"ok"})");
    EXPECT_TRUE(idle.ServerClosed());
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  }
}

TEST(ServiceStop, RunnerChildOutlivesTheService) {
  auto server = support::TestServerFromEnv();
  ASSERT_TRUE(server) << server.error().Text();
  // Two levels: a failed result is a broken setting and fails the test, while a good result
  // holding nothing means that no server is configured and skips it.
  if (!*server) GTEST_SKIP() << "MONKEY_TEST_DB_HOST is not set";
  auto db = support::ScratchDb::Create(**server);
  ASSERT_TRUE(db) << db.error().Text();

  support::FakePrograms fakes;
  const std::string started = fakes.Dir() + "/started";
  const std::string finished = fakes.Dir() + "/finished";
  // The job's first child: still downloading when the service is told to stop.
  fakes.AddScript("wget", "echo yes > '" + started + "'; sleep 2; echo yes > '" + finished + "'");
  Env env = BaseEnv(fakes);
  // The entries below replace the refusing address from BaseEnv, because create_task has to store
  // a row before its job starts.
  env["MONKEY_DB_PORT"] = std::to_string((**server).port);
  env["MONKEY_DB_USER"] = (**server).user;
  env["MONKEY_DB_PASSWORD"] = (**server).password;
  env["MONKEY_DB_NAME"] = (*db)->name();
  ServiceProcess p(kBin, {}, env);
  ASSERT_TRUE(p.WaitListening(kPort)) << p.Stderr();

  support::Client client(kPort);
  auto r = client.Post("/api/monkey/v1/create_task",
                       "package_name=a&launch_activity=b&platform=adr&package_url=http://x/y.apk",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(r) << r.error().Text();
  // rfind with position 0 looks at the start of the body alone, so this is a prefix test.
  ASSERT_EQ(r->body.rfind(R"({"code":200,)", 0), 0u) << r->body;
  ASSERT_TRUE(WaitForFile(started, 10s));
  p.Signal(SIGTERM);
  // No request is in flight, so the service ends at once, before its job's child does.
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // The script writes this file two seconds after the first one. Finding it empty here shows that
  // the service did not wait for the child.
  EXPECT_TRUE(support::ReadFile(finished).empty());
  // The file appearing after the service has exited proves that the child was not killed along
  // with it.
  EXPECT_TRUE(WaitForFile(finished, 10s));
}

}  // namespace
