#include "crashes/report.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "controllers/general.hpp"
#include "crashes/block.hpp"
#include "crashes/problems.hpp"
#include "dbsql/crash.hpp"
#include "dbsql/db.hpp"
#include "models/http.hpp"
#include "models/monkey_crash.hpp"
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

void ReportCrash(web::Context& c) {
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
  const auto task = FindTask(c, *conn, task_id, true);
  if (!task) return;

  models::MonkeyTaskCrash report;
  report.TaskId = task_id;
  report.PackageName = task->PackageName;
  report.Signature = Signature(*problem, task->PackageName);
  report.Device = device;
  report.Kind = std::string(KindName(*kind));
  report.Process = std::string(CutUtf8(problem->process, kProcessMax));
  report.Exception = std::string(CutUtf8(problem->exception, kExceptionMax));
  report.Title = std::string(CutUtf8(problem->title, kTitleMax));
  report.Text = CapText(block->text, kStoredText);
  report.Count = *count;
  report.FirstSeen = sql::NowUnixSeconds();
  report.LastSeen = report.FirstSeen;
  const auto total = dbsql::AddCrash(*conn, report);
  if (!total) return Refuse(c, total.error().Text());

  (*kind == Kind::kAnr ? received_anr : received_crash).Add();
  Succeed(c, [&](json::Writer& w) {
    w.BeginObject().Key("signature").String(report.Signature).Key("count").Int(*total).EndObject();
  });
}

void GetTaskCrashes(web::Context& c) {
  const std::int64_t task_id = TaskId(c.Query("task_id"));
  if (task_id <= 0) return Fail(c, "task_id error");
  auto conn = dbsql::GetConn(dbsql::DSN);
  if (!conn) return Fail(c, conn.error().Text());
  const auto task = FindTask(c, *conn, task_id, false);
  if (!task) return;
  auto crashes = dbsql::ReadTaskCrashes(*conn, task_id, task->PackageName);
  if (!crashes) return Fail(c, crashes.error().Text());
  const std::string data = TaskProblemsJson(GroupProblems(std::move(*crashes)));
  Succeed(c, [&](json::Writer& w) { w.Raw(data); });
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
      w.Key("signature").String(p.Signature);
      w.Key("kind").String(p.Kind);
      w.Key("exception").String(p.Exception);
      w.Key("title").String(p.Title);
      w.Key("process").String(p.Process);
      w.Key("tasks").Int(p.Tasks);
      w.Key("count").Int(p.Count);
      w.Key("first_task_id").Int(p.FirstTaskId);
      w.Key("last_task_id").Int(p.LastTaskId);
      w.Key("first_seen").Int(p.FirstSeen);
      w.Key("last_seen").Int(p.LastSeen);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  });
}

}  // namespace crashes
