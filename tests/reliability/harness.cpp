/*
 * Runs a service process with fake wget and python3 programs, drives HTTP traffic at it, and
 * judges what it answered, stored, started and kept. Service::Start prepares a temporary directory
 * whose bin is the process's default PATH; the fakes append to logs in that directory, and the
 * checks read them back. RunLoad gives each client thread its own ClientResult and merges them
 * once the threads have joined, so recording needs no lock. Its report goes to CheckRows, which
 * compares it with the table, and the created ids to CheckRunnerOnce. RunLoadCheck and RunSoak
 * chain these steps and measure the process through /proc.
 */
#include "tests/reliability/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/sql/db.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_parse.hpp"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;
using support::JsonValue;

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kCreatePath = "/api/monkey/v1/create_task";
constexpr std::string_view kStatusPath = "/api/monkey/v1/task/status";
constexpr std::string_view kListPath = "/api/monkey/v1/tasks";
constexpr std::string_view kRecentPath = "/api/monkey/v1/task/recent";
// Sent as the limit of cursor listings and also the most records RecentProblem accepts, so the
// request and its check move together.
constexpr std::size_t kRecentPage = 20;
// Caps the texts kept, not the counting: the counters beside them go on, so a run with thousands
// of faults still reports its true totals.
constexpr std::size_t kProblemsKept = 20;
// Compared as a whole vector with a record's keys, so the order matters as much as the names; a
// missing, extra or moved key fails IsTaskObject.
const std::vector<std::string> kTaskKeys = {
    "id",          "project",  "package_url", "package_name", "launch_activity", "device_amount",
    "run_time",    "platform", "crash_count", "creator",      "status",          "create_time",
    "update_time", "is_del"};
// WAITTING, the status a new task must have, is not among these, so a first successful update
// changes the stored value. The non-ASCII entry also sends multi-byte text through UrlEncode.
const std::vector<std::string> kStatuses = {"RUNNING", "FINISHED", "运行中", "STOPPED"};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ReadText(const std::string& path) { return support::ReadFile(path); }

// Empty lines are dropped, so for the fakes' logs the number of lines is the number of entries. A
// last line without a newline is still returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string UrlEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Bytes of multi-byte text can be negative as plain char, which std::isalnum does not accept
    // and which would give a negative index into kHex after the shift.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // High four bits first, then the low four: '/' is 0x2F, so 2 and 15 give "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// values holds the raw text, for comparing with the record answered; body holds the same pairs
// percent-encoded, ready to send.
struct Form {
  std::map<std::string, std::string> values;
  std::string body;
};

// Derives every value from the client and n, so a wrong field in an answer can be traced to its
// request. Client 2 with n = 5 sends project load-2, package_name com.load.c2.n5, device_amount 1
// + 5 % 4 = 2 and run_time 11 + 5 = 16. The package name and URL differ for each pair of client
// and n.
Form MakeForm(int client, std::int64_t n) {
  Form f;
  const std::string c = std::to_string(client);
  const std::string k = std::to_string(n);
  f.values = {
      {"project", "load-" + c},
      {"package_url", "http://127.0.0.1/c" + c + "/" + k + ".apk"},
      {"package_name", "com.load.c" + c + ".n" + k},
      {"launch_activity", ".Main"},
      {"device_amount", std::to_string(1 + n % 4)},
      {"platform", "adr"},
      {"run_time", std::to_string(11 + n % 600)},
      {"creator", "client-" + c},
  };
  // std::map iterates in key order, so the body starts with creator whatever order the list above
  // has. Only the values are encoded; the keys are plain letters and underscores.
  for (const auto& [key, value] : f.values) {
    if (!f.body.empty()) f.body += '&';
    f.body += key + "=" + UrlEncode(value);
  }
  return f;
}

// Rounds up, with at least one page even for an empty table: 21 records at 10 a page give 2 + 1 =
// 3, and 0 records give 1. Testing the remainder avoids the overflow that adding size - 1 to a
// huge total could cause.
std::int64_t MaxPage(std::int64_t total, std::int64_t size) {
  if (size <= 0 || total <= 0) return 1;
  return total / size + (total % size != 0 ? 1 : 0);
}

// kDatabaseFailure is a well-formed answer that reports a failed query. It is returned only if the
// caller said the database may fail; otherwise the same answer is kBad.
enum class Verdict { kOk, kDatabaseFailure, kBad };

// The envelope of a task route's answer. `why` says what is wrong for kBad.
Verdict CheckEnvelope(const support::Response& r, bool database_may_fail, JsonValue& data,
                      std::string& why) {
  if (r.status != 200) {
    why = "HTTP status " + std::to_string(r.status);
    return Verdict::kBad;
  }
  if (r.Header("Content-Type") != std::string(kJson)) {
    why = "content type " + r.Header("Content-Type").value_or("<none>");
    return Verdict::kBad;
  }
  auto v = support::ParseJson(r.body);
  if (!v) {
    why = "not JSON: " + v.error().Text();
    return Verdict::kBad;
  }
  // This comparison has to precede the lookups below: it proves that all three keys exist, which
  // is why the results of Find are dereferenced without a null check.
  if (v->Keys() != std::vector<std::string>{"code", "msg", "data"}) {
    why = "envelope keys";
    return Verdict::kBad;
  }
  const std::string code = v->Find("code")->text;
  const JsonValue& msg = *v->Find("msg");
  // Copied out before the verdict, because the test for a failure looks at it too and callers read
  // the record from it after kOk.
  data = *v->Find("data");
  if (code == "200" && msg.IsString("success")) return Verdict::kOk;
  // The database client's own text; the route's validation texts would be the driver's fault.
  const bool client_text = code == "500" && msg.kind == JsonValue::Kind::kString &&
                           !msg.text.empty() && msg.text != "success" && msg.text != "none" &&
                           msg.text != "get formdata error" && msg.text != "task_id error" &&
                           data.kind == JsonValue::Kind::kNull;
  if (database_may_fail && client_text) return Verdict::kDatabaseFailure;
  why = "code " + code + " msg " + msg.text;
  return Verdict::kBad;
}

bool IsTaskObject(const JsonValue& v) {
  return v.kind == JsonValue::Kind::kObject && v.Keys() == kTaskKeys;
}

// Takes each value's text whatever its JSON kind, so numbers and strings can be compared directly
// with the form's values and, in CheckRows, with the text of the columns.
std::map<std::string, std::string> Fields(const JsonValue& task) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : task.members) out[k] = v.text;
  return out;
}

// One client's share of a run.
struct ClientResult {
  // Written by a single client thread and read by RunLoad after the join. requests counts every
  // Send made, including those that failed; a connection that could not be opened adds to
  // transport_errors without adding to requests.
  std::int64_t requests = 0;
  std::int64_t transport_errors = 0;
  std::int64_t bad_answers = 0;
  std::int64_t database_failures = 0;
  std::map<std::string, std::int64_t> per_route;
  std::vector<std::uint32_t> micros;
  std::vector<Timed> timeline;
  // Keyed by task id. The fields are those of the creation answer, while statuses is the set of
  // values the row may hold now: more than one after an update whose outcome is unknown.
  std::map<std::int64_t, CreatedTask> created;
  std::vector<std::string> problems;

