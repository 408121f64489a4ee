// ActionDeployPackage: the action of a "deploy_package" step, and of a "deploy_update" step whose package
// has the update type "App". Package deployment is not available on this platform: Perform logs the step,
// reports ("Error", "Unknown action type {template id}.") on its output and returns null, so the step
// counts as failed and its package item as failed (see action_chain.h).
//
// ActionDeployPackageSkipCheck: the skip check of the same steps. It gives no verdict: Perform returns
// null at once, so the step is performed as far as its dependencies allow.
//
// Both are made with everything a deployment would need (the installed-software query, the download
// manager, the stop predicate), which they hold and never use: the query is never called and the
// download manager never locked.
//
// Threads:   Perform runs on the batch run's thread.
// Ownership: each holds the action item and what it was made with; the download manager weakly.
// Errors:    Perform throws only what the output throws.
// Blocking:  Perform writes one log line and one output line.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "downloads/download_manager.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

// `action` is the action item ("id", "name", "template_id" go into the lines); `installed_software` runs the
// installed-software query; `settings` is accepted and not kept. Perform ignores its input.
std::shared_ptr<IBatchAction> MakeActionDeployPackage(Json action, std::function<Json()> installed_software,
                                                      std::weak_ptr<IDownloadManager> downloads,
                                                      std::shared_ptr<IBatchOutput> output,
                                                      std::shared_ptr<AgentSettingsManager> settings,
                                                      std::function<bool()> stop);

// Perform ignores its input, returns null and calls nothing.
std::shared_ptr<IBatchAction> MakeActionDeployPackageSkipCheck(Json action,
                                                               std::function<Json()> installed_software,
                                                               std::function<bool()> stop);

}  // namespace qxagent
