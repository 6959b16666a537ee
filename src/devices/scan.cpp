/*
 * Runs adb periodically, works out which listed devices are leased, and stores the result for this
 * host. Tick starts the child and returns; Ended collects its output once it exits; Finish wraps
 * Conclude, which records a failure or calls Store. The flag in_flight_ lets one scan run at a
 * time, so tables_ready_ and last_failure_ are used without the mutex, while the child's state is
 * guarded by mu_. A started scan must reach Finish, or later ticks start nothing and Stop never
 * returns.
 */
#include "devices/scan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "dbsql/db.hpp"
#include "dbsql/devices.hpp"
#include "devices/adb_list.hpp"
#include "platform/core/fault.hpp"
#include "platform/exec/pool.hpp"
#include "platform/exec/watch.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/errno_text.hpp"
#include "platform/text/number.hpp"

namespace devices {
namespace {

constexpr std::int64_t kPeriodMax = 86400;
// A holder line is short, so reading this many bytes bounds the cost of an odd file in the lock
// directory.
constexpr std::size_t kHolderFileMax = 256;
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
  // Guards the set of known states and stays held while the gauges are set, so two calls cannot
  // mix their figures.
  static std::mutex mu;
  static std::set<std::string> known = {"device", "offline", "unauthorized"};
  std::map<std::string, std::int64_t> counts;
  for (const AdbDevice& d : listed) ++counts[d.state];
  std::lock_guard lock(mu);
  // States are only added. If "recovery" was seen once and is gone now, its gauge is set to 0
  // instead of keeping the old count.
  for (const auto& [state, n] : counts) known.insert(state);
  for (const std::string& state : known) {
    const auto it = counts.find(state);
    metrics::Registry::Default()
        .GetGauge(kByState, {{"state", state}})
        .Set(it == counts.end() ? 0 : it->second);
  }
  devices_held.Set(held);
}

// Printable ASCII kept, everything else '?', at most `max` bytes.
std::string Plain(std::string_view s, std::size_t max) {
  std::string out(s.substr(0, max));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

std::string HostName() {
  std::array<char, 256> name{};
  // One byte less than the zeroed array is offered, so a name cut to fit still ends in a NUL.
  if (::gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

// The whole text must be a number: "12x", an empty string and an overflow all give -1, which the
// holder parser then rejects.
std::int64_t ToInt(std::string_view s) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : -1;
}

std::string ReadBounded(const std::string& path, std::size_t max) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. A failed open or read gives an empty string, which callers see as no
  // content.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out(max, '\0');
  const ssize_t n = ::pread(fd, out.data(), max, 0);
  ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Read as a stream to its end, because files under /proc do not report a usable size.
std::string ReadProcLocks() {
  std::ifstream in("/proc/locks");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

core::Result<ScanSettings> ScanSettingsFromEnv() {
  ScanSettings s;
  // Without the variable the period is 0, which Start takes as scanning switched off.
  const std::string period = EnvOr("MONKEY_DEVICE_SCAN_SECONDS", "0");
  const auto seconds = text::ParseDecimal(period);
  if (!seconds || *seconds < 0 || *seconds > kPeriodMax) {
    return core::Result<ScanSettings>::Fail(
        "MONKEY_DEVICE_SCAN_SECONDS must be a whole number of seconds from 0 to 86400, not \"" +
        Plain(period, 64) + "\"");
  }
  s.period = std::chrono::seconds(*seconds);
  s.adb = EnvOr("MONKEY_RUNNER_ADB", "adb");
  s.lock_dir = EnvOr("MONKEY_RUNNER_LOCK_DIR", DefaultLockDir());
  // Settled before the public URL, whose default is built from this name.
  s.host = Plain(EnvOr("MONKEY_HOST_NAME", HostName()), kHostMax);
  s.public_url = Plain(
      EnvOr("MONKEY_PUBLIC_URL", "http://" + s.host + ":" + std::to_string(kServicePort)), kUrlMax);
  return s;
}

std::string DefaultLockDir() {
  std::string runtime = EnvOr("RUNTIME_DIRECTORY", "");
  // systemd may put several directories here, separated by colons; the first is used. For example
  // "/run/a:/run/b" gives "/run/a/device-locks".
  runtime = runtime.substr(0, runtime.find(':'));
  if (!runtime.empty()) return runtime + "/device-locks";
  return "/tmp/monkey-runner-locks-" + std::to_string(::getuid());
}

std::string LeaseFileName(std::string_view serial) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : serial) {
    // Unsigned, so that a byte above 127 gives a valid index into the hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".lock";
}

// Accepts two spellings on the first line, "task_id=7 pid=1234" and "task 7 pid 1234", with
// nothing after them. Other content gives no holder.
std::optional<Holder> ParseHolderLine(std::string_view content) {
  content = content.substr(0, content.find('\n'));
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t start = content.find_first_not_of(" \t\r", pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(content.find_first_of(" \t\r", start), content.size());
    words.push_back(content.substr(start, end - start));
    pos = end;
  }
  Holder h;
  if (words.size() == 2 && words[0].starts_with("task_id=") && words[1].starts_with("pid=")) {
    h.task_id = ToInt(words[0].substr(8));
    h.pid = ToInt(words[1].substr(4));
  } else if (words.size() == 4 && words[0] == "task" && words[2] == "pid") {
    h.task_id = ToInt(words[1]);
    h.pid = ToInt(words[3]);
  } else {
    return std::nullopt;
  }
  // Also catches the -1 that ToInt returns for bad numbers. Task values 0 and -1 therefore never
  // come from a file and stay free to mean no lease and unknown holder.
  if (h.task_id <= 0 || h.pid <= 0) return std::nullopt;
  return h;
}

// Extracts the held flock entries, skipping lines that do not parse, so one odd line does not lose
// the rest.
std::vector<HeldLock> ParseProcLocks(std::string_view text) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953260 0 EOF"
  std::vector<HeldLock> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, type, mode, access, pid, file;
    if (!(words >> id >> type)) continue;
    if (type != "FLOCK") continue;  // "->" marks a waiter; POSIX locks are not leases
    if (!(words >> mode >> access >> pid >> file)) continue;
    HeldLock lock;
    unsigned long long inode = 0;
    // The device numbers are hexadecimal and the inode decimal: "fe:00:10953260" is major 254,
    // minor 0, inode 10953260.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &lock.major, &lock.minor, &inode) != 3) continue;
    lock.inode = inode;
    lock.pid = ToInt(pid);
    out.push_back(lock);
  }
  return out;
}

// Returns one entry per serial in the same order; an entry left untouched means no lease. The
// kernel's lock decides, not the file, so a file left behind by a finished holder does not make a
// device busy.
std::vector<Holder> LeaseHolders(const std::string& lock_dir,
                                 const std::vector<std::string>& serials,
                                 std::string_view proc_locks) {
  std::vector<Holder> out(serials.size());
  if (lock_dir.empty()) return out;
  const std::vector<HeldLock> locks = ParseProcLocks(proc_locks);
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const std::string path = lock_dir + "/" + LeaseFileName(serials[i]);
    struct stat st {};
    // No regular file of that name means no lease. The link itself is examined, not its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    for (const HeldLock& lock : locks) {
      // Inode numbers are unique only within one filesystem, so the device numbers must match as
      // well.
      if (lock.inode != st.st_ino || lock.major != ::major(st.st_dev) ||
          lock.minor != ::minor(st.st_dev)) {
        continue;
      }
      const auto named = ParseHolderLine(ReadBounded(path, kHolderFileMax));
      // A lock whose file names no holder is still a lease: it gets task -1, with the kernel's pid
      // if that is positive and 0 otherwise.
      out[i] = named ? *named : Holder{-1, lock.pid > 0 ? lock.pid : 0};
      break;
    }
  }
  return out;
}