  void Problem(std::string text) {
    if (problems.size() < kProblemsKept) problems.push_back(std::move(text));
  }
};

// What is wrong with a cursor listing's page, or nothing: its keys, records newest first and
// below the cursor sent, or exactly the ids asked for (all of them exist).
std::string RecentProblem(const JsonValue& data, const std::optional<std::int64_t>& before_id,
                          const std::set<std::int64_t>& asked) {
  if (data.kind != JsonValue::Kind::kObject ||
      data.Keys() !=
          std::vector<std::string>{"list", "next_before_id", "newest_id", "estimated_total"}) {
    return "recent page keys";
  }
  const JsonValue* list = data.Find("list");
  if (list->kind != JsonValue::Kind::kArray || list->elements.size() > kRecentPage) {
    return "recent list";
  }
  std::set<std::int64_t> got;
  // Starts at the largest value so that the first record has nothing to be compared with.
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  for (const JsonValue& t : list->elements) {
    if (!IsTaskObject(t)) return "recent record keys";
    const std::int64_t id = std::stoll(t.Find("id")->text);
    // Strict on both sides: ids 9, 7, 7 fail at the second 7, which also catches duplicates, and a
    // record equal to the cursor fails because the cursor is exclusive.
    if (id >= last || (before_id && id >= *before_id)) return "recent order";
    last = id;
    got.insert(id);
  }
  // asked is empty for the other two forms of the request, where the ids to expect are not known.
  // Order was already checked above, so comparing sets is enough here.
  if (!asked.empty() && got != asked) return "recent ids";
  const JsonValue* newest = data.Find("newest_id");
  // rbegin of the ordered set is the largest id on the page. newest_id may lie above it, since a
  // cursor page starts lower down and other clients keep creating tasks, but it may not lie below.
  // An empty page leaves nothing to compare.
  if (!got.empty() &&
      (newest->kind != JsonValue::Kind::kNumber || std::stoll(newest->text) < *got.rbegin())) {
    return "recent newest_id";
  }
  return "";
}

void RunClient(int index, const LoadOptions& options, Clock::time_point start,
               Clock::time_point deadline, const std::atomic<bool>* stop, ClientResult& out) {
  // A fixed seed per client gives each its own sequence of draws, the same from run to run; client
  // 0 gets 17 and client 1 gets 7936. Timing and answers still vary, so the requests need not
  // repeat exactly.
  std::mt19937_64 rng(static_cast<std::uint64_t>(index) * 7919 + 17);
  const Mix& mix = options.mix;
  const int total = mix.create + mix.status + mix.list + mix.root + mix.recent;
  // The mix must have a positive sum: with every weight 0 the upper bound would be -1, which is no
  // valid range for the distribution.
  std::uniform_int_distribution<int> pick(0, total - 1);
  std::vector<std::int64_t> own;  // ids this client created; only it updates them
  std::int64_t n = 0;
  std::unique_ptr<support::Client> client;
  // A steady pace: this client's share of the rate, the clients' send times spread evenly.
  const bool paced = options.rate > 0;
  // Each client sends once per clients / rate seconds. With 40 clients at 20 requests/s that is
  // one request every 2 s, and client 10 starts 2 * 10 / 40 = 0.5 s after the common start, so the
  // sends do not arrive in waves.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(paced ? options.clients / options.rate : 0));
  auto next = start + interval * index / std::max(options.clients, 1);

  while (Clock::now() < deadline && !(stop != nullptr && stop->load())) {
    if (paced) {
      // Sleeping no further than the deadline keeps a slow pace from prolonging the run. The stop
      // flag and the deadline are tested again afterwards because either may have changed during
      // the sleep.
      std::this_thread::sleep_until(std::min(next, deadline));
      const auto now = Clock::now();
      if (now >= deadline || (stop != nullptr && stop->load())) break;
      // Advances from the planned time, not from now, so a slow answer does not lower the rate:
      // the following requests go out at once until the client is back on its schedule.
      next += interval;
      // After a stall, catch up for at most a second's worth instead of a long burst.
      if (next < now - std::chrono::seconds(1)) next = now;
    }
    // One connection serves many requests. It is replaced only after a failed request or an answer
    // that announces close, both of which reset the pointer below.
    if (!client) {
      try {
        client = std::make_unique<support::Client>(options.port);
      } catch (const std::exception& e) {
        ++out.transport_errors;
        out.Problem(std::string("connect: ") + e.what());
        // Without the pause an unpaced client would spin on refused connections and flood the
        // error count while the service is down.
        SleepMs(10);
        continue;
      }
    }
    int roll = pick(rng);
    std::string route;
    // The weights lie end to end on 0..total-1, and each failed test subtracts its weight before
    // the next, so the order of the branches matters. With create 2, status 3, list 1, recent 2
    // and root 1, a roll of 6 becomes 4, then 1, then 0, which is below 2: recent.
    if (roll < mix.create) {
      route = "create";
    } else if ((roll -= mix.create) < mix.status) {
      // An update needs a task of this client. Falling back to a creation guarantees that own is
      // not empty where the target is drawn below; there size() - 1 would wrap around for an empty
      // vector.
      route = own.empty() ? "create" : "status";
    } else if ((roll -= mix.status) < mix.list) {
      route = "list";
    } else if ((roll -= mix.list) < mix.recent) {
      route = "recent";
    } else {
      route = "root";
    }

    support::Request req;
    Form form;
    std::int64_t target_id = 0;
    std::string status;
    std::int64_t page = 0;
    std::optional<std::int64_t> before_id;  // recent: the cursor sent
    std::set<std::int64_t> asked;           // recent: the ids sent (all exist: this client's)
    if (route == "create") {
      // n is increased before use, so forms start at 1. It counts creations sent, not those that
      // succeeded, and also selects the form of the recent requests below.
      form = MakeForm(index, ++n);
      req.method = "POST";
      req.target = std::string(kCreatePath);
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      req.body = form.body;
    } else if (route == "status") {
      target_id = own[std::uniform_int_distribution<std::size_t>(0, own.size() - 1)(rng)];
      status = kStatuses[std::uniform_int_distribution<std::size_t>(0, kStatuses.size() - 1)(rng)];
      req.method = "POST";
      req.target = std::string(kStatusPath);
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      req.body = "task_id=" + std::to_string(target_id) + "&status=" + UrlEncode(status);
    } else if (route == "list") {
      page = std::uniform_int_distribution<std::int64_t>(1, 3)(rng);
      req.target = std::string(kListPath) + "?page_index=" + std::to_string(page) + "&page_size=10";
    } else if (route == "recent") {
      const auto pick_own = [&] {
        return own[std::uniform_int_distribution<std::size_t>(0, own.size() - 1)(rng)];
      };
      // Rotates with the number of creations sent: n = 3 asks for the newest page, n = 4 for a
      // page below a cursor, n = 5 for given ids. Without a task of its own a client can only ask
      // for the newest page.
      const std::int64_t form_of = own.empty() ? 0 : n % 3;
      req.target = std::string(kRecentPath);
      if (form_of == 0) {
        req.target += "?limit=" + std::to_string(kRecentPage);
      } else if (form_of == 1) {
        before_id = pick_own();
        req.target +=
            "?limit=" + std::to_string(kRecentPage) + "&before_id=" + std::to_string(*before_id);
      } else {
        std::string ids;
        // Draws with repetition, so the query may name an id twice while the set keeps it once:
        // "8,8" expects a single record. At most 10 ids are sent, fewer than kRecentPage, so the
        // whole answer fits on one page.
        for (std::size_t k = 0; k < std::min<std::size_t>(own.size(), 10); ++k) {
          const std::int64_t id = pick_own();
          asked.insert(id);
          ids += (k == 0 ? "" : ",") + std::to_string(id);
        }
        req.target += "?ids=" + ids;
      }
    }

    // The clock covers only the Send. Building the request, connecting and checking the answer
    // stay out of the latency, while requests that fail are still measured.
    const auto t0 = Clock::now();
    auto r = client->Send(req);
    const auto t1 = Clock::now();
    ++out.requests;
    ++out.per_route[route];
    const auto micros = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    out.micros.push_back(micros);
    if (options.timeline) {
      out.timeline.push_back(
          {static_cast<std::uint32_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(t0 - start).count()),
           micros, route == "list", route == "recent"});
    }
    // The request is not sent again, since nothing tells whether the service carried it out.
    // Dropping the client makes the next round open a fresh connection.
    if (!r) {
      ++out.transport_errors;
      out.Problem(route + ": " + r.error().Text());
      client.reset();
      continue;
    }
    // The answer is already complete in r, so the connection can go before the answer is checked.
    if (r->Header("Connection") == std::string("close")) client.reset();

    std::string why;
    JsonValue data;
    if (route == "root") {
      if (r->status != 200 || r->body != "hello World!") {
        ++out.bad_answers;
        out.Problem("root: HTTP " + std::to_string(r->status) + " " + r->body.substr(0, 200));
      }
      continue;
    }
    const Verdict verdict = CheckEnvelope(*r, options.database_may_fail, data, why);
    if (verdict == Verdict::kDatabaseFailure) {
      ++out.database_failures;
      // A failed update may or may not have reached the row, so the new status joins the possible
      // ones instead of replacing them. A task at WAITTING whose update to STOPPED failed may
      // afterwards hold either.
      if (route == "status") out.created[target_id].statuses.insert(status);
      continue;
    }
    if (verdict == Verdict::kOk) {
      if (route == "create") {
        if (!IsTaskObject(data)) {
          why = "record keys";
        } else {
          auto fields = Fields(data);
          // Differences are collected rather than stopping at the first, so one problem text shows
          // every field that came back changed.
          for (const auto& [k, v] : form.values) {
            if (fields[k] != v) why += k + "=" + fields[k] + " (sent " + v + ") ";
          }
          if (fields["status"] != "WAITTING" || fields["crash_count"] != "0" ||
              fields["is_del"] != "0") {
            why += "initial status/crash_count/is_del ";
          }
          const std::int64_t id = std::stoll(fields["id"]);
          // Catches an id answered twice to this client. The same id given to two clients can only
          // be seen when RunLoad merges the results.
          if (id <= 0 || out.created.count(id) != 0) why += "id " + fields["id"];
          // Only a record that passed every check enters own, so later updates and id listings aim
          // at tasks whose stored state is known.
          if (why.empty()) {
            own.push_back(id);
            out.created[id] = CreatedTask{std::move(fields), {"WAITTING"}};
          }
        }
      } else if (route == "status") {
        if (!IsTaskObject(data) || data.Find("id")->text != std::to_string(target_id) ||
            !data.Find("status")->IsString(status)) {
          why = "record of task " + std::to_string(target_id);
        } else {
          // A confirmed update settles the matter: whatever earlier failed updates left open, the
          // row must now hold exactly this status. This works because no other client updates the
          // task.
          out.created[target_id].statuses = {status};
        }
      } else if (route == "recent") {
        why = RecentProblem(data, before_id, asked);
      } else {  // list
        // The conditions below run in order and stop at the first that holds: the key comparison
        // must come before anything that dereferences a lookup, list included.
        const JsonValue* list = data.Find("list");
        if (data.kind != JsonValue::Kind::kObject ||
            data.Keys() !=
                std::vector<std::string>{"page_size", "page", "max_page", "total", "list"} ||
            data.Find("page_size")->text != "10" ||
            data.Find("page")->text != std::to_string(page) ||
            list->kind != JsonValue::Kind::kArray || list->elements.size() > 10 ||
            data.Find("max_page")->text !=
                std::to_string(MaxPage(std::stoll(data.Find("total")->text), 10))) {
          why = "page";
        } else {
          for (const JsonValue& t : list->elements) {
            if (!IsTaskObject(t)) why = "listed record keys";
          }
        }
      }
    }
    if (!why.empty()) {
      ++out.bad_answers;
      out.Problem(route + ": " + why + ": " + r->body.substr(0, 300));
    }
  }
}

