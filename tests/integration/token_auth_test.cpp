// Tokens on the real service and MariaDB: who may call which route, the refusal's exact bytes
// with nothing sent to the database, runners reporting with their own token (through any host
// that shares the secret), and the start-up refusals of the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "platform/auth/tokens.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kValid =
    "package_name=com.example.app&launch_activity=.Main&platform=adr"
    "&package_url=http%3A%2F%2Fexample.com%2Fa.apk";

const std::string kSecret = "farm-secret-for-tests-0001";
const std::string kSubmit = "submit-token-ci-000000000001";
const std::string kRead = "read-token-dash-00000000001";
const std::string kWrong = "wrong-token-0000000000000001";

std::string TokenFile(const std::string& secret, const std::string& submit_name,
                      const std::string& submit, bool with_read) {
  std::string text =
      "# test farm\nsecret " + secret + "\nsubmit " + submit_name + " " + submit + "\n";
  if (with_read) text += "read dash " + kRead + "\n";
  return text;
}

std::shared_ptr<const auth::Keys> KeysOf(const std::string& text) {
  auto keys = auth::Keys::Parse(text);
  EXPECT_TRUE(keys) << keys.error().Text();
  return keys ? std::make_shared<const auth::Keys>(std::move(*keys)) : nullptr;
}

// The request's answer bytes with the Date header's value blanked.
std::string WithoutDate(const std::string& raw) {
  return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
}

const std::string kRefusal =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Bearer\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: -\r\n"
    "Content-Length: 45\r\n"
    "\r\n"
    R"({"code":401,"msg":"unauthorized","data":null})";
// A refused request's body is not read: the answer closes the connection.
const std::string kRefusalUnread =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Bearer\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: -\r\n"
    "Content-Length: 45\r\n"
    "Connection: close\r\n"
    "\r\n"
    R"({"code":401,"msg":"unauthorized","data":null})";

std::uint64_t ConnectionsTried() {
  auto& registry = metrics::Registry::Default();
  return registry.GetCounter({"db_connections_opened_total", "Server connections opened."})
             .Value() +
         registry
             .GetCounter(
                 {"db_connection_failures_total", "Server connections that could not be opened."})
             .Value();
}

class TokenTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
    fakes_.AddRecorder("wget");
    fakes_.AddRecorder("bash");
    // The runner's stand-in: keeps the token it was given, then reports its task finished with
    // it to the host named in report-port, if any.
    const std::string dir = fakes_.Dir();
    fakes_.AddScript(
        "python3",
        "id=$3\n"
        "printf '%s' \"${MONKEY_RUNNER_TOKEN-unset}\" >'" +
            dir +
            "/token-'$id\n"
            "if [ -f '" +
            dir +
            "/report-port' ]; then\n"
            "  /usr/bin/curl -s -o '" +
            dir +
            "/report-'$id -H \"Authorization: Bearer "
            "$MONKEY_RUNNER_TOKEN\" --data \"task_id=$id&status=FINIASHED&crash_count=0\" "
            "\"http://127.0.0.1:$(cat '" +
            dir +
            "/report-port')/api/monkey/v1/task/status\"\n"
            "fi\n"
            ": >'" +
            dir + "/done-'$id\n");
    dirs_.runner_dir = fakes_.MakeDir("fuzzbay");
    dirs_.package_dir = fakes_.MakeDir("pkg") + "/";
  }

  void TearDown() override {
    // Every started job must be through before the fakes and the environment go.
    for (int i = 0; i < 400 && Done() < created_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  int Serve(std::shared_ptr<const auth::Keys> keys) {
    return support::StartServer(service::BuildEngine({std::move(keys), dirs_, {}}));
  }

  int Done() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fakes_.Dir())) {
      n += entry.path().filename().string().rfind("done-", 0) == 0 ? 1 : 0;
    }
    return n;
  }

  void Seed(int n) { support::SeedTasks(db_->dsn(), n); }

  std::string StatusOf(std::int64_t id) {
    models::MonkeyTask row;
    auto conn = dbsql::GetConn(db_->dsn());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return "";
    EXPECT_FALSE(dbsql::FindTask(*conn, id, row));
    dbsql::Close(*conn);
    return row.Status;
  }

  std::string WaitStatus(std::int64_t id, const std::string& want) {
    std::string seen;
    for (int i = 0; i < 400 && (seen = StatusOf(id)) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return seen;
  }

  // Waits until the runner stand-in of task `id` has ended (its report is then written).
  bool WaitRunnerEnd(std::int64_t id) {
    const std::string done = fakes_.Dir() + "/done-" + std::to_string(id);
    for (int i = 0; i < 400 && !std::filesystem::exists(done); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::filesystem::exists(done);
  }

  std::string FakeFile(const std::string& name) {
    return support::ReadFile(fakes_.Dir() + "/" + name);
  }

  // Creates a task through `port` with `token`; gives its id, or 0.
  std::int64_t Create(int port, const std::string& token) {
    auto r = support::Client(port).Post("/api/monkey/v1/create_task", std::string(kValid),
                                        std::string(kForm), {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return 0;
    EXPECT_EQ(r->status, 200) << r->body;
    const std::smatch m = [&] {
      std::smatch found;
      std::regex_search(r->body, found,
                        std::regex(R"(^\{"code":200,"msg":"success","data":\{"id":(\d+),)"));
      return found;
    }();
    if (m.empty()) {
      ADD_FAILURE() << r->body;
      return 0;
    }
    ++created_;
    return std::stoll(m[1]);
  }

  support::FakePrograms fakes_;
  std::unique_ptr<support::PathPrepend> path_ =
      std::make_unique<support::PathPrepend>(fakes_.Dir());
  monkey::JobDirs dirs_;
  int created_ = 0;
};

enum Credential {
  kNone,
  kWrongToken,
  kForgedRunner,
  kReadToken,
  kSubmitToken,
  kOtherRunner,
  kOwnRunner,
  kCredentials
};
constexpr const char* kCredentialNames[] = {"no token",   "wrong token",  "forged runner",
                                            "read token", "submit token", "other task's runner",
                                            "own runner"};
// Which credentials a route lets through, one bit per Credential.
constexpr unsigned kAll = (1u << kCredentials) - 1;
constexpr unsigned kSubmitOnly = 1u << kSubmitToken;
constexpr unsigned kReporters = kSubmitOnly | 1u << kOwnRunner;
constexpr unsigned kReaders = kSubmitOnly | 1u << kReadToken;

TEST_F(TokenTest, EachRouteWithEachCredential) {
  const auto keys = KeysOf(TokenFile(kSecret, "ci", kSubmit, true));
  ASSERT_TRUE(keys);
  Seed(2);
  const int port = Serve(keys);
  const std::string tokens[] = {"",
                                kWrong,
                                "rt1." + std::string(64, '0'),
                                kRead,
                                kSubmit,
                                keys->RunnerToken("2"),
                                keys->RunnerToken("1")};
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned allowed;
  };
  const Case cases[] = {
      {"POST", "/api/monkey/v1/create_task", kValid.data(), kSubmitOnly},
      {"GET", "/test", "", kSubmitOnly},
      {"POST", "/api/monkey/v1/task/status", "task_id=1&status=RUNNING", kReporters},
      {"POST", "/api/monkey/v1/task/crash", "task_id=1&kind=crash&device=d&text=x", kReporters},
      {"GET", "/api/monkey/v1/tasks", "", kReaders},
      {"GET", "/api/monkey/v1/task/detail?task_id=1", "", kReaders},
      {"GET", "/api/monkey/v1/task/crashes?task_id=1", "", kReaders},
      {"GET", "/api/monkey/v1/task/recent", "", kReaders},
      {"GET", "/api/monkey/v1/crashes?package_name=pkg1", "", kReaders},
      {"GET", "/api/monkey/v1/devices", "", kReaders},
      {"GET", "/metrics", "", kReaders},
      {"GET", "/", "", kAll},
      {"GET", "/swagger/index.html", "", kAll},
      {"GET", "/swagger/doc.json", "", kAll},
      {"GET", "/board/", "", kAll},
      {"GET", "/board/board.js", "", kAll},
      // A path without a line of its own is closed.
      {"GET", "/no/such/route", "", kSubmitOnly},
      {"DELETE", "/api/monkey/v1/tasks", "", kSubmitOnly},
  };
  support::WebOutputCapture log;
  for (const Case& c : cases) {
    for (int who = 0; who < kCredentials; ++who) {
      const std::string what =
          std::string(c.method) + " " + c.target + " with " + kCredentialNames[who];
      support::Request request;
      request.method = c.method;
      request.target = c.target;
      request.body = c.body;
      if (!request.body.empty()) request.headers.push_back({"Content-Type", std::string(kForm)});
      if (who != kNone) request.headers.push_back({"Authorization", "Bearer " + tokens[who]});
      const bool allowed = (c.allowed >> who & 1u) != 0;
      const std::uint64_t connections = ConnectionsTried();
      support::StatementRecorder sent;
      auto r = support::Fetch(port, request);
      ASSERT_TRUE(r) << what << ": " << r.error().Text();
      if (allowed) {
        EXPECT_NE(r->status, 401) << what << ": " << r->body;
        EXPECT_FALSE(r->Header("WWW-Authenticate")) << what;
        if (std::string_view(c.target) == "/api/monkey/v1/create_task") ++created_;
      } else {
        EXPECT_EQ(WithoutDate(r->raw), request.body.empty() ? kRefusal : kRefusalUnread) << what;
        EXPECT_EQ(sent.Statements(), std::vector<std::string>{}) << what;
        EXPECT_EQ(ConnectionsTried(), connections) << what;
      }
    }
  }
  // Only the seeded rows and the ones a submit token created; the refused status posts left
  // task 1 as the allowed ones set it.
  EXPECT_EQ(StatusOf(1), "RUNNING");
  EXPECT_EQ(StatusOf(2), "WAITTING");
  // The request log names who was refused, never a token or the secret.
  const std::string out = log.Out();
  EXPECT_NE(out.find("Error #01: unauthorized: no token\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error #01: unauthorized: unknown token\n"), std::string::npos);
  EXPECT_NE(out.find("Error #01: unauthorized: token \"dash\" (read) may not do this\n"),
            std::string::npos);
  EXPECT_NE(out.find("Error #01: unauthorized: runner token of another task\n"), std::string::npos);
  for (const std::string& secret : {kSecret, kSubmit, kRead, kWrong, tokens[5], tokens[6]}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TokenTest, ReadsStayOpenWithoutReadTokens) {
  const auto keys = KeysOf(TokenFile(kSecret, "ci", kSubmit, false));
  ASSERT_TRUE(keys);
  Seed(1);
  const int port = Serve(keys);
  for (const char* target :
       {"/api/monkey/v1/tasks", "/api/monkey/v1/task/detail?task_id=1", "/metrics"}) {
    for (const support::Headers& headers :
         std::vector<support::Headers>{{}, {{"Authorization", "Bearer " + kWrong}}}) {
      auto r = support::Client(port).Get(target, headers);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200) << target;
    }
  }
  auto refused = support::Client(port).Post("/api/monkey/v1/create_task", std::string(kValid),
                                            std::string(kForm));
  ASSERT_TRUE(refused);
  EXPECT_EQ(WithoutDate(refused->raw), kRefusalUnread);
}

// A runner token counts for the task_id of the query or of the urlencoded form's first bytes,
// which must be the one the handler reads, and only while that task runs.
TEST_F(TokenTest, RunnerTokenNamesItsTaskEarlyAndOnlyWhileItRuns) {
  const auto keys = KeysOf(TokenFile(kSecret, "ci", kSubmit, false));
  ASSERT_TRUE(keys);
  Seed(2);
  const int port = Serve(keys);
  const support::Headers own = {{"Authorization", "Bearer " + keys->RunnerToken("2")}};
  auto post = [&](std::string target, std::string body, std::string type) {
    auto r = support::Client(port).Post(std::move(target), std::move(body), std::move(type), own);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  };
  support::WebOutputCapture log;
  // A multipart body is not searched: it needs a submit token.
  const std::string boundary = "b0undary";
  const std::string multipart = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\n2\r\n"
                                "--" +
                                boundary +
                                "\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\n"
                                "RUNNING\r\n--" +
                                boundary + "--\r\n";
  auto r =
      post("/api/monkey/v1/task/status", multipart, "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(WithoutDate(r.raw), kRefusalUnread);
  // Nor is an urlencoded body past its first bytes.
  r = post("/api/monkey/v1/task/status",
           "pad=" + std::string(service::kRunnerPeekBytes, 'p') + "&task_id=2&status=RUNNING",
           std::string(kForm));
  EXPECT_EQ(WithoutDate(r.raw), kRefusalUnread);
  EXPECT_EQ(StatusOf(2), "WAITTING");

  r = post("/api/monkey/v1/task/status", "status=RUNNING&task_id=2&crash_count=3",
           std::string(kForm));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("crash_count":3)"), std::string::npos) << r.body;
  EXPECT_EQ(StatusOf(2), "RUNNING");

  // The handler takes the id from the form only; one in the query is checked first, and must
  // then be the form's.
  r = post("/api/monkey/v1/task/status?task_id=2", "status=FINIASHED", std::string(kForm));
  EXPECT_EQ(WithoutDate(r.raw), kRefusal);
  r = post("/api/monkey/v1/task/status?task_id=1", "task_id=2&status=FINIASHED",
           std::string(kForm));
  EXPECT_EQ(WithoutDate(r.raw), kRefusalUnread);
  r = post("/api/monkey/v1/task/status", "task_id=1&task_id=2&status=FINIASHED",
           std::string(kForm));
  EXPECT_EQ(WithoutDate(r.raw), kRefusalUnread);
  EXPECT_EQ(StatusOf(1), "WAITTING");
  EXPECT_EQ(StatusOf(2), "RUNNING");

  // Once the task has ended, its runner's token is refused on both of its routes.
  r = post("/api/monkey/v1/task/status", "task_id=2&status=ERROR", std::string(kForm));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(StatusOf(2), "ERROR");
  r = post("/api/monkey/v1/task/status", "task_id=2&status=FINIASHED", std::string(kForm));
  EXPECT_EQ(WithoutDate(r.raw), kRefusal);
  r = post("/api/monkey/v1/task/crash", "task_id=2&kind=crash&device=d&text=x",
           std::string(kForm));
  EXPECT_EQ(WithoutDate(r.raw), kRefusal);
  EXPECT_EQ(StatusOf(2), "ERROR");
  // A submit token still sets any task's status.
  auto fixed = support::Client(port).Post("/api/monkey/v1/task/status", "task_id=2&status=RUNNING",
                                          std::string(kForm),
                                          {{"Authorization", "Bearer " + kSubmit}});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(StatusOf(2), "RUNNING");
  const std::string out = log.Out();
  EXPECT_NE(out.find("unauthorized: runner token of an ended task\n"), std::string::npos) << out;
  EXPECT_NE(out.find("unauthorized: runner token without a task_id in the query or the urlencoded "
                     "form's first 4096 bytes\n"),
            std::string::npos)
      << out;
}

// One task's runner token posts 2,000 distinct 64 KiB problems from 8 clients: the task keeps
// its 200 (the default bound), the other 1,800 are refused with the bound's text, and the task
// view answers within 512 KiB (it had grown to 131 MB: no stored text is in it any more).
TEST_F(TokenTest, ARunnerTokenCannotGrowItsTaskPastTheCrashBounds) {
  const auto keys = KeysOf(TokenFile(kSecret, "ci", kSubmit, false));
  ASSERT_TRUE(keys);
  Seed(2);
  const int port = support::StartServer(service::BuildEngine({keys, dirs_, {}}));
  const support::Headers runner = {{"Authorization", "Bearer " + keys->RunnerToken("2")}};
  std::string pad;
  while (pad.size() < 64 * 1024) pad += "//   at com.example.app.Pad.call(Pad.kt:1)\n";
  constexpr int kSignatures = 2000;
  constexpr int kClients = 8;
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      for (int i = k; i < kSignatures; i += kClients) {
        const std::string e = "com.example.E" + std::to_string(i);
        std::string text = "// CRASH: com.example.app (pid 1)\n// Short Msg: " + e + "\n// " + e +
                           ": x\n//   at com.example.app.F" + std::to_string(i) + ".f(F.kt:1)\n" +
                           pad;
        std::string body = "task_id=2&kind=crash&device=d&text=";
        for (const char ch : text) {
          body += ch == '\n' ? "%0A" : ch == ' ' ? "%20" : ch == ':' ? "%3A" : std::string(1, ch);
        }
        auto r = support::Client(port).Post("/api/monkey/v1/task/crash", body,
                                            std::string(kForm), runner);
        if (r && r->body.find(R"("code":200)") != std::string::npos) {
          ++stored;
        } else if (r && r->body.find("too many problems: a task keeps at most 200 distinct "
                                     "signatures") != std::string::npos) {
          ++refused;
        } else {
          ADD_FAILURE() << (r ? r->body : r.error().Text());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(stored.load(), 200);
  EXPECT_EQ(refused.load(), kSignatures - 200);
  auto view = support::Client(port).Get("/api/monkey/v1/task/crashes?task_id=2",
                                        {{"Authorization", "Bearer " + kSubmit}});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_NE(view->body.find(R"("code":200)"), std::string::npos) << view->body.substr(0, 200);
  EXPECT_LT(view->body.size(), 512u * 1024) << "the task view's answer";
}

TEST_F(TokenTest, PreflightPassesAndRefusalsCarryCors) {
  const auto keys = KeysOf(TokenFile(kSecret, "ci", kSubmit, true));
  ASSERT_TRUE(keys);
  const int port = Serve(keys);
  support::Request preflight;
  preflight.method = "OPTIONS";
  preflight.target = "/api/monkey/v1/create_task";
  preflight.headers = {{"Origin", "http://board.example"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "authorization"}};
  auto r = support::Fetch(port, preflight);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"("ok!")");
  EXPECT_NE(r->Header("Access-Control-Allow-Headers").value_or("").find("Authorization"),
            std::string::npos);

  r = support::Client(port).Get("/api/monkey/v1/tasks", {{"Origin", "http://board.example"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "http://board.example");
  EXPECT_EQ(r->Header("WWW-Authenticate"), "Bearer");
}

TEST_F(TokenTest, ACreatedTaskFinishesThroughItsRunnerToken) {
  const auto keys = KeysOf(TokenFile(kSecret, "ci", kSubmit, true));
  ASSERT_TRUE(keys);
  const int port = Serve(keys);
  std::ofstream(fakes_.Dir() + "/report-port") << port;
  const std::int64_t id = Create(port, kSubmit);
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitStatus(id, "FINIASHED"), "FINIASHED");
  ASSERT_TRUE(WaitRunnerEnd(id));
  EXPECT_EQ(FakeFile("token-" + std::to_string(id)), keys->RunnerToken(std::to_string(id)));
  EXPECT_NE(FakeFile("report-" + std::to_string(id)).find(R"({"code":200,"msg":"success")"),
            std::string::npos);
}

TEST_F(TokenTest, HostsThatShareTheSecretTakeEachOthersRunnerTokens) {
  const auto host_a = KeysOf(TokenFile(kSecret, "ci-a", kSubmit, false));
  const auto host_b = KeysOf(TokenFile(kSecret, "ci-b", "submit-token-of-host-b-01", false));
  const auto stranger = KeysOf(TokenFile(kSecret + "-other", "ci", kSubmit, false));
  ASSERT_TRUE(host_a && host_b && stranger);
  const int port_a = Serve(host_a);
  const int port_b = Serve(host_b);
  const int port_c = Serve(stranger);
  std::ofstream(fakes_.Dir() + "/report-port") << port_b;

  // Created on A, reported by its runner through B.
  const std::int64_t id = Create(port_a, kSubmit);
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitStatus(id, "FINIASHED"), "FINIASHED");
  ASSERT_TRUE(WaitRunnerEnd(id));
  const std::string token = FakeFile("token-" + std::to_string(id));
  EXPECT_EQ(token, host_b->RunnerToken(std::to_string(id)));

  // A farm with another secret does not take it; a host's submit token is its own.
  const std::string body = "task_id=" + std::to_string(id) + "&status=ERROR";
  auto r = support::Client(port_c).Post("/api/monkey/v1/task/status", body, std::string(kForm),
                                        {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(WithoutDate(r->raw), kRefusalUnread);
  r = support::Client(port_a).Post("/api/monkey/v1/task/status", body, std::string(kForm),
                                   {{"Authorization", "Bearer submit-token-of-host-b-01"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(WithoutDate(r->raw), kRefusalUnread);
  EXPECT_EQ(StatusOf(id), "FINIASHED");
}

TEST_F(TokenTest, WithoutKeysRunnersGetNoToken) {
  const int port = Serve(nullptr);
  const std::int64_t id = Create(port, kWrong);  // any header: nothing is checked
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitRunnerEnd(id));
  EXPECT_EQ(FakeFile("token-" + std::to_string(id)), "unset");
}

// The real executable: the file is read before anything else, and a bad one stops it.
using Env = std::map<std::string, std::optional<std::string>>;
const std::string kBin = MONKEY_SERVICE_BIN;

class TokenStartupTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text, mode_t mode) {
    const std::string path = dir_.Dir() + "/tokens";
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  static Env EnvWith(const std::string& path) {
    return {{"MONKEY_DB_HOST", "127.0.0.1"},    {"MONKEY_DB_PORT", "1"},
            {"MONKEY_DB_PASSWORD", "unused"},   {"MONKEY_DB_PASSWORD_FILE", std::nullopt},
            {"MONKEY_HTTP_MODE", std::nullopt}, {"MONKEY_AUTH_FILE", path}};
  }
  support::FakePrograms dir_;
};

TEST_F(TokenStartupTest, RefusesABadOrOpenFile) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;  // after "MONKEY_AUTH_FILE: <path>: "
  };
  const Case cases[] = {
      {TokenFile(kSecret, "ci", kSubmit, true), 0640,
       "group or others have access (mode 0640); it holds secrets: chmod 600 it"},
      {TokenFile(kSecret, "ci", kSubmit, true), 0604,
       "group or others have access (mode 0604); it holds secrets: chmod 600 it"},
      {TokenFile(kSecret, "ci", kSubmit, true) + "\nsubmit ops " + kSubmit + "x " + kRead + "\n",
       0600, "line 6: expected \"submit NAME TOKEN\""},
      {"secret " + kSecret + "\n" + kSubmit + "\n", 0600,
       "line 2: expected \"secret SECRET\", \"submit NAME TOKEN\" or \"read NAME TOKEN\""},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.text, c.mode);
    support::ServiceProcess p(kBin, {}, EnvWith(path));
    EXPECT_EQ(p.Wait(), 2) << c.error;
    EXPECT_EQ(p.Stderr(), "MONKEY_AUTH_FILE: " + path + ": " + c.error + "\n");
    // Refused before the migration or anything else ran.
    EXPECT_EQ(p.Stdout(), "");
    for (const std::string& secret : {kSecret, kSubmit, kRead}) {
      EXPECT_EQ(p.Stderr().find(secret), std::string::npos) << c.error;
    }
  }
  const std::string missing = dir_.Dir() + "/absent";
  support::ServiceProcess p(kBin, {}, EnvWith(missing));
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_EQ(p.Stderr(), "MONKEY_AUTH_FILE: " + missing + ": no such file or directory\n");
}

TEST_F(TokenStartupTest, AGoodFileTurnsTokensOn) {
  const std::string path = Write(TokenFile(kSecret, "ci", kSubmit, true), 0600);
  support::ServiceProcess p(kBin, {}, EnvWith(path));
  ASSERT_TRUE(p.WaitListening(6364)) << p.Stderr();
  auto refused = support::Client(6364).Get("/api/monkey/v1/tasks");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(WithoutDate(refused->raw), kRefusal);
  auto root = support::Client(6364).Get("/");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->body, "hello World!");
  // With a read token the read reaches the handler (which meets the closed database port).
  auto read =
      support::Client(6364).Get("/api/monkey/v1/tasks", {{"Authorization", "Bearer " + kRead}});
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->status, 200);
  p.Stop();
  EXPECT_NE(p.Stderr().find("[AUTH] tokens on, from " + path), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stdout().find(kRead), std::string::npos);
}

}  // namespace
