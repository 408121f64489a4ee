// The decorators every action of an automation is performed through (see action_chain.h for the order):
//
// - the skip decorator honours the step's skip status (the input's "skip_status"): a step marked "skip"
//   is not performed, its reason is reported, and the input's "action_state" is returned instead;
// - the action-state decorator returns the stored result of a step already completed in an earlier
//   attempt at the same run without performing it, and marks every other result "completed" when it
//   carries no "status";
// - the package-result decorator, for package steps only, reports the step's package item result as a
//   line of level "Success" with an empty text and the item result as its data.
//
// Each decorator passes the input on unchanged and keeps no state between calls.
//
// Threads:   used on the batch run's thread.
// Ownership: each holds only what it was made with.
// Errors:    the skip and action-state decorators throw what the action throws. The package-result
//            decorator reports a failed package item for any std::exception of the action (or of its own
//            reporting) and lets the same error go on.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

namespace qxagent {

// Lines, on `output`: skip reason "previous_failed" gives ("Error", "Skipping {name} because the
// previous step has failed."); "by_dependency" gives none; any other reason gives (the skip status's
// "reason_level", or "Success" when empty; its "description") when the description is not empty. `action`
// is the action item, whose "name" the line carries.
std::shared_ptr<IBatchActionDecorator> MakeSkipActionByStatusDecorator(Json action,
                                                                       std::shared_ptr<IBatchOutput> output);

std::shared_ptr<IBatchActionDecorator> MakeActionStateProcessingDecorator();

// For a result whose "status" is "completed": reports its "ring_item_result" when that has a
// "completed_status"; otherwise reports the failed package item result of `action` when the result's
// "result" is "failed" or `error_reported` says that an "Error" line has passed through the step's output.
std::shared_ptr<IBatchActionDecorator> MakeRingItemResultProcessingDecorator(
    Json action, std::shared_ptr<IBatchOutput> output, std::function<bool()> error_reported);

}  // namespace qxagent
