// ApplyActionDecorators: wraps an action of an automation in its decorators and a safe wrapper, so that
// the step honours its skip status, is not performed again once completed, reports its package result
// (package templates only) and never lets a std::exception escape.
//
// Order of performing, outermost first:
//   "deploy_package", "deploy_update": safe wrapper, package-result decorator, action-state decorator,
//                                      skip decorator, the action
//   every other template:              safe wrapper, action-state decorator, skip decorator, the action
//
// The safe wrapper turns a std::exception into {"status": "completed", "result": "failed",
// "description": "Batch action failed. {the error's text}"} and reports no line: the batch run reports
// the description. Anything thrown that is not a std::exception passes through.
//
// Threads:   the wrapped action is performed on the batch run's thread.
// Ownership: the wrapped action keeps the action, the output and the predicate alive.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

namespace qxagent {

// `action` is the action item ("template_id" chooses the chain, "name" and "params"."packages" go into
// lines), `inner` the action made for it, `output` the step's output on which the action and the
// decorators report, and `error_reported` true once an "Error" line has passed through that output.
std::shared_ptr<IBatchAction> ApplyActionDecorators(Json action, std::shared_ptr<IBatchAction> inner,
                                                    std::shared_ptr<IBatchOutput> output,
                                                    std::function<bool()> error_reported);

}  // namespace qxagent
