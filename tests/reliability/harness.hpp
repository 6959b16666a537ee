#pragma once

// The real service executable under load and faults: it is started against a MariaDB with
// instant fake `wget` and `python3` as its only programs, driven by many keep-alive clients whose
// every answer is checked, and watched through /proc (descriptors, threads, resident memory).
// The reliability suites and the load figures of bench/ share this driver.
//
//   auto db = reliability::Database{server, scratch->name()};
//   auto service = reliability::Service::Start(kBin, db);
//   reliability::LoadOptions options;          // 200 clients, mixed routes
//   reliability::LoadReport report = reliability::RunLoad(options);
//   auto problems = reliability::CheckRows(db, report);   // every created task is a row

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/result.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/service_process.hpp"

namespace reliability {

/// True in sanitizer builds: the service's resident memory then holds the sanitizer's shadow and
/// quarantine, so resident-memory bounds say nothing and are not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

/// The service's fixed port.
inline constexpr int kServicePort = 6364;

/// Descriptors, threads and resident memory of one process.
struct ProcStats {
  int fds = 0;
  int threads = 0;
  std::int64_t rss_kib = 0;
};

/// Reads /proc/<pid>/fd and /proc/<pid>/status; fails when the process is gone.
core::Result<ProcStats> ReadProcStats(pid_t pid);

/// How many processes (zombies included) have `pid` as their parent.
int CountChildren(pid_t pid);

/// How many threads of `pid` carry the name `name` (the service's pool names its threads "pool").
int CountNamedThreads(pid_t pid, const std::string& name);

/// Raises this process's descriptor limit to its hard limit (children inherit it).
void RaiseFileLimit();

/// The lines indented, one per line: how the suites print the problems a check found.
std::string Joined(const std::vector<std::string>& lines);

/// Where the service finds its database.
struct Database {
  support::TestServer server;
  std::string name;
  std::string params = "charset=utf8&parseTime=true";
};

/// Raises the server's connection limit so that every client of a load run can hold a database
/// connection of its own (the service opens one per task request).
core::Error RaiseConnectionLimit(const support::TestServer& server, int limit);

/// What a fake download or runner program does when started.
enum class FakeMode {
  kInstant,  ///< records its call and exits 0
  kMissing,  ///< is not there at all
  kKilled,   ///< records its call and kills itself with SIGKILL
  kFails,    ///< records its call and exits with status 3
};

/// The service executable as a child process on port 6364 with fake programs. Where the system
/// allows it, the service runs in a private mount namespace with a tmpfs over /home, so that its
/// fixed runner and package directories exist there and nothing is left on the host.
class Service {
 public:
  /// Starts `bin -env prod` in release mode; fails when it does not listen within 20 s.
  static core::Result<std::unique_ptr<Service>> Start(
      const std::string& bin, const Database& db,
      const std::map<std::string, std::optional<std::string>>& extra_env = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The service's process id; -1 once it has ended.
  pid_t Pid() const { return process_->Pid(); }
  /// True while the process runs.
  bool Running();
  /// True when jobs can reach the runner directory (the private /home could be set up).
  bool HasRunnerDir() const { return private_home_; }

  /// Replaces the fake `wget`.
  void SetDownload(FakeMode mode);
  /// Replaces the fake `python3`; a /test run (no -task_id) sleeps `test_run_seconds`.
  void SetRunner(FakeMode mode, double test_run_seconds = 0);

  /// The -task_id of every runner started, in order of start.
  std::vector<std::int64_t> RunnerTaskIds() const;
  /// How many downloads were started.
  std::size_t Downloads() const;
  /// How many /test runs of the runner have started and how many have ended.
  std::pair<int, int> TestRuns() const;
  /// Everything the service wrote so far (standard output, then standard error).
  std::string Output() const;

  /// Waits until descriptors are back within `slack` of `idle`, threads within `slack` plus
  /// `idle_threads` (threads a pool may keep parked for reuse), and no child process is left;
  /// gives the last figures read.
  ProcStats WaitSettled(const ProcStats& idle, int slack, int timeout_ms = 20000,
                        int idle_threads = 0);

  /// Sends SIGTERM and waits.
  void Stop();

 private:
  Service() = default;
  void WriteProgram(const std::string& name, const std::string& text);

  std::string dir_;
  bool private_home_ = false;
  std::unique_ptr<support::ServiceProcess> process_;
};

/// Shares of each kind of request in a load run (relative weights).
struct Mix {
  int create = 36;
  int status = 25;
  int list = 20;
  int root = 20;
  /// The cursor listing (task/recent): its first page, a page below one of the client's own
  /// tasks, or a re-read of some of them by id, in turn.
  int recent = 0;
};

/// A load run: keep-alive clients, each sending its next request as soon as the last is answered.
struct LoadOptions {
  int clients = 200;
  double seconds = 5;
  Mix mix;
  /// Database failures (code 500 with the client's text) count as defined answers.
  bool database_may_fail = false;
  int port = kServicePort;
  /// Requests per second over all clients, each client keeping its share at a steady pace;
  /// 0: each client sends its next request as soon as the last is answered.
  double rate = 0;
  /// Keep every request's time and latency in the report (LoadReport::timeline).
  bool timeline = false;
};

/// One request of a run with LoadOptions::timeline.
struct Timed {
  std::uint32_t at_ms;   ///< when it was sent, since the run's start
  std::uint32_t micros;  ///< how long its answer took
  bool list;             ///< a listing (its work grows with the table)
  bool recent = false;   ///< a cursor listing (its work must not grow with the table)
};

/// A creation answered code 200.
struct CreatedTask {
  /// The answered record: JSON key to the value's text.
  std::map<std::string, std::string> fields;
  /// The statuses the row may have now: the last one answered code 200, plus any sent later
  /// whose answer was a failure (the update may or may not have been stored).
  std::set<std::string> statuses;
};

/// Latency figures in milliseconds.
struct Latency {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

/// What a load run saw.
struct LoadReport {
  double seconds = 0;
  std::int64_t requests = 0;
  std::int64_t transport_errors = 0;
  /// Answers that the routes do not define.
  std::int64_t bad_answers = 0;
  /// Code 500 answers with the database client's text (allowed only when the options say so).
  std::int64_t database_failures = 0;
  std::map<std::string, std::int64_t> per_route;
  Latency latency;
  std::map<std::int64_t, CreatedTask> created;
  /// The first transport errors and bad answers, described.
  std::vector<std::string> problems;
  /// Every request in order of sending, with LoadOptions::timeline.
  std::vector<Timed> timeline;