// The unshare options that give the service a private /home, or nullopt when the system
// allows neither a plain mount namespace nor one inside a user namespace.
const std::optional<std::vector<std::string>>& PrivateHomeOptions() {
  // Tried once per process; the initialiser of a function's static variable runs a single time
  // even with several threads, and later calls reuse the answer.
  static const std::optional<std::vector<std::string>> options =
      []() -> std::optional<std::vector<std::string>> {
    if (::access("/usr/bin/unshare", X_OK) != 0) return std::nullopt;
    // The plain mount namespace is tried first and needs privileges. The second form adds -r,
    // which maps the user to root inside a new user namespace, where mounting may be allowed
    // without them.
    for (std::vector<std::string> flags :
         {std::vector<std::string>{"-m"}, std::vector<std::string>{"-r", "-m"}}) {
      std::string cmd = "/usr/bin/unshare";
      for (const auto& f : flags) cmd += " " + f;
      // Tries the real operation, a tmpfs over /home, instead of guessing from the user id.
      // Private propagation keeps the mount out of the parent namespace, and it vanishes when the
      // trial shell ends.
      cmd += " --propagation private /bin/sh -c '/bin/mount -t tmpfs tmpfs /home' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        // The loop variable is a copy, so the options added here for the real start do not reach
        // the trial list.
        flags.insert(flags.end(), {"--propagation", "private"});
        return flags;
      }
    }
    return std::nullopt;
  }();
  return options;
}

}  // namespace

// Takes the descriptors from the entries of /proc/<pid>/fd, and the threads and resident memory
// from its status file. The readings are not one atomic snapshot.
core::Result<ProcStats> ReadProcStats(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcStats s;
  DIR* d = ::opendir((base + "/fd").c_str());
  if (d == nullptr)
    return core::Result<ProcStats>::Fail("process " + std::to_string(pid) + " gone");
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which readdir also returns; every other entry is one open descriptor.
    if (e->d_name[0] != '.') ++s.fds;
  }
  ::closedir(d);
  for (const std::string& line : Lines(ReadText(base + "/status"))) {
    // The offsets are the lengths of the labels, 8 and 6. The number conversion skips the blanks
    // after the label and stops at the unit.
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atoll(line.c_str() + 6);
  }
  // A live process has at least one thread, so a count of 0 means that no usable status was read,
  // for instance because the process ended after its fd directory was opened.
  if (s.threads == 0)
    return core::Result<ProcStats>::Fail("process " + std::to_string(pid) + " gone");
  return s;
}

