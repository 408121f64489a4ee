// ActionDeployUpdate: the action of a "deploy_update" step whose package is an operating-system update
// ("Linux" or "Mac" update type). It installs at most one update: of the missing-update rows that the
// step's skip check kept (the input's "skip_status"."updates_found"), it takes the first that still names
// the requested package, has the package manager download it and then install it, and reports each
// stage as lines on its output. A row whose download or install fails lets the next matching row be
// tried.
//
// Both commands are bash scripts run through the script runner with the agent's proxy in the
// http_proxy, https_proxy, HTTP_PROXY and HTTPS_PROXY variables; each may run for four hours.
//
// A package name that may not stand on a package manager's command line (empty, beginning with '-', or
// holding a control character) runs nothing: Perform writes one "Error" line naming it and returns null.
//
// Perform returns {"ring_item_result": {"completed_status": "success", "package": P}} after an install
// that ended with exit code 0, else null. Its "Error" lines mark the step as failed.
//
// Threads:   Perform runs on the batch run's thread. The stop predicate is asked from it, before every
//            command and every 100 ms while one runs, and may be flipped from any thread.
// Ownership: holds the action item, the missing-updates callable (kept, never called: the rows come
//            from the skip status), the output, the settings and the stop predicate it was made with.
// Errors:    no package manager for the computer (quorvex_error kUnsupportedPackageManager) and a script
//            runner that cannot be made (kDataSourceEngineUnsupported) leave Perform after the lines written
//            so far, for the safe wrapper to turn into a failed result.
// Blocking:  Perform blocks while a command runs. A stop ends the running command, and once the predicate
//            is true no further command starts: Perform reports "Update deployment was terminated." and
//            returns (with the result when the install it ended still exited with code 0).
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

// `missing_updates` runs the missing-updates query; `settings` only serves the proxy environment (null:
// no proxy variables are set).
std::shared_ptr<IBatchAction> MakeActionDeployUpdate(Json action, std::function<Json()> missing_updates,
                                                     std::shared_ptr<IBatchOutput> output,
                                                     std::shared_ptr<AgentSettingsManager> settings,
                                                     std::function<bool()> stop);

}  // namespace qxagent
