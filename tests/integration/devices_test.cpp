// The device inventory over real HTTP against the real MariaDB: a fake adb first in PATH, a
// fake runner that holds leases with real flocks, and the real service binary for the default.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dbsql/db.hpp"
#include "dbsql/devices.hpp"
#include "devices/adb_list.hpp"
#include "devices/inventory.hpp"
#include "devices/scan.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "monkey/task.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using support::JsonValue;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// Writes beside the target and renames over it. The fake adb may cat these files at any moment
// while a test rewrites them, and a rename within one directory lets it read the old content or
// the new, never a half-written file. The stream is closed before the rename so that the content
// is flushed first.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path + ".new", std::ios::binary);
  out << content;
  out.close();
  std::filesystem::rename(path + ".new", path);
}

// A missing key or a value that is no number gives -999, which none of the expected values here
// equals, so an absent field cannot pass for a 0.
std::int64_t Int(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr && v->kind == JsonValue::Kind::kNumber ? std::stoll(v->text) : -999;
}
// An absent key gives "<absent>", which keeps it apart from a key that is present with an empty
// string.
std::string Text(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr ? v->text : "<absent>";
}

// The counter lives in the process-wide registry and keeps its value from one test to the next.
// Callers therefore compare it with an earlier reading, not with a fixed number.
std::uint64_t AdbFailures() {
  return metrics::Registry::Default()
      .GetCounter(
          {"device_scan_failures_total", "Device scans that failed, by the step that failed."},
          {{"step", "adb"}})
      .Value();
}

