// IPlatformInstallerHelper: the package-tool side of the installer helper. Each operation runs the
// distribution's package tools for one installer package file and judges every run by CheckScriptResult.
//
// Threads:   no lock and no state beyond what is fixed when it is made; any thread.
// Ownership: owned by one InstallerHelper.
// Errors:    the command runners' errors pass to the caller; failed commands are neutral results ("",
//            false) with log lines.
// Blocking:  one or two child processes per operation; UpdateOfMyself only starts a detached process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/settings/agent_settings_manager.h"
#include "processes/launch_result.h"

namespace auto_update {

class IPlatformInstallerHelper {
 public:
  virtual ~IPlatformInstallerHelper() = default;

  virtual std::string GetVersion(const std::filesystem::path& path, process_tools::StopPendingFunc stop) = 0;
  virtual bool UpdateOfMyself(const qxagent::AgentSettingsManager::Ptr& settings,
                              const std::filesystem::path& path, bool downgrade,
                              process_tools::StopPendingFunc stop) = 0;
  virtual bool CheckSign(const std::filesystem::path& path, process_tools::StopPendingFunc stop) = 0;
  virtual bool CheckOrgId(const std::filesystem::path& path, const std::string& org_id,
                          process_tools::StopPendingFunc stop) = 0;
  virtual std::string GetInstallerFilename() const = 0;
  virtual std::string GetInstallType() const = 0;
};

// The platform helper of this computer (its package kind read from the system once).
std::unique_ptr<IPlatformInstallerHelper> MakePlatformInstallerHelper();

// Whether a command run may be taken as successful: not timed out, no stop requested (an empty `stop`
// never asks), exit code 0. Logs each outcome with the step `name`.
bool CheckScriptResult(const process_tools::LaunchResult& result, const std::string& name,
                       const process_tools::StopPendingFunc& stop);

}  // namespace auto_update
