/*
 * Runs SQL statements over a pool of server connections and traces their time, row count and
 * outcome. Db::Query and Db::Exec go through Send, which takes a connection from idle_ or opens
 * one, runs the statement and gives the connection back. Begin instead hands its connection to a
 * Transaction, which keeps it until Commit, Rollback or the destructor returns it, so the Db must
 * outlive its transactions. ServerConn picks the plain or the prepared protocol by whether there
 * are values, and both fill the same text rows. A client or network failure marks the connection
 * broken, and Release then drops it.
 */
#include "platform/sql/db.hpp"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/metrics/metrics.hpp"
#include "platform/sql/mariadb.hpp"
#include "platform/sql/statement_log.hpp"

namespace sql {

namespace {

// Registered at start-up, so that the figures show (as 0) before anything happened.
metrics::Counter& statement_failures = metrics::Registry::Default().GetCounter(
    {"db_statement_failures_total", "Statements that failed (server or client error)."});
metrics::Counter& connections_opened = metrics::Registry::Default().GetCounter(
    {"db_connections_opened_total", "Server connections opened."});
metrics::Counter& connection_failures = metrics::Registry::Default().GetCounter(
    {"db_connection_failures_total", "Server connections that could not be opened."});

// Codes in either range come from the client library. Fail and FailStmt mark the connection broken
// on them, while a server error, such as one for bad syntax, leaves it in use.
bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

// Where a server connection goes: the host (or socket path) and host:port (or the path).
struct ServerName {
  // For TCP, host "db1" and port 3306 give the label "db1:3306"; for a unix socket both fields are
  // the path. ErrorText searches the message for host and prints label.
  explicit ServerName(const Dsn& dsn)
      : host(dsn.net == "unix" ? dsn.socket : dsn.host),
        label(dsn.net == "unix" ? dsn.socket : dsn.host + ":" + std::to_string(dsn.port)) {}
  std::string host;
  std::string label;
};

// A client or network failure names the server it met when the client's text does not
// ("Lost connection to server during query"), so that with several database servers the
// failure tells which one failed.
core::Error ErrorText(unsigned code, const char* message, const ServerName& server) {
  if (!IsClientError(code)) {
    // On a deadlock the server has rolled back the whole transaction, so the separate kind tells
    // callers that the transaction, not just the statement, has to be run again.
    return core::Error::Of(
        "Error " + std::to_string(code) + ": " + message,
        code == ER_LOCK_DEADLOCK ? core::ErrorKind::kTransactionAborted : core::ErrorKind::kOther);
  }
  std::string text = message;
  if (server.host.empty() || text.find(server.host) == std::string::npos) {
    text += " (server " + server.label + ")";
  }
  return core::Error::Of(std::move(text));
}

std::mutex& ClockMutex() {
  static std::mutex m;
  return m;
}
std::function<std::int64_t()>& ClockOverride() {
  static std::function<std::int64_t()> clock;
  return clock;
}

// Result columns are fetched as text into a buffer of this size first; longer values are
// fetched again at their full length.
constexpr unsigned long kFetchBuffer = 256;

// Decimal columns report their length, floating-point and time columns their decimals; for other
// types there is no value.
std::optional<std::int64_t> ReportedPrecision(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return static_cast<std::int64_t>(field.length);
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return static_cast<std::int64_t>(field.decimals);
    default:
      return std::nullopt;
  }
}

std::vector<ColumnMeta> ColumnsOf(MYSQL_RES* meta) {
  std::vector<ColumnMeta> columns;
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    columns.push_back(
        {std::string(fields[i].name, fields[i].name_length), ReportedPrecision(fields[i])});
  }
  return columns;
}

}  // namespace

