#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "api/answer.hpp"
#include "dbsql/outbox.hpp"
#include "models/monkey_task.hpp"
#include "monkey/cli.hpp"
#include "platform/core/result.hpp"
#include "platform/web/context.hpp"

namespace monkey {

/// POST /api/monkey/v1/create_task: stores the posted task as "WAITTING", answers with the
/// stored record, then starts its background job with the given directories.
void CreateTask(web::Context& c, const JobDirs& dirs);
/// The route's handler: CreateTask with the service's fixed directories.
void CreateTask(web::Context& c);

/// POST /api/monkey/v1/task/status: sets the status of one stored task (and its crash count
/// when the optional "crash_count" field is posted) and answers with the record as saved.
void UpdateTaskStatus(web::Context& c);

/// What a status update also stores in the transaction of its save, from the task as found and
/// as it is about to be saved: the outbox rows of the events it causes (none for most). The
/// connection is the update's own, for what an event also reads (the task's outcome).
using StatusEffects = std::function<dbsql::OutboxRows(
    dbsql::Conn& conn, const models::MonkeyTask& before, const models::MonkeyTask& after)>;
/// UpdateTaskStatus with the effects' rows saved beside the task (the plain save without any).
void UpdateTaskStatusWith(web::Context& c, const StatusEffects& effects);

/// GET /api/monkey/v1/task/detail?task_id=N: one stored task by id; with "outcome=1" also its
/// outcome as the record's last key "outcome".
api::Result<api::Answer> GetTaskDetail(web::Context& c, api::Connection& db);

/// GET /api/monkey/v1/tasks: one page of tasks, newest first, with the total and the page count.
void GetTasks(web::Context& c);

/// True for the statuses of a task that has not ended: "WAITTING" (created) and "RUNNING". Any
/// other text ends it for its runner's token and for crash reports.
inline bool TaskRuns(std::string_view status) {
  return status == "WAITTING" || status == "RUNNING";
}

/// The largest crash count that the int(11) column `crash_count` holds.
inline constexpr std::int64_t kCrashCountMax = std::numeric_limits<std::int32_t>::max();

/// The rule of the optional "crash_count" field (`value`: the posted text, nullopt when the
/// field is absent): nullopt when absent, the count when it is a strict decimal from 0 to
/// kCrashCountMax; fails with "crash_count error" otherwise.
core::Result<std::optional<std::int64_t>> ParseCrashCount(std::optional<std::string_view> value);

/// The validity rule of a task read from the creation form: package name, launch activity,
/// platform and package URL set, at least one device, a run time above 10 seconds.
bool ValidNewTask(const models::MonkeyTask& task);

}  // namespace monkey
