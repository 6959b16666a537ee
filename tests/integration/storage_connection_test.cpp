// Opening, closing and losing database connections against a real MariaDB.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbsql/db.hpp"
#include "env/env.hpp"
#include "platform/sql/db.hpp"
#include "tests/support/scratch_db.hpp"

namespace {

// A port on which nothing listens (bound once, then released).
unsigned FreePort() {
  // The address carries port 0, so the kernel picks an unused port on bind and getsockname reads
  // it back. Nothing reserves the port after close, so the caller should use it at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A loopback TCP forwarder to the test server that can be cut (every connection dropped,
// nothing listening) and brought back on the same port: a server that dies and restarts.
class Proxy {
 public:
  // port_ is still 0 at this first Start, so the kernel chooses the port. Later calls bind the
  // number that was kept.
  Proxy(std::string host, unsigned target) : host_(std::move(host)), target_(target) { Start(); }
  ~Proxy() { Stop(); }

  unsigned port() const { return port_; }

  // Opens the listener and hands it to a new accepting thread. Call it again only after Stop,
  // since it overwrites listener_ and acceptor_.
  void Start() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Connections cut by Stop may stay in TIME_WAIT on this port, and without the option the
    // second Start could fail to bind it.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0) {
      ADD_FAILURE() << "proxy cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Keeping the number is what lets a restart come back at the address that clients already
    // know.
    port_ = ntohs(addr.sin_port);
    // The descriptor is captured by value, so the thread does not read listener_, which Stop
    // changes.
    acceptor_ = std::thread([this, fd = listener_] { Accept(fd); });
  }

  // Ends the threads in order: first the acceptor, so that no new pair can appear, then the pumps,
  // and only then are their descriptors closed. A second call returns at once, so the destructor
  // may follow an explicit Stop.
  void Stop() {
    if (listener_ < 0) return;
    // Shutting the listener down wakes the blocked accept with an error, whereas close alone would
    // leave the thread waiting in it.
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    // Closed after the join, so the number cannot be given to another socket while the acceptor
    // still uses it.
    close(listener_);
    listener_ = -1;
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mutex_);
      // Shutdown makes the sockets readable at end of stream, which brings each pump out of its
      // endless poll. The descriptors stay open until the pumps are done.
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      // Moved out under the lock, so the joins below run without holding it.
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    std::lock_guard lock(mutex_);
    // With the pumps gone nobody uses these numbers any more; closing earlier could let a pump
    // read from an unrelated socket that was given the same number.
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  // Runs on acceptor_ and pairs each client with a connection of its own to the real server, until
  // Stop shuts the listener down. host_ has to be a numeric IPv4 address, as inet_pton does not
  // resolve names.
  void Accept(int listener) {
    while (true) {
      int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      int upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      addr.sin_port = htons(static_cast<uint16_t>(target_));
      connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Both descriptors and their pump are recorded under one lock, so Stop finds them together.
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      pumps_.emplace_back([client, upstream] { Pump(client, upstream); });
    }
  }

  // Carries bytes both ways between the two sockets on one thread, until either side ends or
  // fails. It does not close them, because Stop still holds their numbers in fds_.
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN: a hang-up or an error is also met by the read below,
        // which then returns 0 or less and ends the pump.
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // 1 - i is the opposite socket. MSG_NOSIGNAL turns a write to a closed peer into an error,
        // where SIGPIPE would kill the whole test process. A short send ends the pair too, since
        // the rest of the buffer would be lost.
        if (n <= 0 || send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          // Both sides are shut, so the end of one connection reaches the peer on the other.
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  std::string host_;
  unsigned target_;
  unsigned port_ = 0;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  // Client and upstream sockets in pairs, closed by Stop alone. The acceptor adds to this list and
  // to pumps_, so both are used under mutex_.
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

using StorageConnection = support::ScratchDbTest;

TEST_F(StorageConnection, OpeningSendsCharsetVersionAndSessionVariables) {
  support::StatementRecorder sent;
  auto conn =
      dbsql::GetConn(db_->server().Dsn(db_->name(), "charset=utf8&parseTime=true&wait_timeout=77"));
  ASSERT_TRUE(conn) << conn.error().Text();
  // The character set goes first, then the session variable, then the version query. parseTime is
  // an option of the client and leads to no statement.
  EXPECT_EQ(sent.Texts(), (std::vector<std::string>{"SET NAMES utf8", "SET wait_timeout=77",
                                                    "SELECT VERSION()"}));
  // Asks the server itself, which shows that the settings took effect and were not just sent.
  // MariaDB reports the old name utf8 as utf8mb3.
  auto rs = conn->db()->Query("SELECT @@session.wait_timeout, @@character_set_client");
  ASSERT_TRUE(rs) << rs.error().Text();
  EXPECT_EQ(rs->rows.at(0).at(0), "77");
  EXPECT_EQ(rs->rows.at(0).at(1), "utf8mb3");
  EXPECT_TRUE(conn->db()->IsMariaDb()) << conn->db()->Version();
  dbsql::Close(*conn);
}

struct OpenFailureCase {
  const char* what;
  std::string dsn;
  std::string failure_start;  // the failure text begins with this
  // A refused login or an unknown database counts as false although the server was reached: it
  // answers during the handshake, before any statement.
  bool network;               // whether a statement is sent before the failure
  // Makes googletest show the case by name instead of dumping the bytes of the struct.
  friend void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.what; }
};

class OpenFailure : public StorageConnection,
                    public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, LoggedPrintedAndReturned) {
  const OpenFailureCase& c = GetParam();
  std::string dsn = c.dsn;
  // The parameters are built before any scratch database exists, so they carry placeholders that
  // are filled in here. "{server}no_such_db_here", for one, becomes the server's DSN with that
  // name in the database position.
  std::string::size_type at;
  while ((at = dsn.find("{db}")) != std::string::npos)
    dsn.replace(at, 4, db_->server().Dsn(db_->name(), ""));
  while ((at = dsn.find("{server}")) != std::string::npos)
    dsn.replace(at, 8, db_->server().Dsn("", ""));
  while ((at = dsn.find("{host}")) != std::string::npos) dsn.replace(at, 6, db_->server().host);
  while ((at = dsn.find("{user}")) != std::string::npos) dsn.replace(at, 6, db_->server().user);
  while ((at = dsn.find("{port}")) != std::string::npos)
    dsn.replace(at, 6, std::to_string(db_->server().port));
  // The port is looked up just before use, which leaves little time for another process to take
  // it.
  while ((at = dsn.find("{free}")) != std::string::npos)
    dsn.replace(at, 6, std::to_string(FreePort()));

  support::SqlOutputCapture out;
  support::StatementRecorder sent;
  auto conn = dbsql::GetConn(dsn);
  ASSERT_FALSE(conn) << c.what;
  const std::string failure = conn.error().Text();
  // Only the start is fixed, because the rest may vary with the server and the port. The two
  // checks after it keep both the made-up and the real password out of the text.
  EXPECT_TRUE(failure.starts_with(c.failure_start)) << failure;
  EXPECT_EQ(failure.find("s3cret"), std::string::npos);
  EXPECT_EQ(failure.find(db_->server().password), std::string::npos);
  if (!c.network) {
    EXPECT_TRUE(sent.Texts().empty());
  }

  const std::string log = out.Text();
  // The failure is expected twice at the end of the output: once inside the coloured log entry and
  // once more as a plain line of its own.
  const std::string entry_tail =
      "\x1b[31m[error] \x1b[0mfailed to initialize database, got error " + failure + "\n";
  ASSERT_TRUE(log.starts_with("\r\n")) << log;
  // The entry names the source file of the caller, here this test, not a file of the storage
  // layer.
  EXPECT_NE(log.find("storage_connection_test.cpp:"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(entry_tail + failure + "\n")) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        OpenFailureCase{"nothing listens", "root:s3cret@tcp(127.0.0.1:{free})/qa?charset=utf8",
                        "Can't connect to server on '127.0.0.1'", false},
        OpenFailureCase{"malformed", "root:s3cret@tcp(127.0.0.1:3306/qa", "invalid DSN: ", false},
        OpenFailureCase{"wrong password", "{user}:s3cret@tcp({host}:{port})/qa",
                        "Error 1045: Access denied for user", false},
        OpenFailureCase{"unknown database", "{server}no_such_db_here",
                        "Error 1049: Unknown database 'no_such_db_here'", false},
        OpenFailureCase{"unknown session variable", "{db}?no_such_variable=1",
                        "Error 1193: Unknown system variable 'no_such_variable'", true}),
    [](const auto& p) {
      // googletest accepts letters, digits and underscores in names, so "nothing listens" becomes
      // nothing_listens.
      std::string name = p.param.what;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

// The handle object outlives its connection: the first Close is silent, a second one prints a
// notice, and a statement on it answers with an error.
TEST_F(StorageConnection, ClosedHandle) {
  auto conn = dbsql::GetConn(db_->dsn());
  ASSERT_TRUE(conn) << conn.error().Text();
  support::SqlOutputCapture out;
  dbsql::Close(*conn);
  EXPECT_EQ(out.Text(), "");
  dbsql::Close(*conn);
  EXPECT_EQ(out.Text(), "invalid db\n");
  models::MonkeyTask t;
  EXPECT_EQ(dbsql::FindTask(*conn, 1, t).Text(), "sql: database is closed");
}

TEST_F(StorageConnection, SlowStatementIsLogged) {
  auto conn = dbsql::GetConn(db_->dsn());
  ASSERT_TRUE(conn) << conn.error().Text();
  support::SqlOutputCapture out;
  // 0.25 s is 250 ms, a little over the 200 ms limit named in the log line.
  auto rs = conn->db()->Query("SELECT SLEEP(0.25)", {}, sql::RowCount::kCounted);
  ASSERT_TRUE(rs) << rs.error().Text();
  const std::string log = out.Text();
  // The measured time differs from run to run, so the text before and after it is checked and the
  // number itself is left out.
  EXPECT_NE(log.find(" \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m["), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("ms] \x1b[33m[rows:1]\x1b[35m SELECT SLEEP(0.25)\x1b[0m\n")) << log;
  dbsql::Close(*conn);
}

TEST_F(StorageConnection, ConnectionsOnThreadsOfTheirOwn) {
  {
    // InitDB creates the table; the capture keeps its output off the test's own.
    support::SqlOutputCapture quiet;
    env::InitDB(db_->dsn());
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes to its own element, so no lock is
  // needed. The main thread reads them after the joins.
  std::vector<std::string> failures(4);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&, i] {
      auto conn = dbsql::GetConn(db_->dsn());
      if (!conn) {
        failures[i] = conn.error().Text();
        return;
      }
      for (int n = 0; n < 5 && failures[i].empty(); ++n) {
        models::MonkeyTask t;
        t.Project = "thread " + std::to_string(i);
        // The text is empty on success, so the loop condition stops a thread at its first failed
        // insert.
        failures[i] = dbsql::InsertTask(*conn, t).Text();
      }
      dbsql::Close(*conn);
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  auto rs = db_->Query("SELECT count(*) FROM monkey_task");
  ASSERT_TRUE(rs) << rs.error().Text();
  // Four threads with five inserts each give 20 rows, counted over a connection that none of the
  // threads used.
  EXPECT_EQ(rs->rows.at(0).at(0), "20");
}

TEST_F(StorageConnection, DeadAndRestartedServerGiveClearFailuresThenWorkAgain) {
  {
    support::SqlOutputCapture quiet;
    env::InitDB(db_->dsn());
  }
  Proxy proxy(db_->server().host, db_->server().port);
  support::TestServer via = db_->server();
  // Everything but the port stays that of the real server, so the same login goes through the
  // proxy.
  via.port = proxy.port();
  auto conn = dbsql::GetConn(via.Dsn(db_->name()));
  ASSERT_TRUE(conn) << conn.error().Text();
  models::MonkeyTask task;
  task.Project = "before";
  task.Status = "WAITTING";
  ASSERT_FALSE(dbsql::InsertTask(*conn, task)) << "insert through the proxy";

  // Started after the setup, so it holds just what the outage writes.
  support::SqlOutputCapture out;
  proxy.Stop();
  models::MonkeyTask lost;
  lost.Project = "lost";
  // The connection was open when the proxy went down, so this statement is the one that discovers
  // the loss.
  core::Error err = dbsql::InsertTask(*conn, lost);
  EXPECT_TRUE(err);
  // A lost server connection names the server, which the client's own text does not.
  const std::string server = " (server " + via.host + ":" + std::to_string(via.port) + ")";
  EXPECT_NE(err.Text().find(server), std::string::npos) << err.Text();
  // A failed insert leaves the id unset, so the caller cannot take the task for a stored one.
  EXPECT_EQ(lost.Id, 0);
  models::MonkeyTask found;
  // The handle has noticed the loss and tries to connect anew, hence a different error from the
  // insert's: nothing listens on the port now.
  err = dbsql::FindTask(*conn, task.Id, found);
  EXPECT_TRUE(err.Text().starts_with("Can't connect to server on")) << err.Text();
  // The lookup is logged with its id filled in even though it could not reach the server. The id
  // is 1 because the task was the first row of a new table.
  EXPECT_NE(out.Text().find("SELECT * FROM `monkey_task` WHERE id = 1"), std::string::npos)
      << out.Text();
  auto refused = dbsql::GetConn(via.Dsn(db_->name()));
  EXPECT_FALSE(refused);

  // Comes back on the same port, so the DSN inside conn is still right.
  proxy.Start();
  support::StatementRecorder sent;
  // The same handle is used with no new GetConn; it has to reconnect by itself, and the first
  // recorded statement below shows that it did.
  ASSERT_FALSE(dbsql::FindTask(*conn, task.Id, found)) << "after the restart";
  EXPECT_EQ(found.Project, "before");
  EXPECT_EQ(sent.Texts().front(), "SET NAMES utf8");  // a fresh server connection
  dbsql::Close(*conn);
}

}  // namespace
