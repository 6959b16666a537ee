/*
 * Gives database tests a throwaway database and ways to watch the SQL layer. The environment
 * yields a server description, from which a uniquely named database is created, and the fixture
 * holds it for one test and drops it afterwards. The recorder and the output capture hook
 * callbacks into the SQL layer in their constructors and unhook them in their destructors,
 * collecting text under a mutex.
 */
#include "tests/support/scratch_db.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/sql/statement_log.hpp"
#include "platform/sql/table.hpp"
#include "platform/text/sql_quote.hpp"

namespace support {

// With user u, password p, host db and port 3306, database x and no parameters give
// "u:p@tcp(db:3306)/x". An empty database leaves nothing after the slash.
std::string TestServer::Dsn(std::string_view database, std::string_view params) const {
  std::string dsn = user + ":" + password + "@tcp(" + host + ":" + std::to_string(port) + ")/" +
                    std::string(database);
  if (!params.empty()) dsn += "?" + std::string(params);
  return dsn;
}

core::Result<std::optional<TestServer>> TestServerFromEnv() {
  const char* host = std::getenv("MONKEY_TEST_DB_HOST");
  if (host == nullptr || *host == '\0') return std::optional<TestServer>();
  TestServer server;
  server.host = host;
  if (const char* port = std::getenv("MONKEY_TEST_DB_PORT"); port != nullptr && *port != '\0') {
    std::string_view p(port);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), server.port);
    // The whole text must be consumed, so "3306x" is refused instead of being read as 3306.
    if (ec != std::errc() || end != p.data() + p.size()) {
      return core::Error::Of("MONKEY_TEST_DB_PORT is not a port number");
    }
  }
  const char* user = std::getenv("MONKEY_TEST_DB_USER");
  server.user = user != nullptr && *user != '\0' ? user : "root";
  if (const char* file = std::getenv("MONKEY_TEST_DB_PASSWORD_FILE"); file != nullptr && *file) {
    std::ifstream in(file);
    // Only the first line is taken, without its newline; an empty file counts as unreadable.
    if (!in || !std::getline(in, server.password)) {
      return core::Error::Of(std::string("cannot read MONKEY_TEST_DB_PASSWORD_FILE ") + file);
    }
  }
  return std::optional<TestServer>(std::move(server));
}

ScratchDb::ScratchDb(TestServer server, std::string name, std::unique_ptr<sql::Db> admin)
    : server_(std::move(server)), name_(std::move(name)), admin_(std::move(admin)) {}

core::Result<std::unique_ptr<ScratchDb>> ScratchDb::Create(const TestServer& server) {
  // The counter separates databases within one process, the process id those of concurrent
  // processes, and the clock value helps when a process id comes round again.
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000;
  std::string name = "scratch_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                     std::to_string(stamp);
  {
    // This first connection names no database because the new one does not exist yet; it is
    // released before the lasting connection opens.
    auto server_db = sql::Db::Open(server.Dsn("", "charset=utf8mb4"));
    if (!server_db) return server_db.error();
    auto created = (*server_db)->Exec("CREATE DATABASE " + text::QuoteSqlIdentifier(name));
    if (!created) return created.error();
  }
  auto admin = sql::Db::Open(server.Dsn(name, "charset=utf8mb4"));
  if (!admin) return admin.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ScratchDb>(new ScratchDb(server, std::move(name), std::move(*admin)));
}

// The outcome of the drop is ignored, as a destructor has no way to return it.
ScratchDb::~ScratchDb() {
  (void)admin_->Exec("DROP DATABASE IF EXISTS " + text::QuoteSqlIdentifier(name_));
}

core::Error ScratchDb::Exec(std::string_view text) {
  auto r = admin_->Exec(text);
  return r ? core::Error() : r.error();
}

core::Result<sql::ResultSet> ScratchDb::Query(std::string_view text) { return admin_->Query(text); }

void ScratchDbTest::SetUp() {
  auto server = TestServerFromEnv();
  ASSERT_TRUE(server) << server.error().Text();
  // The outer result holds an optional: a bad setting has failed above, while an empty optional
  // means no server was configured. Both macros return from SetUp, so db_ stays null.
  if (!*server) {
    GTEST_SKIP() << "MONKEY_TEST_DB_HOST is unset: no MariaDB for this test (scripts/test.sh "
                    "starts one)";
  }
  auto db = ScratchDb::Create(**server);
  ASSERT_TRUE(db) << "cannot create a scratch database: " << db.error().Text();
  db_ = std::move(*db);
}

// Dropping happens here, before the next test; after a skipped test db_ is null and the reset does
// nothing.
void ScratchDbTest::TearDown() { db_.reset(); }

StatementRecorder::StatementRecorder() {
  // The callback holds this, which is why the class cannot be copied and the destructor must
  // unhook it. Both lists grow under one lock, so equal indexes mean the same statement.
  sql::SetStatementObserver([this](const sql::SentStatement& s) {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(s.text);
    rendered_.push_back(sql::RenderStatement(s.text, s.values));
  });
}

// Passes null instead of putting back an earlier observer, so recorders should not be nested.
StatementRecorder::~StatementRecorder() { sql::SetStatementObserver(nullptr); }

std::vector<std::string> StatementRecorder::Statements() const {
  std::lock_guard lock(mutex_);
  return rendered_;
}

std::vector<std::string> StatementRecorder::Texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

void StatementRecorder::Clear() {
  std::lock_guard lock(mutex_);
  rendered_.clear();
  texts_.clear();
}

SqlOutputCapture::SqlOutputCapture() {
  sql::SetOutputForTest([this](std::string_view text) {
    std::lock_guard lock(mutex_);
    text_ += text;
  });
}

SqlOutputCapture::~SqlOutputCapture() { sql::SetOutputForTest(nullptr); }

std::string SqlOutputCapture::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace support
