#pragma once

#include "monkey/cli.hpp"
#include "platform/web/context.hpp"

namespace replay {

/// GET /api/monkey/v1/task/crash/evidence?task_id=&signature=&device=: one occurrence's place
/// in its run and the device log stored with it.
void GetEvidence(web::Context& c);

/// POST /api/monkey/v1/task/replay (task_id, signature, optional device, runs, creator): a new
/// task made as create_task makes one, recorded as the replay of the problem's seeded
/// occurrence, its job started with `dirs`; answers the replay's record.
void CreateReplay(web::Context& c, const monkey::JobDirs& dirs);

/// GET /api/monkey/v1/task/replay?task_id=R: the record of replay task R.
void GetReplay(web::Context& c);

/// POST /api/monkey/v1/task/replay/plan (task_id): what the task's runner replays; data null
/// for a task that replays nothing.
void ReplayPlan(web::Context& c);

/// POST /api/monkey/v1/task/replay/outcome (task_id, state waiting|done|failed, runs, note):
/// the replay's runner says it waits for a device, or how the replay ended.
void ReplayOutcome(web::Context& c);

/// POST /api/monkey/v1/task/activities (task_id, device, activities, optional declared): the
/// activities one device of the task reached, one per line, and those the package declares.
void PostActivities(web::Context& c);

/// GET /api/monkey/v1/task/activities?task_id=N: what the task reached (see WriteActivities).
void GetActivities(web::Context& c);

}  // namespace replay