namespace {
// Lets a measurement go on when the process cannot be read: the caller gets the figures it passed
// in, not an error, and has to notice a dead service separately.
ProcStats StatsOr(pid_t pid, const ProcStats& fallback) {
  auto s = ReadProcStats(pid);
  return s ? *s : fallback;
}
}  // namespace

// Scans all of /proc for processes whose parent is pid. Only direct children count, and one that
// has ended but was not yet waited for still does. An unreadable /proc gives 0, the same as no
// children.
int CountChildren(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string stat = ReadText(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may itself hold blanks or ")", so parsing starts
    // after the last one. From "812 (a) b) S 640" that leaves "S 640": the state, then the
    // parent's pid.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == pid) ++n;
  }
  ::closedir(d);
  return n;
}

int CountNamedThreads(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The kernel ends comm with a newline, hence the one added here. It also keeps at most 15
    // characters of a thread's name, so a longer name would never match.
    if (ReadText(dir + "/" + e->d_name + "/comm") == name + "\n") ++n;
  }
  ::closedir(d);
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

// Raises the soft limit to the hard one, which needs no privilege. Processes started afterwards
// inherit it, so the call has to come before Service::Start to help the service too. A failure is
// ignored.
void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

core::Error RaiseConnectionLimit(const support::TestServer& server, int limit) {
  auto db = sql::Db::Open(server.Dsn("", "charset=utf8mb4"));
  if (!db) return db.error();
  auto now = (*db)->Query("SELECT @@GLOBAL.max_connections");
  if (!now) return now.error();
  // Only raises: with 500 in force and 300 asked for, nothing is written.
  if (!now->rows.empty() && now->rows[0][0] && std::stoll(*now->rows[0][0]) >= limit) return {};
  // Applies to the whole server and is not put back here. The database user needs the right to set
  // global variables.
  auto set = (*db)->Exec("SET GLOBAL max_connections = " + std::to_string(limit));
  return set ? core::Error() : set.error();
}

// The Service is owned from its first line, so every early return destroys it, which stops a
// process already started and removes the directory. The fakes are written before the process
// starts, so its first job already finds them.
core::Result<std::unique_ptr<Service>> Service::Start(
    const std::string& bin, const Database& db,
    const std::map<std::string, std::optional<std::string>>& extra_env) {
  std::unique_ptr<Service> s(new Service());
  char tmpl[] = "/tmp/monkey-reliability-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return core::Result<std::unique_ptr<Service>>::Fail("mkdtemp");
  s->dir_ = tmpl;
  std::filesystem::create_directories(s->dir_ + "/bin");
  // The diagnostic route runs its command through bash; nothing else of the system is on PATH,
  // so a missing fake is really missing.
  std::filesystem::create_symlink("/bin/bash", s->dir_ + "/bin/bash");
  s->SetDownload(FakeMode::kInstant);
  s->SetRunner(FakeMode::kInstant);

  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", s->dir_ + "/bin"},
      {"MONKEY_HTTP_MODE", "release"},
      {"MONKEY_DB_HOST", db.server.host},
      {"MONKEY_DB_PORT", std::to_string(db.server.port)},
      {"MONKEY_DB_USER", db.server.user},
      {"MONKEY_DB_PASSWORD", db.server.password},
      {"MONKEY_DB_PASSWORD_FILE", std::nullopt},
      {"MONKEY_DB_NAME", db.name},
      {"MONKEY_DB_PARAMS", db.params},
  };
  // Applied last, so a caller can override every default above, PATH included.
  for (const auto& [k, v] : extra_env) env[k] = v;

  // In the private namespace /home is an empty tmpfs where the directories can be made without
  // touching the machine's own. The tools are named by full path because PATH holds only bash and
  // the fakes.
  const auto& ns = PrivateHomeOptions();
  if (ns) {
    s->private_home_ = true;
    std::vector<std::string> args = *ns;
    // The argument after the script becomes $0 and the rest $@, so the shell ends by running the
    // binary with -env prod. Since both unshare and the shell replace themselves by exec, the
    // service keeps the pid of the process started here, and the /proc figures describe it and not
    // a wrapper.
    args.insert(args.end(), {"/bin/sh", "-c",
                             "/bin/mount -t tmpfs -o mode=755 tmpfs /home && "
                             "/bin/mkdir -p /home/app/fuzzbay /home/tmp/pkg && exec \"$0\" \"$@\"",
                             bin, "-env", "prod"});
    s->process_ = std::make_unique<support::ServiceProcess>("/usr/bin/unshare", args, env);
  } else {
    s->process_ = std::make_unique<support::ServiceProcess>(
        bin, std::vector<std::string>{"-env", "prod"}, env);
  }
  if (!s->process_->WaitListening(kServicePort)) {
    return core::Result<std::unique_ptr<Service>>::Fail("the service did not listen: " +
                                                        s->Output());
  }
  return s;
}

