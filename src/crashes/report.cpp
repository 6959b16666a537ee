#include "crashes/report.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "controllers/general.hpp"
#include "crashes/block.hpp"
#include "dbsql/crash.hpp"
#include "dbsql/db.hpp"
#include "models/http.hpp"
#include "models/monkey_task.hpp"
#include "monkey/convert.hpp"
#include "monkey/task.hpp"
#include "platform/json/writer.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/number.hpp"

namespace crashes {
namespace {

constexpr metrics::Desc kReceived{"crash_reports_total",
                                  "Crash reports stored, by kind (crash or anr)."};
// Registered at start-up, so that the figures show (as 0) before the first report.
metrics::Counter& received_crash =
    metrics::Registry::Default().GetCounter(kReceived, {{"kind", "crash"}});
metrics::Counter& received_anr =
    metrics::Registry::Default().GetCounter(kReceived, {{"kind", "anr"}});
metrics::Counter& refused = metrics::Registry::Default().GetCounter(
    {"crash_reports_refused_total", "Crash reports answered with a failure; nothing stored."});

// Column sizes of the crash table, in bytes (varchar counts characters, so bytes fit).
constexpr std::size_t kDeviceMax = 255;
constexpr std::size_t kProcessMax = 255;
constexpr std::size_t kExceptionMax = 255;
constexpr std::size_t kTitleMax = 1024;
// Frames a problem of the task view shows beside its text.
constexpr std::size_t kShownFrames = 5;

void Fail(web::Context& c, std::string msg) {
  models::Response resp = controllers::NewResponse();
  resp.Error(std::move(msg));
  c.JSON(200, models::ToJson(resp));
}

void Refuse(web::Context& c, std::string msg) {
  refused.Add();
  Fail(c, std::move(msg));
}

// The success envelope around data the caller writes.
template <class F>
void Succeed(web::Context& c, F&& data) {
  json::Writer w;
  w.BeginObject().Key("code").Int(200).Key("msg").String("success").Key("data");
  data(w);
  w.EndObject();
  c.JSON(200, w.Take());
}

class ConnGuard {
 public:
  explicit ConnGuard(dbsql::Conn& conn) : conn_(conn) {}
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard() { dbsql::Close(conn_); }

 private:
  dbsql::Conn& conn_;
};

std::int64_t TaskId(const std::optional<std::string>& field) {
  return monkey::FormInt(field ? std::string_view(*field) : std::string_view());
}

// The task, or nullopt after answering why not ("任务不存在" as the task routes say it).
std::optional<models::MonkeyTask> FindTask(web::Context& c, dbsql::Conn& conn, std::int64_t id,
                                           bool count_refusal) {
  models::MonkeyTask task;
  if (auto err = dbsql::FindTask(conn, id, task)) {
    count_refusal ? Refuse(c, err.Text()) : Fail(c, err.Text());
    return std::nullopt;
  }
  if (task.Id <= 0) {
    count_refusal ? Refuse(c, "任务不存在") : Fail(c, "任务不存在");
    return std::nullopt;
  }
  return task;
}

}  // namespace

std::string_view CutUtf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  // Back off continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string CapText(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  const std::string mark = "\n[cut here: the text had " + std::to_string(s.size()) + " bytes]\n";
  std::string out(CutUtf8(s, limit > mark.size() ? limit - mark.size() : 0));
  out += mark;
  return out;
}

core::Result<std::int64_t> ReportCount(const std::optional<std::string>& field) {
  if (!field) return std::int64_t{1};
  const auto n = text::ParseDecimal(*field);
  if (!n || *n < 1 || *n > std::numeric_limits<std::int32_t>::max()) {
    return core::Result<std::int64_t>::Fail("count error");
  }
  return *n;
}

void ReportCrash(web::Context& c) { ReportCrashWith(c, NewProblemEffects()); }

void ReportCrashWith(web::Context& c, const NewProblemEffects& effects) {
  const std::int64_t task_id = TaskId(c.PostForm("task_id"));
  if (task_id <= 0) return Refuse(c, "task_id error");
  const auto kind = KindOf(c.PostForm("kind").value_or(""));
  if (!kind) return Refuse(c, "kind error: crash or anr");
  const std::string device = c.PostForm("device").value_or("");
  if (device.empty() || device.size() > kDeviceMax) {
    return Refuse(c, "device error: 1 to 255 bytes");
  }
  const std::string text = c.PostForm("text").value_or("");
  if (text.empty() || text.size() > kMaxReportText) {
    return Refuse(c, "text error: 1 to 262144 bytes");
  }
  const auto count = ReportCount(c.PostForm("count"));
  if (!count) return Refuse(c, count.error().Text());

  // The first block of the posted kind is the one reported.
  std::optional<Block> block;
  for (auto& b : SplitBlocks(text)) {
    if (b.kind == *kind) {
      block = std::move(b);
      break;
    }
  }
  const auto problem = block ? ParseBlock(block->text) : std::nullopt;
  if (!problem) {
    return Refuse(c, *kind == Kind::kAnr ? "text error: no NOT RESPONDING block"
                                         : "text error: no CRASH block");
  }

  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return Refuse(c, conn.error().Text());
  ConnGuard guard(*conn);
  const auto task = FindTask(c, *conn, task_id, true);
  if (!task) return;

  dbsql::CrashReport report;
  report.task_id = task_id;
  report.package_name = task->PackageName;
  report.signature = Signature(*problem, task->PackageName);
  report.device = device;
  report.kind = std::string(KindName(*kind));
  report.process = std::string(CutUtf8(problem->process, kProcessMax));
  report.exception = std::string(CutUtf8(problem->exception, kExceptionMax));
  report.title = std::string(CutUtf8(problem->title, kTitleMax));
  report.text = CapText(block->text, kStoredText);
  report.count = *count;
  report.seen = sql::NowUnixSeconds();
  if (effects) report.outbox_if_new = effects(*task, report, *problem);
  const auto total = dbsql::AddCrash(*conn, report);
  if (!total) return Refuse(c, total.error().Text());

  (*kind == Kind::kAnr ? received_anr : received_crash).Add();
  Succeed(c, [&](json::Writer& w) {
    w.BeginObject().Key("signature").String(report.signature).Key("count").Int(*total).EndObject();
  });
}

