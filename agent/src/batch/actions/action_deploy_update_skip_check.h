// ActionDeployUpdateSkipCheck: the skip check of a "deploy_update" step for an operating-system update
// ("Linux" or "Mac" update type). It asks the missing-updates query for the updates the computer lacks and
// keeps, whole and in their order, the rows that name the requested package (same name, architecture,
// type "DEB" or "RPM", and a version equal under that type's order). The deploy-update action installs
// from those rows later, reading them back from its skip status.
//
// Perform ignores its input and returns one of:
//   {"status": "perform", "updates_found": [the kept rows]}
//   {"status": "skip", "description": "'NAME' is not applicable to this system. "}
//                                       when nothing is kept and "params"."scope" is exactly "Specified"
//   {"status": "skip"}                  when nothing is kept otherwise
//
// Threads:   Perform runs on the batch run's thread. The stop predicate is held, not asked: the query
//            watches the stop request itself.
// Ownership: holds the action item, the missing-updates callable and the stop predicate.
// Errors:    whatever the query raises (its time-out, stop or failure; calling an empty callable raises
//            std::bad_function_call) leaves Perform unchanged, for the skip-check wrapper to report. The
//            check writes no line and no log.
// Blocking:  as long as the query runs.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "foundation/json/json.h"

namespace qxagent {

std::shared_ptr<IBatchAction> MakeActionDeployUpdateSkipCheck(Json action,
                                                              std::function<Json()> missing_updates,
                                                              std::function<bool()> stop);

}  // namespace qxagent