Service::~Service() {
  // Stopping comes first, so the service no longer writes to the directory or starts fakes from it
  // during removal. The error_code form of remove_all keeps a file system error from throwing out
  // of the destructor.
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool Service::Running() { return process_->Pid() > 0 && process_->Wait(1) == -1; }

void Service::Stop() {
  if (process_) process_->Stop();
}

std::string Service::Output() const {
  return process_ ? process_->Stdout() + process_->Stderr() : std::string();
}

void Service::WriteProgram(const std::string& name, const std::string& text) {
  const std::string path = dir_ + "/bin/" + name;
  // Outside bin, so a half-written program is not found on PATH, yet in the same directory tree,
  // so the rename stays within one file system and replaces the old file in one step.
  const std::string tmp = dir_ + "/." + name + ".new";
  {
    // The block closes the stream before the rename. That flushes the text, and Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(tmp.c_str(), 0755);
  // A job may start the program at any moment: it sees the old file or the new one.
  std::filesystem::rename(tmp, path);
}

namespace {
// The last line of a fake's script. With kKilled the shell sends SIGKILL to its own pid, so its
// parent sees a death by signal and not an exit code; kFails exits with 3, and the remaining modes
// succeed.
std::string Ending(FakeMode mode) {
  switch (mode) {
    case FakeMode::kKilled:
      return "kill -KILL $$\n";
    case FakeMode::kFails:
      return "exit 3\n";
    default:
      return "exit 0\n";
  }
}
}  // namespace

// Takes effect for the next start of wget; a run already under way keeps its script. The log line
// is written before the ending, so runs that fail or kill themselves are counted by Downloads too.
void Service::SetDownload(FakeMode mode) {
  if (mode == FakeMode::kMissing) {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/bin/wget", ec);
    return;
  }
  WriteProgram("wget", "#!/bin/sh\necho \"$$\" >>" + support::ShellQuote(dir_ + "/downloads.log") +
                           "\n" + Ending(mode));
}

// One script serves two uses. Called with -task_id 42 it appends 42 to runner.log and ends as mode
// says. Called without an id it is a test run: it logs start, sleeps, logs end and exits 0
// whatever the mode.
void Service::SetRunner(FakeMode mode, double test_run_seconds) {
  if (mode == FakeMode::kMissing) {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/bin/python3", ec);
    return;
  }
  const std::string test_log = support::ShellQuote(dir_ + "/test_runs.log");
  WriteProgram("python3",
               "#!/bin/sh\n"
               "id=\n"
               "while [ $# -gt 0 ]; do\n"
               "  if [ \"$1\" = -task_id ]; then id=$2; fi\n"
               "  shift\n"
               "done\n"
               "if [ -z \"$id\" ]; then\n"
               "  echo start >>" +
                   test_log + "\n  /bin/sleep " + std::to_string(test_run_seconds) +
                   "\n  echo end >>" + test_log +
                   "\n  exit 0\n"
                   "fi\n"
                   "echo \"$id\" >>" +
                   support::ShellQuote(dir_ + "/runner.log") + "\n" + Ending(mode));
}

// In the order of the starts and with repeats kept, which is what lets CheckRunnerOnce notice a
// job that started twice.
std::vector<std::int64_t> Service::RunnerTaskIds() const {
  std::vector<std::int64_t> ids;
  for (const std::string& line : Lines(ReadText(dir_ + "/runner.log"))) {
    ids.push_back(std::atoll(line.c_str()));
  }
  return ids;
}

std::size_t Service::Downloads() const { return Lines(ReadText(dir_ + "/downloads.log")).size(); }

// Starts and ends of the runs without a task id. A result of {3, 2} means that one run is still
// sleeping or was cut off before its end line.
std::pair<int, int> Service::TestRuns() const {
  std::pair<int, int> runs{0, 0};
  for (const std::string& line : Lines(ReadText(dir_ + "/test_runs.log"))) {
    (line == "start" ? runs.first : runs.second)++;
  }
  return runs;
}

// Waits until descriptors, threads and children are back near idle. A timeout is not reported as
// such: the last reading is returned either way, so the caller must compare it again. Memory plays
// no part in the wait.
ProcStats Service::WaitSettled(const ProcStats& idle, int slack, int timeout_ms, int idle_threads) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ProcStats last;
  for (;;) {
    auto s = ReadProcStats(Pid());
    // The process can no longer be read: the previous reading is returned, or a default one if
    // there was none.
    if (!s) return last;
    last = *s;
    // Only threads get the extra idle_threads: with 20 at idle, slack 4 and idle_threads 10, up to
    // 34 threads pass. One remaining child keeps the wait going whatever the figures.
    if (last.fds <= idle.fds + slack && last.threads <= idle.threads + slack + idle_threads &&
        CountChildren(Pid()) == 0) {
      return last;
    }
    if (Clock::now() >= deadline) return last;
    SleepMs(50);
  }
}

namespace {
// Takes the vector by value because it sorts it. The empty case must return early, as size() - 1
// would wrap around.
Latency LatencyOf(std::vector<std::uint32_t> micros) {
  if (micros.empty()) return {};
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    // Truncates to an existing sample instead of interpolating: with 200 samples p50 is index 99
    // and p99 is index 197, from 0.99 * 199 = 197.01.
    const auto i = static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1));
    return micros[i] / 1000.0;
  };
  return {at(0.5), at(0.99), micros.back() / 1000.0};
}
}  // namespace

std::string CreationForm(int client, std::int64_t n) { return MakeForm(client, n).body; }

LoadReport RunLoad(const LoadOptions& options, const std::atomic<bool>* stop) {
  // Sized before a thread starts and not resized afterwards, so each thread can hold a reference
  // to its own element without a lock.
  std::vector<ClientResult> results(static_cast<std::size_t>(options.clients));
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::microseconds(static_cast<std::int64_t>(options.seconds * 1e6));
  {
    // The jthreads join when this block closes; nothing may read results before that. i is
    // captured by value because the loop changes it while the threads run.
    std::vector<std::jthread> threads;
    for (int i = 0; i < options.clients; ++i) {
      threads.emplace_back([&, i] {
        RunClient(i, options, start, deadline, stop, results[static_cast<std::size_t>(i)]);
      });
    }
  }
  LoadReport report;
  // The time really taken, not the time asked for: a request under way at the deadline is still
  // finished, so the rate is computed over the longer span.
  report.seconds = Millis(Clock::now() - start) / 1000;
  std::vector<std::uint32_t> micros;
  for (ClientResult& r : results) {
    report.requests += r.requests;
    report.transport_errors += r.transport_errors;
    report.bad_answers += r.bad_answers;
    report.database_failures += r.database_failures;
    for (const auto& [k, v] : r.per_route) report.per_route[k] += v;
    micros.insert(micros.end(), r.micros.begin(), r.micros.end());
    report.timeline.insert(report.timeline.end(), r.timeline.begin(), r.timeline.end());
    for (auto& [id, task] : r.created) {
      if (task.fields.empty()) continue;  // only a failed update of a task never answered
      // emplace refuses an id that is already present, which here means that two clients were both
      // told they had created it.
      if (!report.created.emplace(id, std::move(task)).second) {
        ++report.bad_answers;
        report.problems.push_back("task id " + std::to_string(id) + " answered to two clients");
      }
    }
    for (auto& p : r.problems) {
      if (report.problems.size() < kProblemsKept) report.problems.push_back(std::move(p));
    }
  }
  report.latency = LatencyOf(std::move(micros));
  // Each client's entries are in order of time but the clients' lists were appended one after
  // another. RunSoak walks the timeline with an index that only moves forward and needs this
  // order.
  std::sort(report.timeline.begin(), report.timeline.end(),
            [](const Timed& a, const Timed& b) { return a.at_ms < b.at_ms; });
  return report;
}

// Compares the creations in the report with the whole table. With exact set, rows that the report
// does not know are faults too, so the table must have been empty before the runs the report
// covers.
std::vector<std::string> CheckRows(const Database& db, const LoadReport& report, bool exact) {
  std::vector<std::string> problems;
  auto conn = sql::Db::Open(db.server.Dsn(db.name, "charset=utf8mb4"));
  if (!conn) return {"cannot open the database: " + conn.error().Text()};
  auto rows = (*conn)->Query("SELECT * FROM monkey_task");
  if (!rows) return {"cannot read monkey_task: " + rows.error().Text()};
  std::map<std::int64_t, std::map<std::string, std::string>> stored;
  const int id_col = rows->ColumnIndex("id");
  for (const sql::Row& row : rows->rows) {
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // A null column becomes the text NULL, so it shows up as a difference instead of looking
      // like an empty string.
      fields[rows->columns[i].name] = row[i].value_or("NULL");
    }
    stored[std::stoll(*row[static_cast<std::size_t>(id_col)])] = std::move(fields);
  }
  std::size_t mismatches = 0;
  auto note = [&](std::string text) {
    // Counts every mismatch but keeps the first 20 texts; with 35 of them the list ends with a
    // line giving the total of 35.
    if (++mismatches <= kProblemsKept) problems.push_back(std::move(text));
  };
  for (const auto& [id, task] : report.created) {
    const auto it = stored.find(id);
    if (it == stored.end()) {
      note("task " + std::to_string(id) + " was answered code 200 but is no row");
      continue;
    }
    for (const auto& [key, value] : task.fields) {
      // Updates change these two after the creation answer was recorded, so they cannot be
      // compared with it; both are examined on their own below.
      if (key == "status" || key == "update_time") continue;
      if (it->second[key] != value) {
        note("task " + std::to_string(id) + ": " + key + " is " + it->second[key] + ", answered " +
             value);
      }
    }
    // Passes if the row holds any status the updates may have left, which is a single one unless
    // an update ended in a database failure.
    if (task.statuses.count(it->second["status"]) == 0) {
      note("task " + std::to_string(id) + ": status is " + it->second["status"] +
           ", not what the updates left");
    }
    if (std::atoll(it->second["update_time"].c_str()) <
        std::atoll(it->second["create_time"].c_str())) {
      note("task " + std::to_string(id) + ": update_time before create_time");
    }
  }
  if (exact) {
    for (const auto& [id, fields] : stored) {
      if (report.created.count(id) == 0) {
        note("row " + std::to_string(id) + " was never answered code 200");
      }
    }
  }
  if (mismatches > kProblemsKept) {
    problems.push_back(std::to_string(mismatches) + " mismatches in all");
  }
  return problems;
}

