// The action makers of an automation run: each turns an action item ("id", "name", "template_id",
// "params") into an IBatchAction ready to be performed, chosen by "template_id" and, for "deploy_update",
// by the update type of its package (GetActionUpdateType).
//
// - The performing maker (MakeInprocActionMaker) makes the actions that do the work and wraps each in
//   ApplyActionDecorators (action_chain.h) around an output of its own that raises the action's error
//   flag on every "Error" line.
// - The skip-check maker (MakeSkipCheckActionMaker) makes the skip checks of the same items, each wrapped
//   in WrapSkipCheckSafely (skip_check_wrapper.h). Their data-source results (installed software, rule
//   "1000"; missing updates, rule "1004") are cached in the maker: one successful query per rule serves
//   every skip check of the run.
// - MakeGenericActionMaker adapts a function.
//
//   template        update type      performing action                skip check
//   "run_script"    not read         ActionRunScript                  returns null
//   "deploy_package" not read        ActionDeployPackage              ActionDeployPackageSkipCheck
//   "deploy_update" "App"            ActionDeployPackage              ActionDeployPackageSkipCheck
//   "deploy_update" "Mac", "Linux"   ActionDeployUpdate               ActionDeployUpdateSkipCheck
//   "deploy_update" ""               logs; returns null               logs; returns {"status": "skip"}
//   "deploy_update" any other        logs; "Error" line "Unknown      returns null
//                                    update type {}."; null
//   any other or missing             logs; "Error" line "Unknown      returns null
//                                    action type {}."; null
// Comparisons are exact and case-sensitive; the rows are tried in this order. The two makers look items up
// in one table of these rows, so a new template is one row with both columns. An unknown template or
// update type never fails at making time: the action made reports it when performed.
//
// Threads:   a maker, its actions and their error flags are used on the batch run's thread only; the
//            cache of the skip-check maker is not locked.
// Ownership: a pair of makers is made for one batch instance object and lives as long as it. The query
//            functions handed to actions and skip checks refer back to their maker, so a maker must
//            outlive every action and skip check it made. Collaborators are held weakly and reached only
//            when a query runs.
// Errors:    making raises nothing; what a performed action or check raises is turned into a result by
//            its safe wrapper.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "downloads/download_manager.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

// The "update_type" of the only package of action."params"."packages"; "" when that is not an array of
// exactly one item.
std::string GetActionUpdateType(const Json& action);

// `stop` is handed to the script and deploy actions and read by their queries.
std::shared_ptr<IBatchActionMaker> MakeInprocActionMaker(
    std::weak_ptr<IDownloadManager> downloads, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::shared_ptr<AgentSettingsManager> settings,
    std::function<bool()> stop);

// `settings` is kept, not read; `stop` is handed to the deploy skip checks and read by their queries.
std::shared_ptr<IBatchActionMaker> MakeSkipCheckActionMaker(
    std::weak_ptr<IDataSourceManager> data_source_manager, std::weak_ptr<IDataSourcePool> data_source_pool,
    std::shared_ptr<AgentSettingsManager> settings, std::function<bool()> stop);

using ActionMakerFunction =
    std::function<std::shared_ptr<IBatchAction>(std::shared_ptr<IBatchOutput> output, Json action)>;

// A maker whose MakeBatchAction(action, output) returns function(output, action).
std::shared_ptr<IBatchActionMaker> MakeGenericActionMaker(ActionMakerFunction function);

}  // namespace qxagent
