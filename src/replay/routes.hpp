#pragma once

#include "api/answer.hpp"
#include "monkey/cli.hpp"
#include "platform/web/context.hpp"

namespace replay {

/// GET /api/monkey/v1/task/crash/evidence?task_id=&signature=&device=: one occurrence's place
/// in its run and the device log stored with it.
api::Result<api::Answer> GetEvidence(web::Context& c, api::Connection& db);

/// POST /api/monkey/v1/task/replay (task_id, signature, optional device, runs, creator): a new
/// task made as create_task makes one, recorded as the replay of the problem's seeded
/// occurrence, its job started with `dirs`; answers the replay's record.
api::Result<api::Answer> CreateReplay(web::Context& c, api::Connection& db,
                                      const monkey::JobDirs& dirs);

/// GET /api/monkey/v1/task/replay?task_id=R: the record of replay task R.
api::Result<api::Answer> GetReplay(web::Context& c, api::Connection& db);

/// POST /api/monkey/v1/task/replay/plan (task_id): what the task's runner replays; data null
/// for a task that replays nothing.
api::Result<api::Answer> ReplayPlan(web::Context& c, api::Connection& db);

/// POST /api/monkey/v1/task/replay/outcome (task_id, state waiting|done|failed, runs, note):
/// the replay's runner says it waits for a device, or how the replay ended.
api::Result<api::Answer> ReplayOutcome(web::Context& c, api::Connection& db);

/// POST /api/monkey/v1/task/activities (task_id, device, activities, optional declared): the
/// activities one device of the task reached, one per line, and those the package declares.
api::Result<api::Answer> PostActivities(web::Context& c, api::Connection& db);

/// GET /api/monkey/v1/task/activities?task_id=N: what the task reached (see WriteActivities).
api::Result<api::Answer> GetActivities(web::Context& c, api::Connection& db);

}  // namespace replay