/// One client connection to the server. Marks itself broken on a client or network failure
/// so that the pool drops it instead of reusing it.
class ServerConn {
 public:
  static core::Result<std::unique_ptr<ServerConn>> Connect(const Dsn& dsn) {
    mariadb::EnsureThreadReady();
    auto conn = std::unique_ptr<ServerConn>(new ServerConn(dsn));
    conn->mysql_.reset(mysql_init(nullptr));
    MYSQL* m = conn->mysql_.get();
    if (m == nullptr) return core::Error::Of("out of memory for a server connection");

    // Options must be set before mysql_real_connect to have an effect on it. A timeout of 0 sets
    // none and leaves the client library's default.
    unsigned protocol = dsn.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    // The handshake asks for utf8mb4; a `charset` parameter switches with SET NAMES after.
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (dsn.connect_timeout_s > 0)
      mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &dsn.connect_timeout_s);
    if (dsn.read_timeout_s > 0) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &dsn.read_timeout_s);
    if (dsn.write_timeout_s > 0) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &dsn.write_timeout_s);

    bool unix_socket = dsn.net == "unix";
    if (mysql_real_connect(
            m, unix_socket ? nullptr : dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
            dsn.database.empty() ? nullptr : dsn.database.c_str(), unix_socket ? 0 : dsn.port,
            unix_socket ? dsn.socket.c_str() : nullptr, 0) == nullptr) {
      return ErrorText(mysql_errno(m), mysql_error(m), conn->server_);
    }

    if (!dsn.charsets.empty()) {
      core::Error last;
      // Tries the charsets in order and stops at the first one the server accepts; that success
      // overwrites the error of an earlier refusal. A broken connection also ends the loop, since
      // no further try could work on it. An empty Error means success, so last is set only if the
      // final try failed.
      for (const std::string& charset : dsn.charsets) {
        last = conn->Run("SET NAMES " + charset, {}, nullptr, nullptr);
        if (!last || conn->broken_) break;
      }
      if (last) return last;
    }
    if (!dsn.session_vars.empty()) {
      // Joins the variables into one statement, such as "SET a=1,b=2". The values go in as
      // written, so text values must already carry their quotes.
      std::string set = "SET ";
      for (std::size_t i = 0; i < dsn.session_vars.size(); ++i) {
        if (i > 0) set += ',';
        set += dsn.session_vars[i].first + "=" + dsn.session_vars[i].second;
      }
      if (auto err = conn->Run(set, {}, nullptr, nullptr)) return err;
    }
    return conn;
  }

  /// Sends one statement and consumes its result; rows go to `rows`, counts to `exec`
  /// (either may be null).
  core::Error Run(std::string_view text, std::span<const Value> values, ResultSet* rows,
                  ExecResult* exec) {
    if (values.empty()) return RunPlain(text, rows, exec);
    return RunPrepared(text, values, rows, exec);
  }

  core::Error Ping() {
    if (mysql_ping(mysql_.get()) != 0) return Fail();
    return {};
  }

  bool broken() const { return broken_; }

 private:
  explicit ServerConn(const Dsn& dsn) : server_(dsn) {}

  core::Error Fail() {
    unsigned code = mysql_errno(mysql_.get());
    if (IsClientError(code)) broken_ = true;
    return ErrorText(code, mysql_error(mysql_.get()), server_);
  }
  // A statement handle keeps its own error code and text, so failures of mysql_stmt_ calls are
  // read here and not with Fail.
  core::Error FailStmt(MYSQL_STMT* stmt) {
    unsigned code = mysql_stmt_errno(stmt);
    if (IsClientError(code)) broken_ = true;
    return ErrorText(code, mysql_stmt_error(stmt), server_);
  }

  core::Error RunPlain(std::string_view text, ResultSet* rows, ExecResult* exec) {
    MYSQL* m = mysql_.get();
    NotifySent({text, false, {}});
    if (mysql_real_query(m, text.data(), text.size()) != 0) return Fail();
    // No columns means the statement gave no result set, as with INSERT, so the counts are taken.
    // A SELECT leaves exec as it was.
    if (mysql_field_count(m) == 0) {
      if (exec != nullptr) {
        exec->rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m));
        exec->last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m));
      }
      return {};
    }
    // Reads the whole result even when rows is null: it must be taken off the connection before
    // the next statement can be sent. A null here is a failure, because the field count promised
    // columns.
    mariadb::ResultPtr res(mysql_store_result(m));
    if (!res) return Fail();
    if (rows == nullptr) return {};
    rows->columns = ColumnsOf(res.get());
    unsigned n = mysql_num_fields(res.get());
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      // The lengths belong to the row just fetched and are needed because a value may contain zero
      // bytes. A null pointer is SQL NULL and leaves the cell empty, which differs from an empty
      // string.
      unsigned long* lengths = mysql_fetch_lengths(res.get());
      Row out(n);
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] != nullptr) out[i] = std::string(row[i], lengths[i]);
      }
      rows->rows.push_back(std::move(out));
    }
    return {};
  }

  core::Error RunPrepared(std::string_view text, std::span<const Value> values, ResultSet* rows,
                          ExecResult* exec) {
    MYSQL* m = mysql_.get();
    mariadb::StmtPtr stmt(mysql_stmt_init(m));
    if (!stmt) return Fail();
    NotifySent({text, true, values});
    if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) return FailStmt(stmt.get());
    unsigned long expected = mysql_stmt_param_count(stmt.get());
    // mysql_stmt_bind_param gets no array size, so with more placeholders than values it would
    // read past the end of params. This error does not mark the connection broken.
    if (expected != values.size()) {
      return core::Error::Of("sql: expected " + std::to_string(expected) + " arguments, got " +
                             std::to_string(values.size()));
    }

    std::vector<MYSQL_BIND> params(values.size());
    // Sized up front, since the bindings point into it until the execute; growing it could move
    // the integers.
    std::vector<long long> ints(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& b = params[i];
      b = MYSQL_BIND{};
      if (const auto* v = std::get_if<std::int64_t>(&values[i])) {
        ints[i] = *v;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const auto* s = std::get_if<std::string>(&values[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        // Points at the caller's bytes without copying, so values must stay unchanged until the
        // execute. The cast is needed because MYSQL_BIND has one non-const buffer pointer for both
        // input and output.
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
      } else if (const auto* blob = std::get_if<Blob>(&values[i])) {
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(blob->bytes.data());
        b.buffer_length = blob->bytes.size();
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (mysql_stmt_bind_param(stmt.get(), params.data()) != 0) return FailStmt(stmt.get());
    if (mysql_stmt_execute(stmt.get()) != 0) return FailStmt(stmt.get());

    mariadb::ResultPtr meta(mysql_stmt_result_metadata(stmt.get()));
    // Null metadata means either no result set or a failure; the statement's error code tells
    // which.
    if (!meta) {
      if (mysql_stmt_errno(stmt.get()) != 0) return FailStmt(stmt.get());
      if (exec != nullptr) {
        exec->rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt.get()));
        exec->last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(stmt.get()));
      }
      return {};
    }
    return FetchAll(stmt.get(), meta.get(), rows);
  }

  // Binds one buffer per column and reuses it for each row. The library reports a value's full
  // length even when it cuts the value, so one of 300 bytes is seen to be too long and fetched
  // again, while one of 256 just fits.
  core::Error FetchAll(MYSQL_STMT* stmt, MYSQL_RES* meta, ResultSet* rows) {
    unsigned n = mysql_num_fields(meta);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n, std::vector<char>(kFetchBuffer));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    std::vector<my_bool> errors(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND{};
      // Binding as a string makes the client library turn numbers and dates into text, to match
      // the rows of RunPlain.
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers[i].data();
      b.buffer_length = kFetchBuffer;
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return FailStmt(stmt);
    if (rows != nullptr) rows->columns = ColumnsOf(meta);
    while (true) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return FailStmt(stmt);
      // Fetching goes on without a target so that the result is used up.
      if (rows == nullptr) continue;
      Row out(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        if (lengths[i] <= kFetchBuffer) {
          out[i] = std::string(buffers[i].data(), lengths[i]);
          continue;
        }
        std::string full(lengths[i], '\0');
        unsigned long full_length = 0;
        my_bool full_null = 0;
        // Keeps the column's type but has its own buffer, length and null flag, so the shared
        // binding still points at the small buffer for the next row. Offset 0 in the call reads
        // the value from its start.
        MYSQL_BIND again = binds[i];
        again.buffer = full.data();
        again.buffer_length = lengths[i];
        again.length = &full_length;
        again.is_null = &full_null;
        if (mysql_stmt_fetch_column(stmt, &again, i, 0) != 0) return FailStmt(stmt);
        out[i] = std::move(full);
      }
      rows->rows.push_back(std::move(out));
    }
    return {};
  }

  ServerName server_;
  mariadb::MysqlPtr mysql_;
  // Once true it stays true: a connection is replaced, not repaired.
  bool broken_ = false;
};