LoadCheck RunLoadCheck(Service& service, const Database& db, const LoadOptions& options,
                       const Settle& settle) {
  LoadCheck check;
  LoadOptions warm = options;
  // A short run with at most 8 clients comes first, so the idle figures below are taken from a
  // service that has already handled requests, not from one that has just started.
  warm.clients = std::min(options.clients, 8);
  warm.seconds = 1;
  const LoadReport warm_report = RunLoad(warm);
  if (!warm_report.Clean()) {
    check.problems.push_back("warm-up: " + Describe(warm, warm_report));
    for (const auto& p : warm_report.problems) check.problems.push_back("warm-up: " + p);
  }
  // Waits at most 200 * 25 ms = 5 s for the warm-up's child processes to end; otherwise their
  // threads and descriptors would raise the baseline.
  for (int i = 0; i < 200 && CountChildren(service.Pid()) > 0; ++i) SleepMs(25);
  SleepMs(300);  // the warm-up's job threads end once their children have
  check.idle = StatsOr(service.Pid(), ProcStats{});

  check.report = RunLoad(options);
  const LoadReport& r = check.report;
  if (!r.Clean() || (!options.database_may_fail && r.database_failures != 0)) {
    check.problems.push_back("load: " + Describe(options, r));
    for (const auto& p : r.problems) check.problems.push_back(p);
  }

  // The warm-up's tasks are in the same table, so an exact comparison needs them as well. Both
  // runs send the same forms for the same client and n, but the check goes by id and so keeps them
  // apart.
  LoadReport all = r;
  for (const auto& [id, task] : warm_report.created) all.created.emplace(id, task);
  // Exact only while the database is expected to work: a creation answered with a failure may
  // still have left its row behind.
  for (auto& p : CheckRows(db, all, !options.database_may_fail)) {
    check.problems.push_back(std::move(p));
  }
  check.rows_checked = all.created.size();

  std::vector<std::int64_t> ids;
  for (const auto& [id, task] : all.created) ids.push_back(id);
  if (service.HasRunnerDir()) {
    for (auto& p : CheckRunnerOnce(service, ids)) check.problems.push_back(std::move(p));
  }

  // Comes after the runner check, which has already waited for the jobs to start, so what is
  // measured here is the service after its work.
  check.after = service.WaitSettled(check.idle, settle.slack, settle.wait_ms, settle.idle_threads);
  // Resident memory falls back more slowly than threads end; give it a few seconds.
  for (int i = 0;
       i < 100 && !kSanitized && check.after.rss_kib > check.idle.rss_kib + settle.rss_kib; ++i) {
    SleepMs(50);
    check.after = StatsOr(service.Pid(), check.after);
  }
  const auto& [idle, after] = std::tie(check.idle, check.after);
  // Repeats the limits of WaitSettled, which also returns when its time is up. Memory is left out
  // of the verdict in sanitized builds.
  if (after.fds > idle.fds + settle.slack ||
      after.threads > idle.threads + settle.slack + settle.idle_threads ||
      (!kSanitized && after.rss_kib > idle.rss_kib + settle.rss_kib)) {
    check.problems.push_back("not back near idle: descriptors " + std::to_string(idle.fds) +
                             " -> " + std::to_string(after.fds) + ", threads " +
                             std::to_string(idle.threads) + " -> " + std::to_string(after.threads) +
                             ", RSS " + std::to_string(idle.rss_kib) + " -> " +
                             std::to_string(after.rss_kib) + " KiB");
  }
  if (!service.Running()) check.problems.push_back("the service ended");
  return check;
}

// Opens all connections before sending anything, so the creations themselves overlap instead of
// being spread out by connecting. If one connection fails, the burst is given up and nothing is
// sent.
BurstReport RunBurst(int count, int port) {
  BurstReport report;
  std::vector<std::unique_ptr<support::Client>> clients;
  for (int i = 0; i < count; ++i) {
    try {
      clients.push_back(std::make_unique<support::Client>(port));
    } catch (const std::exception& e) {
      report.problems.push_back(std::string("connect: ") + e.what());
      return report;
    }
  }
  std::vector<std::int64_t> ids(static_cast<std::size_t>(count), 0);
  std::vector<std::string> faults(static_cast<std::size_t>(count));
  // Releases the posts together once all count threads have arrived, so the latch's count must
  // equal the number of threads: with one fewer, the others would wait forever.
  std::latch go(count);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        const auto k = static_cast<std::size_t>(i);
        go.arrive_and_wait();
        // Client numbers from 100000 up keep these forms apart from those of RunLoad, whose
        // clients count from 0.
        auto r = clients[k]->Post(std::string(kCreatePath), CreationForm(100000 + i, 1),
                                  "application/x-www-form-urlencoded");
        if (!r) {
          faults[k] = "creation " + std::to_string(i) + ": " + r.error().Text();
          return;
        }
        JsonValue data;
        std::string why;
        if (CheckEnvelope(*r, false, data, why) != Verdict::kOk || !IsTaskObject(data)) {
          faults[k] = "creation " + std::to_string(i) + ": " + why + " " + r->body.substr(0, 200);
          return;
        }
        ids[k] = std::stoll(data.Find("id")->text);
      });
    }
  }
  // Read after the join, in the order of the creations. An empty fault text marks a success, and
  // only then does the slot in ids hold an id that was answered.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!faults[i].empty()) {
      if (report.problems.size() < kProblemsKept) report.problems.push_back(faults[i]);
    } else {
      report.ids.push_back(ids[i]);
    }
  }
  return report;
}

std::vector<std::string> CheckRunnerOnce(const Service& service,
                                         const std::vector<std::int64_t>& ids, int timeout_ms) {
  if (!service.HasRunnerDir()) {
    return {"the runner directory could not be set up (no private mount namespace)"};
  }
  // A set, so an id passed twice is still expected to start once; ids in the log that were not
  // asked for are ignored.
  const std::set<std::int64_t> wanted(ids.begin(), ids.end());
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto started = [&] {
    std::size_t n = 0;
    for (const std::int64_t id : service.RunnerTaskIds()) n += wanted.count(id);
    return n;
  };
  while (started() < wanted.size() && Clock::now() < deadline) SleepMs(50);
  SleepMs(300);  // a second start of some job would show up by now
  // The tally is made from a fresh reading after the pause. With 4 and 5 wanted and 5, 5 in the
  // log, both are reported: 4 started 0 times, because operator[] creates a zero entry, and 5
  // started 2 times.
  std::map<std::int64_t, int> times;
  for (const std::int64_t id : service.RunnerTaskIds()) ++times[id];
  std::vector<std::string> problems;
  std::size_t faults = 0;
  for (const std::int64_t id : wanted) {
    const int t = times[id];
    if (t != 1 && ++faults <= kProblemsKept) {
      problems.push_back("runner of task " + std::to_string(id) + " started " + std::to_string(t) +
                         " times");
    }
  }
  if (faults > kProblemsKept) problems.push_back(std::to_string(faults) + " tasks in all");
  return problems;
}

