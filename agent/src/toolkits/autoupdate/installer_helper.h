// InstallerHelper: everything the self-updater needs to know about an agent installer package file, and
// the install of the agent's own new package. It keeps the stop predicate and the organisation id that
// every package command needs, does the file operations itself and forwards the package operations to
// the platform helper (IPlatformInstallerHelper).
//
// Threads:   no lock. Initialize runs before any other call; afterwards every operation may run on any
//            thread (the self-updater's callers and its download thread).
// Ownership: MakeInstallerHelper makes a fresh helper, owning a fresh platform helper, for each use. A
//            helper never initialised works with an empty predicate and an empty organisation id.
// Errors:    what the platform helper raises passes unchanged; FileExists raises
//            std::filesystem::filesystem_error when a file's status cannot be read; DeleteFile never raises.
// Blocking:  the package operations run package tools (seconds; "rpm -Kv" up to 30 s).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/settings/agent_settings_manager.h"
#include "processes/launch_result.h"

namespace auto_update {

class IPlatformInstallerHelper;

class IInstallerHelper {
 public:
  using Ptr = std::shared_ptr<IInstallerHelper>;

  virtual ~IInstallerHelper() = default;

  // Replaces the stored predicate and organisation id.
  virtual void Initialize(process_tools::StopPendingFunc stop, const std::string& org_id) = 0;
  virtual bool FileExists(const std::filesystem::path& path) = 0;
  // True when a file was removed; otherwise logs "Unable to delete file {} from disk - {}".
  virtual bool DeleteFile(const std::filesystem::path& path) = 0;
  // The package's version; "" when it cannot be read.
  virtual std::string GetVersion(const std::filesystem::path& path) = 0;
  // Starts the install of the package over the running agent; true when the install process started.
  virtual bool UpdateOfMyself(const qxagent::AgentSettingsManager::Ptr& settings,
                              const std::filesystem::path& path, bool downgrade) = 0;
  // The signature, then (only when it passed) the organisation.
  virtual bool VerifyInstaller(const std::filesystem::path& path) = 0;
  virtual bool CheckSign(const std::filesystem::path& path) = 0;
  virtual bool CheckOrgId(const std::filesystem::path& path) = 0;
  // "quorvex-agent.deb" or "quorvex-agent.rpm"; "" on other systems.
  virtual std::string GetInstallerFilename() const = 0;
  // "deb" or "rpm"; "" on other systems.
  virtual std::string GetInstallType() const = 0;
};

// A helper over `platform`, which it owns.
IInstallerHelper::Ptr MakeInstallerHelper(std::unique_ptr<IPlatformInstallerHelper> platform);

}  // namespace auto_update

// The helper for this platform.
auto_update::IInstallerHelper::Ptr MakeInstallerHelper();
