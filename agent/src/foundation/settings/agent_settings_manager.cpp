#include "foundation/settings/agent_settings_manager.h"

#include <utility>

#include "foundation/storage/file_storage.h"

namespace qxagent {

AgentSettingsManager::AgentSettingsManager(std::shared_ptr<ConfigMgr> config,
                                           std::shared_ptr<AdvancedSettings> advanced_settings,
                                           std::shared_ptr<AppFolders> folders)
    : config_(std::move(config)),
      advanced_settings_(std::move(advanced_settings)),
      folders_(std::move(folders)) {
  LoadIds();
  LoadFirstInstall();
}

void AgentSettingsManager::LoadIds() {
  const std::filesystem::path folder = folders_->GetCfgPath();
  agent_id_ = std::make_shared<IdHolder>(folder / "agent_id.txt", true);
  org_id_ = std::make_shared<IdHolder>(folder / "org_id.txt", false);
}

void AgentSettingsManager::LoadFirstInstall() {
  first_install_ = std::make_shared<FirstInstallHolder>(folders_->GetStatesPath() / "first_install.json");
}

AgentSettingsManager::Ptr MakeAgentSettingsManager(const std::string& config_file,
                                                   const std::string& default_text) {
  auto config = MakeConfigMgr(config_file, default_text);
  auto folders = std::make_shared<AppFolders>(config);
  auto advanced_settings =
      std::make_shared<AdvancedSettings>(MakeFileStorage(AdvancedSettings::GetFilePath(folders)));
  return std::make_shared<AgentSettingsManager>(std::move(config), std::move(advanced_settings),
                                                std::move(folders));
}

}  // namespace qxagent
