/*
 * Builds the object that hands out the agent's settings, and the chain of parts it rests on. Both
 * factory functions go through MakeSettings and differ only in the Identity they pass, which
 * decides whether the manager's constructor ties the id and first-install holders to files or
 * leaves them without any.
 */
#include "foundation/settings/agent_settings_manager.h"

#include <utility>

#include "foundation/storage/file_storage.h"

namespace qxagent {

AgentSettingsManager::AgentSettingsManager(std::shared_ptr<ConfigMgr> config,
                                           std::shared_ptr<AdvancedSettings> advanced_settings,
                                           std::shared_ptr<AppFolders> folders)
    : AgentSettingsManager(std::move(config), std::move(advanced_settings), std::move(folders),
                           Identity::kLoad) {}

AgentSettingsManager::AgentSettingsManager(std::shared_ptr<ConfigMgr> config,
                                           std::shared_ptr<AdvancedSettings> advanced_settings,
                                           std::shared_ptr<AppFolders> folders, Identity identity)
    : config_(std::move(config)),
      advanced_settings_(std::move(advanced_settings)),
      folders_(std::move(folders)) {
  if (identity == Identity::kLoad) {
    // The ids come first: when loading them raises, LoadFirstInstall has not run and no
    // first-install time has been recorded.
    LoadIds();
    LoadFirstInstall();
    return;
  }
  // Holders are made here as well, so the accessors do not return null pointers. The empty path
  // makes FirstInstallHolder skip its load and every save; a time set later stays in memory only.
  agent_id_ = std::make_shared<IdHolder>();
  org_id_ = std::make_shared<IdHolder>();
  first_install_ = std::make_shared<FirstInstallHolder>(std::filesystem::path());
}

void AgentSettingsManager::LoadIds() {
  const std::filesystem::path folder = folders_->GetCfgPath();
  // The flag lets a missing agent id be made, while a missing organisation id is an error. The
  // agent id may thus already be on disk when the next line raises.
  agent_id_ = std::make_shared<IdHolder>(folder / "agent_id.txt", true);
  org_id_ = std::make_shared<IdHolder>(folder / "org_id.txt", false);
}

void AgentSettingsManager::LoadFirstInstall() {
  // When the file is missing, the holder writes the current time and reads it back, so later
  // starts find the time of the first one.
  first_install_ = std::make_shared<FirstInstallHolder>(folders_->GetStatesPath() / "first_install.json");
}

namespace {

AgentSettingsManager::Ptr MakeSettings(const std::string& config_file, const std::string& default_text,
                                       AgentSettingsManager::Identity identity) {
  // Each step needs the one before: the folders come from the configuration, and the storage path
  // from the folders. `config` and `folders` are passed as copies until the last call, which alone
  // may move them.
  auto config = MakeConfigMgr(config_file, default_text);
  auto folders = std::make_shared<AppFolders>(config);
  auto advanced_settings =
      std::make_shared<AdvancedSettings>(MakeFileStorage(AdvancedSettings::GetFilePath(folders)));
  return std::make_shared<AgentSettingsManager>(std::move(config), std::move(advanced_settings),
                                                std::move(folders), identity);
}

}  // namespace

AgentSettingsManager::Ptr MakeAgentSettingsManager(const std::string& config_file,
                                                   const std::string& default_text) {
  return MakeSettings(config_file, default_text, AgentSettingsManager::Identity::kLoad);
}

AgentSettingsManager::Ptr MakeAgentSettingsManagerWithoutIdentity(const std::string& config_file,
                                                                  const std::string& default_text) {
  // The configuration and the stored advanced settings are still loaded, so errors from those
  // steps reach this caller too.
  return MakeSettings(config_file, default_text, AgentSettingsManager::Identity::kNone);
}

}  // namespace qxagent
