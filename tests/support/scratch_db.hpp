#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/sql/db.hpp"

namespace support {

/// The test server named by MONKEY_TEST_DB_HOST, _PORT, _USER and _PASSWORD_FILE.
struct TestServer {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;

  /// `user:password@tcp(host:port)/database?params`.
  std::string Dsn(std::string_view database,
                  std::string_view params = "charset=utf8&parseTime=true") const;
};

/// The test server from the environment; nullopt when MONKEY_TEST_DB_HOST is unset. Fails
/// when the variables are set but unusable (unreadable password file, bad port).
core::Result<std::optional<TestServer>> TestServerFromEnv();

/// A fresh, uniquely named database on the test server, dropped when destroyed.
class ScratchDb {
 public:
  /// Creates the database; fails with the server's failure.
  static core::Result<std::unique_ptr<ScratchDb>> Create(const TestServer& server);
  ~ScratchDb();
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  const std::string& name() const { return name_; }
  const TestServer& server() const { return server_; }
  /// The DSN of the scratch database with the service's parameters.
  std::string dsn() const { return server_.Dsn(name_); }

  /// Runs a statement in the scratch database as plain text. The statement observer sees it
  /// too, so install a StatementRecorder only around the code under test.
  core::Error Exec(std::string_view text);
  /// Runs a query in the scratch database; fails with the server's failure.
  core::Result<sql::ResultSet> Query(std::string_view text);

 private:
  ScratchDb(TestServer server, std::string name, std::unique_ptr<sql::Db> admin);

  TestServer server_;
  std::string name_;
  std::unique_ptr<sql::Db> admin_;
};

/// A fixture with a fresh scratch database in db_; skips the test when the test server
/// variables are unset and fails it when the database cannot be created.
class ScratchDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<ScratchDb> db_;
};

/// Records every statement the layer sends (values filled in) while it lives.
class StatementRecorder {
 public:
  StatementRecorder();
  ~StatementRecorder();
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  /// The statements so far, with "?" replaced by the bound values as the statement log shows.
  std::vector<std::string> Statements() const;
  /// The statement texts so far, as sent (placeholders kept).
  std::vector<std::string> Texts() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> rendered_;
  std::vector<std::string> texts_;
};

/// Captures the storage layer's standard output (statement log and plain lines) while it lives.
class SqlOutputCapture {
 public:
  SqlOutputCapture();
  ~SqlOutputCapture();
  SqlOutputCapture(const SqlOutputCapture&) = delete;
  SqlOutputCapture& operator=(const SqlOutputCapture&) = delete;

  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace support