  double RequestsPerSecond() const {
    return seconds > 0 ? static_cast<double>(requests) / seconds : 0;
  }
  /// True when no transport error and no undefined answer occurred.
  bool Clean() const { return transport_errors == 0 && bad_answers == 0; }
};

/// Runs the load until the time is up or `stop` becomes true.
LoadReport RunLoad(const LoadOptions& options, const std::atomic<bool>* stop = nullptr);

/// Reads monkey_task back and compares every created task with its row (fields as answered,
/// status as the updates left it); with `exact`, rows that no creation answered are faults too.
/// Gives one line per mismatch.
std::vector<std::string> CheckRows(const Database& db, const LoadReport& report, bool exact);

/// How far above its idle figures the service may stay once a run is over: a few descriptors and
/// threads (a job just ending), and resident memory the allocator keeps for reuse. A service
/// whose thread pool keeps idle threads for a quiet period (a minute) either gets that long
/// (`wait_ms`) or an allowance of parked threads (`idle_threads`).
struct Settle {
  int slack = 4;
  std::int64_t rss_kib = 64 * 1024;
  int idle_threads = 0;
  int wait_ms = 80000;
};

/// A whole "nothing lost" run and what it found.
struct LoadCheck {
  LoadReport report;
  ProcStats idle;
  ProcStats after;
  std::size_t rows_checked = 0;
  /// Empty when every check passed.
  std::vector<std::string> problems;
};

/// Warms the service up, reads its idle figures, runs the load, reads every created task back,
/// checks that each runner started exactly once (when the runner directory exists) and that the
/// service settles back near its idle figures.
LoadCheck RunLoadCheck(Service& service, const Database& db, const LoadOptions& options,
                       const Settle& settle = {});

/// A long run at a steady rate below saturation, with the service's figures sampled as it goes.
struct SoakOptions {
  double minutes = 60;
  int clients = 20;
  double rate = 100;  ///< requests per second over all clients
  int sample_seconds = 10;
  /// The first part of the run, left out of the growth checks: start-up, the allocator's and
  /// the pool's first growth. Negative: a third of the run, at most 5 minutes.
  double warmup_minutes = -1;
  /// The requests' shares; the cursor listing's p99 is checked like the others'.
  Mix mix{.recent = 15};
};

/// The service's figures at one moment and the latency of the requests sent in the window
/// before it.
struct SoakSample {
  double t_s = 0;
  ProcStats stats;
  int pool = 0;
  std::int64_t requests = 0;
  Latency latency;
  double listings_p99 = 0;  ///< p99 of the listings in the window
  double others_p99 = 0;    ///< p99 of the other requests in the window
  double recent_p99 = 0;    ///< p99 of the cursor listings in the window
};

/// A figure's straight-line trend over the samples after the warm-up.
struct Trend {
  std::string name;
  double first = 0;    ///< the fitted line at the first sample after the warm-up
  double growth = 0;   ///< the fitted line's rise from there to the last sample
  double noise = 0;    ///< three standard deviations of the samples around the line
  double allowed = 0;  ///< the growth allowed: the noise or a floor, whichever is larger
  bool ok = true;
  bool checked = true;  ///< false: shown, but its growth is no fault
};

struct SoakReport {
  LoadReport load;
  std::vector<SoakSample> samples;
  std::vector<Trend> trends;
  std::size_t rows_checked = 0;
  /// Empty when every check passed.
  std::vector<std::string> problems;
};

/// Runs the mixed load at the options' rate for the options' minutes, sampling descriptors,
/// threads, resident memory and the pool's size every sample period; then checks that none of
/// them nor the p99 latency of the cursor listings and of the requests other than listings (a
/// listing counts the rows, so it slows as the table grows) grows after the warm-up beyond noise,
/// that every answer was defined, and that every creation answered code 200 is its row (and no
/// other row exists).
SoakReport RunSoak(Service& service, const Database& db, const SoakOptions& options);

/// The samples as CSV: t_s, rss_mib, fds, threads, pool, requests, p50_ms, p99_ms,
/// p99_list_ms, p99_others_ms, p99_recent_ms.
std::string SoakCsv(const SoakReport& report);

/// What a burst of creations sent at once gave.
struct BurstReport {
  std::vector<std::int64_t> ids;
  std::vector<std::string> problems;
};

/// Opens `count` connections, then sends one creation on each at the same moment.
BurstReport RunBurst(int count, int port = kServicePort);

/// Checks that every id was started exactly once by the fake runner, waiting up to
/// `timeout_ms` for late starts; gives one line per fault.
std::vector<std::string> CheckRunnerOnce(const Service& service,
                                         const std::vector<std::int64_t>& ids,
                                         int timeout_ms = 60000);

/// The figures of many idle keep-alive connections.
struct IdleReport {
  int connections = 0;
  ProcStats before;
  ProcStats open;
  ProcStats after;
  std::vector<std::string> problems;
};

/// Opens `count` connections with one GET / each, leaves them idle, reads the service's figures,
/// closes them and waits for the service to settle.
IdleReport RunIdle(Service& service, int count);

/// A raw client socket for odd clients: small receive buffers, partial reads, resets.
class RawConn {
 public:
  /// Connects to 127.0.0.1:port; a positive `receive_buffer` is set before connecting.
  /// Throws std::runtime_error when it cannot.
  explicit RawConn(int port, int receive_buffer = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  /// Sends all bytes; false when the peer closed or reset (the error is kept in Error()).
  bool Send(std::string_view bytes);
  /// Reads up to `n` bytes (waiting at most `timeout_ms` for each piece); gives what came.
  std::string Receive(std::size_t n, int timeout_ms = 10000);
  /// Reads until the peer closes (or `timeout_ms` passes); gives everything read.
  std::string ReceiveAll(int timeout_ms = 30000);
  /// Closes with a reset.
  void Reset();
  void Close();
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

/// Samples a process's resident memory every few milliseconds on a thread of its own and keeps
/// the highest figure.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid);
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  /// The highest resident size seen so far, KiB.
  std::int64_t PeakKib() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> peak_{0};
  std::thread thread_;
};

/// The URL-encoded creation form of one client's n-th task.
std::string CreationForm(int client, std::int64_t n);

/// A summary line of a load run: clients, seconds, requests, requests/s, latency, errors.
std::string Describe(const LoadOptions& options, const LoadReport& report);

}  // namespace reliability
