// The makers over replaceable factories of the deploy actions, so that tests can reach the query
// functions that the makers hand out (the real deploy-package action and check hold theirs and never
// call them). The public factories pass the real ones.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/action_makers.h"

namespace qxagent {

struct DeployActionFactories {
  // Called as MakeActionDeployPackage.
  std::function<std::shared_ptr<IBatchAction>(Json, std::function<Json()>, std::weak_ptr<IDownloadManager>,
                                              std::shared_ptr<IBatchOutput>,
                                              std::shared_ptr<AgentSettingsManager>, std::function<bool()>)>
      deploy_package;
  // Called as MakeActionDeployPackageSkipCheck.
  std::function<std::shared_ptr<IBatchAction>(Json, std::function<Json()>, std::function<bool()>)>
      deploy_package_skip_check;
  // Called as MakeActionDeployUpdate.
  std::function<std::shared_ptr<IBatchAction>(Json, std::function<Json()>, std::shared_ptr<IBatchOutput>,
                                              std::shared_ptr<AgentSettingsManager>, std::function<bool()>)>
      deploy_update;
  // Called as MakeActionDeployUpdateSkipCheck.
  std::function<std::shared_ptr<IBatchAction>(Json, std::function<Json()>, std::function<bool()>)>
      deploy_update_skip_check;
};

// The factories of the real actions and checks.
DeployActionFactories RealDeployActionFactories();

std::shared_ptr<IBatchActionMaker> MakeInprocActionMaker(
    std::weak_ptr<IDownloadManager> downloads, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::shared_ptr<AgentSettingsManager> settings,
    std::function<bool()> stop, DeployActionFactories factories);

std::shared_ptr<IBatchActionMaker> MakeSkipCheckActionMaker(
    std::weak_ptr<IDataSourceManager> data_source_manager, std::weak_ptr<IDataSourcePool> data_source_pool,
    std::shared_ptr<AgentSettingsManager> settings, std::function<bool()> stop,
    DeployActionFactories factories);

}  // namespace qxagent
