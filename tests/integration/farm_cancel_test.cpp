// A cancel that reaches a runner through the other instance of a two-instance farm: two engines
// on one database, the real reference runner started by one of them, a fake adb whose monkey
// goes on on the "device" until a kill there ends it, and the device scan of the launching host.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "dbsql/db.hpp"
#include "devices/scan.hpp"
#include "env/env.hpp"
#include "main/routes.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/mode.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/scratch_db.hpp"
#include "tests/support/task_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using support::JsonValue;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
const char* const kSerials[] = {"FARM1", "FARM2"};

// Lists FARM1 and FARM2. A monkey round prints one crash block, then leaves its process on the
// "device" (its own session, its output apart from the local adb's): the local adb waits for it,
// and only `shell pkill` (the runner's stop on the device) ends it.
std::string FakeAdb(const std::string& state) {
  return "#!/usr/bin/env python3\n"
         "import os, signal, sys, time\n"
         "state = " + std::string("'") + state + "'\n"
         "args = sys.argv[1:]\n"
         "if args[:1] == ['devices']:\n"
         "    print('List of devices attached\\nFARM1\\tdevice\\nFARM2\\tdevice')\n"
         "    sys.exit(0)\n"
         "serial, words = args[1], args[3:]\n"
         "pid_file = os.path.join(state, 'monkey-' + serial + '.pid')\n"
         "if args[2] == 'install':\n"
         "    print('Success')\n"
         "    sys.exit(0)\n"
         "if words[:1] == ['pkill']:\n"
         "    try:\n"
         "        os.kill(int(open(pid_file).read()), signal.SIGKILL)\n"
         "    except (OSError, ValueError):\n"
         "        pass\n"
         "    sys.exit(0)\n"
         "if words[:1] != ['monkey']:\n"
         "    sys.exit(2)\n"
         "print('// CRASH: com.example.farm (pid 7)\\n'\n"
         "      '// Short Msg: java.lang.IllegalStateException\\n'\n"
         "      '// Long Msg: java.lang.IllegalStateException: farm closed\\n'\n"
         "      '// java.lang.IllegalStateException: farm closed\\n'\n"
         "      '// \\tat com.example.farm.Barn.open(Barn.kt:3)\\n'\n"
         "      '// ', flush=True)\n"
         "pid = os.fork()\n"
         "if pid == 0:\n"
         "    null = os.open(os.devnull, os.O_RDWR)\n"
         "    for fd in (0, 1, 2):\n"
         "        os.dup2(null, fd)\n"
         "    os.setsid()\n"
         "    signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
         "    with open(pid_file + '.tmp', 'w') as f:\n"
         "        f.write(str(os.getpid()))\n"
         "    os.rename(pid_file + '.tmp', pid_file)\n"
         "    while True:\n"
         "        time.sleep(0.1)\n"
         "while True:\n"
         "    time.sleep(0.05)\n"
         "    if os.waitpid(pid, os.WNOHANG)[0] == pid:\n"
         "        break\n"
         "sys.exit(0)\n";
}

std::int64_t Int(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr && v->kind == JsonValue::Kind::kNumber ? std::stoll(v->text) : -999;
}

// The pid of the monkey left on the device, or 0 while there is none yet.
int DevicePid(const std::string& state, std::string_view serial) {
  std::ifstream in(state + "/monkey-" + std::string(serial) + ".pid");
  int pid = 0;
  in >> pid;
  return pid;
}

bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class FarmCancelTest : public support::ScratchDbTest {
 protected:
  void SetUp() override {
    support::ScratchDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web::SetMode(web::Mode::kRelease);
    env::InitDB(db_->dsn());
    dbsql::DSN = db_->dsn();
    state_ = fakes_.MakeDir("state");
    locks_ = fakes_.MakeDir("locks");
    // The runner takes only a lease directory of its own user's alone.
    std::filesystem::permissions(locks_, std::filesystem::perms::owner_all);
    fakes_.AddFile("adb", FakeAdb(state_), 0755);
    fakes_.AddScript("wget", "printf 'PK sample' > \"$2\"");

    // The reference runner as a host installs it: main_run.py with its package beside it.
    service::Setup setup;
    setup.dirs.runner_dir = fakes_.MakeDir("fuzzbay");
    setup.dirs.package_dir = fakes_.MakeDir("pkg") + "/";
    const std::filesystem::path source(MONKEY_SOURCE_DIR "/runner");
    std::filesystem::copy_file(source / "main_run.py",
                               setup.dirs.runner_dir + "/main_run.py");
    std::filesystem::copy(source / "monkey_runner", setup.dirs.runner_dir + "/monkey_runner",
                          std::filesystem::copy_options::recursive);

    // Host A launches and scans; host B only shares the database.
    auto a = service::BuildEngine(std::move(setup));
    env::ScanSettings scan;
    scan.period = 1s;
    scan.lock_dir = locks_;
    scan.host = "host-a";
    scan.public_url = "http://host-a.example:6364";
    scanner_ = devices::Scanner::Start(*a, scan);
    port_a_ = support::StartServer(std::move(a));
    port_b_ = support::StartServer(service::BuildEngine());
    status_url_ = std::make_unique<support::ScopedEnv>(
        "MONKEY_RUNNER_STATUS_URL",
        "http://127.0.0.1:" + std::to_string(port_a_) + "/api/monkey/v1/task/status");
  }

  void TearDown() override {
    // Whatever a failure left behind: nothing of it outlives the test.
    for (const char* serial : kSerials) {
      if (const int pid = DevicePid(state_, serial); pid > 0) kill(pid, SIGKILL);
    }
    if (task_ > 0) {
      Post(port_b_, "/api/monkey/v1/task/cancel", "task_id=" + std::to_string(task_));
      WaitUntil([&] { return Status(port_b_, task_) != "RUNNING"; }, 10s);
    }
    if (scanner_) scanner_->Stop();
    dbsql::DSN.clear();
    support::ScratchDbTest::TearDown();
  }

  static support::Envelope Post(int port, const std::string& path, const std::string& body) {
    support::Client client(port);
    return support::ParseEnvelope(client.Post(path, body, std::string(kForm)));
  }
  static support::Envelope Get(int port, const std::string& path) {
    support::Client client(port);
    return support::ParseEnvelope(client.Get(path));
  }
  static std::string Status(int port, std::int64_t id) {
    const support::Envelope e =
        Get(port, "/api/monkey/v1/task/detail?task_id=" + std::to_string(id));
    const JsonValue* status = e.data.Find("status");
    return status != nullptr ? status->text : "";
  }
  // The inventory's totals as "free/busy/unusable", as host B reads them.
  std::string Totals() {
    const support::Envelope e = Get(port_b_, "/api/monkey/v1/devices");
    const JsonValue* t = e.data.Find("totals");
    if (t == nullptr) return "";
    return std::to_string(Int(*t, "free")) + "/" + std::to_string(Int(*t, "busy")) + "/" +
           std::to_string(Int(*t, "unusable"));
  }

  support::FakePrograms fakes_;
  support::PathPrepend path_{fakes_.Dir()};
  support::ScopedEnv events_{"MONKEY_RUNNER_EVENTS", "50"};
  support::ScopedEnv lock_dir_{"MONKEY_RUNNER_LOCK_DIR", fakes_.Dir() + "/locks"};
  support::ScopedEnv report_dir_{"MONKEY_RUNNER_REPORT_DIR", fakes_.Dir() + "/reports"};
  std::unique_ptr<support::ScopedEnv> status_url_;
  std::string state_, locks_;
  std::shared_ptr<devices::Scanner> scanner_;
  int port_a_ = 0, port_b_ = 0;
  std::int64_t task_ = 0;
};

TEST_F(FarmCancelTest, ACancelThroughTheOtherHostStopsMonkeyOnBothDevices) {
  const support::Envelope created =
      Post(port_a_, "/api/monkey/v1/create_task",
           "package_name=com.example.farm&launch_activity=.Main&platform=adr&device_amount=2"
           "&run_time=600&package_url=http%3A%2F%2Fexample.com%2Ffarm.apk");
  ASSERT_EQ(created.code, 200) << created.raw;
  task_ = Int(created.data, "id");
  ASSERT_GT(task_, 0) << created.raw;

  // Monkey runs on both devices, and the farm sees them busy.
  ASSERT_TRUE(WaitUntil(
      [&] { return DevicePid(state_, "FARM1") > 0 && DevicePid(state_, "FARM2") > 0; }, 30s))
      << "monkey never ran on both devices; status " << Status(port_b_, task_);
  const int monkeys[] = {DevicePid(state_, "FARM1"), DevicePid(state_, "FARM2")};
  ASSERT_TRUE(WaitUntil([&] { return Totals() == "0/2/0"; }, 10s)) << Totals();
  EXPECT_EQ(Status(port_b_, task_), "RUNNING");

  const auto asked = std::chrono::steady_clock::now();
  const support::Envelope cancel =
      Post(port_b_, "/api/monkey/v1/task/cancel", "task_id=" + std::to_string(task_));
  ASSERT_EQ(cancel.code, 200) << cancel.raw;
  ASSERT_TRUE(WaitUntil([&] { return !Alive(monkeys[0]) && !Alive(monkeys[1]); }, 10s))
      << "monkey still runs on a device";
  const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  EXPECT_LT(stopped, 5s) << stopped.count() << " ms from the cancel to the last device stopped";
  std::printf("cancel to the last device stopped: %lld ms\n",
              static_cast<long long>(stopped.count()));

  ASSERT_TRUE(WaitUntil([&] { return Status(port_b_, task_) == "CANCELLED"; }, 15s))
      << Status(port_b_, task_);
  // Its outcome, and the crash reports of the rounds the cancel cut, are kept.
  support::Client client(port_b_);
  auto detail =
      client.Get("/api/monkey/v1/task/detail?task_id=" + std::to_string(task_) + "&outcome=1");
  ASSERT_TRUE(detail) << detail.error().Text();
  EXPECT_NE(detail->body.find(R"("outcome":{"result":"cancelled","reason":"cancelled through )"
                              R"(the service")"),
            std::string::npos)
      << detail->body;
  EXPECT_NE(detail->body.find(R"("crash_count":2)"), std::string::npos) << detail->body;
  const support::Envelope crashes =
      Get(port_b_, "/api/monkey/v1/task/crashes?task_id=" + std::to_string(task_));
  ASSERT_EQ(crashes.code, 200) << crashes.raw;
  EXPECT_NE(crashes.raw.find("farm closed"), std::string::npos) << crashes.raw;
  EXPECT_NE(crashes.raw.find(R"("count":2)"), std::string::npos) << crashes.raw;

  // The leases are free: the next scan of host A shows both devices free to host B.
  EXPECT_TRUE(WaitUntil([&] { return Totals() == "2/0/0"; }, 10s)) << Totals();
}

}  // namespace
