#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/answer.hpp"
#include "crashes/block.hpp"
#include "dbsql/crash.hpp"
#include "dbsql/outbox.hpp"
#include "models/monkey_crash.hpp"
#include "models/monkey_task.hpp"
#include "platform/core/result.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/context.hpp"

namespace crashes {

/// The largest block text a report may carry.
inline constexpr std::size_t kMaxReportText = 256u * 1024u;
/// How much of the first occurrence's text is stored.
inline constexpr std::size_t kStoredText = 64u * 1024u;

/// At most `limit` bytes of s, cut at a UTF-8 character boundary.
std::string_view CutUtf8(std::string_view s, std::size_t limit);
/// s when it fits in `limit` bytes; else its head and a line that says how much was cut, the
/// two together within `limit`.
std::string CapText(std::string_view s, std::size_t limit);

/// The optional "count" field: 1 when absent; a strict decimal from 1 to 2^31-1, else fails
/// with "count error".
core::Result<std::int64_t> ReportCount(const std::optional<std::string>& field);

/// The optional "version_code" field: nullopt when absent; a strict decimal from 0, else fails
/// with "version_code error".
core::Result<std::optional<std::int64_t>> ReportVersionCode(
    const std::optional<std::string>& field);

/// POST /api/monkey/v1/task/crash: adds `count` occurrences of the posted block (fields
/// task_id, kind, device, text, count, version_code) to the task's problems; answers
/// {signature, count}, with the mapping that retraced it and "obfuscated" when its frames look
/// obfuscated and no mapping was used. A new signature or device beyond `bounds` is refused and
/// counted (`crash_reports_over_bound_total` by bound).
api::Result<api::Answer> ReportCrash(web::Context& c, api::Connection& db,
                                     dbsql::CrashBounds bounds);
/// The reports that ReportCrash refused or failed (`crash_reports_refused_total`); nothing of
/// them stored. The route counts them (api::Serve).
metrics::Counter& RefusedReports();

/// What a crash report also stores, in its transaction, when it finds a problem new for the
/// package: the outbox rows of that event, from the task, the report and its parsed block.
using NewProblemEffects =
    std::function<dbsql::OutboxRows(const models::MonkeyTask& task,
                                    const models::MonkeyTaskCrash& report, const Problem& problem)>;
/// ReportCrash with the effects' rows stored beside a new problem.
api::Result<api::Answer> ReportCrashWith(web::Context& c, api::Connection& db,
                                         dbsql::CrashBounds bounds,
                                         const NewProblemEffects& effects);

/// The most problems a page of GetTaskCrashes gives.
inline constexpr std::int64_t kProblemPageMax = 1000;

/// GET /api/monkey/v1/task/crashes?task_id=N[&limit=L][&cursor=C]: the task's problems, most
/// frequent first, each with its devices, its top frames and how many earlier tasks of the
/// package had it (the stored texts are read one by one, GetCrashText). With limit or cursor
/// the answer is one page, {"list":[...],"next_cursor":C or ""}; without, the whole array.
api::Result<api::Answer> GetTaskCrashes(web::Context& c, api::Connection& db);

/// GET /api/monkey/v1/task/crash/text?task_id=N&signature=S: the stored text of the problem's
/// first device row, {"signature","device","text"}.
api::Result<api::Answer> GetCrashText(web::Context& c, api::Connection& db);

/// GET /api/monkey/v1/crashes?package_name=P&page_index=&page_size=: one page of the package's
/// problems across its tasks, most recently seen first.
api::Result<api::Answer> GetPackageCrashes(web::Context& c, api::Connection& db);

}  // namespace crashes