// Measures the service before, during and after holding count idle connections. A connection that
// fails ends the opening, but the figures are still taken with those already open.
IdleReport RunIdle(Service& service, int count) {
  IdleReport report;
  report.connections = count;
  report.before = StatsOr(service.Pid(), ProcStats{});
  {
    std::vector<std::unique_ptr<support::Client>> conns;
    conns.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      try {
        conns.push_back(std::make_unique<support::Client>(kServicePort));
      } catch (const std::exception& e) {
        report.problems.push_back("connection " + std::to_string(i) + ": " + e.what());
        break;
      }
      // A completed connect only shows that the kernel took the connection. An answered request
      // shows that the service itself has it open, so that the figures include it.
      auto r = conns.back()->Get("/");
      if (!r || r->status != 200 || r->body != "hello World!") {
        report.problems.push_back("connection " + std::to_string(i) + ": GET / " +
                                  (r ? r->body.substr(0, 100) : r.error().Text()));
        break;
      }
    }
    SleepMs(1000);
    report.open = StatsOr(service.Pid(), ProcStats{});
  }
  // The block above has closed every connection by now, so this shows whether the service gives
  // their descriptors and threads back.
  report.after = service.WaitSettled(report.before, 2);
  return report;
}

RawConn::RawConn(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Set before connect because the receive window is offered during the handshake. A small buffer
  // makes this end a slow reader: the peer's sends stall once it is full.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so it is saved first. The destructor does not run for an object
    // whose constructor throws, so the socket has to be closed here.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(e));
  }
}

RawConn::~RawConn() { Close(); }

// Repeats until everything is handed to the kernel, since send may take only a part, and blocks
// while the peer does not read. After false, some of the bytes may already have gone out.
bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an ordinary error; the default
    // SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns at most n bytes, and fewer on a timeout, a close or an error, which the result does not
// tell apart. The timeout applies to each wait for data, so the whole call can take longer.
std::string RawConn::Receive(std::size_t n, int timeout_ms) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string RawConn::ReceiveAll(int timeout_ms) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    const std::string piece = Receive(1 << 20, 1000);
    if (piece.empty()) {
      // An empty piece may mean a quiet peer or a closed one. Readable with nothing to read means
      // the end, and the loop stops; MSG_PEEK leaves a byte that has just arrived in place for the
      // next Receive.
      pollfd p{fd_, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(fd_, &c, 1, MSG_PEEK) <= 0) break;
      continue;
    }
    out += piece;
  }
  return out;
}

void RawConn::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // end, so the peer sees an aborted connection.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so a later Close, Reset or the destructor does not close a
  // descriptor number that has since been reused.
  fd_ = -1;
}

PeakSampler::PeakSampler(pid_t pid) {
  thread_ = std::thread([this, pid] {
    while (!stop_.load()) {
      // Only this thread writes peak_, so comparing and then storing loses no update. With 5 ms
      // between readings a shorter spike can be missed, and once the process is gone the last peak
      // stays.
      if (auto s = ReadProcStats(pid); s && s->rss_kib > peak_.load()) peak_ = s->rss_kib;
      SleepMs(5);
    }
  });
}

PeakSampler::~PeakSampler() {
  stop_ = true;
  // The thread uses this object's members, so it must have ended before they are destroyed; the
  // flag lets it leave within about one more round.
  thread_.join();
}

std::string Describe(const LoadOptions& options, const LoadReport& report) {
  char line[512];
  std::snprintf(line, sizeof line,
                "clients %d, %.1f s: %lld requests, %.0f requests/s, latency p50 %.1f ms, "
                "p99 %.1f ms, max %.1f ms; transport errors %lld, undefined answers %lld, "
                "database failures %lld; %zu tasks created",
                options.clients, report.seconds, static_cast<long long>(report.requests),
                report.RequestsPerSecond(), report.latency.p50, report.latency.p99,
                report.latency.max, static_cast<long long>(report.transport_errors),
                static_cast<long long>(report.bad_answers),
                static_cast<long long>(report.database_failures), report.created.size());
  return line;
}

namespace {

// The least-squares line through (t, y); its rise over the span against the samples' scatter.
Trend FitTrend(std::string name, const std::vector<double>& t, const std::vector<double>& y,
               double floor) {
  Trend trend;
  trend.name = std::move(name);
  const std::size_t n = t.size();
  // Three points are the least that leave any scatter to measure: with two, the divisor n - 2
  // below would be 0.
  if (n < 3) return trend;
  double mt = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mt += t[i];
    my += y[i];
  }
  mt /= static_cast<double>(n);
  my /= static_cast<double>(n);
  // For t = 0, 10, 20 and y = 100, 104, 108 the means are 10 and 104, stt is 200 and sty is 80, so
  // the slope is 0.4. The line starts at 100 and grows by 0.4 * 20 = 8; with no scatter only the
  // floor decides, so 8 passes a floor of 8 but not one of 5.
  double stt = 0, sty = 0;
  for (std::size_t i = 0; i < n; ++i) {
    stt += (t[i] - mt) * (t[i] - mt);
    sty += (t[i] - mt) * (y[i] - my);
  }
  const double slope = stt > 0 ? sty / stt : 0;
  double sse = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = y[i] - (my + slope * (t[i] - mt));
    sse += e * e;
  }
  trend.first = my + slope * (t.front() - mt);
  // Uses the first and last times as the span, so the samples must be in order of time.
  trend.growth = slope * (t.back() - t.front());
  // Three times the standard deviation around the line, divided by n - 2 because the line's two
  // parameters were fitted from the same points. Noisy samples thus allow more growth, and a
  // falling line passes in any case.
  trend.noise = 3 * std::sqrt(sse / static_cast<double>(n - 2));
  trend.allowed = std::max(trend.noise, floor);
  trend.ok = trend.growth <= trend.allowed;
  return trend;
}

}  // namespace