Scanner::Scanner(ScanSettings settings) : settings_(std::move(settings)) {}

// Gives a null pointer when the period is 0. The scanner must be owned by a shared pointer,
// because Tick calls shared_from_this; the timer's callback holds a share and keeps it alive.
std::shared_ptr<Scanner> Scanner::Start(web::Engine& engine, ScanSettings settings) {
  if (settings.period.count() <= 0) return nullptr;
  auto scanner = std::make_shared<Scanner>(std::move(settings));
  engine.Every(scanner->settings_.period, [scanner] { scanner->Tick(); });
  logging::Info("device scan every ", static_cast<std::int64_t>(scanner->settings_.period.count()),
                " s as host ", scanner->settings_.host, " (", scanner->settings_.public_url, ")");
  return scanner;
}

void Scanner::Tick() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // The previous scan has lasted a full period. If its child has already ended, the scan is still
  // being concluded, and this tick does nothing.
  if (in_flight_) {
    // adb has had its period: end it, and its end reports the scan as failed.
    if (child_running_ && !killed_) {
      // Keeps later ticks from signalling again, and tells Ended to report a timeout.
      killed_ = true;
      (void)process::Signal(child_, SIGKILL);
    }
    return;
  }
  // Set under the lock before anything can fail; both failure paths below clear it through Finish.
  in_flight_ = true;
  killed_ = false;
  started_ = std::chrono::steady_clock::now();
  const auto t0 = started_;
  // An in-memory file instead of a pipe: adb cannot block on a full buffer, and nobody has to read
  // while it runs.
  output_fd_ = ::memfd_create("adb-devices", MFD_CLOEXEC);
  if (output_fd_ < 0) {
    const std::string why = "adb devices -l: memfd: " + text::ErrnoText(errno);
    // Released first because Finish locks mu_ itself and may run on this very thread.
    lock.unlock();
    auto self = shared_from_this();
    // When the pool refuses the job, Finish runs here, so the scan does not stay in flight.
    if (!exec::Shared().Submit([self, why, t0] { self->Finish(core::Error::Of(why), {}, t0); })) {
      self->Finish(core::Error::Of(why), {}, t0);
    }
    return;
  }
  auto child = process::StartWithOutput(settings_.adb, {"devices", "-l"}, output_fd_);
  if (!child) {
    ::close(output_fd_);
    output_fd_ = -1;
    lock.unlock();
    auto self = shared_from_this();
    const core::Error err = child.error();
    if (!exec::Shared().Submit([self, err, t0] { self->Finish(err, {}, t0); })) {
      self->Finish(err, {}, t0);
    }
    return;
  }
  child_ = *child;
  child_running_ = true;
  const int pidfd = child_.pidfd;
  lock.unlock();
  auto self = shared_from_this();
  // A pidfd turns readable when its process ends, so no thread is tied up waiting for adb. The
  // captured share keeps the scanner alive until then.
  exec::WhenReadable(pidfd, [self] { self->Ended(); });
}