// Compares names exactly, case included, and takes the first of duplicates; -1 when none matches.
int ResultSet::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Waits attempt times base plus a random part below one base, so that callers that collided do not
// retry in step. With a base of 50 ms, attempt 2 waits from 100 to just under 150 ms. base must be
// at least 1 ms, or the distribution's range is invalid.
void PauseBeforeRetry(int attempt, std::chrono::milliseconds base) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> jitter(0, base.count() * 1000 - 1);
  std::this_thread::sleep_for(base * attempt + std::chrono::microseconds(jitter(random)));
}

std::int64_t NowUnixSeconds() {
  {
    std::lock_guard lock(ClockMutex());
    // The override runs with the mutex held, so it must not call NowUnixSeconds or SetClockForTest
    // itself.
    if (ClockOverride()) return ClockOverride()();
  }
  // Rounded to milliseconds before the fraction is cut off, so 12.9996 s gives 13, while 12.9994 s
  // gives 12.
  auto now = std::chrono::round<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
}

// Passing an empty function brings the system clock back.
void SetClockForTest(std::function<std::int64_t()> clock) {
  std::lock_guard lock(ClockMutex());
  ClockOverride() = std::move(clock);
}

Db::Db(Dsn dsn) : dsn_(std::move(dsn)) {}
Db::~Db() = default;