void GetTaskCrashes(web::Context& c) {
  const std::int64_t task_id = TaskId(c.Query("task_id"));
  if (task_id <= 0) return Fail(c, "task_id error");
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return Fail(c, conn.error().Text());
  ConnGuard guard(*conn);
  const auto task = FindTask(c, *conn, task_id, false);
  if (!task) return;
  auto rows = dbsql::TaskCrashRows(*conn, task_id);
  if (!rows) return Fail(c, rows.error().Text());

  struct Group {
    std::vector<const dbsql::CrashDeviceRow*> devices;
    std::int64_t count = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    std::string text;
    dbsql::KnownIn known;
  };
  std::vector<Group> problems;
  for (const auto& row : *rows) {
    if (problems.empty() || problems.back().devices.front()->signature != row.signature) {
      problems.emplace_back();
      problems.back().first_seen = row.first_seen;
    }
    Group& p = problems.back();
    p.devices.push_back(&row);
    p.count += row.count;
    p.first_seen = std::min(p.first_seen, row.first_seen);
    p.last_seen = std::max(p.last_seen, row.last_seen);
  }
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Group& a, const Group& b) { return a.count > b.count; });
  for (auto& p : problems) {
    const std::string& signature = p.devices.front()->signature;
    auto text = dbsql::CrashText(*conn, task_id, signature);
    if (!text) return Fail(c, text.error().Text());
    p.text = std::move(*text);
    auto known = dbsql::EarlierTasks(*conn, task->PackageName, signature, task_id);
    if (!known) return Fail(c, known.error().Text());
    p.known = *known;
  }

  Succeed(c, [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& p : problems) {
      const auto& first = *p.devices.front();
      w.BeginObject();
      w.Key("signature").String(first.signature);
      w.Key("kind").String(first.kind);
      w.Key("exception").String(first.exception);
      w.Key("title").String(first.title);
      w.Key("process").String(first.process);
      w.Key("count").Int(p.count);
      w.Key("first_seen").Int(p.first_seen);
      w.Key("last_seen").Int(p.last_seen);
      w.Key("devices").BeginArray();
      for (const auto* d : p.devices) {
        w.BeginObject();
        w.Key("device").String(d->device);
        w.Key("count").Int(d->count);
        w.Key("first_seen").Int(d->first_seen);
        w.Key("last_seen").Int(d->last_seen);
        w.EndObject();
      }
      w.EndArray();
      w.Key("text").String(p.text);
      // The top frames, read again from the stored text, for a short view of the stack.
      w.Key("frames").BeginArray();
      if (const auto parsed = ParseBlock(p.text)) {
        for (std::size_t i = 0; i < parsed->frames.size() && i < kShownFrames; ++i) {
          w.String(parsed->frames[i]);
        }
      }
      w.EndArray();
      w.Key("known").Int(p.known.tasks);
      w.Key("known_first_task_id").Int(p.known.first_task_id);
      w.EndObject();
    }
    w.EndArray();
  });
}

void GetPackageCrashes(web::Context& c) {
  const std::string package = c.Query("package_name").value_or("");
  if (package.empty()) return Fail(c, "package_name error");
  const auto index = text::ParseDecimal(c.Query("page_index").value_or("1"));
  if (!index) return Fail(c, index.error().Text());
  const auto size = text::ParseDecimal(c.Query("page_size").value_or("10"));
  if (!size) return Fail(c, size.error().Text());
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return Fail(c, conn.error().Text());
  ConnGuard guard(*conn);

  const auto total = dbsql::CountPackageProblems(*conn, package);
  if (!total) return Fail(c, total.error().Text());
  // Paged as the task list is: offset page_size * (page_index - 1), wrapping.
  const auto offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(*size) *
                                                (static_cast<std::uint64_t>(*index) - 1));
  const auto list = dbsql::PackageProblems(*conn, package, *size, offset);
  if (!list) return Fail(c, list.error().Text());

  Succeed(c, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("page_size").Int(*size);
    w.Key("page").Int(*index);
    w.Key("max_page").Int(monkey::MaxPage(*total, *size));
    w.Key("total").Int(*total);
    w.Key("list").BeginArray();
    for (const auto& p : *list) {
      w.BeginObject();
      w.Key("signature").String(p.signature);
      w.Key("kind").String(p.kind);
      w.Key("exception").String(p.exception);
      w.Key("title").String(p.title);
      w.Key("process").String(p.process);
      w.Key("tasks").Int(p.tasks);
      w.Key("count").Int(p.count);
      w.Key("first_task_id").Int(p.first_task_id);
      w.Key("last_task_id").Int(p.last_task_id);
      w.Key("first_seen").Int(p.first_seen);
      w.Key("last_seen").Int(p.last_seen);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  });
}

}  // namespace crashes