void Scanner::Ended() {
  std::unique_lock lock(mu_);
  // Reaped under the lock, and the running flag cleared with it, so Tick cannot signal a child
  // that is already gone.
  core::Error err = process::Wait(child_);
  child_running_ = false;
  const bool killed = killed_;
  // Takes the descriptor out of the shared state, so that it has one owner, which closes it below.
  const int fd = std::exchange(output_fd_, -1);
  const auto t0 = started_;
  lock.unlock();

  std::string output(kOutputMax, '\0');
  // Reads from offset 0 explicitly, because the child's writes moved the shared file position to
  // the end. Output past kOutputMax is dropped.
  const ssize_t n = ::pread(fd, output.data(), output.size(), 0);
  output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(fd);
  if (killed) {
    // A child that was sent the kill counts as failed however it exited; its own exit text is kept
    // in parentheses.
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
  scans.Add();
  scan_duration.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Done last, after the inventory is stored, so a caller woken in Stop finds no scan work left to
  // wait for.
  std::lock_guard lock(mu_);
  in_flight_ = false;
  ++finished_;
  idle_.notify_all();
}

void Scanner::Conclude(core::Error err, const std::string& output) {
  const AdbList list = ParseAdbDevices(output);
  // A clean exit is not enough: without the header, an empty list would set all of this host's
  // devices to "gone".
  if (!err && !list.listed) err = core::Error::Of("printed no device list");
  if (err) {
    adb_failures.Add();
    // The tail of what adb said, plain and short, tells an operator why.
    std::string said = Plain(output.substr(output.size() > 200 ? output.size() - 200 : 0), 200);
    // Line breaks became '?' in Plain and read better as spaces; real question marks are lost with
    // them.
    for (char& c : said) {
      if (c == '?') c = ' ';
    }
    std::string text = settings_.adb + " devices -l: " + err.Text();
    if (!said.empty()) text += ": " + said;
    text = Plain(text, kErrorMax);
    // A streak of the same failure is logged once, not every period.
    if (text != last_failure_) logging::Error("device scan failed: ", text);
    last_failure_ = text;
    models::MonkeyDeviceHost host{settings_.host, settings_.public_url, settings_.period.count(), 0,
                                  text};
    auto conn = dbsql::GetConn(dbsql::DSN);
    if (conn) {
      // Creates the tables only when the last database step did not succeed, which saves the
      // statement on an ordinary scan.
      core::Error db_err = tables_ready_ ? core::Error() : dbsql::EnsureDeviceTables(*conn);
      if (!db_err) db_err = dbsql::SaveDeviceScanFailure(*conn, host);
      tables_ready_ = !db_err;
      if (db_err) logging::Error("device scan: cannot record the failure: ", db_err);
      dbsql::Close(*conn);
    }
  } else {
    core::Error db_err;
    Store(list, db_err);
    if (db_err) {
      db_failures.Add();
      // Shares last_failure_ with the adb failures, so a change from one kind to the other is
      // logged again.
      if (db_err.Text() != last_failure_) {
        logging::Error("device scan: cannot store the inventory: ", db_err);
      }
      last_failure_ = db_err.Text();
    } else if (!last_failure_.empty()) {
      logging::Info("device scan works again: ", static_cast<std::int64_t>(list.devices.size()),
                    " devices");
      // Emptied so that recovery is logged once and the next failure is logged even if its text is
      // the same.
      last_failure_.clear();
    }
  }
}

void Scanner::Store(const AdbList& list, core::Error& err) {
  std::vector<std::string> serials;
  for (const AdbDevice& d : list.devices) serials.push_back(d.serial);
  // One snapshot of the lock table serves all devices of the scan.
  const std::vector<Holder> holders = LeaseHolders(settings_.lock_dir, serials, ReadProcLocks());

  std::vector<models::MonkeyDevice> rows;
  std::int64_t held = 0;
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const AdbDevice& d = list.devices[i];
    // Relies on holders being in the order of the listing. The closing 0 is the last sighting; the
    // time of the scan goes to SaveDeviceScan separately.
    rows.push_back({settings_.host, d.serial, d.state, d.model, d.product, d.device, d.transport_id,
                    holders[i].task_id, holders[i].pid, 0});
    // Task -1 counts as held as well.
    if (holders[i].task_id != 0) ++held;
  }
  // Set before the database is touched, so the gauges follow adb even when storing fails.
  SetStateGauges(list.devices, held);

  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) {
    err = conn.error();
    return;
  }
  if (!tables_ready_) err = dbsql::EnsureDeviceTables(*conn);
  const models::MonkeyDeviceHost host{settings_.host, settings_.public_url,
                                      settings_.period.count(), 0, ""};
  if (!err) err = dbsql::SaveDeviceScan(*conn, host, rows, sql::NowUnixSeconds());
  // A table dropped meanwhile is made again by the next scan.
  tables_ready_ = !err;
  dbsql::Close(*conn);
}

void Scanner::Stop() {
  std::unique_lock lock(mu_);
  // Set before waiting, so that no tick can start another scan once the current one has finished.
  stopped_ = true;
  idle_.wait(lock, [this] { return !in_flight_; });
}

// Counts failed scans as well as good ones, and rises in the same locked step that ends a scan.
std::uint64_t Scanner::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

}  // namespace devices
