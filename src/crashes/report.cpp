/*
 * Takes in crash reports and answers the views over them. A report passes its form checks, then
 * the task lookup, then signing and, when it names a build, retracing, before AddCrash stores it;
 * the received counters and the run's occurrence follow only once that store has succeeded. The
 * read handlers check their query before opening a connection, then shape what the database
 * returns into JSON. Failures travel as results: ApiError for a request that can't be met,
 * db.Fault for a failed database call.
 */
#include "crashes/report.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/request.hpp"
#include "crashes/block.hpp"
#include "crashes/occurrence.hpp"
#include "crashes/problems.hpp"
#include "crashes/retraced.hpp"
#include "dbsql/crash.hpp"
#include "dbsql/db.hpp"
#include "dbsql/replay.hpp"
#include "mappings/mapping.hpp"
#include "models/http.hpp"
#include "models/monkey_crash.hpp"
#include "models/monkey_task.hpp"
#include "monkey/task.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/retrace/stack.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/number.hpp"

namespace crashes {
namespace {

// One description serves both kinds; the label tells the two counters apart, and the same holds
// for the seed and bound pairs below.
constexpr metrics::Desc kReceived{"crash_reports_total",
                                  "Crash reports stored, by kind (crash or anr)."};
// Registered at start-up, so that the figures show (as 0) before the first report.
metrics::Counter& received_crash =
    metrics::Registry::Default().GetCounter(kReceived, {{"kind", "crash"}});
metrics::Counter& received_anr =
    metrics::Registry::Default().GetCounter(kReceived, {{"kind", "anr"}});
metrics::Counter& refused = metrics::Registry::Default().GetCounter(
    {"crash_reports_refused_total", "Crash reports answered with a failure; nothing stored."});
constexpr metrics::Desc kBySeed{"crash_reports_by_seed_total",
                                "Crash reports stored, by whether they carried their run's seed."};
metrics::Counter& with_seed = metrics::Registry::Default().GetCounter(kBySeed, {{"seed", "with"}});
metrics::Counter& without_seed =
    metrics::Registry::Default().GetCounter(kBySeed, {{"seed", "without"}});
// Grows only when AddOccurrence says it stored the occurrence, so evidence of later reports that
// was not kept is left out.
metrics::Counter& evidence_bytes = metrics::Registry::Default().GetCounter(
    {"crash_evidence_bytes_total", "Bytes of device log stored beside first occurrences."});
constexpr metrics::Desc kOverBound{
    "crash_reports_over_bound_total",
    "Crash reports refused for a task's bound: too many problems, or devices of one."};
metrics::Counter& over_problems =
    metrics::Registry::Default().GetCounter(kOverBound, {{"bound", "problems"}});
metrics::Counter& over_devices =
    metrics::Registry::Default().GetCounter(kOverBound, {{"bound", "devices"}});

// Column sizes of the crash table, in bytes (varchar counts characters, so bytes fit).
constexpr std::size_t kDeviceMax = 255;
// Process, exception and title are cut to their sizes, while a device name over its size is
// refused. Occurrences are matched to rows by the device name, so it has to stay whole.
constexpr std::size_t kProcessMax = 255;
constexpr std::size_t kExceptionMax = 255;
constexpr std::size_t kTitleMax = 1024;
// The largest page of the package view.
constexpr std::int64_t kPageSizeMax = 1000;

using api::ApiError;

// The task, or why not ("任务不存在" as the task routes say it).
api::Result<models::MonkeyTask> FindTask(const api::Connection& db, dbsql::Conn& conn,
                                         std::int64_t id) {
  // A lookup that finds nothing is no database error: it shows as an Id that is not positive.
  models::MonkeyTask task;
  if (auto err = dbsql::FindTask(conn, id, task)) return db.Fault(err);
  if (task.Id <= 0) return ApiError::Of("任务不存在");
  return task;
}

// The report's place in its run, kept beside the crash row; the crash is stored either way, so
// a failure here is logged, not answered.
void StoreOccurrence(dbsql::Conn& conn, const models::MonkeyTaskCrash& report,
                     const std::optional<OccurrenceFields>& fields) {
  (fields ? with_seed : without_seed).Add();
  // Without a seed there is neither an occurrence to keep nor a replay hit to count.
  if (!fields) return;
  // Filled by position, so the values must follow the order of the struct's members; several
  // neighbours share a type, and a swap would still compile.
  dbsql::Occurrence o{report.TaskId, report.Signature,    report.Device,    fields->seed,
                      fields->round, fields->event_index, fields->throttle, fields->events,
                      fields->model, fields->sdk,         fields->evidence, 0};
  const auto stored = dbsql::AddOccurrence(conn, o);
  if (!stored) logging::Error("occurrence of task ", report.TaskId, ": ", stored.error().Text());
  if (stored && *stored) evidence_bytes.Add(static_cast<double>(o.evidence.size()));
  // A replay task's run that hit what it replays counts for its score.
  const auto replay = dbsql::FindReplay(conn, report.TaskId);
  // A failed lookup is an error, while an empty optional inside a success means that the task is
  // no replay.
  if (!replay) {
    logging::Error("replay of task ", report.TaskId, ": ", replay.error().Text());
    return;
  }
  // Another crash met during a replay is no hit, hence the signature check. Posted rounds start at
  // 1, so a 0 means that the round was left out and there is no round to credit.
  if (*replay && (*replay)->signature == report.Signature && fields->round > 0) {
    if (auto err = dbsql::AddReplayHit(conn, report.TaskId, fields->round)) logging::Error{err};
  }
}

}  // namespace

// The result is a view into s and lives no longer than s does. With "aé" (three bytes) and a limit
// of 2, s[2] is a continuation byte, so end steps back to 1, the lead byte of é, and "a" is
// returned.
std::string_view CutUtf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is in range on the first look, as s is longer than limit here.
  std::size_t end = limit;
  // Back off continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The mark is paid for out of the limit. For 300 bytes and a limit of 100 the mark takes 36 bytes,
// so at most 64 bytes of text are kept. A limit smaller than the mark leaves the mark alone, which
// is then longer than the limit.
std::string CapText(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  const std::string mark = "\n[cut here: the text had " + std::to_string(s.size()) + " bytes]\n";
  std::string out(CutUtf8(s, limit > mark.size() ? limit - mark.size() : 0));
  out += mark;
  return out;
}

// An absent field counts as one crash, but a posted one must be from 1 to 2147483647: "0" fails
// and does not fall back to 1.
core::Result<std::int64_t> ReportCount(const std::optional<std::string>& field) {
  if (!field) return std::int64_t{1};
  const auto n = text::ParseDecimal(*field);
  if (!n || *n < 1 || *n > std::numeric_limits<std::int32_t>::max()) {
    return core::Result<std::int64_t>::Fail("count error");
  }
  return *n;
}

// Keeps three outcomes apart: a failure for a bad number, a success holding nullopt when no build
// is named, and a success holding the number. 0 is a valid version code, so callers must test the
// optional and not its value.
core::Result<std::optional<std::int64_t>> ReportVersionCode(
    const std::optional<std::string>& field) {
  if (!field) return std::optional<std::int64_t>();
  const auto n = text::ParseDecimal(*field);
  if (!n || *n < 0) return core::Result<std::optional<std::int64_t>>::Fail("version_code error");
  return std::optional<std::int64_t>(*n);
}

// Lets code outside the unnamed namespace reach the counter; ReportCrashWith returns its failures
// without adding to it.
metrics::Counter& RefusedReports() { return refused; }

// An empty effects function means that no outbox rows go with the crash.
api::Result<api::Answer> ReportCrash(web::Context& c, api::Connection& db,
                                     dbsql::CrashBounds bounds) {
  return ReportCrashWith(c, db, bounds, NewProblemEffects());
}

// The form is checked in full before a connection is opened, so a malformed report costs no
// database work. Checks run in a fixed order and the first failure is the answer, which makes
// their order part of what a client sees.
api::Result<api::Answer> ReportCrashWith(web::Context& c, api::Connection& db,
                                         dbsql::CrashBounds bounds,
                                         const NewProblemEffects& effects) {
  const std::int64_t task_id = api::IntField(c.PostForm("task_id"));
  if (task_id <= 0) return ApiError::Of("task_id error");
  const auto kind = KindOf(c.PostForm("kind").value_or(""));
  if (!kind) return ApiError::Of("kind error: crash or anr");
  const std::string device = c.PostForm("device").value_or("");
  if (device.empty() || device.size() > kDeviceMax) {
    return ApiError::Of("device error: 1 to 255 bytes");
  }
  const std::string text = c.PostForm("text").value_or("");
  // The message spells the bound out, so it has to change together with kMaxReportText.
  if (text.empty() || text.size() > kMaxReportText) {
    return ApiError::Of("text error: 1 to 262144 bytes");
  }
  const auto count = ReportCount(c.PostForm("count"));
  if (!count) return ApiError::Of(count.error());
  // The lookup borrows the context and is called by name for each run field; an absent field
  // reaches ReadOccurrence as nullopt.
  const auto occurrence = ReadOccurrence([&c](std::string_view key) { return c.PostForm(key); });
  if (!occurrence) return ApiError::Of(occurrence.error());
  const auto version_code = ReportVersionCode(c.PostForm("version_code"));
  if (!version_code) return ApiError::Of(version_code.error());

  // The first block of the posted kind is the one reported.
  std::optional<Block> block;
  // A text may hold blocks of both kinds: with an ANR block ahead of a crash block and kind crash,
  // the first is skipped and the second taken.
  for (auto& b : SplitBlocks(text)) {
    if (b.kind == *kind) {
      block = std::move(b);
      break;
    }
  }
  // No block of the kind and a block that can't be parsed end alike in nullopt, and so share one
  // answer.
  auto problem = block ? ParseBlock(block->text) : std::nullopt;
  if (!problem) {
    return ApiError::Of(*kind == Kind::kAnr ? "text error: no NOT RESPONDING block"
                                            : "text error: no CRASH block");
  }

  auto conn = db.Open();
  if (!conn) return conn.error();
  const auto task = FindTask(db, **conn, task_id);
  if (!task) return task.error();
  // An ended task takes no more reports, whoever sends them: its problems are final.
  if (!monkey::TaskRuns(task->Status)) {
    return ApiError::Of("task has ended (" + task->Status +
                        "): crash reports are taken while it is WAITTING or RUNNING");
  }

  // A report that names its build is retraced with that build's mapping, if one is stored,
  // and keyed by the v2 rule; its v1 signature stays in the text so that `known` finds
  // problems stored before.
  std::optional<mappings::Found> mapping;
  std::string stored_text;
  // Taken from the block as received. It stays the key when no version code is posted, and is the
  // v1 signature noted when a build is named but has no mapping.
  std::string signature = Signature(*problem, task->PackageName);
  // Tests whether a version code was posted, not whether it is nonzero. Without one, stored_text
  // stays empty and the v1 signature is kept. With one, the key is v2 whether or not a mapping is
  // found.
  if (*version_code) {
    auto found = mappings::MappingFor(**conn, task->PackageName, **version_code);
    if (!found) return db.Fault(found.error());
    mapping = std::move(*found);
    RetraceNote note{**version_code, "", signature};
    if (mapping) {
      const std::string retraced = RetraceBlock(*mapping->mapping, block->text);
      // If the retraced text no longer parses, the problem read from the received block stays in
      // use for the signatures and the columns, while the retraced text is still stored.
      if (auto again = ParseBlock(retraced)) problem = std::move(again);
      note.sha256 = mapping->sha256;
      // Worked out again, since retracing may have replaced the problem and with it the names that
      // the signature is built from.
      note.signature_v1 = Signature(*problem, task->PackageName);
      // Both texts are stored, so that the text route can show the retraced block and still give
      // the received one.
      stored_text = StoredRetraced(retraced, block->text, note);
    } else {
      stored_text = StoredRetraced(block->text, "", note);
    }
    // Has to come after the retracing above, so that the key is built from the retraced problem
    // when there is one.
    signature = SignatureV2(*problem, task->PackageName);
  }
  const bool obfuscated = !mapping && retrace::LooksObfuscated(block->text);

  models::MonkeyTaskCrash report;
  report.TaskId = task_id;
  report.PackageName = task->PackageName;
  report.Signature = std::move(signature);
  report.Device = device;
  report.Kind = std::string(KindName(*kind));
  report.Process = std::string(CutUtf8(problem->process, kProcessMax));
  report.Exception = std::string(CutUtf8(problem->exception, kExceptionMax));
  report.Title = std::string(CutUtf8(problem->title, kTitleMax));
  // An empty stored_text means that no build was named, and the plain block is stored. The cap
  // comes last, because the note and the second text add to the length.
  report.Text = CapText(stored_text.empty() ? block->text : stored_text, kStoredText);
  report.Count = *count;
  // Read once, so that this report's first and last times are equal.
  report.FirstSeen = sql::NowUnixSeconds();
  report.LastSeen = report.FirstSeen;
  // Called once the report is complete, as it may read any of its fields, and before AddCrash,
  // which takes the rows together with the crash. That the report will be refused for a bound is
  // not known yet at this point.
  const dbsql::OutboxRows outbox =
      effects ? effects(*task, report, *problem) : dbsql::OutboxRows();
  const auto total = dbsql::AddCrash(**conn, report, bounds, outbox);
  if (!total) return db.Fault(total.error());
  using Refused = dbsql::AddedCrash::Refused;
  // A bound is no database error: AddCrash succeeds and names the reason. Both refusals return
  // before the received counters and StoreOccurrence are reached.
  if (total->refused == Refused::kProblems) {
    over_problems.Add();
    return ApiError::Of("too many problems: a task keeps at most " +
                        std::to_string(bounds.max_problems) + " distinct signatures");
  }
  if (total->refused == Refused::kDevices) {
    over_devices.Add();
    return ApiError::Of("too many devices: a problem of a task keeps at most " +
                        std::to_string(bounds.max_devices) + " devices");
  }

  (*kind == Kind::kAnr ? received_anr : received_crash).Add();
  // Runs after the crash itself is stored; its failures reach the log and leave the answer
  // unchanged.
  StoreOccurrence(**conn, report, *occurrence);
  json::Writer w;
  // The count is the one AddCrash gives back, not the one posted.
  w.BeginObject().Key("signature").String(report.Signature).Key("count").Int(total->count);
  if (mapping) {
    w.Key("mapping").BeginObject();
    w.Key("version_code").Int(mapping->version_code).Key("sha256").String(mapping->sha256);
    w.EndObject();
  }
  if (obfuscated) w.Key("obfuscated").Bool(true);
  w.EndObject();
  return api::Answer{w.Take()};
}

// Reads the task's rows, joins in the runs behind them, adds what is known under older signatures
// and hands it all to GroupProblems. The whole task is grouped even when a single page is asked
// for, since the order by count exists only after the sums are made.
api::Result<api::Answer> GetTaskCrashes(web::Context& c, api::Connection& db) {
  const std::int64_t task_id = api::IntField(c.Query("task_id"));
  if (task_id <= 0) return ApiError::Of("task_id error");
  const auto limit = api::ReadLimit(c.Query("limit"), kProblemPageMax);
  if (!limit) return ApiError::Of(limit.error());
  const auto cursor = c.Query("cursor");
  auto conn = db.Open();
  if (!conn) return conn.error();
  const auto task = FindTask(db, **conn, task_id);
  if (!task) return task.error();
  auto crashes = dbsql::ReadTaskCrashes(**conn, task_id, task->PackageName);
  if (!crashes) return db.Fault(crashes.error());
  // The runs behind the problems: one read each for the task's occurrences and replays.
  ProblemRuns runs;
  // A task without crash rows has no problems to attach runs to, so both reads are skipped.
  if (!crashes->rows.empty()) {
    auto occurrences = dbsql::TaskOccurrences(**conn, task_id);
    if (!occurrences) return db.Fault(occurrences.error());
    auto replays = dbsql::TaskReplays(**conn, task_id);
    if (!replays) return db.Fault(replays.error());
    runs = {std::move(*occurrences), std::move(*replays)};
  }
  // A problem keyed by v2 is also known by the v1 signature its text keeps.
  for (const auto& [signature, text] : crashes->first_texts) {
    const auto stored = ParseRetraced(text);
    // A text without a note names no other signature. When the noted one equals the key, its tasks
    // are already in known, and adding them would count them twice.
    if (!stored.note || stored.note->signature_v1 == signature) continue;
    auto older =
        dbsql::EarlierTasksOf(**conn, task->PackageName, stored.note->signature_v1, task_id);
    if (!older) return db.Fault(older.error());
    if (older->Tasks == 0) continue;
    // Creates an entry of zeros when the signature has none, which is why an empty older result is
    // skipped first. Zero tasks means that no first task is known yet, so the older one is taken;
    // std::min would keep the 0. With 2 tasks from 17 on and 3 older ones from 9 on, the result is
    // 5 from 9 on.
    auto& known = crashes->known[signature];
    known.FirstTaskId =
        known.Tasks == 0 ? older->FirstTaskId : std::min(known.FirstTaskId, older->FirstTaskId);
    known.Tasks += older->Tasks;
  }
  auto problems = GroupProblems(std::move(*crashes), std::move(runs));
  // Tests whether a limit was given at all. With neither limit nor cursor the answer is the bare
  // array; either one switches to the object with "list" and "next_cursor".
  if (!*limit && !cursor) return api::Answer{TaskProblemsJson(problems)};

  ProblemPage page;
  // A cursor without a limit gets pages of kProblemPageMax, and a limit without a cursor starts at
  // the front.
  if (!PageProblems(std::move(problems), cursor.value_or(""),
                    static_cast<std::size_t>(limit->value_or(kProblemPageMax)), page)) {
    return ApiError::Of("cursor error");
  }
  json::Writer next;
  // Written through the JSON writer because the cursor contains a signature, which has to be
  // quoted and escaped before it is joined into the text below.
  next.String(page.next);
  return api::Answer{"{\"list\":" + TaskProblemsJson(page.problems) +
                     ",\"next_cursor\":" + next.Take() + "}"};
}

// Gives one problem's whole text, which the task view leaves out, together with the device it came
// from.
api::Result<api::Answer> GetCrashText(web::Context& c, api::Connection& db) {
  const std::int64_t task_id = api::IntField(c.Query("task_id"));
  if (task_id <= 0) return ApiError::Of("task_id error");
  const std::string signature = c.Query("signature").value_or("");
  if (signature.empty()) return ApiError::Of("signature error");
  auto conn = db.Open();
  if (!conn) return conn.error();
  const auto text = dbsql::ReadProblemText(**conn, task_id, signature);
  if (!text) return db.Fault(text.error());
  // The outer result tells a failed read from a good one, the inner optional whether the problem
  // exists.
  if (!*text) return ApiError::Of("no such problem");
  json::Writer w;
  w.BeginObject().Key("signature").String(signature).Key("device").String((*text)->device);
  const auto shown = ShowStored((*text)->text);
  w.Key("text").String(shown.text);
  // The received text is added only when a mapping changed what "text" shows.
  if (shown.mapping) {
    w.Key("raw_text").String(shown.raw_text);
    w.Key("mapping").BeginObject();
    w.Key("version_code").Int(shown.mapping->first).Key("sha256").String(shown.mapping->second);
    w.EndObject();
  }
  if (shown.obfuscated) w.Key("obfuscated").Bool(true);
  w.EndObject();
  return api::Answer{w.Take()};
}

// Lists a package's problems across its tasks, one page at a time, and marks those that a replay
// failed to reproduce.
api::Result<api::Answer> GetPackageCrashes(web::Context& c, api::Connection& db) {
  const std::string package = c.Query("package_name").value_or("");
  if (package.empty()) return ApiError::Of("package_name error");
  const auto paging = api::ReadPaging(c.Query("page_index"), c.Query("page_size"));
  if (!paging) return ApiError::Of(paging.error());
  // Unlike the task list, no page size reads every row.
  if (paging->size < 1 || paging->size > kPageSizeMax) {
    return ApiError::Of("page_size error: 1 to " + std::to_string(kPageSizeMax));
  }
  auto conn = db.Open();
  if (!conn) return conn.error();

  const auto total = dbsql::CountPackageProblems(**conn, package);
  if (!total) return db.Fault(total.error());
  // Paged as the task list is, but an offset below 0 is 0 (page 0 or -2 is page 1).
  const auto list = dbsql::PackageProblems(
      **conn, package, paging->size,
      std::max<std::int64_t>(0, models::PageOffset(paging->index, paging->size)));
  if (!list) return db.Fault(list.error());
  // Read once for the whole package and searched for each listed problem, which saves a query per
  // row.
  const auto flaky = dbsql::FlakySignatures(**conn, package);
  if (!flaky) return db.Fault(flaky.error());

  json::Writer w;
  w.BeginObject();
  w.Key("page_size").Int(paging->size);
  // The index goes out as it was read, even where the offset was raised to 0.
  w.Key("page").Int(paging->index);
  w.Key("max_page").Int(models::MaxPage(*total, paging->size));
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
    // The key is left out when the problem is not flaky, so clients must take its absence as
    // false.
    if (std::find(flaky->begin(), flaky->end(), p.Signature) != flaky->end()) {
      w.Key("flaky").Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return api::Answer{w.Take()};
}

}  // namespace crashes
