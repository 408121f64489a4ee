// ActionRunScript: the action of the "run_script" template. It runs the script of the action item's
// "params" through bash with a limit of three hours, after an optional condition script that can find the
// computer already compliant, and reports every outcome as lines on its output. Parameters of a bash
// script become variable declarations placed ahead of the script text.
//
// Keys of "params": "run_script_text", "run_script_language" (the engine for both scripts, "bash" in any
// letter case; a script with parameters in another language is refused), "condition_script_text" (empty:
// none), "run_script_params" (objects with "name", "type" and "value"). Texts that are missing or not
// strings read as "".
//
// Threads:   Perform runs on the batch run's thread; the stop predicate is asked from it (every 100 ms
//            while a script runs) and may be flipped from any thread.
// Ownership: holds the action item, the output and the stop predicate it was made with.
// Errors:    a bad parameter is reported as one "Error" line and no script runs; an engine the script runner
//            refuses (quorvex_error kUnsupportedScriptType) and the runner's own errors leave Perform, for
//            the safe wrapper to turn into a failed result. The action never marks a failure in its result:
//            its "Error" lines do.
// Blocking:  Perform blocks while the scripts run (up to three hours each); a stop ends the running
//            script, and no script starts once the predicate is true.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

namespace qxagent {

// Perform ignores its input and returns null.
std::shared_ptr<IBatchAction> MakeActionRunScript(Json action, std::shared_ptr<IBatchOutput> output,
                                                  std::function<bool()> stop);

}  // namespace qxagent
