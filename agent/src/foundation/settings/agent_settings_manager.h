// AgentSettingsManager: the one object through which every part of the agent reaches its settings: the
// configuration, the server-pushed advanced settings, the folders, the agent id ("agent_id.txt" in the
// configuration folder, made on the first start), the organisation id ("org_id.txt" there, put by the
// installation package and never made by the agent) and the first-install time ("first_install.json" in
// the states folder).
//
// Threads:   the accessors may run on any number of threads at once; no member is ever replaced, only
//            the contents of the advanced settings and of the first-install time change (each guards
//            itself).
// Ownership: made once per process by MakeAgentSettingsManager and shared by every subsystem; the
//            accessors hand out copies of the shared members, which outlive the manager as long as they
//            are held.
// Errors:    MakeAgentSettingsManager raises what its steps raise (below); the accessors never fail.
// Blocking:  making the manager reads (and on the first start writes) a few small files.
#pragma once

#include <memory>
#include <string>

#include "foundation/files/app_folders.h"
#include "foundation/settings/advanced_settings.h"
#include "foundation/settings/config_mgr.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/settings/id_holder.h"

namespace qxagent {

class AgentSettingsManager {
 public:
  using Ptr = std::shared_ptr<AgentSettingsManager>;

  // Keeps the three members and loads the identities and the first-install time. Raises the IdHolder errors:
  // kCannotOpenFileForReading naming the file when "org_id.txt" is missing; kCannotOpenFileForWriting to
  // kFailedWriteAttempt when "agent_id.txt" has to be made and cannot be written (the configuration folder is
  // not created). None may be null.
  AgentSettingsManager(std::shared_ptr<ConfigMgr> config, std::shared_ptr<AdvancedSettings> advanced_settings,
                       std::shared_ptr<AppFolders> folders);

  // Whether the identities and the first-install time are read (and made) from their files.
  enum class Identity { kLoad, kNone };
  // kNone reads and writes none of the three files: both ids are empty and the first-install time is
  // neither read nor stored. Raises nothing of its own.
  AgentSettingsManager(std::shared_ptr<ConfigMgr> config, std::shared_ptr<AdvancedSettings> advanced_settings,
                       std::shared_ptr<AppFolders> folders, Identity identity);

  std::shared_ptr<ConfigMgr> GetConfigMgr() const { return config_; }
  std::shared_ptr<AdvancedSettings> GetAdvancedSettings() const { return advanced_settings_; }
  std::shared_ptr<AppFolders> GetAppFolders() const { return folders_; }
  std::shared_ptr<IdHolder> GetAgentIdHolder() const { return agent_id_; }
  std::shared_ptr<IdHolder> GetOrgIdHolder() const { return org_id_; }
  std::shared_ptr<FirstInstallHolder> GetFirstInstallHolder() const { return first_install_; }

 private:
  void LoadIds();
  void LoadFirstInstall();

  // Constant after construction; released in the reverse order.
  std::shared_ptr<ConfigMgr> config_;
  std::shared_ptr<AdvancedSettings> advanced_settings_;
  std::shared_ptr<AppFolders> folders_;
  std::shared_ptr<IdHolder> agent_id_;
  std::shared_ptr<IdHolder> org_id_;
  std::shared_ptr<FirstInstallHolder> first_install_;
};

// Builds, in this order: the configuration from `config_file` or `default_text` (MakeConfigMgr), the folders,
// the advanced settings on a file storage of "advanced_settings.json" in the states folder, and the manager.
// Raises kFailedToOpenConfigurationFile when `default_text` is needed and is not JSON, the storage's read
// error when a stored advanced-settings file exists but cannot be read, and the errors of the constructor
// above.
AgentSettingsManager::Ptr MakeAgentSettingsManager(const std::string& config_file,
                                                   const std::string& default_text);

// As MakeAgentSettingsManager, with Identity::kNone: for tools that work beside the agent (its removal, an
// archive) and must neither need nor make its identity files.
AgentSettingsManager::Ptr MakeAgentSettingsManagerWithoutIdentity(const std::string& config_file,
                                                                  const std::string& default_text);

}  // namespace qxagent
