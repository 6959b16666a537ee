/*
 * Lists this host's devices with adb on every tick and stores them with their lease holders. Tick
 * starts the child; when its pidfd turns readable, Ended reaps it and reads the output, and Finish
 * runs Conclude, which stores the list or records the failure. in_flight_ is set in Tick and
 * cleared at the end of Finish, so scans do not overlap and last_failure_ and tables_ready_ need
 * no lock. mu_ guards the other changing fields and is released before the output is read and the
 * database used.
 */
#include "devices/scan.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dbsql/db.hpp"
#include "dbsql/devices.hpp"
#include "devices/adb_list.hpp"
#include "devices/leases.hpp"
#include "platform/core/fault.hpp"
#include "platform/exec/pool.hpp"
#include "platform/exec/watch.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/errno_text.hpp"

namespace devices {
namespace {

// Bounds the failure text that is logged, compared with the last one and stored in the host's row.
constexpr std::size_t kErrorMax = 1024;

// Registered at start-up, so that the figures show (as 0) before the first scan.
metrics::Counter& scans = metrics::Registry::Default().GetCounter(
    {"device_scans_total", "Device scans of this host that finished, successful or not."});
constexpr metrics::Desc kFailures{"device_scan_failures_total",
                                  "Device scans that failed, by the step that failed."};
metrics::Counter& adb_failures =
    metrics::Registry::Default().GetCounter(kFailures, {{"step", "adb"}});
metrics::Counter& db_failures =
    metrics::Registry::Default().GetCounter(kFailures, {{"step", "database"}});
constexpr double kDurationBounds[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
metrics::Histogram& scan_duration = metrics::Registry::Default().GetHistogram(
    {"device_scan_duration_seconds", "Time from a scan's start to its stored inventory."},
    kDurationBounds);
constexpr metrics::Desc kByState{"devices",
                                 "Devices of this host by adb state, as its last good scan saw."};
metrics::Gauge& devices_held = metrics::Registry::Default().GetGauge(
    {"devices_held", "Devices of this host whose lease a runner held at the last good scan."});

// Sets the by-state figures; a state seen before and absent now reads 0.
void SetStateGauges(const std::vector<AdbDevice>& listed, std::int64_t held) {
  static std::mutex mu;
  // Outlives the call, so a state once seen keeps its gauge; the three listed here show from the
  // first good listing, even at 0.
  static std::set<std::string> known = {"device", "offline", "unauthorized"};
  std::map<std::string, std::int64_t> counts;
  for (const AdbDevice& d : listed) ++counts[d.state];
  std::lock_guard lock(mu);
  for (const auto& [state, n] : counts) known.insert(state);
  for (const std::string& state : known) {
    const auto it = counts.find(state);
    metrics::Registry::Default()
        .GetGauge(kByState, {{"state", state}})
        .Set(it == counts.end() ? 0 : it->second);
  }
  devices_held.Set(held);
}

}  // namespace

Scanner::Scanner(env::ScanSettings settings) : settings_(std::move(settings)) {}

std::shared_ptr<Scanner> Scanner::Start(web::Engine& engine, env::ScanSettings settings) {
  // A null result tells the caller that scanning is off.
  if (settings.period.count() <= 0) return nullptr;
  auto scanner = std::make_shared<Scanner>(std::move(settings));
  // The callback shares ownership, so the scanner lives at least as long as the engine keeps the
  // timer's callback.
  engine.Every(scanner->settings_.period, [scanner] { scanner->Tick(); });
  logging::Info("device scan every ", static_cast<std::int64_t>(scanner->settings_.period.count()),
                " s as host ", scanner->settings_.host, " (", scanner->settings_.public_url, ")");
  return scanner;
}

void Scanner::Tick() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  if (in_flight_) {
    // adb has had its period: end it, and its end reports the scan as failed.
    if (child_running_ && !killed_) {
      // Ended reads this flag to report a timeout, and it keeps later ticks from signalling the
      // same child again.
      killed_ = true;
      (void)process::Signal(child_, SIGKILL);
    }
    // The tick that kills starts nothing either; a new scan waits for the first tick after Finish
    // has cleared in_flight_.
    return;
  }
  in_flight_ = true;
  killed_ = false;
  started_ = std::chrono::steady_clock::now();
  const auto t0 = started_;
  const core::Error err = StartAdb();
  if (!err) {
    // Copied while mu_ is held, since child_ must not be read after the unlock.
    const int pidfd = child_.pidfd;
    lock.unlock();
    // The callback's shared pointer keeps the scanner alive until the child has ended.
    exec::WhenReadable(pidfd, [self = shared_from_this()] { self->Ended(); });
    return;
  }
  // Finish locks mu_ itself and would deadlock if it ran on this thread with the lock still held.
  lock.unlock();
  // Not started: the failure is concluded on the pool, as the end of a scan is.
  exec::SubmitOrRun([self = shared_from_this(), err, t0] { self->Finish(err, {}, t0); });
}

core::Error Scanner::StartAdb() {
  // Sealed at what is read: a hostile adb's flood fails in adb, not in our memory.
  auto fd = process::CappedOutputFile(kOutputMax, "adb-devices");
  if (!fd) return core::Error::Of("adb devices -l: " + fd.error().Text());
  // The descriptor belongs to the scanner from here on: closed below if adb does not start,
  // otherwise taken over by Ended.
  output_fd_ = *fd;
  auto child = process::StartWithOutput(settings_.adb, {"devices", "-l"}, output_fd_);
  if (!child) {
    ::close(output_fd_);
    output_fd_ = -1;
    return child.error();
  }
  child_ = *child;
  child_running_ = true;
  return {};
}

void Scanner::Ended() {
  std::unique_lock lock(mu_);
  // A readable pidfd means the child has ended, so this wait under the lock does not hold up a
  // tick for long.
  core::Error err = process::Wait(child_);
  // Cleared in the same locked stretch as the wait, so no tick signals a child that has been
  // reaped.
  child_running_ = false;
  const bool killed = killed_;
  // Leaves -1 behind, which makes this function the one owner that closes the file.
  const int fd = std::exchange(output_fd_, -1);
  const auto t0 = started_;
  lock.unlock();

  std::string output = process::ReadCappedOutput(fd, kOutputMax);
  ::close(fd);
  // A child that ended by itself just as the tick marked it is reported as a timeout too, even if
  // its output is complete.
  if (killed) {
    err = core::Error::Of("did not answer within " + std::to_string(settings_.period.count()) +
                          " s (" + err.Text() + ")");
  }
  Finish(std::move(err), output, t0);
}

void Scanner::Finish(core::Error err, const std::string& output,
                     std::chrono::steady_clock::time_point t0) {
  // A fault must not leave the scan in flight for good: the next ticks would start nothing.
  try {
    Conclude(std::move(err), output);
  } catch (...) {
    logging::Error("device scan: fault: ", core::CurrentExceptionText().value_or("unknown fault"));
  }
  // Reached after a fault as well, so the counter and the histogram cover every scan that was
  // started.
  scans.Add();
  scan_duration.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::lock_guard lock(mu_);
  // Falls only once the outcome has been dealt with, so Stop, which waits for it, does not return
  // in the middle of a database write.
  in_flight_ = false;
  ++finished_;
  idle_.notify_all();
}

void Scanner::Conclude(core::Error err, const std::string& output) {
  const AdbList list = ParseAdbDevices(output);
  // Output without a list is not the same as a list of no devices, and must not reach Store as
  // one.
  if (!err && !list.listed) err = core::Error::Of("printed no device list");
  if (err) {
    adb_failures.Add();
    // The tail of what adb said, plain and short, tells an operator why.
    std::string said = text::Plain(output.substr(output.size() > 200 ? output.size() - 200 : 0), 200);
    for (char& c : said) {
      if (c == '?') c = ' ';
    }
    std::string failure = settings_.adb + " devices -l: " + err.Text();
    if (!said.empty()) failure += ": " + said;
    failure = text::Plain(failure, kErrorMax);
    // A streak of the same failure is logged once, not every period.
    if (failure != last_failure_) logging::Error("device scan failed: ", failure);
    last_failure_ = failure;
    models::MonkeyDeviceHost host{settings_.host, settings_.public_url, settings_.period.count(), 0,
                                  failure};
    // Without a connection the failure is not stored, and tables_ready_ keeps its value.
    auto conn = dbsql::GetConn(dbsql::DSN);
    if (conn) {
      core::Error db_err = tables_ready_ ? core::Error() : dbsql::EnsureDeviceTables(*conn);
      if (!db_err) db_err = dbsql::SaveDeviceScanFailure(*conn, host);
      // Any error clears the flag, so the next scan goes through EnsureDeviceTables again.
      tables_ready_ = !db_err;
      if (db_err) logging::Error("device scan: cannot record the failure: ", db_err);
    }
  } else {
    const core::Error db_err = Store(list);
    if (db_err) {
      db_failures.Add();
      // Failures of adb and of the database share last_failure_, so a change from one to the other
      // starts a new streak and is logged.
      if (db_err.Text() != last_failure_) {
        logging::Error("device scan: cannot store the inventory: ", db_err);
      }
      last_failure_ = db_err.Text();
    } else if (!last_failure_.empty()) {
      // Logged once, by the first good scan after a failure; a run of good scans stays quiet.
      logging::Info("device scan works again: ", static_cast<std::int64_t>(list.devices.size()),
                    " devices");
      last_failure_.clear();
    }
  }
}

core::Error Scanner::Store(const AdbList& full) {
  // A host keeps at most max_rows rows: a listing beyond them keeps its first ones.
  AdbList list = full;
  // Cut before the lease lookup, so that serials, holders and rows share one index and the gauges
  // count just the devices kept.
  if (list.devices.size() > static_cast<std::size_t>(settings_.max_rows)) {
    list.devices.resize(static_cast<std::size_t>(settings_.max_rows));
  }
  std::vector<std::string> serials;
  for (const AdbDevice& d : list.devices) serials.push_back(d.serial);
  // The lock list is read once for all serials, and the answer has one holder per serial, free
  // ones included.
  const std::vector<Holder> holders = LeaseHolders(settings_.lock_dir, serials, ReadProcLocks());

  std::vector<models::MonkeyDevice> rows;
  std::int64_t held = 0;
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const AdbDevice& d = list.devices[i];
    rows.push_back({settings_.host, d.serial, d.state, d.model, d.product, d.device, d.transport_id,
                    holders[i].task_id, holders[i].pid, 0});
    // A lease held without a named task has id -1 and counts as held.
    if (holders[i].task_id != 0) ++held;
  }
  // Set before the database is tried, so the gauges follow the listing even when storing it fails.
  SetStateGauges(list.devices, held);

  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return conn.error();
  core::Error err = tables_ready_ ? core::Error() : dbsql::EnsureDeviceTables(*conn);
  const models::MonkeyDeviceHost host{settings_.host, settings_.public_url,
                                      settings_.period.count(), 0, ""};
  if (!err) {
    err = dbsql::SaveDeviceScan(*conn, host, rows, sql::NowUnixSeconds(),
                                {settings_.gone_seconds, settings_.max_rows});
  }
  // A table dropped meanwhile is made again by the next scan.
  tables_ready_ = !err;
  return err;
}

void Scanner::Stop() {
  std::unique_lock lock(mu_);
  // Set before the wait, which releases mu_: a tick slipping in would otherwise start another
  // scan.
  stopped_ = true;
  idle_.wait(lock, [this] { return !in_flight_; });
}

std::uint64_t Scanner::Finished() const {
  // The count rises in the same locked step that clears in_flight_, so whoever sees it grow knows
  // that scan is over.
  std::lock_guard lock(mu_);
  return finished_;
}

}  // namespace devices
