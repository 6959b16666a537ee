#pragma once

#include <cstdint>

#include "monkey/cli.hpp"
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

/// GET /api/monkey/v1/task/detail?task_id=N: one stored task by id.
void GetTaskDetail(web::Context& c);

/// GET /api/monkey/v1/tasks: one page of tasks, newest first, with the total and the page count.
void GetTasks(web::Context& c);

/// The number of pages for total rows in pages of page_size; 1 when one page holds everything.
std::int64_t MaxPage(std::int64_t total, std::int64_t page_size);

}  // namespace monkey