SoakReport RunSoak(Service& service, const Database& db, const SoakOptions& options) {
  SoakReport report;
  LoadOptions load;
  load.clients = options.clients;
  load.seconds = options.minutes * 60;
  load.rate = options.rate;
  load.timeline = true;
  load.mix = options.mix;
  const pid_t pid = service.Pid();
  const auto period = std::chrono::seconds(options.sample_seconds);

  std::mutex mu;
  std::condition_variable wake;
  bool done = false;
  const auto start = Clock::now();
  std::thread sampler([&] {
    for (int k = 1;; ++k) {
      std::unique_lock lock(mu);
      // Waits for absolute times counted from the start, so the time a sample takes does not shift
      // the later ones. When done is set the wait ends at once, without a last sample.
      if (wake.wait_until(lock, start + k * period, [&] { return done; })) return;
      // Reading /proc is done without the lock, so the end of the load can be signalled meanwhile.
      lock.unlock();
      SoakSample sample;
      sample.t_s = Millis(Clock::now() - start) / 1000;
      auto stats = ReadProcStats(pid);
      if (!stats) return;
      sample.stats = *stats;
      sample.pool = CountNamedThreads(pid, "pool");
      lock.lock();
      report.samples.push_back(sample);
    }
  });
  report.load = RunLoad(load);
  {
    // Set under the lock the sampler tests it with, so the wake-up cannot fall between its test
    // and its wait.
    std::lock_guard lock(mu);
    done = true;
  }
  wake.notify_all();
  // After the join the samples belong to this thread alone, so the code below reads and changes
  // them without the lock.
  sampler.join();

  // Each sample's window: the requests sent in the period before it.
  const auto& timeline = report.load.timeline;
  std::size_t from = 0;
  for (SoakSample& sample : report.samples) {
    const double end_ms = sample.t_s * 1000;
    // With 10 s periods, a sample at 30.2 s covers requests sent from 20200 ms up to but not
    // including 30200 ms. A next sample at 40.1 s begins at 30100, so windows may overlap a
    // little; from stays at the window's beginning, and the shared requests count in both.
    const double begin_ms = end_ms - options.sample_seconds * 1000.0;
    while (from < timeline.size() && timeline[from].at_ms < begin_ms) ++from;
    std::vector<std::uint32_t> micros, listings, others, recent;
    for (std::size_t i = from; i < timeline.size() && timeline[i].at_ms < end_ms; ++i) {
      micros.push_back(timeline[i].micros);
      (timeline[i].list     ? listings
       : timeline[i].recent ? recent
                            : others)
          .push_back(timeline[i].micros);
    }
    sample.requests = static_cast<std::int64_t>(micros.size());
    sample.latency = LatencyOf(std::move(micros));
    sample.listings_p99 = LatencyOf(std::move(listings)).p99;
    sample.others_p99 = LatencyOf(std::move(others)).p99;
    sample.recent_p99 = LatencyOf(std::move(recent)).p99;
  }

  const LoadReport& r = report.load;
  if (!r.Clean() || r.database_failures != 0) {
    report.problems.push_back("load: " + Describe(load, r));
    for (const auto& p : r.problems) report.problems.push_back(p);
  }
  // Below 80 % of the pace asked, the latencies describe an overloaded service and not the chosen
  // load: with 200 requests/s asked, anything under 160 is reported.
  if (r.RequestsPerSecond() < 0.8 * options.rate) {
    report.problems.push_back("ran at " + std::to_string(r.RequestsPerSecond()) +
                              " requests/s, well below the rate asked (" +
                              std::to_string(options.rate) + "): the service is saturated");
  }

  // A negative setting selects the default of a third of the run but at most 5 minutes: 9 minutes
  // give 180 s and an hour gives 300 s.
  const double warmup_s = 60 * (options.warmup_minutes >= 0 ? options.warmup_minutes
                                                            : std::min(5.0, options.minutes / 3));
  std::vector<double> t, rss, fds, threads, pool, p99, p99_list, p99_recent;
  for (const SoakSample& s : report.samples) {
    // A skipped sample is left out of every series, so they all keep the length of t and their
    // indexes match, as FitTrend needs.
    if (s.t_s < warmup_s || s.requests == 0) continue;
    t.push_back(s.t_s);
    rss.push_back(static_cast<double>(s.stats.rss_kib) / 1024);
    fds.push_back(s.stats.fds);
    threads.push_back(s.stats.threads);
    pool.push_back(s.pool);
    p99.push_back(s.others_p99);
    p99_list.push_back(s.listings_p99);
    p99_recent.push_back(s.recent_p99);
  }
  if (t.size() < 3) {
    report.problems.push_back("only " + std::to_string(t.size()) +
                              " samples after the warm-up: too short to see a trend");
  } else {
    // Sorts a copy, because the trend needs the original in order of time. A median of 30 ms gives
    // a floor of 15 ms, while one of 6 ms gives the minimum of 5.
    std::vector<double> sorted = p99;
    std::sort(sorted.begin(), sorted.end());
    const double median_p99 = sorted[sorted.size() / 2];
    sorted = p99_recent;
    std::sort(sorted.begin(), sorted.end());
    const double median_recent = sorted[sorted.size() / 2];
    // Floors: descriptors and threads of the jobs in flight at a sample (the pool keeps the
    // last minute's peak); memory the allocator keeps in steps; for p99, half its usual figure
    // (a shared machine's scheduling). The p99 checked leaves the listings out: a listing counts
    // the table's rows, so its cost grows with every creation by design; its trend is shown only.
    // The cursor listing reads on the primary key: its p99 is checked with the same floor.
    Trend listings = FitTrend("p99_list_ms", t, p99_list, 0);
    listings.checked = false;
    // In a sanitized build the memory floor is so large that this trend cannot fail in practice,
    // though it is still reported.
    report.trends = {FitTrend("rss_mib", t, rss, kSanitized ? 1e9 : 8),
                     FitTrend("fds", t, fds, 8),
                     FitTrend("threads", t, threads, 8),
                     FitTrend("pool", t, pool, 8),
                     FitTrend("p99_others_ms", t, p99, std::max(5.0, median_p99 / 2)),
                     FitTrend("p99_recent_ms", t, p99_recent, std::max(5.0, median_recent / 2)),
                     listings};
    for (const Trend& trend : report.trends) {
      if (trend.checked && !trend.ok) {
        report.problems.push_back(trend.name + " grows: " + std::to_string(trend.first) + " + " +
                                  std::to_string(trend.growth) + " after the warm-up (allowed " +
                                  std::to_string(trend.allowed) + ")");
      }
    }
  }

  // Exact, since a soak counts every database failure as a problem; the table must hold no rows
  // from before it.
  for (auto& p : CheckRows(db, r, true)) report.problems.push_back(std::move(p));
  report.rows_checked = r.created.size();
  if (service.HasRunnerDir()) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, task] : r.created) ids.push_back(id);
    for (auto& p : CheckRunnerOnce(service, ids)) report.problems.push_back(std::move(p));
  }
  if (!service.Running()) report.problems.push_back("the service ended");
  return report;
}

// The order of the arguments below has to follow the header's columns. p50_ms and p99_ms cover all
// requests of a sample's window, the other three only their own kind.
std::string SoakCsv(const SoakReport& report) {
  std::string out =
      "t_s,rss_mib,fds,threads,pool,requests,p50_ms,p99_ms,p99_list_ms,p99_others_ms,"
      "p99_recent_ms\n";
  char line[200];
  for (const SoakSample& s : report.samples) {
    std::snprintf(line, sizeof line, "%.1f,%.1f,%d,%d,%d,%lld,%.2f,%.2f,%.2f,%.2f,%.2f\n", s.t_s,
                  static_cast<double>(s.stats.rss_kib) / 1024, s.stats.fds, s.stats.threads, s.pool,
                  static_cast<long long>(s.requests), s.latency.p50, s.latency.p99, s.listings_p99,
                  s.others_p99, s.recent_p99);
    out += line;
  }
  return out;
}

}  // namespace reliability