// Runs the route and the scanner inside the test process, with fake programs first in PATH. A test
// steers them through files: adb_out_ and adb_status_ decide what the next scan sees, and creating
// release_ ends the fake runner. The effect is then read back over HTTP with WaitFor, since scans
// run on their own clock.
class DevicesTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
    locks_ = fakes_.MakeDir("locks");
    adb_out_ = fakes_.Dir() + "/adb-out";
    adb_status_ = fakes_.Dir() + "/adb-status";
    release_ = fakes_.Dir() + "/release";
    // The status file must exist before the scanner starts, because the adb script reads its exit
    // code from it.
    WriteFile(adb_status_, "0");
    // Both files are read on each call, so a test changes the next scan by rewriting a file and
    // leaves the script alone. Until a test writes adb_out_, cat has nothing to print and the
    // output lacks the list header.
    fakes_.AddScript("adb", "cat '" + adb_out_ + "'; exit \"$(cat '" + adb_status_ + "')\"");
    fakes_.AddRecorder("wget");
    dirs_.runner_dir = fakes_.MakeDir("fuzzbay");
    dirs_.package_dir = fakes_.MakeDir("pkg") + "/";
    // The runner: leases dev-1 and dev-2 as the real one does (flock, then its line), and
    // holds them until the test releases it.
    fakes_.AddScript("python3",
                     "id=; while [ $# -gt 0 ]; do [ \"$1\" = -task_id ] && id=$2; shift; done\n"
                     "exec 8>'" +
                         locks_ + "/dev-1.lock' 9>'" + locks_ +
                         "/dev-2.lock'\n"
                         "flock -n 8 || exit 3; flock -n 9 || exit 3\n"
                         "echo \"task_id=$id pid=$$\" >&8; echo \"task_id=$id pid=$$\" >&9\n"
                         "while [ ! -e '" +
                         release_ + "' ]; do sleep 0.05; done\n");
    // The sink can be called from threads other than the test's, hence the lock. It captures this,
    // so TearDown has to remove it before the fixture is destroyed.
    logging::SetSinkForTest(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_ += line;
        },
        false);

    env::ScanSettings settings;
    // A short period lets many scans fit into the 15 s that WaitFor allows.
    settings.period = 1s;
    settings.lock_dir = locks_;
    settings.host = "host-a";
    settings.public_url = "http://host-a.example:6364";
    auto engine = web::Engine::New();
    engine->Use(service::Cors());
    // The handler captures its own copy of the directories, so it does not refer back to the
    // fixture.
    const monkey::JobDirs dirs = dirs_;
    engine->POST(
        "/api/monkey/v1/create_task", [dirs](web::Context& c) { monkey::CreateTask(c, dirs); },
        "create", web::kMayBlock);
    engine->GET("/api/monkey/v1/devices", api::Serve(devices::GetDevices), "devices",
                web::kMayBlock);
    // Has to come before StartServer: the engine is moved away there, and *engine would then
    // dereference a null pointer. Scans can begin at once, before the test body has written any
    // listing.
    scanner_ = devices::Scanner::Start(*engine, settings);
    port_ = support::StartServer(std::move(engine));
  }

  void TearDown() override {
    // The scanner is stopped first, while the log sink and the DSN it was started with are still
    // in place.
    if (scanner_) scanner_->Stop();
    // A runner started by a task loops until this file exists, so it is written here even for a
    // test that failed before releasing it. Writing it a second time changes nothing. The script
    // polls every 50 ms, so the 200 ms below covers about four polls.
    WriteFile(release_, "");
    std::this_thread::sleep_for(200ms);  // the runner sees the release and ends
    logging::SetSinkForTest(nullptr, false);
    // The DSN is a global, so a value left here would carry the scratch database over into the
    // next test.
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  // Returns the "data" member of the answer. ASSERT macros need a void function, so each failure
  // is recorded with EXPECT and an empty value is returned, which the helpers below accept.
  // last_body_ keeps the raw bytes for failure messages and for checks on the escaping.
  JsonValue Devices() {
    support::Client client(port_);
    auto r = client.Get("/api/monkey/v1/devices");
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    last_body_ = r->body;
    auto v = support::ParseJson(r->body);
    EXPECT_TRUE(v) << r->body;
    if (!v) return {};
    EXPECT_EQ(Int(*v, "code"), 200) << r->body;
    const JsonValue* data = v->Find("data");
    return data ? *data : JsonValue{};
  }

  // The inventory once `ok` holds for it (after at most 15 s; the last one read otherwise).
  JsonValue WaitFor(const std::function<bool(const JsonValue&)>& ok) {
    // Makes 300 tries 50 ms apart. An inventory that is not ready yet is simply read again, but a
    // failed request inside Devices() fails the test even if a later try succeeds. The predicate
    // must therefore cope with an inventory that has no hosts yet.
    JsonValue inv;
    for (int i = 0; i < 300; ++i) {
      inv = Devices();
      if (ok(inv)) return inv;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "inventory never as wanted: " << last_body_;
    return inv;
  }

  // Device `serial` of the inventory's only host, or an empty value.
  static JsonValue Device(const JsonValue& inv, std::string_view serial) {
    // Returns a copy, so the result stays valid when inv is reassigned. Hosts are searched in
    // order and the first match wins.
    const JsonValue* hosts = inv.Find("hosts");
    if (!hosts) return {};
    for (const JsonValue& h : hosts->elements) {
      const JsonValue* list = h.Find("devices");
      if (!list) continue;
      for (const JsonValue& d : list->elements) {
        if (Text(d, "serial") == serial) return d;
      }
    }
    return {};
  }

  // The totals, and that they add up to the devices listed.
  static bool Totals(const JsonValue& inv, std::int64_t free, std::int64_t busy,
                     std::int64_t unusable) {
    // Gives false, not a test failure, when a part is missing, so it can serve as a WaitFor
    // condition. For kFour the call is Totals(v, 2, 0, 2): dev-1 and dev-2 are free, dev-3 and
    // dev-4 unusable, and 2 + 0 + 2 must equal the 4 devices listed.
    const JsonValue* t = inv.Find("totals");
    const JsonValue* hosts = inv.Find("hosts");
    if (!t || !hosts) return false;
    std::int64_t listed = 0;
    for (const JsonValue& h : hosts->elements) {
      if (const JsonValue* list = h.Find("devices")) {
        listed += static_cast<std::int64_t>(list->elements.size());
      }
    }
    return Int(*t, "free") == free && Int(*t, "busy") == busy && Int(*t, "unusable") == unusable &&
           listed == free + busy + unusable;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Must be declared before path_, whose initializer calls fakes_.Dir(). Members are destroyed in
  // reverse order, so PATH is dealt with before the directory it names.
  support::FakePrograms fakes_;
  std::unique_ptr<support::PathPrepend> path_ =
      std::make_unique<support::PathPrepend>(fakes_.Dir());
  monkey::JobDirs dirs_;
  // The fake runner keeps both files under locks_ open on descriptors 8 and 9, so its flocks last
  // exactly as long as its process.
  std::string locks_, adb_out_, adb_status_, release_;
  std::shared_ptr<devices::Scanner> scanner_;
  int port_ = 0;
  std::string last_body_;
  // Guards log_, which the sink appends to while the test reads it through Log().
  std::mutex log_mu_;
  std::string log_;
};

// The two daemon lines come before the header and must not be taken for devices. The entries
// differ in what they carry: dev-2 has no usb field, and dev-3 and dev-4 have no model.
constexpr std::string_view kFour =
    "* daemon not running; starting now at tcp:5037\n"
    "* daemon started successfully\n"
    "List of devices attached\n"
    "dev-1  device usb:1-1 product:pa model:Pixel_A device:a transport_id:1\n"
    "dev-2  device product:pb model:Pixel_B device:b transport_id:2\n"
    "dev-3  offline transport_id:3\n"
    "dev-4  unauthorized usb:1-4 transport_id:4\n\n";

TEST_F(DevicesTest, LeasesOfARunningTaskThenFreeThenGone) {
  WriteFile(adb_out_, std::string(kFour));
  JsonValue inv = WaitFor([](const JsonValue& v) { return Totals(v, 2, 0, 2); });
  ASSERT_EQ(inv.Find("hosts")->elements.size(), 1u) << last_body_;
  // Refers into inv, so the checks on host have to come before inv is assigned again below.
  const JsonValue& host = inv.Find("hosts")->elements[0];
  EXPECT_EQ(Text(host, "host"), "host-a");
  EXPECT_EQ(Text(host, "public_url"), "http://host-a.example:6364");
  EXPECT_EQ(host.Keys(),
            (std::vector<std::string>{"host", "public_url", "last_scan", "silent", "devices"}));
  // The key list is compared whole, so an added or dropped field fails. The product is stored in
  // the table but is not part of this answer.
  EXPECT_EQ(Device(inv, "dev-1").Keys(),
            (std::vector<std::string>{"serial", "model", "state", "task_id", "last_seen"}));
  EXPECT_EQ(host.Find("silent")->boolean, false);
  EXPECT_EQ(Text(Device(inv, "dev-1"), "model"), "Pixel_A");
  EXPECT_EQ(Text(Device(inv, "dev-3"), "state"), "offline");
  EXPECT_EQ(Text(Device(inv, "dev-4"), "state"), "unauthorized");

  support::Client client(port_);
  // The fake runner leases dev-1 and dev-2 whatever the request says; device_amount=2 matches
  // that.
  auto r = client.Post("/api/monkey/v1/create_task",
                       "package_name=a&launch_activity=b&platform=adr&device_amount=2"
                       "&package_url=http%3A%2F%2Fx%2Fy.apk",
                       std::string(kForm));
  ASSERT_TRUE(r) << r.error().Text();
  auto created = support::ParseJson(r->body);
  ASSERT_TRUE(created && Int(*created, "code") == 200) << r->body;
  // The runner copies its -task_id argument into both lock files, so finding this id in the
  // inventory shows that it came from the lease.
  const std::int64_t id = Int(*created->Find("data"), "id");

  // The script takes the locks first and writes its lines afterwards. In between, a device is
  // locked with no id to read, so the wait asks for the ids as well as the totals.
  inv = WaitFor([&](const JsonValue& v) {
    return Totals(v, 0, 2, 2) && Int(Device(v, "dev-1"), "task_id") == id &&
           Int(Device(v, "dev-2"), "task_id") == id;
  });
  // A lease does not change the state that adb reported. The busy total and the task_id are what
  // tell a leased device from a free one.
  EXPECT_EQ(Text(Device(inv, "dev-1"), "state"), "device");
  EXPECT_EQ(Int(Device(inv, "dev-3"), "task_id"), 0);

  // The runner exits and its flocks drop, but the script leaves the files and their lines behind.
  // A task_id of 0 afterwards shows that a line without a held lock is no lease.
  WriteFile(release_, "");
  inv = WaitFor([](const JsonValue& v) { return Totals(v, 2, 0, 2); });
  EXPECT_EQ(Int(Device(inv, "dev-1"), "task_id"), 0);

  const std::int64_t seen = Int(Device(inv, "dev-4"), "last_seen");
  std::string three(kFour);
  // Erases from dev-4 to the end of the text. It is the last entry, so the other three stay.
  three.erase(three.find("dev-4"));
  WriteFile(adb_out_, three);
  inv = WaitFor([](const JsonValue& v) { return Text(Device(v, "dev-4"), "state") == "gone"; });
  // A gone device keeps the time it was last listed. The extra second allows for one more scan
  // that still listed dev-4 after seen was read and before the new file was in place.
  EXPECT_LE(Int(Device(inv, "dev-4"), "last_seen"), seen + 1);
  EXPECT_GT(Int(Device(inv, "dev-4"), "last_seen"), 0);
  // A gone device stays in the list and counts as unusable, here together with the offline dev-3.
  EXPECT_TRUE(Totals(inv, 2, 0, 2)) << last_body_;
}

TEST_F(DevicesTest, FailingAdbIsLoggedCountedAndTheLastInventoryStays) {
  WriteFile(adb_out_, std::string(kFour));
  WaitFor([](const JsonValue& v) { return Totals(v, 2, 0, 2); });
  // Read after a good inventory, because scans that ran before adb_out_ was written may have been
  // counted as failures too.
  const std::uint64_t failures = AdbFailures();
  WriteFile(adb_out_, "error: could not install *smartsocket* listener\n");
  WriteFile(adb_status_, "1");
  // Waits for two failures since the output and the status change in separate steps. The first
  // failing scan may have met just one of the new files; a later one meets both and logs the text
  // expected below. The limit is 200 times 50 ms, or 10 s.
  for (int i = 0; i < 200 && AdbFailures() < failures + 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(AdbFailures(), failures + 2);
  EXPECT_NE(Log().find("device scan failed: adb devices -l: exit status 1: error: could not "
                       "install *smartsocket* listener"),
            std::string::npos)
      << Log();
  // The failed scans must not have touched the devices: the counts and states are those of the
  // last good listing.
  const JsonValue inv = Devices();
  EXPECT_TRUE(Totals(inv, 2, 0, 2)) << last_body_;
  EXPECT_EQ(Text(Device(inv, "dev-1"), "state"), "device");
  // The failure is also kept in the host's row. A single host scans into this database, so exactly
  // one row is expected, and that is asserted before it is indexed.
  auto stored = db_->Query("SELECT `last_error` FROM `monkey_device_host`");
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->rows.size(), 1u);
  EXPECT_NE(stored->rows[0][0]->find("exit status 1"), std::string::npos) << *stored->rows[0][0];

  // Output without the list, even with status 0, is no inventory either.
  WriteFile(adb_status_, "0");
  // The line alone would read as a usable device; it is the missing "List of devices attached"
  // header that makes the output a failure. Had it been accepted, the totals below would no longer
  // be 2, 0, 2.
  WriteFile(adb_out_, "dev-1 device\n");
  const std::uint64_t before = AdbFailures();
  for (int i = 0; i < 200 && AdbFailures() < before + 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(AdbFailures(), before + 1);
  EXPECT_TRUE(Totals(Devices(), 2, 0, 2)) << last_body_;
}

TEST_F(DevicesTest, HostileTextIsStoredAndShownAsBoundedText) {
  const std::string long_model(100000, 'L');
  // The markup holds no spaces, so each piece stays one field of its line. The product carries an
  // escape character and a byte that is not valid UTF-8. The last line is 50000 letters with no
  // state, so it adds no device and the total stays at 2.
  WriteFile(adb_out_,
            "List of devices attached\n<script>x</script> device "
            "model:<img/src=x/onerror=alert(1)> product:\x1b[31m\xff\n"
            "long device model:" +
                long_model + "\n" + std::string(50000, 'G') + "\n");
  const JsonValue inv = WaitFor([](const JsonValue& v) { return Totals(v, 2, 0, 0); });
  // Looks in the parsed answer, where JSON escapes are already undone. The check on last_body_
  // below looks at the bytes as sent, so the same text must appear there without a literal '<'.
  const JsonValue hostile = Device(inv, "<script>x</script>");
  EXPECT_EQ(Text(hostile, "model"), "<img/src=x/onerror=alert(1)>");
  EXPECT_EQ(last_body_.find('<'), std::string::npos) << "markup must reach clients escaped";
  EXPECT_EQ(Text(Device(inv, "long"), "model"), long_model.substr(0, devices::kFieldMax));

  // Sorted by serial, "<script>x</script>" comes before "long", which fixes which row is which
  // below.
  auto rows = db_->Query("SELECT `model`, `product` FROM `monkey_device` ORDER BY `serial`");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 2u);
  // The table holds the markup unchanged; escaping happens in the answer, not on the way into the
  // database.
  EXPECT_EQ(*rows->rows[0][0], "<img/src=x/onerror=alert(1)>");
  EXPECT_EQ(*rows->rows[0][1], "?[31m?");  // controls and invalid bytes as '?'

  // The limit is already applied to the stored value: of 100000 letters, kFieldMax remain.
  EXPECT_EQ(rows->rows[1][0]->size(), devices::kFieldMax);
}

// A hostile adb prints its listing and then 300 MB: the flood fails in adb at the 1 MiB the
// scan reads (its output file is sealed there; StartTest.CappedOutputHoldsAtMostItsCap shows
// the memory it holds), and the scan stores the listing of that first MiB.
TEST_F(DevicesTest, AFloodAfterTheListingIsCutAtWhatTheScanReads) {
  // Written before the script is replaced, so that a scan meeting either script finds a complete
  // listing.
  WriteFile(adb_out_, "List of devices attached\ndev-1 device model:M\n");
  // Replaces the fixture's adb, so adb_status_ no longer plays a part. The flood of x has no line
  // break and no state, so what is kept of it adds no device. The final exit 0 sets the status
  // even when the writes before it fail.
  fakes_.AddScript("adb", "cat '" + adb_out_ +
                              "'; head -c 300000000 /dev/zero | tr '\\0' x; exit 0");
  const JsonValue inv = WaitFor([](const JsonValue& v) { return Totals(v, 1, 0, 0); });
  EXPECT_EQ(Text(Device(inv, "dev-1"), "model"), "M");
}

// While no scan has made the tables the route answers an empty inventory, and a broken
// database answers its own text.
TEST(DevicesRoute, NoTablesIsEmptyAndAFailureIsCode500) {
  // Three outcomes: an error fails the test, an empty result means no server is configured and
  // skips it, and otherwise a scratch database is made. The fixture is not used because its
  // scanner would create the tables.
  auto server = support::TestServerFromEnv();
  ASSERT_TRUE(server) << server.error().Text();
  if (!*server) GTEST_SKIP() << "MONKEY_TEST_DB_HOST is not set";
  auto db = support::ScratchDb::Create(**server);
  ASSERT_TRUE(db) << db.error().Text();
  web::SetMode(web::Mode::kRelease);
  auto engine = web::Engine::New();
  engine->GET("/api/monkey/v1/devices", api::Serve(devices::GetDevices), "devices", web::kMayBlock);
  const int port = support::StartServer(std::move(engine));

  dbsql::DSN = (*db)->dsn();
  support::Client client(port);
  auto r = client.Get("/api/monkey/v1/devices");
  ASSERT_TRUE(r) << r.error().Text();
  // Compared as a whole body, so an empty inventory must still spell out its empty host list and
  // all three totals.
  EXPECT_EQ(r->body, R"({"code":200,"msg":"success","data":{"hosts":[],)"
                     R"("totals":{"free":0,"busy":0,"unusable":0}}})");

  // A table of the right name but without the other columns the route needs makes its query fail,
  // which is a different case from having no tables.
  ASSERT_FALSE((*db)->Exec("CREATE TABLE `monkey_device_host` (`host` int)"));
  r = client.Get("/api/monkey/v1/devices");
  ASSERT_TRUE(r) << r.error().Text();
  // rfind with position 0 can match only at the start, so this is a prefix test and the whole body
  // is printed if it fails.
  EXPECT_EQ(r->body.rfind(R"({"code":500,"msg":"database error","data":null})", 0), 0u)
      << r->body;
  dbsql::DSN.clear();
}

// A hostile adb lists 512 new serials on every scan: the host's rows stay within max_rows
// (every listed device kept, the oldest gone ones deleted), rows gone for longer than the age
// are deleted, and the route pages the inventory by cursor, each page within its limit and the
// pages together the whole inventory with the whole inventory's totals.
TEST(DevicesRetention, NewSerialsEveryScanKeepTheRowsBoundedAndThePagesWhole) {
  auto server = support::TestServerFromEnv();
  ASSERT_TRUE(server) << server.error().Text();
  if (!*server) GTEST_SKIP() << "MONKEY_TEST_DB_HOST is not set";
  auto db = support::ScratchDb::Create(**server);
  ASSERT_TRUE(db) << db.error().Text();
  auto conn = dbsql::GetConn((*db)->dsn());
  ASSERT_TRUE(conn) << conn.error().Text();
  // No scanner runs in this test, so the tables are made by hand before the first save.
  ASSERT_FALSE(dbsql::EnsureDeviceTables(*conn));
  // Counts host 'h' alone, so the device added later under host 'g' does not change it.
  auto rows = [&] {
    auto rs = (*db)->Query("SELECT COUNT(*) FROM `monkey_device` WHERE `host` = 'h'");
    return rs && !rs->rows.empty() ? std::stoll(rs->rows[0][0].value_or("-1")) : -1;
  };
  // The age is in seconds, here seven days, followed by the most rows kept for one host.
  const dbsql::DeviceRetention retention{7 * 86400, 600};
  const models::MonkeyDeviceHost host{"h", "http://h:6364", 1, 0, ""};
  // Each save is given its time as an argument, so rows can age by days without any waiting.
  const std::int64_t t0 = 1'800'000'000;
  constexpr int kScans = 10;
  constexpr int kPerScan = 512;
  // The scans bring 10 * 512 = 5120 different serials. After the first there are 512 rows, below
  // the limit. The second would make 1024, so its 512 listed devices stay and just 88 gone ones
  // fit beside them, which gives 600.
  for (int scan = 0; scan < kScans; ++scan) {
    std::vector<models::MonkeyDevice> listed;
    for (int i = 0; i < kPerScan; ++i) {
      listed.push_back({"h", "s" + std::to_string(scan) + "-" + std::to_string(i), "device", "m",
                        "", "", 0, 0, 0, 0});
    }
    ASSERT_FALSE(dbsql::SaveDeviceScan(*conn, host, listed, t0 + scan, retention));
    EXPECT_LE(rows(), retention.max_rows) << "after scan " << scan;
  }
  EXPECT_EQ(rows(), retention.max_rows);
  // Not filtered by host, so it has to run before host 'g' gets its own device.
  auto live = (*db)->Query("SELECT COUNT(*) FROM `monkey_device` WHERE `state` = 'device'");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live->rows[0][0], std::to_string(kPerScan)) << "the listed devices all stay";
  const models::MonkeyDevice other{"g", "g-1", "device", "m", "", "", 0, 0, 0, 0};
  // The limit holds per host: one row for 'g' beside the 600 of 'h' makes 601. It also makes the
  // pages below span two hosts.
  ASSERT_FALSE(dbsql::SaveDeviceScan(*conn, {"g", "http://g:6364", 1, 0, ""}, {other},
                                     t0 + kScans, retention));

  // The pages of the route.
  web::SetMode(web::Mode::kRelease);
  auto engine = web::Engine::New();
  engine->GET("/api/monkey/v1/devices", api::Serve(devices::GetDevices), "devices", web::kMayBlock);
  const int port = support::StartServer(std::move(engine));
  dbsql::DSN = (*db)->dsn();
  support::Client client(port);
  const auto whole = support::ParseEnvelope(client.Get("/api/monkey/v1/devices"));
  ASSERT_EQ(whole.code, 200) << whole.raw.substr(0, 300);
  std::vector<std::string> all;
  for (const auto& h : whole.data.Find("hosts")->elements) {
    // Host and serial together name a device, and the order of the answer is kept for the
    // comparison with the pages.
    for (const auto& d : h.Find("devices")->elements) all.push_back(Text(h, "host") + "/" + Text(d, "serial"));
  }
  ASSERT_EQ(all.size(), 601u);
  EXPECT_EQ(Int(*whole.data.Find("totals"), "free") + Int(*whole.data.Find("totals"), "unusable"),
            601);
  std::vector<std::string> paged;
  std::string cursor;
  int pages = 0;
  // The first request sends an empty cursor, which starts at the beginning. Each page names the
  // next one, and an empty next_cursor ends the loop. The bound of 10 stops a cursor that never
  // runs out.
  do {
    const auto page = support::ParseEnvelope(
        client.Get("/api/monkey/v1/devices?limit=250&cursor=" + cursor));
    ASSERT_EQ(page.code, 200) << page.raw.substr(0, 300);
    EXPECT_EQ(page.data.Keys(), (std::vector<std::string>{"hosts", "totals", "next_cursor"}));
    for (const char* n : {"free", "busy", "unusable"}) {
      // The totals describe the whole inventory on each page, not the devices on that page.
      EXPECT_EQ(Int(*page.data.Find("totals"), n), Int(*whole.data.Find("totals"), n)) << n;
    }
    std::size_t here = 0;
    for (const auto& h : page.data.Find("hosts")->elements) {
      for (const auto& d : h.Find("devices")->elements) {
        paged.push_back(Text(h, "host") + "/" + Text(d, "serial"));
        ++here;
      }
    }
    EXPECT_LE(here, 250u);
    cursor.clear();
    // Percent-encodes each byte, so the cursor survives the query string whatever it contains; 'h'
    // is 0x68 and becomes %68. The cast to unsigned char keeps bytes above 127 from giving a
    // negative index into kHex.
    for (const char ch : Text(page.data, "next_cursor")) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      cursor += std::string("%") + kHex[static_cast<unsigned char>(ch) >> 4] +
                kHex[static_cast<unsigned char>(ch) & 15];
    }
    ++pages;
  } while (!cursor.empty() && pages < 10);
  // 601 devices at 250 a page are 250 + 250 + 101.
  EXPECT_EQ(pages, 3);
  // Equal vectors mean that no device is missing, repeated or out of order across the page
  // borders.
  EXPECT_EQ(paged, all);
  EXPECT_EQ(support::ParseEnvelope(client.Get("/api/monkey/v1/devices?limit=0")).msg,
            "limit error: 1 to 1000");
  EXPECT_EQ(support::ParseEnvelope(client.Get("/api/monkey/v1/devices?cursor=x")).msg,
            "cursor error");

  // Eight days on, a scan that lists nothing deletes every row gone for more than seven.
  ASSERT_FALSE(dbsql::SaveDeviceScan(*conn, host, {}, t0 + kScans + 8 * 86400, retention));
  // The newest rows were last listed at t0 + 9 and this scan runs at t0 + 10 + 691200, so even
  // they are 691201 s old, past the limit of 604800.
  EXPECT_EQ(rows(), 0);
  dbsql::DSN.clear();
  dbsql::Close(*conn);
}