core::Result<std::unique_ptr<Db>> Db::Open(std::string_view dsn, core::SourceLocation loc) {
  mariadb::EnsureThreadReady();
  auto parsed = ParseDsn(dsn);
  if (!parsed) {
    LogOpenFailure(loc, parsed.error());
    return parsed.error();
  }
  auto db = std::unique_ptr<Db>(new Db(std::move(*parsed)));
  auto fail = [&](const core::Error& err) -> core::Result<std::unique_ptr<Db>> {
    LogOpenFailure(loc, err);
    return err;
  };

  // The connection that reads the version goes back to the pool, and the second Acquire takes it
  // out again, so a normal open makes one connection. On a failure conn is not released and ends
  // with its scope.
  auto conn = db->Acquire();
  if (!conn) return fail(conn.error());
  ResultSet version;
  if (auto err = (*conn)->Run("SELECT VERSION()", {}, &version, nullptr)) return fail(err);
  if (!version.rows.empty() && !version.rows[0].empty() && version.rows[0][0]) {
    db->version_ = *version.rows[0][0];
  }
  db->Release(std::move(*conn));

  auto ping_conn = db->Acquire();
  if (!ping_conn) return fail(ping_conn.error());
  if (auto err = (*ping_conn)->Ping()) return fail(err);
  db->Release(std::move(*ping_conn));
  return db;
}

bool Db::IsMariaDb() const { return version_.find("MariaDB") != std::string::npos; }

// False for versions that start with "5." other than "5.6." and "5.7."; the rest, an empty
// version_ included, give true.
bool Db::ReadsDatetimePrecision() const {
  auto starts = [&](std::string_view prefix) { return version_.starts_with(prefix); };
  return !(starts("5.") && !starts("5.6.") && !starts("5.7."));
}

core::Result<std::unique_ptr<ServerConn>> Db::Acquire() {
  mariadb::EnsureThreadReady();
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }
  auto conn = ServerConn::Connect(dsn_);
  (conn ? connections_opened : connection_failures).Add();
  return conn;
}

// A null or broken connection is not kept; a broken one is destroyed with the parameter.
void Db::Release(std::unique_ptr<ServerConn> conn) {
  if (conn && !conn->broken()) idle_.push_back(std::move(conn));
}