// The real binary: without MONKEY_DEVICE_SCAN_SECONDS nothing scans and no device table
// appears; with it, the first scan makes the tables and the route lists the devices.
TEST(DevicesService, ScanOnlyWhenConfigured) {
  auto server = support::TestServerFromEnv();
  ASSERT_TRUE(server) << server.error().Text();
  if (!*server) GTEST_SKIP() << "MONKEY_TEST_DB_HOST is not set";
  auto db = support::ScratchDb::Create(**server);
  ASSERT_TRUE(db) << db.error().Text();
  support::FakePrograms fakes;
  fakes.AddScript("adb", "echo 'List of devices attached'; echo 'svc-1 device model:M'");
  // The fakes come first in PATH, with the old PATH after them for the ordinary tools. An entry of
  // std::nullopt marks a variable that is to be absent from the service's environment.
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", fakes.Dir() + ":" + std::getenv("PATH")},
      {"MONKEY_HTTP_MODE", "release"},
      {"MONKEY_DB_HOST", (**server).host},
      {"MONKEY_DB_PORT", std::to_string((**server).port)},
      {"MONKEY_DB_USER", (**server).user},
      {"MONKEY_DB_PASSWORD", (**server).password},
      {"MONKEY_DB_PASSWORD_FILE", std::nullopt},
      {"MONKEY_DB_NAME", (*db)->name()},
      {"MONKEY_DEVICE_SCAN_SECONDS", std::nullopt},
      {"MONKEY_RUNNER_LOCK_DIR", fakes.MakeDir("locks")},
      {"MONKEY_HOST_NAME", "svc-host"},
  };
  // Sorted here so that the comparisons do not depend on the server's order. A failed query gives
  // an empty list, which matches neither expected set.
  auto tables = [&] {
    auto rs = (*db)->Query("SHOW TABLES");
    std::vector<std::string> names;
    if (rs) {
      for (const auto& row : rs->rows) names.push_back(*row[0]);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    // Lives in its own block so that this process has ended before the second one needs the same
    // port.
    support::ServiceProcess p(MONKEY_SERVICE_BIN, {}, env);
    ASSERT_TRUE(p.WaitListening(6364)) << p.Stderr();
    // Nothing signals that a scan did not happen, so the test waits more than twice the 1 s period
    // used further down before it looks.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(fakes.CallsOf("adb").empty());
    EXPECT_EQ(tables(), (std::vector<std::string>{"base", "monkey_task"}));
    auto r = support::Client(6364).Get("/api/monkey/v1/devices");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(r->body.find(R"("hosts":[],"totals":{"free":0,)"), std::string::npos) << r->body;
    p.Stop();
  }
  env["MONKEY_DEVICE_SCAN_SECONDS"] = "1";
  support::ServiceProcess p(MONKEY_SERVICE_BIN, {}, env);
  ASSERT_TRUE(p.WaitListening(6364)) << p.Stderr();
  std::string body;
  // Polls for up to 10 s, since the service can listen before its first scan is stored. A failed
  // request keeps the previous body and is tried again.
  for (int i = 0; i < 100 && body.find("svc-1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    auto r = support::Client(6364).Get("/api/monkey/v1/devices");
    if (r) body = r->body;
  }
  // The environment above gives a host name but no public URL; the one expected here is that name
  // with the listening port.
  EXPECT_NE(body.find(R"("host":"svc-host","public_url":"http://svc-host:6364")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"({"serial":"svc-1","model":"M")"), std::string::npos) << body;
  EXPECT_EQ(tables(), (std::vector<std::string>{"base", "monkey_device", "monkey_device_host",
                                                "monkey_task"}));
  // The scans ran in the child process, so their metrics are read over HTTP and not from this
  // process's registry.
  auto metrics = support::Client(6364).Get("/metrics");
  ASSERT_TRUE(metrics) << metrics.error().Text();
  EXPECT_NE(metrics->body.find("monkey_devices{state=\"device\"} 1"), std::string::npos)
      << metrics->body;
  // The trailing space ends the metric name, so a longer name does not match. The value is left
  // open because scans go on while the test reads.
  EXPECT_NE(metrics->body.find("monkey_device_scans_total "), std::string::npos);
  EXPECT_NE(metrics->body.find("monkey_device_scan_duration_seconds_count "), std::string::npos);
  p.Stop();
}

}  // namespace