core::Error Db::Send(std::string_view text, std::span<const Value> values, ResultSet* rows,
                     ExecResult* exec, RowCount count, const core::SourceLocation& loc) {
  // Taken before Acquire, so the traced time includes opening a connection when none is idle.
  auto start = std::chrono::steady_clock::now();
  core::Error err;
  auto conn = Acquire();
  if (!conn) {
    err = conn.error();
  } else {
    err = (*conn)->Run(text, values, rows, exec);
    Release(std::move(*conn));
  }
  std::int64_t logged = 0;
  // kNotCounted is logged even for a failure, while a counted statement that failed logs 0. When
  // counted, either exec or rows must be set.
  if (count == RowCount::kNotCounted) {
    logged = kNotCounted;
  } else if (!err) {
    logged = exec ? exec->rows_affected : static_cast<std::int64_t>(rows->rows.size());
  }
  TraceStatement(loc, std::chrono::steady_clock::now() - start, logged, text, values, err);
  if (err) statement_failures.Add();
  return err;
}

core::Result<ExecResult> Db::Exec(std::string_view text, std::span<const Value> values,
                                  core::SourceLocation loc) {
  ExecResult result;
  if (auto err = Send(text, values, nullptr, &result, RowCount::kCounted, loc)) return err;
  return result;
}

core::Result<ResultSet> Db::Query(std::string_view text, std::span<const Value> values,
                                  RowCount count, core::SourceLocation loc) {
  ResultSet result;
  if (auto err = Send(text, values, &result, nullptr, count, loc)) return err;
  return result;
}

core::Result<Transaction> Db::Begin() {
  auto conn = Acquire();
  if (!conn) return conn.error();
  // Does not go through Send, so START TRANSACTION is neither passed to TraceStatement nor added
  // to statement_failures.
  if (auto err = (*conn)->Run("START TRANSACTION", {}, nullptr, nullptr)) {
    Release(std::move(*conn));
    return err;
  }
  return Transaction(this, std::move(*conn));
}

Transaction::Transaction(Db* db, std::unique_ptr<ServerConn> conn)
    : db_(db), conn_(std::move(conn)) {}

// Moving empties other.conn_, so the destructor of the moved-from object rolls nothing back.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), conn_(std::move(other.conn_)) {}

Transaction::~Transaction() {
  // A transaction left without Commit or Rollback is undone here. A destructor cannot return the
  // error, so it is dropped.
  if (conn_) (void)Finish("ROLLBACK");
}

core::Result<ResultSet> Transaction::Query(std::string_view text, std::span<const Value> values,
                                           core::SourceLocation loc) {
  auto start = std::chrono::steady_clock::now();
  ResultSet rows;
  // A finished transaction is answered without reaching the server, yet the call is still traced
  // and counted as a failure.
  core::Error err =
      conn_ ? conn_->Run(text, values, &rows, nullptr)
            : core::Error::Of("sql: transaction has already been committed or rolled back");
  TraceStatement(loc, std::chrono::steady_clock::now() - start,
                 err ? 0 : static_cast<std::int64_t>(rows.rows.size()), text, values, err);
  if (err) {
    statement_failures.Add();
    return err;
  }
  return rows;
}

core::Result<ExecResult> Transaction::Exec(std::string_view text, std::span<const Value> values,
                                           core::SourceLocation loc) {
  auto start = std::chrono::steady_clock::now();
  ExecResult result;
  core::Error err =
      conn_ ? conn_->Run(text, values, nullptr, &result)
            : core::Error::Of("sql: transaction has already been committed or rolled back");
  TraceStatement(loc, std::chrono::steady_clock::now() - start, err ? 0 : result.rows_affected,
                 text, values, err);
  if (err) {
    statement_failures.Add();
    return err;
  }
  return result;
}

core::Error Transaction::Commit() { return Finish("COMMIT"); }
core::Error Transaction::Rollback() { return Finish("ROLLBACK"); }

// An empty conn_ marks the transaction as finished. The connection is given up whether or not the
// statement succeeded, so a Rollback after a failed Commit just gets the error below.
core::Error Transaction::Finish(std::string_view text) {
  if (!conn_) return core::Error::Of("sql: transaction has already been committed or rolled back");
  core::Error err = conn_->Run(text, {}, nullptr, nullptr);
  db_->Release(std::move(conn_));
  conn_.reset();
  return err;
}

}  // namespace sql
